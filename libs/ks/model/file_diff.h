#pragma once
// One file's change: its signed metadata before (absent for a new file) and after. It is the unit
// of change everywhere: validation compares files through it and the upsert and document-change
// requests carry it to the server.
//
//   FileDiff d{base_version, staged_version};
//   for (FileChange c : d.diff()) ...      // New alone, or the fields that changed, in order
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/reflect.h"
#include "ks/model/meta.h"

namespace ks::model {

// The order is the order `diff` lists them in, and the order permissions are judged in.
enum class FileChange : std::uint8_t {
  New,
  Parent,
  Name,
  Owner,
  Deleted,
  DocumentHmac,
  UserAccessKeys,
  AttachmentOf,
};
constexpr auto enum_names(FileChange) {
  return std::array<std::string_view, 8>{
      "New",     "Parent",       "Name",           "Owner",
      "Deleted", "DocumentHmac", "UserAccessKeys", "AttachmentOf"};
}

struct FileDiff {
  std::optional<SignedMeta> old;
  SignedMeta new_;

  static constexpr std::string_view kName = "FileDiff";
  static constexpr auto fields() {
    return std::tuple{base::field("old", &FileDiff::old), base::field("new", &FileDiff::new_)};
  }

  // What changed, each kind at most once. Only the fields the server and the permission rules
  // care about are compared: id, type, doc_size, folder_access_key, the encrypted name itself,
  // the wrapped keys of grants and the signature never count, so re-encrypting or re-signing is
  // no change.
  std::vector<FileChange> diff() const;
};

// What `FileDiff{old, new_}.diff()` gives, for records held elsewhere (no copy of either).
std::vector<FileChange> file_changes(const SignedMeta* old, const SignedMeta& new_);

}  // namespace ks::model
