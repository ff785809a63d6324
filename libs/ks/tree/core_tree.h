#pragma once
// One metadata table of the database (file id -> SignedMeta) used as a tree. A write goes into
// the table's map at once and into its pending log bytes, which the caller's transaction commits.
//
// Generic over the table so that the tree code does not depend on the schema: anything with the
// lookup table's get/keys/insert/remove serves (tallydb::LookupTable<Uuid, SignedMeta> is the
// one the database holds).
#include <concepts>
#include <expected>
#include <optional>
#include <source_location>
#include <type_traits>
#include <vector>

#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/tree/tree.h"

namespace ks::tree {

template <class T>
concept MetaTable = requires(const T& t, const base::Uuid& id) {
  { t.get(id) } -> std::same_as<const model::SignedMeta*>;
  { t.keys() } -> std::same_as<std::vector<base::Uuid>>;
  { t.get().empty() } -> std::convertible_to<bool>;
};

template <class T>
concept WritableMetaTable = MetaTable<T> && !std::is_const_v<T> &&
                            requires(T & t, model::SignedMeta v, const base::Uuid& id) {
  { t.insert(id, std::move(v)).has_value() } -> std::convertible_to<bool>;
  { t.remove(id).has_value() } -> std::convertible_to<bool>;
};

// `insert`/`remove` exist only over a non-const table (an exclusive reference).
template <class Table>
requires MetaTable<std::remove_const_t<Table>>
class CoreTree {
 public:
  explicit CoreTree(Table* table) : table_(table) {}

  const model::SignedMeta* maybe_find(const base::Uuid& id) const {
    if (table_->get().empty()) return nullptr;
    return table_->get(id);
  }
  std::vector<base::Uuid> tree_ids() const { return table_->keys(); }

  Result<std::optional<model::SignedMeta>> insert(
      model::SignedMeta v, std::source_location loc = std::source_location::current()) requires
      WritableMetaTable<Table> {
    base::Uuid id = signed_id(v);
    return unexpected_error(table_->insert(id, std::move(v)), loc);
  }
  Result<std::optional<model::SignedMeta>> remove(
      const base::Uuid& id, std::source_location loc = std::source_location::current()) requires
      WritableMetaTable<Table> {
    return unexpected_error(table_->remove(id), loc);
  }

  Table& table() const { return *table_; }

 private:
  Table* table_;
};

template <class Table>
CoreTree(Table*) -> CoreTree<Table>;

template <class Table>
Result<std::optional<model::SignedMeta>> core_tree_insert(Table& table, model::SignedMeta v) {
  return CoreTree<Table>(&table).insert(std::move(v));
}
template <class Table>
Result<std::optional<model::SignedMeta>> core_tree_remove(Table& table, const base::Uuid& id) {
  return CoreTree<Table>(&table).remove(id);
}

}  // namespace ks::tree
