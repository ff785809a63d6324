#include "ks/service/files.h"

#include <utility>

#include "ks/io/transactions.h"
#include "ks/ks.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/attachments_filter.h"
#include "ks/model/edits.h"
#include "ks/model/tree_access.h"
#include "ks/model/tree_files.h"
#include "ks/model/tree_shape.h"
#include "ks/service/copies.h"
#include "ks/service/events.h"
#include "ks/service/files_frame.h"

namespace ks::service {

using model::File;

namespace {

template <class T>
std::unexpected<KsErr> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Without the list_attachments setting, listings hide attachments folders and their contents.
template <class Ids>
Result<Ids> listed_ids(const Ks& ks, ReadView& tree, Ids ids) {
  if (ks.config.list_attachments) return ids;
  return model::exclude_attachments(tree, ids);
}

// The frame of rename, move and delete: one write transaction; the edit acts on the live link
// that places `id` in the user's tree when there is one.
// `refused` is an argument check that comes once the transaction is held, before the tree.
template <class Edit>
Result<void> change_file(const Ks& ks, const base::Uuid& id, std::optional<KsErrKind> refused,
                         Edit&& edit) {
  auto r = io::in_write_transaction(ks, [&](io::WriteTx& tx) -> Result<void> {
    if (refused) return fail(std::move(*refused));
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    auto link = model::linked_by(tree, id);
    if (!link) return pass(link);
    return edit(tree, link->value_or(id), keychain);
  });
  if (r) meta_changed(ks.events, actor::User{});
  return r;
}

// Takes back a copy that duplicate_file created but could not fill. Only a copy that never
// reached the server and still holds no content is removed; anything else stays as it is.
void remove_empty_copy(const Ks& ks, const base::Uuid& id) {
  auto removed = io::in_write_transaction(ks, [&](io::WriteTx& tx) -> Result<bool> {
    auto& local = tx->table<io::kLocalMetadata>();
    const auto* synced = std::as_const(tx.db()).table<io::kBaseMetadata>().get(id);
    const auto* copy = std::as_const(local).get(id);
    if (synced || !copy || model::meta_doc_hmac(model::meta_of(*copy))) return false;
    auto gone = unexpected_error(local.remove(id));
    if (!gone) return pass(gone);
    return true;
  });
  if (auto ok = log_and_ignore(std::move(removed)); ok && *ok)
    meta_changed(ks.events, actor::User{});
}

}  // namespace

Result<File> create_file(const Ks& ks, std::string_view name, const base::Uuid& parent,
                         const model::FileType& file_type) {
  return in_service_span(
      kFileServiceTarget, "create_file",
      [&] {
        return std::vector<Field>{name_field("name", name), field("parent", parent),
                                  field("file_type", file_type)};
      },
      [&]() -> Result<File> {
        auto made = io::in_write_transaction(ks, [&](io::WriteTx& tx) -> Result<File> {
          if (name.size() > kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto id = model::stage_create(tree, base::Uuid::new_v4(), model::new_aes_key(), parent,
                                        name, file_type, keychain, ServiceCommit{});
          if (!id) return pass(id);
          return model::to_file(tree, keychain, *id, tx->table<io::kUsernames>());
        });
        if (made) meta_changed(ks.events, actor::User{});
        return made;
      });
}

Result<File> get_file_by_id(const Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_file_by_id", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<File> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto deleted = model::is_deleted(tree, id);
          if (!deleted) return pass(deleted);
          if (*deleted) return fail(KsErrKind::FileNonexistent);
          auto pk = keychain.cached_public_key();
          if (!pk) return pass(pk);
          auto mode = model::find_owned(tree, *pk, id);
          if (!mode) return pass(mode);
          if (!*mode) return fail(KsErrKind::FileNonexistent);
          return model::to_file(tree, keychain, id, tx->table<io::kUsernames>());
        });
      });
}

Result<File> root(const Ks& ks) {
  return in_service_span(
      kFileServiceTarget, "root", [] { return std::vector<Field>{}; }, [&]() -> Result<File> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<File> {
          const auto& root_id = tx->table<io::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return model::to_file(tree, keychain, *root_id, tx->table<io::kUsernames>());
        });
      });
}

Result<std::vector<File>> get_children(const Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_children", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<std::vector<File>> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<std::vector<File>> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto kids = model::visible_children(tree, id);
          if (!kids) return pass(kids);
          auto ids = listed_ids(ks, tree, std::move(*kids));
          if (!ids) return pass(ids);
          return model::to_files(tree, keychain, *ids, tx->table<io::kUsernames>(), true);
        });
      });
}

Result<std::vector<File>> get_and_get_children_recursively(const Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_and_get_children_recursively",
      [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<std::vector<File>> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<std::vector<File>> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto below = model::visible_descendants(tree, id);
          if (!below) return pass(below);
          auto ids = listed_ids(ks, tree, std::move(*below));
          if (!ids) return pass(ids);
          return model::to_files(tree, keychain, *ids, tx->table<io::kUsernames>(), true, id);
        });
      });
}

