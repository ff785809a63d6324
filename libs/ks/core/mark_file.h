#pragma once
// Small files beside the database that spare a process work another one already did (the last
// validated tree, the document store's last clean-up): a magic, a body of fixed size, and a
// CRC-32 of both, written whole in place. A write cut short, another program's file or damage
// fails the check, which costs the reader only the work the file would have spared.
//
//   write_mark_file(path, "kestrelle thing 1", body);             // errno on failure
//   auto body = read_mark_file(path, "kestrelle thing 1", size);  // or why it is not used
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ks::core {

enum class MarkUnread : std::uint8_t {
  // No such file (or none this process may open).
  Missing,
  // Torn, foreign or damaged.
  Unusable,
};

std::expected<std::vector<std::uint8_t>, MarkUnread> read_mark_file(
    const std::filesystem::path& path, std::string_view magic, std::size_t body_size);

// The errno of a failure, if any.
std::optional<int> write_mark_file(const std::filesystem::path& path, std::string_view magic,
                                   std::span<const std::uint8_t> body);

}  // namespace ks::core
