/*
 * Rebuilds the previous database's tables in memory by replaying its log. read_legacy_db opens the
 * database, reads the log, splits it into records and passes each in turn to apply, which picks
 * the table and the way to change it by the record's table number. The changes are made in place,
 * so each record builds on the state left by those before it and their order matters. A failure to
 * open, read, split or decode ends the replay with an error and no tables.
 */
#include "ks/core/legacy.h"

#include <fmt/format.h>

#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "tallydb/views/diff.h"

namespace ks::core {

namespace {

using diag::Level;
constexpr std::string_view kTarget = "vo_ra::io::legacy";

tallydb::LegacyDbError bincode(const encoding::FixedCodecError& e) {
  return {tallydb::legacy_error::Bincode{{e.text(), base::debug_string(e)}}};
}

template <class T>
std::expected<T, tallydb::LegacyDbError> decode(base::ByteView body) {
  auto v = encoding::decode_fixed<T>(body);
  if (!v) return std::unexpected(bincode(v.error()));
  return std::move(*v);
}

// The body is the whole new value, not a diff: a record that decodes to an empty optional clears
// the slot. A failed decode leaves the slot as it was.
template <class T>
std::expected<void, tallydb::LegacyDbError> apply_single(std::optional<T>& slot,
                                                         base::ByteView body) {
  auto v = decode<std::optional<T>>(body);
  if (!v) return std::unexpected(std::move(v.error()));
  slot = std::move(*v);
  return {};
}

template <class Map>
std::expected<void, tallydb::LegacyDbError> apply_lookup(Map& map, base::ByteView body) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  auto diff = decode<tallydb::LookupDiff<K, V>>(body);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (auto* ins = std::get_if<tallydb::LookupInsert<K, V>>(&*diff)) {
    // Replaces the value of a key already present, so the last insert of a key wins.
    map.insert_or_assign(std::move(ins->key), std::move(ins->value));
  } else if (auto* rm = std::get_if<tallydb::LookupRemove<K>>(&*diff)) {
    // Erasing a key the map does not hold changes nothing and is no error.
    map.erase(rm->key);
  } else {
    map.clear();
  }
  return {};
}

template <class T>
std::expected<void, tallydb::LegacyDbError> apply_list(std::vector<T>& list, std::uint8_t table,
                                                       base::ByteView body) {
  auto diff = decode<tallydb::ListDiff<T>>(body);
  if (!diff) return std::unexpected(std::move(diff.error()));
  const std::uint64_t len = list.size();
  auto out_of_range = [&](std::uint64_t index) {
    KS_LOG(Level::Error, kTarget, "left out a list change beyond the end of the list",
           diag::field("table", table), diag::field("index", index), diag::field("len", len));
  };
  if (auto* p = std::get_if<tallydb::ListPush<T>>(&*diff)) {
    list.push_back(std::move(p->value));
  } else if (auto* ins = std::get_if<tallydb::ListInsert<T>>(&*diff)) {
    // An index equal to the length is a valid insert and appends: with three elements, index 3
    // goes to the end and 4 is left out. A removal must name an existing element, so there 3 is
    // already out of range.
    if (ins->index > len) {
      out_of_range(ins->index);
    } else {
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(ins->index), std::move(ins->value));
    }
  } else if (auto* rm = std::get_if<tallydb::ListRemove>(&*diff)) {
    if (rm->index >= len) {
      out_of_range(rm->index);
    } else {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(rm->index));
    }
  } else {
    list.clear();
  }
  return {};
}

// The table number fixes the type a body is decoded as, so a case must keep its number, field and
// applier together. An unknown number returns success, which lets the replay go on.
std::expected<void, tallydb::LegacyDbError> apply(LegacyTables& t, const tallydb::LegacyRecord& r) {
  switch (r.table_id) {
    case 1:
      return apply_single(t.account, r.body);
    case 2:
      return apply_single(t.last_synced, r.body);
    case 3:
      return apply_single(t.root, r.body);
    case 4:
      return apply_lookup(t.local, r.body);
    case 5:
      return apply_lookup(t.base, r.body);
    case 6:
      return apply_lookup(t.usernames, r.body);
    case 7:
      return apply_list(t.doc_events, r.table_id, r.body);
    case 8:
      return apply_single(t.client_id, r.body);
    case 9:
      return apply_list(t.id_list, r.table_id, r.body);
    case 10:
      return apply_single(t.last_extracted_panic, r.body);
    default:
      // No table of the previous schema had this number, so nothing can receive it.
      KS_LOG(Level::Error, kTarget, "left out a record of an unknown table",
             diag::field("table", r.table_id), diag::field("bytes", r.body.size()));
      return {};
  }
}

}  // namespace

std::expected<LegacyTables, tallydb::LegacyDbError> read_legacy_db(const std::string& dir) {
  auto db = tallydb::LegacyDb::open({dir, std::string(kLegacySchemaName)});
  if (!db) return std::unexpected(std::move(db.error()));
  LegacyTables tables;
  tables.log = std::make_shared<tallydb::LegacyDb>(std::move(*db));
  auto bytes = tables.log->read_log();
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto records = tables.log->split_records(*bytes);
  if (!records) return std::unexpected(std::move(records.error()));
  // An incomplete last record only causes this warning; the records that were split off are still
  // applied.
  if (tables.log->last_record_incomplete())
    KS_LOG(Level::Warn, kTarget, "the previous database ends in an incomplete record");
  for (const auto& r : *records) {
    if (auto a = apply(tables, r); !a) return std::unexpected(std::move(a.error()));
  }
  return tables;
}

}  // namespace ks::core
