/*
 * Writes a few status figures to a mark file together with the state they were found from, and
 * gives them back only while that state is unchanged. The same function lays out the body for both
 * directions: the name's length and bytes, the owner's key, four table figures, then the values.
 * The reader builds a body from the current state and compares all that stands ahead of the
 * values, so a change of the layout must also reach the sizes the reader counts with.
 */
#include "ks/status/kept_figures.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ks/core/mark_file.h"
#include "ks/diag/logging.h"
#include "ks/status/status.h"

namespace ks::status {

namespace {

constexpr std::string_view kMagic = "kestrelle status figures 1";
constexpr std::size_t kFromBytes = model::PublicKey::kSize + 4 * 8;

std::vector<std::uint8_t> body_of(std::string_view name, const core::UsageMeasured& from,
                                  std::span<const std::uint64_t> values) {
  std::vector<std::uint8_t> body;
  // The name is part of the body, so that one figure is never read as another.
  body.push_back(static_cast<std::uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  const auto& key = from.owner.bytes();
  body.insert(body.end(), key.begin(), key.end());
  // Numbers go in with the machine's own byte order, and read_kept_figures copies them out the
  // same way.
  auto put = [&](std::uint64_t v) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    body.insert(body.end(), b, b + 8);
  };
  for (std::uint64_t v : {from.base_modified, from.base_size, from.local_modified, from.local_size})
    put(v);
  for (std::uint64_t v : values) put(v);
  return body;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> read_kept_figures(const std::filesystem::path& db_dir,
                                                            std::string_view name,
                                                            const core::UsageMeasured& from,
                                                            std::size_t count) {
  // For "usage-figures", 13 bytes long, the head is 1 + 13 + the key + 32 bytes, and its three
  // sums add 24 more.
  const std::size_t head = 1 + name.size() + kFromBytes;
  auto body = core::read_mark_file(db_dir / std::string(name), kMagic, head + count * 8);
  if (!body) return std::nullopt;
  // Zeros stand where the values would be, since only the head is compared.
  const std::vector<std::uint64_t> none(count, 0);
  const auto expected = body_of(name, from, none);
  if (!std::equal(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(head),
                  body->begin()))
    return std::nullopt;
  std::vector<std::uint64_t> out(count);
  std::memcpy(out.data(), body->data() + head, count * 8);
  return out;
}

void write_kept_figures(const std::filesystem::path& db_dir, std::string_view name,
                        const core::UsageMeasured& from, std::span<const std::uint64_t> values) {
  const auto path = db_dir / std::string(name);
  if (auto err = core::write_mark_file(path, kMagic, body_of(name, from, values)))
    KS_LOG(diag::Level::Warn, kStatusTarget,
           "could not write " + path.string() + ": " + std::strerror(*err));
}

}  // namespace ks::status
