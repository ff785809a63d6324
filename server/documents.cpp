// Document bodies, kept by (file id, HMAC): every version stays, because a client merging an
// edit fetches the version it last synced as well as the newest.
#include "file_view.h"
#include "handlers.h"
#include "ks/model/signed.h"
#include "meta_compare.h"
#include "reply_helpers.h"

namespace server {

using namespace ks::api;
namespace m = ks::model;
using m::SignedMeta;
using m::UserAccessMode;

// Replaces a document's body and metadata together. Every check comes before the first write, so a
// refused request changes nothing. The checks also rely on their order: later ones use the record
// and the access mode that earlier ones established.
template <>
RouteReply<ChangeDocRoute> handle<ChangeDocRoute>(ServerDb& db, const Caller& caller,
                                                  const ChangeDocRequestV2& req) {
  using E = ChangeDocError;
  if (!find_account(db, caller.key)) return endpoint<ChangeDocRoute>(E::NotPermissioned);
  const FileDiff& diff = req.diff;
  const m::Meta& next = ks::tree::meta_of(diff.new_);
  const base::Uuid id = m::meta_id(next);
  // The new record must be signed by the caller, even when the file belongs to someone else who
  // shared it.
  if (diff.new_.public_key != caller.key) return endpoint<ChangeDocRoute>(E::NotPermissioned);
  // If signature results were already worked out for this request, the first belongs to its single
  // diff; an empty list means that the signature is verified here.
  const bool verifies =
      caller.verified.empty() ? m::verify(diff.new_).has_value() : caller.verified.front() != 0;
  // The old side is required and must have the same id, so this route can't create or swap a file.
  if (!verifies || !diff.old || ks::tree::signed_id(*diff.old) != id) {
    return endpoint<ChangeDocRoute>(E::DiffMalformed);
  }
  const auto& stored = db.table<kMetadata>();
  const SignedMeta* current = stored.get(id);
  if (!current) return endpoint<ChangeDocRoute>(E::DocumentNotFound);
  const m::Meta& cur = ks::tree::meta_of(*current);
  if (!m::is_document(m::meta_file_type(cur))) return endpoint<ChangeDocRoute>(E::DiffMalformed);

  FileView before(stored);
  if (!access_mode(before, id, caller.key)) return endpoint<ChangeDocRoute>(E::NotPermissioned);
  // The client's old record must match the stored one byte for byte. Of two edits based on the
  // same version, the second is refused instead of overwriting the first.
  if (!same_bytes(*diff.old, *current)) return endpoint<ChangeDocRoute>(E::OldVersionIncorrect);
  if (deleted_with_ancestors(before, id)) return endpoint<ChangeDocRoute>(E::DocumentDeleted);
  const auto mode = access_mode(before, id, caller.key);
  // The comparison relies on UserAccessMode listing weaker modes before Write. The mode has a
  // value here because the earlier access check returned without one.
  if (static_cast<int>(*mode) < static_cast<int>(UserAccessMode::Write)) {
    return endpoint<ChangeDocRoute>(E::NotPermissioned);
  }
  // Only the document fields change here; the rest travels by upsert.
  if (!same_but_document(cur, next)) return endpoint<ChangeDocRoute>(E::DiffMalformed);
  const auto& hmac = m::meta_doc_hmac(next);
  if (!hmac) return endpoint<ChangeDocRoute>(E::HmacMissing);
  // Usage is counted from the size in the metadata, so that size must equal the length of the
  // content actually sent.
  if (m::meta_doc_size(next) != req.new_content.value.size()) {
    return endpoint<ChangeDocRoute>(E::NewSizeIncorrect);
  }

  // The owner pays for the bytes, not the caller, who may only have write access.
  const m::PublicKey& owner = m::meta_owner(cur);
  if (const AccountRecord* account = find_account(db, owner)) {
    std::optional<std::uint64_t> known = caller.usage ? caller.usage->known(owner) : std::nullopt;
    const std::uint64_t was = known ? *known : total_usage(before, owner);
    // The file is live and the owner's (checked above), and only its document changes: its
    // owner's cost moves by the difference of the two sizes.
    const std::uint64_t used =
        was - m::meta_doc_size(cur).value_or(0) + m::meta_doc_size(next).value_or(0);
    // With usage 5000, an old size of 2000 and a new one of 3000, used is 6000. Going over the cap
    // is refused only if usage grows, so an owner already above it can still shrink a document.
    if (used > data_cap(db, *account, *caller.options) && used > was) {
      return endpoint<ChangeDocRoute>(E::UsageIsOverDataCap);
    }
    if (caller.usage) caller.usage->after_commit(owner, used);
  }

  // The new version number marks the file as changed. The body goes in under its own HMAC, the
  // same one the new metadata names, so the two must be stored together for GetDocumentRoute to
  // find it.
  const std::uint64_t version = next_metadata_version(db);
  (void)db.table<kDocuments>().insert(document_key(id, *hmac), req.new_content);
  (void)db.table<kMetadata>().insert(id, diff.new_);
  (void)db.table<kMetaVersions>().insert(id, version);
  return std::monostate{};
}

template <>
RouteReply<GetDocumentRoute> handle<GetDocumentRoute>(ServerDb& db, const Caller& caller,
                                                      const GetDocumentRequest& req) {
  using E = GetDocumentError;
  FileView view(db.table<kMetadata>());
  if (!view.maybe_find(req.id)) return endpoint<GetDocumentRoute>(E::DocumentNotFound);
  // Any access mode is enough for reading. The check precedes the body lookup, so a caller without
  // access gets the same answer whether or not that version exists.
  if (!access_mode(view, req.id, caller.key)) return endpoint<GetDocumentRoute>(E::NotPermissioned);
  // The HMAC comes from the request and isn't compared with the current metadata, which lets a
  // client fetch an older version.
  const EncryptedDocument* doc = db.table<kDocuments>().get(document_key(req.id, req.hmac));
  if (!doc) return endpoint<GetDocumentRoute>(E::DocumentNotFound);
  return GetDocumentResponse{*doc};
}

}  // namespace server
