#include "runtime/strings.h"

#include <algorithm>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/numtext.h"

namespace velnorak {

void ByteBuffer::replace_block(std::size_t total, const char* p, std::size_t n, std::size_t room) {
  const std::size_t want = std::max(total, room);
  if (want != 0 && StringStore::block_size(want) == capacity_) {
    // The block in hand is the one this length calls for (a byte alone in a smallest block).
    const std::size_t kept = total - n;
    if (n != 0) std::memmove(data_ + kept, p, n);
    size_ = total;
    return;
  }
  char* block = nullptr;
  std::size_t capacity = 0;
  if (want != 0) {
    // Blocks double from size to size, so that a record joined a tail at a time moves a few
    // times only.
    capacity = StringStore::block_size(want);
    block = StringStore::take(capacity);
    const std::size_t kept = total - n;
    if (kept != 0) std::memcpy(block, data_, kept);
    if (n != 0) std::memcpy(block + kept, p, n);
  }
  release();
  data_ = block;
  size_ = total;
  set_capacity(capacity);
}

void ByteBuffer::release() {
  if (data_ != nullptr) StringStore::give(data_, capacity_);
  data_ = nullptr;
  set_capacity(0);
}

void StringSpace::out_of_space() { raise_error(err::kOutOfStringSpace); }

void StringSpace::take_block(std::size_t bytes) {
  if (bytes > free()) raise_error(err::kOutOfMemory);
  free_ -= bytes;
}

StringValue& StringValue::operator=(StringValue&& other) noexcept {
  if (this != &other) {
    string_space().give_back(size());
    LineBorrower::operator=(std::move(other));
    bytes_ = std::move(other.bytes_);
    set_view(other.view());
    other.set_view("");
  }
  return *this;
}

StringValue StringValue::copy_of(std::string_view bytes) {
  string_space().take(bytes.size());
  StringValue value;
  value.bytes_.assign(bytes.data(), bytes.size());
  value.set_view(value.bytes_.view());
  return value;
}

void StringValue::assign_copy(std::string_view source) {
  // The copy is stored before the old value is given back; the buffer is reused.
  string_space().take(source.size());
  string_space().give_back(size());
  // (The room of a value that builds in none has no bytes: no size is below its own.)
  if (RoomLender* const r = room(); source.size() < r->size() && !bytes_.holds(source.data())) {
    // Built in the room: storage for a recall first, then the room's loan (whoever else held it
    // keeps its own copy), then the bytes.
    bytes_.make_room(source.size());
    borrow_from(*r);
    if (!source.empty()) std::memmove(r->start(), source.data(), source.size());
    set_view(std::string_view(r->start(), source.size()));
    return;
  }
  // The source may be this value's own bytes, lent or not: still in place while copied.
  bytes_.assign(source.data(), source.size());
  set_view(bytes_.view());
  end_loan();
}

void StringValue::exchange_charged(ByteBuffer& bytes) {
  string_space().give_back(size());
  end_loan();
  bytes_.swap(bytes);
  bytes_.fit();
  set_view(bytes_.view());
  bytes.clear();
}

void StringValue::append_substring_in_full(std::string_view source, int start, int length,
                                           std::source_location where) {
  enter_operation(where);
  const std::string_view taken = substring_view(source, start, length);
  const std::size_t tail = taken.size();
  const std::size_t joined = size() + tail;
  StringSpace& space = string_space();
  // The substring's result is stored first; the joined result needs room beside it and the old
  // value. Then the old value and the substring are given back: in all, the value's storage
  // goes from its old length to the joined one.
  const std::size_t tail_cost = StringSpace::cost(tail);
  if (tail_cost > space.free()) raise_error(err::kOutOfStringSpace);
  if (joined > kMaxStringLength) raise_error(err::kIllegalFunctionCall);
  if (StringSpace::cost(joined) > space.free() - tail_cost) raise_error(err::kOutOfStringSpace);
  space.change(size(), joined);
  if (RoomLender* const r = room(); built_in(*r) && joined < r->size()) {
    // Built in the room: the tail goes after the bytes there, storage for a recall ready.
    bytes_.make_room(joined);
    if (tail != 0) std::memmove(r->start() + size(), taken.data(), tail);
    set_view(std::string_view(r->start(), joined));
    return;
  }
  // The tail may lie in the lent bytes: they stay in place while the value takes its own copy.
  keep_own_copy();
  if (tail != 0) bytes_.append(taken.data(), tail);
  set_view(bytes_.view());
}

void assign(StringValue& dest, StringValue&& result) { dest = std::move(result); }

void assign_in_full(StringValue& dest, std::string_view source, std::source_location where) {
  enter_operation(where);
  dest.assign_copy(source);
}

StringValue concatenate(std::string_view left, std::string_view right, std::source_location where) {
  enter_operation(where);
  if (left.size() + right.size() > kMaxStringLength) raise_error(err::kIllegalFunctionCall);
  if (left.size() + right.size() == 0) return StringValue();
  string_space().take(left.size() + right.size());
  ByteBuffer bytes;
  bytes.append(left.data(), left.size());
  bytes.append(right.data(), right.size());
  StringValue value;
  value.exchange_charged(bytes);
  return value;
}

StringValue substring(std::string_view s, int start, int length, std::source_location where) {
  enter_operation(where);
  const std::string_view taken = substring_view(s, start, length);
  if (taken.empty()) return StringValue();
  return StringValue::copy_of(taken);
}

StringValue number_text_value(float value, std::source_location where) {
  enter_operation(where);
  char text[kMaxNumberText];
  const std::size_t n = number_text(value, std::span<char, kMaxNumberText>(text, kMaxNumberText));
  return StringValue::copy_of({text, n});
}

}  // namespace velnorak
