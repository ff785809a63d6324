#include "ks/net/upsert_body.h"

#include <cstdint>

#include "ks/encoding/fixed.h"
#include "ks/runtime/fatal.h"

namespace ks::net {

namespace {

// A list is its count, then its items: the count goes first and is written last.
constexpr std::size_t kCountBytes = 8;

void write_count(base::Bytes& bytes, std::uint64_t n) {
  for (std::size_t i = 0; i < kCountBytes; ++i) bytes[i] = static_cast<std::uint8_t>(n >> (8 * i));
}

}  // namespace

UpsertBody::UpsertBody() : bytes_(kCountBytes, 0), value_end_(kCountBytes) {}

void UpsertBody::reserve(std::size_t bytes) {
  bytes_.reserve(value_end_ + bytes);
}

void UpsertBody::add(const model::SignedMeta* old, const model::SignedMeta& new_) {
  // A body that was sent carries its envelope after the list.
  bytes_.resize(value_end_);
  encoding::FixedWriter w(bytes_);
  // A FileDiff: the old record as an optional, then the new one.
  w.write_u8(old ? 1 : 0);
  if (old) w.write(*old);
  new_at_.push_back(bytes_.size());
  w.write(new_);
  value_end_ = bytes_.size();
  write_count(bytes_, new_at_.size());
}

model::SignedMeta UpsertBody::new_value(std::size_t i) const {
  auto meta =
      encoding::decode_fixed<model::SignedMeta>(base::ByteView(bytes_).subspan(new_at_.at(i)));
  // Bytes this process wrote from a record.
  if (!meta) runtime::fatal("a record written into an upsert's body does not decode");
  return std::move(*meta);
}

}  // namespace ks::net
