// String values and the string space they are charged to.
//
// The string space is an accounting, not an arena: every stored string counts its length rounded
// up to even plus two bytes, each open channel's block counts its buffer and control block, and
// the temporaries of a statement count while they live. "Out of string space" arises exactly where
// that arithmetic says, whatever the bytes really occupy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/errors.h"
#include "runtime/lent_line.h"
#include "runtime/string_charges.h"
#include "runtime/string_store.h"

namespace velnorak {

class StringSpace {
 public:
  // What a stored string of this length takes; the empty string takes nothing.
  static constexpr std::size_t cost(std::size_t length) { return string_cost(length); }

  // Storage for a string of `length` bytes; raises "Out of string space" when it does not fit.
  void take(std::size_t length) {
    if (!fits(length)) [[unlikely]]
      out_of_space();
    free_ -= cost(length);
  }
  void give_back(std::size_t length) { free_ += cost(length); }
  // Storage for a string already known to fit (a longer one was just found room for).
  void take_fitting(std::size_t length) { free_ -= cost(length); }
  // A stored string's storage handed over to one of another length.
  void change(std::size_t from_length, std::size_t to_length) {
    free_ = free_ + cost(from_length) - cost(to_length);
  }
  // The same from and to lengths known not to be 0.
  void change_of_some(std::size_t from_length, std::size_t to_length) {
    free_ = free_ + string_cost_of_some(from_length) - string_cost_of_some(to_length);
  }

  // A channel's block; raises "Out of memory" when it does not fit.
  void take_block(std::size_t bytes);
  void give_back_block(std::size_t bytes) { free_ += bytes; }

  // The headroom set outright, by a charge that has found the room for itself.
  void set_free(std::size_t free) { free_ = free; }

  std::size_t used() const { return kStringSpaceSize - free_; }
  std::size_t free() const { return free_; }
  bool fits(std::size_t length) const { return cost(length) <= free(); }

 private:
  [[noreturn]] static void out_of_space();

