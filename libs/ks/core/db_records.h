#pragma once
// The values of the core's database tables and the table kinds that hold them, in table_id
// order. Everything is written in the variable-width encoding from the records' field lists;
// the only leaf forms are the UUID (base/codec/varint.h) and the keys (their own hooks).
//
// table_id  table                    kind    value
//   0       account                  single  Account
//   1       last_synced              single  i64
//   2       root                     single  UUID
//   3       local_metadata           lookup  UUID -> SignedMeta
//   4       base_metadata            lookup  UUID -> SignedMeta
//   5       usernames                lookup  PublicKey -> text
//   6       doc_events               list    DocEvent
//   7       client_id                single  UUID
//   8       (ids)                    list    UUID
//   9       last_extracted_panic     single  i64
//  10       (ids)                    list    UUID
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/account.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/tree/tree_terms.h"
#include "tallydb/schema.h"
#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace ks::core {

// A document read or written, with its value (a timestamp). Kept here until the documents
// subsystem has a model header of its own to hold it.
namespace doc_event {

struct Read {
  base::Uuid id;
  std::int64_t value = 0;
  static constexpr std::string_view kName = "Read";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("id", &Read::id), base::field("value", &Read::value)};
  }
  bool operator==(const Read&) const = default;
};
struct Write {
  base::Uuid id;
  std::int64_t value = 0;
  static constexpr std::string_view kName = "Write";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("id", &Write::id), base::field("value", &Write::value)};
  }
  bool operator==(const Write&) const = default;
};

}  // namespace doc_event

using DocEvent = std::variant<core::doc_event::Read, core::doc_event::Write>;

// Indexed by the terms of ks/tree/tree_terms.h, which the tables cache keeps beside its rows.
using MetadataTable =
    tallydb::LookupTable<base::Uuid, model::SignedMeta, tallydb::UuidHasher, tree::MetaTerms>;
// A file's stored metadata, or FileNonexistent when the table does not hold the id.
inline Result<std::reference_wrapper<const model::SignedMeta>> get_file(const MetadataTable& table,
                                                                        const base::Uuid& id) {
  if (const model::SignedMeta* f = table.get(id)) return std::cref(*f);
  return fail(KsErrKind::FileNonexistent);
}
using UsernameTable = tallydb::LookupTable<model::PublicKey, std::string>;

// The table list of the core's database; the positions are part of the log format.
using CoreV5Tables = std::tuple<tallydb::SingleTable<model::Account>,  // 0 account
                                tallydb::SingleTable<std::int64_t>,    // 1 last_synced
                                tallydb::SingleTable<base::Uuid>,      // 2 root
                                MetadataTable,                         // 3 local_metadata
                                MetadataTable,                         // 4 base_metadata
                                UsernameTable,                         // 5 usernames
                                tallydb::ListTable<DocEvent>,          // 6 doc_events
                                tallydb::SingleTable<base::Uuid>,      // 7 client_id
                                tallydb::ListTable<base::Uuid>,        // 8
                                tallydb::SingleTable<std::int64_t>,    // 9 last_extracted_panic
                                tallydb::ListTable<base::Uuid>>;       // 10

// The reads of the file tree over a metadata table: a missing id is FileNonexistent.
inline ks::Result<const model::SignedMeta*> get_meta(const MetadataTable& table,
                                                     const base::Uuid& id) {
  const model::SignedMeta* m = table.get(id);
  if (m == nullptr) return ks::fail(ks::KsErrKind::FileNonexistent);
  return m;
}
// Every stored value, in the table's own order.
inline ks::Result<std::vector<const model::SignedMeta*>> all_metas(const MetadataTable& table) {
  std::vector<const model::SignedMeta*> out;
  out.reserve(table.get().size());
  for (const auto& id : table.keys()) {
    auto m = get_meta(table, id);
    if (!m) return std::unexpected(std::move(m.error()));
    out.push_back(*m);
  }
  return out;
}

template <class Tuple>
struct SchemaOf;
template <class... Tables>
struct SchemaOf<std::tuple<Tables...>> {
  using type = tallydb::Schema<Tables...>;
};
using CoreV5Schema = SchemaOf<CoreV5Tables>::type;

}  // namespace ks::core
