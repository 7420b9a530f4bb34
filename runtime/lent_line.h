// A line lent without a copy. A channel lends the line it has just read, where its bytes lie in
// the input block, to the one string value that reads it; before the block is refilled or goes,
// the channel recalls the loan and the value takes its own copy (into storage it holds ready, so
// a recall never asks for memory). A value that moves takes its loan along.
//
// An output channel lends the other way: the free room after the bytes its buffer holds, to the
// value it wrote last (its builder), which builds its next bytes there, so that writing it again
// is putting a line end after them. The channel recalls that loan before anything else is put in
// the room, and before its bytes go to the disk layer (a buffer's write-out keeps them in the
// gather space until the write-out that uses the space up, or the close).
#pragma once

#include <cstddef>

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

// An output channel's free room, lent to one value at a time, and the one value (the builder)
// that may borrow it: the channel tells where the room is after every change to it.
class RoomLender : public LineLender {
 public:
  RoomLender() = default;
  ~RoomLender();

  // The room: `size` bytes at `start`; none (size 0) while the channel cannot tell.
  void place(char* start, std::size_t size) {
    start_ = start;
    size_ = size;
  }
  char* start() const { return start_; }
  std::size_t size() const { return size_; }
  // `b` builds in the room from now on; the builder before it no longer does.
  void take_builder(LineBorrower& b);

 private:
  friend class LineBorrower;
  LineBorrower* builder_ = nullptr;
  char* start_ = nullptr;
  std::size_t size_ = 0;
};

namespace detail {
// The room of a value that builds in none: it has no bytes (size 0), lends to no one and has no
// builder, so that a value's room is never null and a test of its loan or its size tells this
// one apart without a test of the pointer.
inline constinit RoomLender g_no_room;
}  // namespace detail

// The value's side: a base of the value, which keeps its own copy of the bytes when recalled.
class LineBorrower {
 public:
  bool borrowing() const { return lender_ != nullptr; }

 protected:
  LineBorrower() = default;
  ~LineBorrower() {
    end_loan();
    leave_room();
  }
  LineBorrower(LineBorrower&& other) noexcept : lender_(other.lender_), room_(other.room_) {
    other.lender_ = nullptr;
    other.room_ = &detail::g_no_room;
    if (lender_ != nullptr) lender_->borrower_ = this;
    if (room_ != &detail::g_no_room) room_->builder_ = this;
  }
  LineBorrower& operator=(LineBorrower&& other) noexcept {
    if (this != &other) {
      end_loan();
      leave_room();
      lender_ = other.lender_;
      room_ = other.room_;
      other.lender_ = nullptr;
      other.room_ = &detail::g_no_room;
      if (lender_ != nullptr) lender_->borrower_ = this;
      if (room_ != &detail::g_no_room) room_->builder_ = this;
    }
    return *this;
  }
  // The output room this value builds in, or detail::g_no_room: never null.
  RoomLender* room() const { return room_; }
  // Whether the value's bytes are lent by its room, or can be at once: the room lends to no one
  // (a write-out has just taken them back to the value's own storage).
  bool room_in_hand() const {
    return room_ != &detail::g_no_room &&
           (lender_ == room_ || (lender_ == nullptr && room_->borrower_ == nullptr));
  }
  // Whether the value's bytes are lent by its room already.
  bool lent_by_room() const { return lender_ == room_; }
  // Borrows from its room, which room_in_hand() found free or lending to this value already.
  void borrow_room() {
    room_->borrower_ = this;
    lender_ = room_;
  }
  // Whether `lender` lends the value its bytes.
  bool lent_by(const LineLender& lender) const { return lender_ == &lender; }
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
  friend class RoomLender;
  // Called by the lender's recall: the value copies the lent bytes into its own storage.
  virtual void recalled() = 0;
  void leave_room() {
    if (room_ != &detail::g_no_room) {
      room_->builder_ = nullptr;
      room_ = &detail::g_no_room;
    }
  }

  LineLender* lender_ = nullptr;
  RoomLender* room_ = &detail::g_no_room;
};

inline void LineLender::recall() {
  if (borrower_ != nullptr) borrower_->recalled();
}

inline RoomLender::~RoomLender() {
  recall();
  if (builder_ != nullptr) builder_->room_ = &detail::g_no_room;
}

inline void RoomLender::take_builder(LineBorrower& b) {
  if (builder_ == &b) return;
  if (builder_ != nullptr) builder_->room_ = &detail::g_no_room;
  b.leave_room();
  builder_ = &b;
  b.room_ = this;
}

}  // namespace velnorak
