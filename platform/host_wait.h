// Waits on the host, and the work another thread may take over while a thread waits.
//
// A thread whose data another thread would now and then act on (the console's grid, which the
// pacing thread draws) opens a Loan. From then on, around each host call that may keep it
// waiting (a read, a write, an open: a HostWait), its data is lent out: a borrower may use it
// until the call returns, and the thread takes it back after the call, waiting first for a
// borrower still at work. Between host calls the data is the thread's alone, so that its own
// work on it needs no lock at all.
#pragma once

#include <mutex>

namespace velnorak::platform {

class Loan {
 public:
  Loan() = default;
  ~Loan() { close(); }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

  // On the lending thread: its host waits lend the data from here on, until close(), which
  // must come on the same thread. A thread has one loan open at a time: false when it has one
  // already, and then this one lends nothing.
  bool open();
  void close();

  // On another thread: true when the data is lent now, and then it is the borrower's until
  // give_back(), which comes soon (the lender waits for it). False while the loan is not open.
  bool borrow();
  void give_back() { held_.unlock(); }

 private:
  friend class HostWait;

  // Locked by the lender while it works, by a borrower while the lender waits.
  std::mutex held_;
  // Whether the loan is open: changed by the lender while it holds held_, read by a borrower
  // that has just taken it.
  bool open_ = false;
  int waits_ = 0;  // the lender's own: how deep in host waits it is (they may nest)
};

// One host call that may keep the calling thread waiting, for the call's length: the thread's
// open loan, if it has one, is lent meanwhile. Costs a thread-local read on a thread without one.
class HostWait {
 public:
  HostWait();
  ~HostWait();
  HostWait(const HostWait&) = delete;
  HostWait& operator=(const HostWait&) = delete;

 private:
  Loan* loan_;
};

}  // namespace velnorak::platform
