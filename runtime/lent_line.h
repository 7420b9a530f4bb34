// A line lent without a copy. A channel lends the line it has just read, where its bytes lie in
// the input block, to the one string value that reads it; before the block is refilled or goes,
// the channel recalls the loan and the value takes its own copy (into storage it holds ready, so
// a recall never asks for memory). A value that moves takes its loan along.
#pragma once

namespace velnorak {

class LineBorrower;

// The channel's side: at most one borrower at a time.
class LineLender {
 public:
  LineLender() = default;
  LineLender(const LineLender&) = delete;
  LineLender& operator=(const LineLender&) = delete;
  ~LineLender() { recall(); }

  // The lent bytes are about to change or go: the borrower keeps its own copy of them.
  void recall();

 private:
  friend class LineBorrower;
  LineBorrower* borrower_ = nullptr;
};

// The value's side: a base of the value, which keeps its own copy of the bytes when recalled.
class LineBorrower {
 public:
  bool borrowing() const { return lender_ != nullptr; }

 protected:
  LineBorrower() = default;
  ~LineBorrower() { end_loan(); }
  LineBorrower(LineBorrower&& other) noexcept : lender_(other.lender_) {
    other.lender_ = nullptr;
    if (lender_ != nullptr) lender_->borrower_ = this;
  }
  LineBorrower& operator=(LineBorrower&& other) noexcept {
    if (this != &other) {
      end_loan();
      lender_ = other.lender_;
      other.lender_ = nullptr;
      if (lender_ != nullptr) lender_->borrower_ = this;
    }
    return *this;
  }
  LineBorrower(const LineBorrower&) = delete;
  LineBorrower& operator=(const LineBorrower&) = delete;

  // Borrows from `lender` from now on; whoever borrowed from it before keeps its own copy.
  void borrow_from(LineLender& lender) {
    if (lender_ == &lender) return;
    end_loan();
    lender.recall();
    lender.borrower_ = this;
    lender_ = &lender;
  }
  // The value holds its own bytes again (or is about to).
  void end_loan() {
    if (lender_ != nullptr) [[unlikely]] {
      lender_->borrower_ = nullptr;
      lender_ = nullptr;
    }
  }

 private:
  friend class LineLender;
  // Called by the lender's recall: the value copies the lent bytes into its own storage.
  virtual void recalled() = 0;

  LineLender* lender_ = nullptr;
};

inline void LineLender::recall() {
  if (borrower_ != nullptr) borrower_->recalled();
}

}  // namespace velnorak
