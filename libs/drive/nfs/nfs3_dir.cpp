// Directory listings: READDIR and READDIRPLUS, cut into replies that fit the client's limits
// and resumed after the cookie of the last entry sent.
#include <algorithm>

#include "drive/nfs/log.h"
#include "drive/nfs/nfs3.h"
#include "drive/nfs/nfs3_args.h"

namespace drive::nfs {
namespace {

using Verifier = std::array<std::uint8_t, 8>;

// The folder's modification time, so that a listing continued after the folder changed is
// recognised; a fixed value when its attributes cannot be had.
Verifier cookie_verifier(const std::optional<fattr3>& dir) {
  // Not all zeros, so it cannot be mistaken for the verifier of a client that starts afresh.
  if (!dir) return {0xff, 0xcc, 0xff, 0xcc, 0xff, 0xcc, 0xff, 0xcc};
  XdrWriter w;
  w.put_u32(dir->mtime.seconds);
  w.put_u32(dir->mtime.nseconds);
  Verifier v{};
  std::copy(w.bytes().begin(), w.bytes().end(), v.begin());
  return v;
}

std::uint64_t verifier_number(const Verifier& v) {
  std::uint64_t n = 0;
  for (auto b : v) n = (n << 8) | b;
  return n;
}

// What a directory entry of either kind costs of the client's dircount: fileid, name, cookie
// and the flag before it.
std::size_t entry_cost(std::string_view name) { return 24 + name.size() + xdr_pad(name.size()); }

std::size_t attr_size(const std::optional<fattr3>& a) { return 4 + (a ? kFattr3Size : 0); }

void put_listing_head(XdrWriter& out, const std::optional<fattr3>& dir, const Verifier& v) {
  put_status(out, nfsstat3::NFS3_OK);
  put_post_op_attr(out, dir);
  out.put_fixed(v);
}

}  // namespace

AcceptStat Nfs3Program::readdir(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto cookie = in.get_u64();
  Verifier theirs{};
  const auto v = in.get_fixed(8);
  std::copy(v.begin(), v.end(), theirs.begin());
  const auto count = in.get_u32();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto dir = resolve_handle(generation_, fh);
  if (!dir) {
    put_status(out, dir.error());
    put_post_op_attr(out, std::nullopt);
    return AcceptStat::Success;
  }
  const auto attrs = attributes(*dir);
  const auto ours = cookie_verifier(attrs);
  auto fail = [&](nfsstat3 s) {
    put_status(out, s);
    put_post_op_attr(out, attrs);
    return AcceptStat::Success;
  };
  // A zero verifier marks the start of a listing, where the cookie must be 0 too. A nonzero one
  // has to match the folder's, even at cookie 0.
  const bool fresh = theirs == Verifier{};
  if (fresh && cookie != 0) {
    KS_LOG(ks::diag::Level::Info, kNfsTarget,
           " -- Invalid cookie. Expected 0, got " + std::to_string(cookie));
    return fail(nfsstat3::NFS3ERR_BAD_COOKIE);
  }
  if (!fresh && theirs != ours) {
    KS_LOG(ks::diag::Level::Info, kNfsTarget,
           " -- Dir version mismatch. Received " + std::to_string(verifier_number(theirs)) +
               ", Expected: " + std::to_string(verifier_number(ours)));
    return fail(nfsstat3::NFS3ERR_BAD_COOKIE);
  }
  // Status, attributes, verifier, the end of the entry list and the end-of-file flag.
  const std::size_t empty_reply = 4 + attr_size(attrs) + 8 + 4 + 4;
  // Leaves room for the fixed parts and one more word. Below that, the subtraction that follows
  // would wrap, as the sizes are unsigned.
  if (count < empty_reply + 4) return fail(nfsstat3::NFS3ERR_TOOSMALL);
  const std::size_t budget = count - empty_reply - 4;

  auto listing = fs_.readdir(*dir, cookie);
  if (!listing) return fail(listing.error());
  const auto& all = listing->entries;
  // The listing may hold entries before the resuming point; skip says where to start. Clamping it
  // makes a start past the end an empty page with eof set.
  std::size_t i = std::min(listing->skip, all.size());
  const auto first = i;
  std::size_t used = 0;
  XdrWriter entries;
  for (; i < all.size(); ++i) {
    const auto cost = entry_cost(all[i].name);
    if (used + cost > budget) break;
    used += cost;
    // One key serves as fileid and as cookie, so the last entry sent names the place the next call
    // resumes after.
    const auto key = file_key(all[i].id);
    entries.put_bool(true);
    entries.put_u64(key);
    entries.put_string(all[i].name);
    entries.put_u64(key);
  }
  const bool eof = i == all.size();
  // Entries remain but not one fitted. An empty page without eof would give the client no new
  // cookie to go on from.
  if (i == first && !eof) return fail(nfsstat3::NFS3ERR_TOOSMALL);
  put_listing_head(out, attrs, ours);
  // The entries were encoded apart, so the failures above could still write their status at the
  // start of out. They are already XDR and go in without a length.
  out.put_fixed(entries.bytes());
  out.put_bool(false);
  out.put_bool(eof);
  return AcceptStat::Success;
}

// Bounds each page twice: dircount limits what the names and cookies cost, maxcount the reply as a
// whole.
AcceptStat Nfs3Program::readdirplus(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto cookie = in.get_u64();
  in.get_fixed(8);  // the client's verifier: every READDIRPLUS resumes after its cookie
  const auto dircount = in.get_u32();
  const auto maxcount = in.get_u32();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto dir = resolve_handle(generation_, fh);
  if (!dir) {
    put_status(out, dir.error());
    put_post_op_attr(out, std::nullopt);
    return AcceptStat::Success;
  }
  const auto attrs = attributes(*dir);
  auto fail = [&](nfsstat3 s) {
    put_status(out, s);
    put_post_op_attr(out, attrs);
    return AcceptStat::Success;
  };
  if (maxcount < 128) return fail(nfsstat3::NFS3ERR_TOOSMALL);
  // 128 bytes are set aside for the head and the end of the reply, whether or not there are
  // attributes. A maxcount of 128 leaves 0 and can still answer for an empty folder.
  const std::size_t budget = maxcount - 128;

  auto listing = fs_.readdirplus(*dir, cookie);
  if (!listing) return fail(listing.error());
  const auto& all = *listing;
  std::size_t names = 0;
  std::size_t used = 0;
  std::size_t i = 0;
  XdrWriter entries;
  for (; i < all.size(); ++i) {
    const auto& e = all[i];
    const auto cost = entry_cost(e.name);
    const auto full = cost + attr_size(e.attributes) + 4 + xdr_opaque_size(kHandleSize);
    // A name such as a.md costs 28 against dircount (24 and 4, no padding). Against the budget its
    // attributes and handle are added, with a further word kept free.
    if (names + cost > dircount || used + full + 4 > budget) break;
    names += cost;
    used += full;
    entries.put_bool(true);
    entries.put_u64(e.fileid);
    entries.put_string(e.name);
    entries.put_u64(e.cookie);
    put_post_op_attr(entries, e.attributes);
    put_post_op_fh3(entries, make_handle(generation_, e.id));
  }
  const bool eof = i == all.size();
  // The result starts after the cookie, so i counts from 0 here, where readdir counts from first.
  if (i == 0 && !eof) return fail(nfsstat3::NFS3ERR_TOOSMALL);
  put_listing_head(out, attrs, cookie_verifier(attrs));
  out.put_fixed(entries.bytes());
  out.put_bool(false);
  out.put_bool(eof);
  return AcceptStat::Success;
}

}  // namespace drive::nfs