  // The headroom, kept rather than what is used: every check for room is one compare with it.
  std::size_t free_ = kStringSpaceSize;
};

namespace detail {
inline constinit StringSpace g_string_space;
}  // namespace detail

// The program's one string space.
inline StringSpace& string_space() {
  return detail::g_string_space;
}

// The bytes of a string value, in a block of the string store. The block is kept while the value
// changes and its length stays above a sixteenth of the block, so that a variable given a new line
// on every read copies the line and nothing else; a shorter value moves to a smaller block (the
// store's bound on its blocks rests on that).
class ByteBuffer {
 public:
  friend class StringValue;
  ByteBuffer() = default;
  ~ByteBuffer() { release(); }
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(other.data_),
        size_(other.size_),
        capacity_(other.capacity_),
        keep_from_(other.keep_from_),
        keep_span_(other.keep_span_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.set_capacity(0);
  }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    swap(other);
    other.clear();
    return *this;
  }
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Never a null pointer, even with no storage yet: callers copy from it without a test.
  std::string_view view() const { return {data_ != nullptr ? data_ : "", size_}; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  // Whether p points into this buffer's block.
  bool holds(const char* p) const {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto from = reinterpret_cast<std::uintptr_t>(data_);
    return data_ != nullptr && at - from < capacity_;
  }
  // Keeps the block: for a buffer that is refilled at once (the channels' line buffer).
  void clear() { size_ = 0; }

  // The bytes at p may be this buffer's own.
  void assign(const char* p, std::size_t n) {
    if (!keeps_block_for(n)) [[unlikely]] {
      replace_block(n, p, n);
      return;
    }
    if (n != 0) std::memmove(data_, p, n);
    size_ = n;
  }
  void append(const char* p, std::size_t n) {
    if (size_ + n > capacity_) [[unlikely]] {
      replace_block(size_ + n, p, n);
      return;
    }
    if (n != 0) std::memcpy(data_ + size_, p, n);
    size_ += n;
  }
  // Empty, with a block that will take n bytes by copy_in() without a new one.
  [[gnu::always_inline]] void make_room(std::size_t n) {
    size_ = 0;
    if (!keeps_block_for(n)) [[unlikely]]
      replace_block(0, nullptr, 0, n);
  }
  // n bytes, which fit in the block (make_room): never takes storage.
  void copy_in(const char* p, std::size_t n) {
    if (n != 0) std::memmove(data_, p, n);
    size_ = n;
  }
  // The block brought to the size the bytes held call for.
  void fit() {
    if (!keeps_block_for(size_)) [[unlikely]]
      replace_block(size_, nullptr, 0);
  }
  void swap(ByteBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(keep_from_, other.keep_from_);
    std::swap(keep_span_, other.keep_span_);
  }

 private:
  bool keeps_block_for(std::size_t n) const {
    // n - 1 wraps for the empty value, which holds no block. (A byte alone in a smallest block
    // fails this too, and replace_block then keeps the block it has.)
    // From 1 to the capacity, and more than a kKeepRatio-th of it: one compare (set_capacity).
    // Never for more than a string value holds, which a block of twice that would take.
    return n - keep_from_ < keep_span_;
  }
  void set_capacity(std::size_t capacity) {
    capacity_ = capacity;
    keep_from_ = capacity / StringStore::kKeepRatio + 1;
    keep_span_ = std::min(capacity, kMaxStringLength) + 1 - keep_from_;
  }
  // A new block for `total` bytes (at least `room`): the kept ones (`total` less n of the old
  // bytes), then the n bytes at p, which may lie in the old block.
  void replace_block(std::size_t total, const char* p, std::size_t n, std::size_t room = 0);
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  // The lengths the block is kept for: keep_from_ and the keep_span_ - 1 after it.
  std::size_t keep_from_ = 1;
  std::size_t keep_span_ = 0;
};

// Whether substring(s, start, length) takes these: not a negative length, nor a start below 1.
constexpr bool substring_arguments_taken(int start, int length) { return length >= 0 && start >= 1; }

// The bytes of `s` from position `start` on, for a start that substring takes: none from a start
// past the end.
inline std::string_view substring_rest(std::string_view s, int start) {
  const auto from = static_cast<std::size_t>(start - 1);
  if (from >= s.size()) return {};
  return s.substr(from);
}

// The bytes of `s` that substring(s, start, length) takes, for arguments it takes: that rest, at
// most `length` of its bytes.
inline std::string_view substring_bytes(std::string_view s, int start, int length) {
  return substring_rest(s, start).substr(0, static_cast<std::size_t>(length));
}

// A string variable, or the result of a string operation while its statement runs. It holds 0 to
// 32767 bytes and keeps them charged to the string space for as long as it lives.
class StringValue final : public LineBorrower {
 public:
  StringValue() = default;
  ~StringValue() { string_space().give_back(size()); }
  StringValue(StringValue&& other) noexcept
      : LineBorrower(std::move(other)), bytes_(std::move(other.bytes_)),
        length_(other.length_),
        at_(other.at_) {
    other.set_view("");
  }
  StringValue& operator=(StringValue&& other) noexcept;
  StringValue(const StringValue&) = delete;
  StringValue& operator=(const StringValue&) = delete;

  std::string_view view() const { return {at_, length_}; }
  std::size_t size() const { return length_; }
  bool empty() const { return size() == 0; }
  operator std::string_view() const { return view(); }  // NOLINT: operands are read as views

  // A new value of these bytes, charged now (may raise "Out of string space").
  static StringValue copy_of(std::string_view bytes);

  // A copy of `source` in place of the old value (may raise "Out of string space").
  void assign_copy(std::string_view source);

  // Takes `bytes`, whose storage the caller has charged already; the old content is given back
  // to the string space and its buffer handed to the caller for reuse.
  void exchange_charged(ByteBuffer& bytes);

