#pragma once
// Whether the local repository is one the rest of the core can rely on. A broken tree is an
// error: no root after a completed sync, a failed validation, a name that does not decrypt or
// is empty or holds "/". With `check_docs`, every visible text document (".md", ".txt") is
// read as well, and an empty one or one that is not UTF-8 is a warning.
//
//   auto w = ks::status::test_repo_integrity(core, true);
//   if (!w) ...                                   // the first problem, as its kind
//   for (const auto& warning : *w) ...            // EmptyFile(id) / InvalidUTF8(id)
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

inline constexpr std::string_view kIntegrityTarget = "vo_ra::service::integrity";

namespace integrity_warning {
struct EmptyFile {
  base::Uuid id;
  static constexpr std::string_view kName = "EmptyFile";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("id", &EmptyFile::id)}; }
  bool operator==(const EmptyFile&) const = default;
};
struct InvalidUTF8 {
  base::Uuid id;
  static constexpr std::string_view kName = "InvalidUTF8";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("id", &InvalidUTF8::id)}; }
  bool operator==(const InvalidUTF8&) const = default;
};
}  // namespace integrity_warning
using IntegrityWarning = std::variant<integrity_warning::EmptyFile, integrity_warning::InvalidUTF8>;

Result<std::vector<IntegrityWarning>> test_repo_integrity(const core::Ks& ks, bool check_docs);

}  // namespace ks::service
