// The loan of a thread's data while it waits on the host: another thread may borrow it only
// inside the lender's host waits, and the lender takes it back only once the borrower is done.
#include "platform/host_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace velnorak::platform {
namespace {

using namespace std::chrono_literals;

// Whether another thread can borrow the loan now (and gives it back at once if so).
bool borrowable(Loan& loan) {
  return std::async(std::launch::async, [&loan] {
           if (!loan.borrow()) return false;
           loan.give_back();
           return true;
         }).get();
}

TEST(Loan, LentOnlyInsideTheLendersHostWaits) {
  Loan loan;
  EXPECT_FALSE(borrowable(loan)) << "not open: nothing is lent";
  {
    HostWait wait;
    EXPECT_FALSE(borrowable(loan)) << "a wait before the loan is opened lends nothing";
  }
  ASSERT_TRUE(loan.open());
  EXPECT_FALSE(borrowable(loan)) << "the lender is at work";
  {
    HostWait wait;
    EXPECT_TRUE(borrowable(loan)) << "the lender waits on the host";
    {
      HostWait inner;  // a host call inside another
      EXPECT_TRUE(borrowable(loan));
    }
    EXPECT_TRUE(borrowable(loan)) << "the outer wait goes on";
  }
  EXPECT_FALSE(borrowable(loan)) << "taken back after the wait";
  // A host wait of another thread (a helper reading ahead) lends nothing of this one's.
  std::async(std::launch::async, [&loan] {
    HostWait elsewhere;
    EXPECT_FALSE(borrowable(loan)) << "another thread's wait";
  }).get();
  loan.close();
  {
    HostWait wait;
    EXPECT_FALSE(borrowable(loan)) << "closed: nothing is lent";
  }
}

TEST(Loan, OneOpenLoanAThread) {
  Loan first;
  Loan second;
  ASSERT_TRUE(first.open());
  EXPECT_FALSE(second.open()) << "the thread lends the first already";
  {
    HostWait wait;
    EXPECT_TRUE(borrowable(first));
    EXPECT_FALSE(borrowable(second)) << "a loan refused lends nothing";
  }
  first.close();
  EXPECT_TRUE(second.open()) << "free again once the first is closed";
  {
    HostWait wait;
    EXPECT_TRUE(borrowable(second));
  }
  second.close();
}

TEST(Loan, TheLenderTakesItBackOnlyOnceTheBorrowerIsDone) {
  Loan loan;
  ASSERT_TRUE(loan.open());
  std::atomic<int> borrowed{0};  // 1 once borrowed, -1 when refused
  int work = 0;  // the lent data: the borrower's while it holds it, the lender's after
  std::thread borrower;
  {
    HostWait wait;
    borrower = std::thread([&] {
      if (!loan.borrow()) {
        borrowed = -1;
        return;
      }
      borrowed = 1;
      std::this_thread::sleep_for(50ms);  // still at work when the lender's wait ends
      work = 1;
      loan.give_back();
    });
    while (borrowed == 0) std::this_thread::yield();
  }
  EXPECT_EQ(borrowed, 1) << "lent during the wait";
  EXPECT_EQ(work, 1) << "the wait ended before the borrower gave the data back";
  borrower.join();
  loan.close();
}

}  // namespace
}  // namespace velnorak::platform
