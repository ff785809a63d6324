#pragma once
// The server's files as one request sees them: the stored metadata with the request's own
// changes over it, and the questions every route asks of them (who may read or write a file,
// whether it is deleted, what an account's files cost).
#include <cstdint>
#include <optional>
#include <vector>

#include "base/uuid.h"
#include "ks/api/messages.h"
#include "ks/model/access_info.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/model/signed.h"
#include "ks/tree/tree.h"
#include "options.h"
#include "store.h"

namespace server {

using MetaTable = tallydb::LookupTable<base::Uuid, ks::model::SignedMeta>;

// A file costs its document's size plus this much.
inline constexpr std::uint64_t kFileOverhead = 1000;

class FileView {
 public:
  explicit FileView(const MetaTable& stored) : stored_(&stored) {}

  const ks::model::SignedMeta* maybe_find(const base::Uuid& id) const;
  // Stored ids, then ids that exist only among the staged changes.
  std::vector<base::Uuid> tree_ids() const;

  // The view holds the record where it lies, not a copy (an upsert stages every record of its
  // request): it must outlive the view.
  void stage(const ks::model::SignedMeta& m);

 private:
  const MetaTable* stored_;
  ks::tree::IdMap<const ks::model::SignedMeta*> staged_;
};

// The strongest access `user` has to the file: owning it or an ancestor, or a grant that is not
// withdrawn on it or an ancestor. Nothing for an unknown file or no access.
std::optional<ks::model::UserAccessMode> access_mode(const FileView& view, const base::Uuid& id,
                                                     const ks::model::PublicKey& user);
// Whether the file or an ancestor names `user` at all: as owner, or in a grant, withdrawn ones
// included (so that the withdrawal itself reaches the grantee).
bool concerns(const FileView& view, const base::Uuid& id, const ks::model::PublicKey& user);
// The file or one of its ancestors is marked deleted.
bool deleted_with_ancestors(const FileView& view, const base::Uuid& id);
// Whether `user` is told of the file (its record pulled, its id listed): `user` may read it, and
// no folder above everything `user` may read there is deleted. A sharee never sees the folders
// above the share's top, so a deletion up there would never reach the sharee's devices; leaving
// the files out instead ends the share there as a withdrawal does (a file under a deleted folder
// can never come back to life, so this is final).
bool listed_for(const FileView& view, const base::Uuid& id, const ks::model::PublicKey& user);

// listed_for over many files of one view: each walk up stops at the first folder an earlier one
// judged, so a route that asks of every file (the listing of ids, the updates) looks at each
// file once, not once for every file below it. The view must not change while it is used.
class ListedFor {
 public:
  ListedFor(const FileView& view, const ks::model::PublicKey& user) : view_(&view), user_(user) {}
  bool operator()(const base::Uuid& id);

 private:
  // Of the walk from a file up: whether `user` may read anything on it, and what the topmost
  // file that is readable or deleted is (a deletion below a readable folder is seen with it).
  enum class Top : std::uint8_t { None, Readable, Deleted };
  struct Judged {
    bool readable = false;
    Top top = Top::None;
  };

  struct Step {
    base::Uuid key;
    const ks::model::Meta* meta;
  };

  const FileView* view_;
  ks::model::PublicKey user_;
  // One walk's, kept for the next one's use.
  std::vector<Step> path_;
  ks::tree::IdSet seen_;
  // Only walks that end at a root or a missing parent: one ended by a loop depends on where it
  // entered the loop.
  ks::tree::IdMap<Judged> judged_;
};

// Every live file `owner` owns, with what it costs.
std::vector<ks::api::FileUsage> owned_usage(const FileView& view, const ks::model::PublicKey& owner);
std::uint64_t total_usage(const FileView& view, const ks::model::PublicKey& owner);

const AccountRecord* find_account(const ServerDb& db, const ks::model::PublicKey& key);
// Paid for at `now_ms` (the server's clock; callers without a request's time use the wall
// clock): subscribed and renewing, or cancelled with the paid period not yet over.
bool subscription_active(const AccountRecord& account, std::int64_t now_ms = ks::model::get_time());
// A sub-account is held to its parent's cap.
std::uint64_t data_cap(const ServerDb& db, const AccountRecord& account, const Options& options,
                       std::int64_t now_ms = ks::model::get_time());

}  // namespace server
