#include "runtime/strings.h"

#include <algorithm>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/numtext.h"

namespace velnorak {

void ByteBuffer::replace_storage(std::size_t total, const char* p, std::size_t n) {
  // At least double, so that a record joined a tail at a time is copied a few times only.
  const std::size_t capacity = std::max({total, 2 * capacity_, std::size_t{128}});
  std::unique_ptr<char[]> bigger(new char[capacity]);
  const std::size_t kept = total - n;
  if (kept != 0) std::memcpy(bigger.get(), data_.get(), kept);
  if (n != 0) std::memcpy(bigger.get() + kept, p, n);
  data_ = std::move(bigger);
  size_ = total;
  capacity_ = capacity;
}

void StringSpace::out_of_space() { raise_error(err::kOutOfStringSpace); }

void StringSpace::take_block(std::size_t bytes) {
  if (bytes > free()) raise_error(err::kOutOfMemory);
  used_ += bytes;
}

StringValue& StringValue::operator=(StringValue&& other) noexcept {
  if (this != &other) {
    string_space().give_back(bytes_.size());
    bytes_.swap(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

StringValue StringValue::copy_of(std::string_view bytes) {
  string_space().take(bytes.size());
  StringValue value;
  value.bytes_.assign(bytes.data(), bytes.size());
  return value;
}

void StringValue::assign_copy(std::string_view source) {
  // The copy is stored before the old value is given back; the buffer is reused.
  string_space().take(source.size());
  string_space().give_back(bytes_.size());
  bytes_.assign(source.data(), source.size());
}

void StringValue::exchange_charged(ByteBuffer& bytes) {
  string_space().give_back(bytes_.size());
  bytes_.swap(bytes);
  bytes.clear();
}

void StringValue::append_substring(std::string_view source, int start, int length,
                                   std::source_location where) {
  enter_operation(where);
  const std::string_view taken = substring_view(source, start, length);
  const std::size_t tail = taken.size();
  StringSpace& space = string_space();
  space.take(tail);  // the substring's result
  const std::size_t joined = bytes_.size() + tail;
  if (joined > kMaxStringLength) {
    space.give_back(tail);
    raise_error(err::kIllegalFunctionCall);
  }
  if (!space.fits(joined)) {
    space.give_back(tail);
    raise_error(err::kOutOfStringSpace);
  }
  // The joined result replaces the old value, and the substring's result is given back.
  space.give_back(tail);
  space.give_back(bytes_.size());
  space.take(joined);
  if (tail != 0) bytes_.append(taken.data(), tail);
}

void assign(StringValue& dest, StringValue&& result) { dest = std::move(result); }

void assign(StringValue& dest, std::string_view source, std::source_location where) {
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

int compare(std::string_view left, std::string_view right) {
  const std::size_t n = std::min(left.size(), right.size());
  const int c = n == 0 ? 0 : std::memcmp(left.data(), right.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

}  // namespace velnorak