Result<std::vector<File>> list_metadatas(const Ks& ks) {
  return in_service_span(
      kFileServiceTarget, "list_metadatas", [] { return std::vector<Field>{}; },
      [&]() -> Result<std::vector<File>> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<std::vector<File>> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto ids = listed_ids(ks, tree, tree.tree_ids());
          if (!ids) return pass(ids);
          return model::to_files(tree, keychain, *ids, tx->table<io::kUsernames>(), true);
        });
      });
}

Result<std::optional<File>> get_attachments_folder(const Ks& ks, const base::Uuid& document) {
  return in_service_span(
      kFileServiceTarget, "get_attachments_folder",
      [&] { return std::vector<Field>{field("document", document)}; },
      [&]() -> Result<std::optional<File>> {
        return io::in_read_transaction(
            ks, [&](const io::ReadTx& tx) -> Result<std::optional<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              if (!tree.maybe_find(document)) return fail(KsErrKind::FileNonexistent);
              auto folder = model::find_attachments_folder(tree, document);
              if (!folder) return pass(folder);
              if (!*folder) return std::optional<File>{};
              auto f = model::to_file(tree, keychain, **folder, tx->table<io::kUsernames>());
              if (!f) return pass(f);
              return std::optional(std::move(*f));
            });
      });
}

Result<std::vector<File>> get_children_in_tx(const Ks& ks, const base::Uuid& id) {
  return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<std::vector<File>> {
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    auto kids = model::visible_children(tree, id);
    if (!kids) return pass(kids);
    std::vector<base::Uuid> live;
    for (const auto& k : *kids) {
      auto deleted = model::is_deleted(tree, k);
      if (!deleted) return pass(deleted);
      if (!*deleted) live.push_back(k);
    }
    return model::to_files(tree, keychain, live, tx->table<io::kUsernames>(), false);
  });
}

std::vector<base::Uuid> list_file_ids_of_table(const Ks& ks) {
  auto tx = io::ro_transaction(ks);
  return tx->table<io::kLocalMetadata>().keys();
}

Result<void> rename_file(const Ks& ks, const base::Uuid& id, std::string_view new_name) {
  return in_service_span(
      kFileServiceTarget, "rename_file",
      [&] { return std::vector<Field>{field("id", id), name_field("new_name", new_name)}; },
      [&]() -> Result<void> {
        std::optional<KsErrKind> too_long;
        if (new_name.size() > kMaxFileNameBytes) too_long = KsErrKind::FileNameTooLong;
        return change_file(ks, id, std::move(too_long), [&](WriteView& tree, const base::Uuid& target, auto& keychain) {
          return model::stage_rename(tree, target, new_name, keychain, ServiceCommit{});
        });
      });
}

Result<void> move_file(const Ks& ks, const base::Uuid& id, const base::Uuid& new_parent) {
  return in_service_span(
      kFileServiceTarget, "move_file",
      [&] { return std::vector<Field>{field("id", id), field("new_parent", new_parent)}; },
      [&]() -> Result<void> {
        return change_file(ks, id, std::nullopt, [&](WriteView& tree, const base::Uuid& target, auto& keychain) {
          return model::stage_move(tree, target, new_parent, keychain, ServiceCommit{});
        });
      });
}

Result<void> delete_file(const Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "delete", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<void> {
        return change_file(ks, id, std::nullopt, [&](WriteView& tree, const base::Uuid& target, auto& keychain) {
          return model::stage_delete(tree, target, keychain, ServiceCommit{});
        });
      });
}

Result<File> duplicate_file(const Ks& ks, const base::Uuid& id) {
  return duplicate_file(ks, id, document_content());
}

Result<File> duplicate_file(const Ks& ks, const base::Uuid& id, const DuplicateContent& content) {
  return in_service_span(
      kFileServiceTarget, "duplicate_file", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<File> {
        auto original = get_file_by_id(ks, id);
        if (!original) return pass(original);
        if (!model::is_document(original->file_type)) return fail(KsErrKind::FileNotDocument);
        auto bytes = content.read(ks, id);
        if (!bytes) return pass(bytes);
        const auto components = parse_name_components(original->name);
        auto siblings = get_children_in_tx(ks, original->parent);
        if (!siblings) return pass(siblings);
        const std::string name = next_free_copy_name(components, *siblings);
        auto copy = create_file(ks, name, original->parent, model::file_type::Document{});
        if (!copy) return pass(copy);
        if (auto written = content.write(ks, copy->id, *bytes); !written) {
          remove_empty_copy(ks, copy->id);
          return pass(written);
        }
        return copy;
      });
}

}  // namespace ks::service
