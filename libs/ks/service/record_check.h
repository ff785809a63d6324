#pragma once
// The checks every stored record can be put to, record by record: the database log has no
// checksum of its own, but every metadata record is signed and every stored document body is
// authenticated by its HMAC, so a bit flipped on the disk shows in the record it hit. Unlike the
// integrity check, which stops at the first broken rule and trusts what it reads, this reads
// everything and names each record that fails, so that damage is never taken for an empty or
// changed tree.
//
//   auto damage = ks::service::find_damaged_records(core);
//   for (const auto& d : *damage) ...     // SignatureInvalid { id, table }, RootNotOwnParent ...
#include <string>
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

namespace record_damage {
// The record's signature does not verify under the key it carries.
struct SignatureInvalid {
  base::Uuid id;
  std::string table;
  static constexpr std::string_view kName = "SignatureInvalid";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &SignatureInvalid::id),
                      base::field("table", &SignatureInvalid::table)};
  }
  bool operator==(const SignatureInvalid&) const = default;
};
// The record is stored under an id that is not its own.
struct StoredUnderOtherId {
  base::Uuid key;
  base::Uuid id;
  std::string table;
  static constexpr std::string_view kName = "StoredUnderOtherId";
  static constexpr auto fields() {
    return std::tuple{base::field("key", &StoredUnderOtherId::key),
                      base::field("id", &StoredUnderOtherId::id),
                      base::field("table", &StoredUnderOtherId::table)};
  }
  bool operator==(const StoredUnderOtherId&) const = default;
};
// The stored root names no record of the tree.
struct RootMissing {
  base::Uuid id;
  static constexpr std::string_view kName = "RootMissing";
  static constexpr auto fields() { return std::tuple{base::field("id", &RootMissing::id)}; }
  bool operator==(const RootMissing&) const = default;
};
// The stored root's record names another file as its parent.
struct RootNotOwnParent {
  base::Uuid id;
  base::Uuid parent;
  static constexpr std::string_view kName = "RootNotOwnParent";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &RootNotOwnParent::id),
                      base::field("parent", &RootNotOwnParent::parent)};
  }
  bool operator==(const RootNotOwnParent&) const = default;
};
// The stored body of a document does not authenticate under the file's key and HMAC.
struct DocumentHmacInvalid {
  base::Uuid id;
  static constexpr std::string_view kName = "DocumentHmacInvalid";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &DocumentHmacInvalid::id)};
  }
  bool operator==(const DocumentHmacInvalid&) const = default;
};
}  // namespace record_damage

using RecordDamage =
    std::variant<record_damage::SignatureInvalid, record_damage::StoredUnderOtherId,
                 record_damage::RootMissing, record_damage::RootNotOwnParent,
                 record_damage::DocumentHmacInvalid>;

// Every damaged record, in this order: the last-synced table, then the local changes (ids in
// ascending order within each), the root, then the document bodies. A body that is not stored
// here, or whose key cannot be resolved because a record above it is damaged, is not checked.
// Fails only when the database or the store cannot be read.
Result<std::vector<RecordDamage>> find_damaged_records(const core::Ks& ks);

}  // namespace ks::service