  // Takes `bytes`, whose storage the caller has charged already, in place of the old content,
  // which is given back to the string space, without copying them: `lender` lends them (from a
  // channel's block) until it recalls them.
  [[gnu::always_inline]] void replace_charged_lent(std::string_view bytes, LineLender& lender) {
    string_space().give_back(size());
    // Room for the copy a recall makes, so that the recall never takes storage.
    bytes_.make_room(bytes.size());
    borrow_from(lender);
    set_view(bytes);
  }
  // Whether the value's bytes are lent by `lender` and its next line from there, of n bytes (at
  // most `longest`, a constant), can be taken with nothing that can fail: the read's check for
  // room (the line joined with its terminating zero beside the old value) passes, and the
  // storage held for a recall stays.
  [[gnu::always_inline]] bool takes_next_loan(const LineLender& lender, std::size_t n,
                                              std::size_t longest) const {
    // That check's cost, (n + 4) & ~1, at most longest + 4: one compare with a constant. Where
    // the headroom is less (the string space all but full), the whole way tells.
    return lent_by(lender) && longest + 4 <= string_space().free() && bytes_.keeps_block_for(n);
  }
  // That line, lent by the same lender, charged here: the old value's charge handed over to it.
  // The loan goes on; the value's own bytes stay empty while it borrows, as make_room left them.
  [[gnu::always_inline]] void take_next_loan(std::string_view bytes) {
    // Neither the old value nor the line is empty: a borrowing value with a block is not (see
    // bytes_), and no block is kept for the empty value.
    string_space().change_of_some(size(), bytes.size());
    set_view(bytes);
    // What follows from the checks, told to the compiler for the operations after the read: the
    // line is not empty, and the headroom had at least its length and 4 bytes, of which the
    // line's cost takes at most its length and 3, and the old value's came back, at least 4.
    if (bytes.empty() || string_space().free() < 5) __builtin_unreachable();
  }
  // From now on the value builds its bytes in `room` (an output channel's, which wrote it), where
  // they fit: a copy into it or an append to it puts them there.
  void build_in(RoomLender& room) { room.take_builder(*this); }
  // Whether the value's bytes are those at the start of `room`, lent by it: written to its
  // channel, they are a line end put after them.
  // The place alone tells it: only bytes a room lends lie in it (a value's bytes are never at
  // null, and a room recalls its loan before it is placed anew), to the one value it lends to. A
  // value borrows a room only while it builds there (borrow_room); one that has gone to build in
  // another room since still has its bytes there until this room recalls them, and they are its
  // bytes all the same.
  bool built_in(const RoomLender& room) const { return at_ == room.start(); }

  // The value's bytes copied into its own storage: it borrows no more.
  void keep_own_copy() {
    if (!borrowing()) return;
    bytes_.copy_in(at_, length_);
    set_view(bytes_.view());
    end_loan();
  }

  // dest = dest + substring(source, start, length), charged as that statement is: the substring's
  // result, then the joined result beside the old value, then the old value and the substring
  // given back. Done in place. Inline: a record's tail is appended in its room on most lines.
  [[gnu::always_inline]] void append_substring(
      std::string_view source, int start, int length,
      std::source_location where = std::source_location::current()) {
    if (substring_arguments_taken(start, length)) {
      // The substring is the rest where that is no longer than `length`: always so for a length
      // of kMaxStringLength or more once the joined value fits in one.
      const std::string_view rest = substring_rest(source, start);
      const std::size_t joined = size() + rest.size();
      if (!rest.empty() &&
          (static_cast<std::size_t>(length) >= kMaxStringLength ||
           rest.size() <= static_cast<std::size_t>(length)) &&
          appends_in_room(rest.size(), joined)) [[likely]] {
        // Neither the old value nor the joined one is empty (appends_in_room).
        string_space().change_of_some(size(), joined);
        // The bytes stay where they are, at the room's start (appends_in_room): only the
        // length changes. In hand: the copy could reach any field.
        char* const at = room_start();
        const std::size_t old = size();
        length_ = joined;  // before the copy, which could reach the field
        std::memmove(at + old, rest.data(), rest.size());
        return;
      }
    }
    append_substring_in_full(source, start, length, where);
  }

  // A copy of `source` in place of the value, made in its room where it builds there (its bytes
  // lent by the room, or taken back by the room's write-out and nothing lent since) and nothing
  // can fail: true then, false (nothing done) otherwise.
  [[gnu::always_inline]] bool assign_in_room(std::string_view source) {
    // Made apart for the two cases, so that the copy's steps test neither again. (The room of a
    // value that builds in none lends to no one and has no bytes: neither case takes it.)
    if (lent_by_room()) [[likely]] return copy_into_room<true>(source);
    return room_in_hand() && copy_into_room<false>(source);
  }

