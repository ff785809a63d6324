#pragma once
// The record the services hand out for a file: decrypted name, the place where the user sees it
// (a linked file shows under its link's name and parent), user names instead of keys, and a
// size that counts the per-file allowance.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/file_type.h"

namespace ks::tree {

// The per-file allowance counted into sizes and usage.
inline constexpr std::uint64_t kFileSizeAllowance = 1000;

// Order is part of the encodings: append only.
enum class ShareMode : std::uint8_t { Write, Read };
constexpr auto enum_names(ShareMode) {
  return std::array<std::string_view, 2>{"Write", "Read"};
}

struct Share {
  ShareMode mode = ShareMode::Read;
  std::string shared_by;
  std::string shared_with;

  static constexpr std::string_view kName = "Share";
  static constexpr auto fields() {
    return std::tuple{base::field("mode", &Share::mode),
                      base::field("shared_by", &Share::shared_by),
                      base::field("shared_with", &Share::shared_with)};
  }
  bool operator==(const Share&) const = default;
};

struct File {
  base::Uuid id;
  base::Uuid parent;
  std::string name;
  model::FileType file_type;
  std::uint64_t last_modified = 0;  // ms since the epoch, when the metadata was signed
  std::string last_modified_by;
  std::string owner;
  std::vector<Share> shares;
  std::uint64_t size_bytes = 0;

  static constexpr std::string_view kName = "File";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &File::id),
                      base::field("parent", &File::parent),
                      base::field("name", &File::name),
                      base::field("file_type", &File::file_type),
                      base::field("last_modified", &File::last_modified),
                      base::field("last_modified_by", &File::last_modified_by),
                      base::field("owner", &File::owner),
                      base::field("shares", &File::shares),
                      base::field("size_bytes", &File::size_bytes)};
  }
  bool operator==(const File&) const = default;
};

enum class PathFilter : std::uint8_t { DocumentsOnly, FoldersOnly, LeafNodesOnly };
constexpr auto enum_names(PathFilter) {
  return std::array<std::string_view, 3>{"DocumentsOnly", "FoldersOnly", "LeafNodesOnly"};
}

}  // namespace ks::tree
