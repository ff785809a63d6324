#pragma once
// Byte buffers and a bounds-checked reader shared by the codecs, the crypto and the database.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes to_bytes(std::string_view s) {
  auto v = as_bytes(s);
  return Bytes(v.begin(), v.end());
}

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(ByteView b);
// Accepts upper and lower case; nothing on an odd length or a non-hex digit.
std::optional<Bytes> from_hex(std::string_view hex);
// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Reads a byte sequence front to back. Nothing is copied until the caller asks for it, and a
// request for more bytes than remain fails without moving the position.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) : data_(data) {}

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

  std::optional<ByteView> take(std::size_t n) {
    if (n > remaining()) return std::nullopt;
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::optional<std::uint8_t> take_u8() {
    if (at_end()) return std::nullopt;
    return data_[pos_++];
  }
  ByteView rest() const { return data_.subspan(pos_); }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace base