 private:
  // The fast branch's test for a tail that is not empty: the value is the room's builder and at
  // its start, the joined bytes fit there, storage for a recall is in hand (so the value is not
  // empty: see bytes_), and the charges cannot fail.
  [[gnu::always_inline]] bool appends_in_room(std::size_t tail, std::size_t joined) const {
    // (A block is kept for no more than kMaxStringLength bytes. The room of a value that builds
    // in none lends to no one: built_in fails for it.)
    if (!built_in(*room()) || joined >= room()->size() || !bytes_.keeps_block_for(joined)) {
      return false;
    }
    // The tail's result stored, then the joined value beside it and the old one: both fit in
    // the headroom together. Each costs its length and 2 or 3 bytes (neither is empty): the
    // lengths and 6 bytes fitting, they fit; where only the exact costs would, the whole way
    // tells.
    return tail + joined + 6 <= string_space().free();
  }
  char* room_start() const { return room()->start(); }
  // assign_in_room's copy, for a value that builds in its room, which lends it its bytes
  // already (`lent`) or lends to no one.
  template <bool lent>
  [[gnu::always_inline]] bool copy_into_room(std::string_view source) {
    const std::size_t n = source.size();
    // A source in the value's own block needs no test here: that block is not written (the
    // bytes go to the room), and storage for a recall is the block as it is. The block kept
    // for n tells that n is not 0.
    if (n >= room()->size() || !bytes_.keeps_block_for(n)) return false;
    // The copy is charged before the old value is given back: the headroom less its cost, then
    // the old value's added.
    std::size_t headroom;
    if (__builtin_sub_overflow(string_space().free(), string_cost_of_some(n), &headroom)) {
      return false;
    }
    char* const at = room_start();
    if constexpr (lent) {
      // Borrowing, with a block kept for n: not empty (see bytes_), so its cost needs no test.
      string_space().set_free(headroom + string_cost_of_some(size()));
    } else {  // taken back by the room's hand-over: lent again
      string_space().set_free(headroom + StringSpace::cost(size()));
      bytes_.size_ = 0;  // as make_room leaves it: the bytes are the room's
      borrow_room();
    }
    set_view(std::string_view(at, n));
    // Last, so that nothing after it is loaded again from fields the copy could reach.
    std::memmove(at, source.data(), n);
    return true;
  }
  // Cold: kept out of the way of the gatherer's loop, where the append in the room is the rule.
  [[gnu::noinline, gnu::cold]] void append_substring_in_full(std::string_view source, int start,
                                                             int length, std::source_location where);
  void recalled() override { keep_own_copy(); }

  // While the value borrows, it holds no bytes of its own here, and the block that a copy of the
  // lent ones takes (make_room): none for the empty value, whose block goes. So a borrowing value
  // whose block is kept for a length is not empty.
  ByteBuffer bytes_;
  void set_view(std::string_view bytes) {
    length_ = bytes.size();
    at_ = bytes.data();
  }
  // The value's bytes: its own storage's, or while it borrows, the lent ones. Apart, so that a
  // change of the length alone stores the length alone.
  std::size_t length_ = 0;
  const char* at_ = "";
};

// The four string operations of the program's logic. Operands are views: variables, results or
// constants (constants live apart from the string space).

// Hands a result over to its variable without copying; the variable's old content is given back.
void assign(StringValue& dest, StringValue&& result);
// Copies a variable or constant into new storage for the variable.
[[gnu::noinline]] void assign_in_full(StringValue& dest, std::string_view source,
                                      std::source_location where);
[[gnu::always_inline]] inline void assign(
    StringValue& dest, std::string_view source,
    std::source_location where = std::source_location::current()) {
  if (dest.assign_in_room(source)) [[likely]] return;
  assign_in_full(dest, source, where);
}

// "Illegal function call" when the lengths add up to more than 32767, before any storage is taken.
StringValue concatenate(std::string_view left, std::string_view right,
                        std::source_location where = std::source_location::current());

// Bytes of `s` from position `start` (from 1), at most `length` of them; "Illegal function call"
// for a negative length or a start below 1. A start past the end gives the empty string.
StringValue substring(std::string_view s, int start, int length,
                      std::source_location where = std::source_location::current());

// The number text of a single-precision value as a new string, without a trailing blank.
StringValue number_text_value(float value,
                              std::source_location where = std::source_location::current());

// The bytes of `s` that substring(s, start, length) takes (substring_bytes), with "Illegal
// function call" for arguments it does not take.
inline std::string_view substring_view(std::string_view s, int start, int length) {
  if (!substring_arguments_taken(start, length)) raise_error(err::kIllegalFunctionCall);
  return substring_bytes(s, start, length);
}

// Whether substring(s, start, length) is `other` byte for byte, with the same errors and
// charges, but without making the substring: its storage would be given back within the
// statement, so only its check for room is left. Inline: the continuation test makes it on every
// line.
inline bool substring_equals(std::string_view s, int start, int length, std::string_view other,
                             std::source_location where = std::source_location::current()) {
  // The statement is marked where the operation fails, and only there.
  if (!substring_arguments_taken(start, length)) [[unlikely]] {
    enter_operation(where);
    raise_error(err::kIllegalFunctionCall);
  }
  const std::string_view taken = substring_bytes(s, start, length);
  if (!taken.empty() && !string_space().fits(taken.size())) [[unlikely]] {
    enter_operation(where);
    raise_error(err::kOutOfStringSpace);
  }
  return taken == other;
}

}  // namespace velnorak
