#include "ks/core/db_damage.h"

#include "ks/model/account.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/validate_structure.h"
#include "tallydb/find_record.h"

namespace ks::core {

namespace {

std::optional<TableDamage> misplaced_record(const MetadataTable& table, std::size_t id) {
  for (const auto& [key, meta] : table.get()) {
    const base::Uuid& own = model::meta_id(meta.timestamped_value.value);
    if (own != key)
      return TableDamage{id, key,
                         "the record of file " + own.to_string() + " is stored under the key " +
                             key.to_string()};
  }
  return std::nullopt;
}

std::optional<TableDamage> damaged_root(const CoreV5& db) {
  const auto& root = db.table<kRoot>().get();
  if (!root) return std::nullopt;
  const std::string name = "the root folder " + root->to_string();
  std::optional<model::PublicKey> owner;
  if (const auto& account = db.table<kAccount>().get()) owner = model::account_public_key(*account);
  for (std::size_t id : {kLocalMetadata, kBaseMetadata}) {
    const MetadataTable& table = id == kLocalMetadata ? db.table<kLocalMetadata>()
                                                      : db.table<kBaseMetadata>();
    const model::SignedMeta* stored = table.get(*root);
    if (!stored) continue;
    const model::Meta& m = stored->timestamped_value.value;
    if (model::meta_parent(m) != *root)
      return TableDamage{id, *root,
                         name + " names " + model::meta_parent(m).to_string() + " as its parent"};
    if (model::meta_is_deleted(m)) return TableDamage{id, *root, name + " is marked deleted"};
    if (owner && model::meta_owner(m) != *owner)
      return TableDamage{id, *root, name + " is not owned by this account"};
  }
  return std::nullopt;
}

// A file whose parent is stored nowhere is legal where validation accepts it: the top of a share
// (it carries grants), a file its owner deleted, an attachments folder whose document is held.
// Any other was cut off by damage (a flipped parent id), and a listing would silently leave it
// and everything below it out. Files are judged as the local view shows them, a local change
// over its last-synced version.
template <class View>
std::optional<TableDamage> cut_off(const View& view, std::size_t id, const base::Uuid& key,
                                   const model::SignedMeta& meta) {
  const model::Meta& m = meta.timestamped_value.value;
  const base::Uuid& parent = model::meta_parent(m);
  if (parent == key || view.maybe_find(parent)) return std::nullopt;
  if (tree::detail::missing_parent_explained(view, m)) return std::nullopt;
  return TableDamage{id, key,
                     "the file " + key.to_string() + " names " + parent.to_string() +
                         " as its parent, which is not stored"};
}

std::optional<TableDamage> cut_off_file(const CoreV5& db) {
  const MetadataTable& local = db.table<kLocalMetadata>();
  const MetadataTable& base = db.table<kBaseMetadata>();
  const auto view = tree::stage(tree::CoreTree(&base), tree::CoreTree(&local));
  for (std::size_t id : {kLocalMetadata, kBaseMetadata}) {
    for (const auto& [key, meta] : (id == kLocalMetadata ? local : base).get()) {
      if (id == kBaseMetadata && local.get(key)) continue;
      if (auto d = cut_off(view, id, key, meta)) return d;
    }
  }
  return std::nullopt;
}

// The checks above of the values the log's records wrote since the tables were last found
// sound, or nothing when they cannot be judged alone. A file's judgement reads its own value and
// whether its parent (or the document of an attachments folder) is stored: a value written
// changes only its own, and only a key no longer stored in either table can change another's;
// then, as after a clear or a tail of more keys than are listed, every value is judged.
using Judged = std::optional<std::optional<TableDamage>>;
Judged replayed_damage(const CoreV5& db) {
  const MetadataTable& local = db.table<kLocalMetadata>();
  const MetadataTable& base = db.table<kBaseMetadata>();
  const auto& local_keys = local.replayed();
  const auto& base_keys = base.replayed();
  if (local_keys.all || base_keys.all) return std::nullopt;
  for (const auto& keys : {&base_keys.keys, &local_keys.keys})
    for (const base::Uuid& key : *keys)
      if (!local.get(key) && !base.get(key)) return std::nullopt;
  for (std::size_t id : {kBaseMetadata, kLocalMetadata}) {
    const MetadataTable& table = id == kLocalMetadata ? local : base;
    for (const base::Uuid& key : (id == kLocalMetadata ? local_keys : base_keys).keys) {
      const model::SignedMeta* meta = table.get(key);
      if (!meta) continue;
      const base::Uuid& own = model::meta_id(meta->timestamped_value.value);
      if (own != key)
        return Judged(std::in_place,
                      TableDamage{id, key,
                                  "the record of file " + own.to_string() +
                                      " is stored under the key " + key.to_string()});
    }
  }
  if (auto d = damaged_root(db)) return Judged(std::in_place, std::move(d));
  const auto view = tree::stage(tree::CoreTree(&base), tree::CoreTree(&local));
  for (const auto& keys : {&local_keys.keys, &base_keys.keys}) {
    for (const base::Uuid& key : *keys) {
      const model::SignedMeta* meta = local.get(key);
      const std::size_t id = meta ? kLocalMetadata : kBaseMetadata;
      if (!meta) meta = base.get(key);
      if (auto d = cut_off(view, id, key, *meta)) return Judged(std::in_place, std::move(d));
    }
  }
  return Judged(std::in_place);
}

}  // namespace

std::optional<TableDamage> find_replayed_damage(CoreV5& db) {
  auto near = replayed_damage(db);
  std::optional<TableDamage> damage = near ? std::move(*near) : find_table_damage(db);
  if (!damage) {
    db.table<kLocalMetadata>().forget_replayed();
    db.table<kBaseMetadata>().forget_replayed();
  }
  return damage;
}

std::optional<TableDamage> find_table_damage(const CoreV5& db) {
  if (auto d = misplaced_record(db.table<kBaseMetadata>(), kBaseMetadata)) return d;
  if (auto d = misplaced_record(db.table<kLocalMetadata>(), kLocalMetadata)) return d;
  if (auto d = damaged_root(db)) return d;
  return cut_off_file(db);
}

std::string describe_damage(const CoreV5& db, const TableDamage& damage) {
  auto offset = tallydb::find_last_write(db.log(), damage.table, [&](base::ByteView payload) {
    return damage.table == kRoot || MetadataTable::writes_key(payload, damage.key);
  });
  std::string out = "the database log " + db.log().path().string() + " is damaged";
  if (offset) out += " at offset " + std::to_string(*offset);
  return out + ": " + damage.what;
}

}  // namespace ks::core
