#include "ks/service/paths.h"

#include "ks/io/transactions.h"
#include "ks/ks.h"
#include "ks/model/edits.h"
#include "ks/model/tree_files.h"
#include "ks/model/tree_shape.h"
#include "ks/service/events.h"
#include "ks/service/files_frame.h"

namespace ks::service {

using model::File;

namespace {
template <class T>
std::unexpected<KsErr> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}
}  // namespace

Result<File> get_by_path(const Ks& ks, std::string_view path) {
  return in_service_span(
      kPathServiceTarget, "get_by_path",
      [&] { return std::vector<Field>{name_field("path", path)}; }, [&]() -> Result<File> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          const auto& root_id = tx->table<io::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto id = model::find_by_path(tree, path, *root_id, keychain);
          if (!id) return pass(id);
          return model::to_file(tree, keychain, *id, tx->table<io::kUsernames>());
        });
      });
}

Result<File> create_at_path(const Ks& ks, std::string_view path) {
  return in_service_span(
      kPathServiceTarget, "create_at_path",
      [&] { return std::vector<Field>{name_field("path", path)}; }, [&]() -> Result<File> {
        // Every piece is created in the one transaction, which aborts on any failure: a path
        // refused half-way leaves no folders behind.
        auto made = io::in_write_transaction(ks, [&](io::WriteTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          const auto root_id = std::as_const(tx.db()).table<io::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto id = model::stage_create_at_path(tree, path, *root_id, keychain, ServiceCommit{});
          if (!id) return pass(id);
          return model::to_file(tree, keychain, *id, std::as_const(tx.db()).table<io::kUsernames>());
        });
        if (made) meta_changed(ks.events, actor::User{});
        return made;
      });
}

Result<std::string> get_path_by_id(const Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kPathServiceTarget, "get_path_by_id", [&] { return std::vector<Field>{field("id", id)}; },
      [&]() -> Result<std::string> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<std::string> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return model::path_of(tree, id, keychain);
        });
      });
}

Result<std::vector<std::pair<base::Uuid, std::string>>> list_paths_with_ids(
    const Ks& ks, std::optional<PathFilter> filter) {
  using Listing = std::vector<std::pair<base::Uuid, std::string>>;
  return in_service_span(
      kPathServiceTarget, "list_paths_with_ids",
      [&] { return std::vector<Field>{field("filter", filter)}; }, [&]() -> Result<Listing> {
        return io::in_read_transaction(ks, [&](const io::ReadTx& tx) -> Result<Listing> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto listed = model::list_paths_tree(tree, filter, keychain);
          if (!listed) return pass(listed);
          if (ks.config.list_attachments) return listed;
          Listing kept;
          kept.reserve(listed->size());
          for (auto& entry : *listed) {
            auto inside = model::in_attachments_folder(tree, entry.first);
            if (!inside) return pass(inside);
            if (!*inside) kept.push_back(std::move(entry));
          }
          return kept;
        });
      });
}

}  // namespace ks::service
