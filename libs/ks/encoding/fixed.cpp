#include "ks/encoding/fixed.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace ks::encoding {

namespace {
constexpr std::string_view kEofText = "unexpected end of file";

}  // namespace

FixedCodecError FixedCodecError::unexpected_eof() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::Io;
  e.detail_ = kEofText;
  return e;
}

FixedCodecError FixedCodecError::short_block() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::Io;
  return e;
}

FixedCodecError FixedCodecError::invalid_utf8(std::size_t valid_up_to,
                                              std::optional<std::size_t> error_len) {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::InvalidUtf8;
  e.a_ = valid_up_to;
  if (error_len) e.b_ = *error_len;
  return e;
}

FixedCodecError FixedCodecError::invalid_bool(std::uint8_t byte) {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::InvalidBool;
  e.a_ = byte;
  return e;
}

FixedCodecError FixedCodecError::invalid_char() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::InvalidChar;
  return e;
}

FixedCodecError FixedCodecError::invalid_tag(std::uint8_t byte) {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::InvalidTag;
  e.a_ = byte;
  return e;
}

FixedCodecError FixedCodecError::size_limit() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::SizeLimit;
  return e;
}

FixedCodecError FixedCodecError::unknown_length() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::UnknownLength;
  return e;
}

FixedCodecError FixedCodecError::self_describing() {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::SelfDescribing;
  return e;
}

FixedCodecError FixedCodecError::message(std::string text) {
  FixedCodecError e;
  e.kind_ = FixedErrorKind::Message;
  e.detail_ = std::move(text);
  return e;
}

FixedCodecError FixedCodecError::invalid_value(std::uint64_t index, std::string_view expected) {
  return message(fmt::format("invalid value: integer `{}`, expected {}", index, expected));
}

FixedCodecError FixedCodecError::invalid_variant(std::uint64_t index, std::size_t count) {
  return invalid_value(index, fmt::format("variant index 0 <= i < {}", count));
}

std::string FixedCodecError::text() const {
  switch (kind_) {
    case FixedErrorKind::Io:
      return fmt::format("io error: {}", detail_);
    case FixedErrorKind::InvalidUtf8:
      return "string is not valid utf8: " + utf8_detail().message();
    case FixedErrorKind::InvalidBool:
      return fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", a_);
    case FixedErrorKind::InvalidChar:
      return "char is not valid";
    case FixedErrorKind::InvalidTag:
      return fmt::format("tag for enum is not valid, found {}", a_);
    case FixedErrorKind::SizeLimit:
      return "the size limit has been reached";
    case FixedErrorKind::UnknownLength:
      return "this encoding can only write sequences and maps whose length is known ahead of time";
    case FixedErrorKind::SelfDescribing:
      return "this encoding does not support decoding values of unknown type";
    case FixedErrorKind::Message:
      return detail_;
  }
  return detail_;
}

base::Utf8Error FixedCodecError::utf8_detail() const {
  base::Utf8Error e{static_cast<std::size_t>(a_), std::nullopt};
  if (b_) e.error_len = static_cast<std::size_t>(*b_);
  return e;
}

bool FixedCodecError::debug_fmt(base::Formatter& f) const {
  switch (kind_) {
    case FixedErrorKind::Io:
      return f.debug_tuple("Io").field(detail_).finish();
    case FixedErrorKind::InvalidUtf8:
      return f.debug_tuple("InvalidUtf8Encoding").field(utf8_detail()).finish();
    case FixedErrorKind::InvalidBool:
      return f.debug_tuple("InvalidBoolEncoding").field(static_cast<std::uint8_t>(a_)).finish();
    case FixedErrorKind::InvalidChar:
      return f.write("InvalidCharEncoding");
    case FixedErrorKind::InvalidTag:
      return f.debug_tuple("InvalidTagEncoding").field(static_cast<std::uint8_t>(a_)).finish();
    case FixedErrorKind::SizeLimit:
      return f.write("SizeLimit");
    case FixedErrorKind::UnknownLength:
      return f.write("SequenceMustHaveLength");
    case FixedErrorKind::SelfDescribing:
      return f.write("DeserializeAnyNotSupported");
    case FixedErrorKind::Message:
      return f.debug_tuple("Custom").field(detail_).finish();
  }
  return false;
}

FixedResult<bool> FixedReader::read_bool() {
  const std::size_t start = pos_;
  auto b = read_u8();
  if (!b) return std::unexpected(b.error());
  if (*b > 1) {
    pos_ = start;
    return std::unexpected(FixedCodecError::invalid_bool(*b));
  }
  return *b == 1;
}

FixedResult<base::ByteView> FixedReader::read_bytes_view() {
  const std::size_t start = pos_;
  auto len = read_len();
  if (!len) return std::unexpected(len.error());
  if (*len > remaining()) {
    pos_ = start;
    return std::unexpected(FixedCodecError::short_block());
  }
  auto out = data_.subspan(pos_, static_cast<std::size_t>(*len));
  pos_ += out.size();
  return out;
}

FixedResult<base::Bytes> FixedReader::read_byte_seq() {
  const std::size_t start = pos_;
  auto len = read_len();
  if (!len) return std::unexpected(len.error());
  if (*len > remaining()) {
    // Where a byte-by-byte read would run out; nothing has been reserved for the count.
    pos_ = start;
    return std::unexpected(FixedCodecError::unexpected_eof());
  }
  // The bytes are all there, so the count now sizes nothing the input does not hold.
  base::Bytes out;
  out.reserve(static_cast<std::size_t>(*len));
  note_reservation(static_cast<std::size_t>(*len));
  auto body = data_.subspan(pos_, static_cast<std::size_t>(*len));
  out.insert(out.end(), body.begin(), body.end());
  pos_ += body.size();
  return out;
}

FixedResult<std::string> FixedReader::read_string() {
  const std::size_t start = pos_;
  auto view = read_bytes_view();
  if (!view) return std::unexpected(view.error());
  if (auto bad = base::utf8_check(*view)) {
    pos_ = start;
    return std::unexpected(FixedCodecError::invalid_utf8(bad->valid_up_to, bad->error_len));
  }
  return std::string(base::as_text(*view));
}

FixedResult<base::Uuid> FixedReader::read_uuid() {
  const std::size_t start = pos_;
  auto view = read_bytes_view();
  if (!view) return std::unexpected(view.error());
  if (view->size() != 16) {
    pos_ = start;
    return std::unexpected(FixedCodecError::message(fmt::format(
        "UUID parsing failed: invalid length: expected 16 bytes, found {}", view->size())));
  }
  base::Uuid u;
  std::copy(view->begin(), view->end(), u.bytes.begin());
  return u;
}

FixedResult<std::size_t> FixedReader::read_variant(std::size_t count) {
  const std::size_t start = pos_;
  auto index = read_u32();
  if (!index) return std::unexpected(index.error());
  if (*index >= count) {
    pos_ = start;
    return std::unexpected(FixedCodecError::invalid_variant(*index, count));
  }
  return static_cast<std::size_t>(*index);
}

}  // namespace ks::encoding
