#include "platform/host_wait.h"

namespace velnorak::platform {
namespace {

// The calling thread's open loan, if any.
thread_local Loan* t_open_loan = nullptr;

}  // namespace

bool Loan::open() {
  if (open_) return true;
  if (t_open_loan != nullptr) return false;
  held_.lock();
  open_ = true;
  waits_ = 0;
  t_open_loan = this;
  return true;
}

void Loan::close() {
  if (!open_) return;
  t_open_loan = nullptr;
  open_ = false;
  held_.unlock();
}

bool Loan::borrow() {
  if (!held_.try_lock()) return false;
  if (open_) return true;
  held_.unlock();  // never lent, or no longer
  return false;
}

HostWait::HostWait() : loan_(t_open_loan) {
  if (loan_ != nullptr && loan_->waits_++ == 0) loan_->held_.unlock();
}

HostWait::~HostWait() {
  // Waits here while a borrower is still at work.
  if (loan_ != nullptr && --loan_->waits_ == 0) loan_->held_.lock();
}

}  // namespace velnorak::platform
