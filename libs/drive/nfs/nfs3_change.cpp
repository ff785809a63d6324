// The procedures that change the tree: WRITE, CREATE, MKDIR, SYMLINK, REMOVE/RMDIR, RENAME.
#include <algorithm>
#include <functional>

#include "drive/nfs/nfs3.h"
#include "drive/nfs/nfs3_args.h"

namespace drive::nfs {
namespace {

// Values of stable_how as in RFC 1813. DATA_SYNC, 1, lies between these two and has no name here
// because write() treats anything but kUnstable as a request for stable storage.
constexpr std::uint32_t kUnstable = 0;
constexpr std::uint32_t kFileSync = 2;
enum CreateMode : std::uint32_t { kUnchecked = 0, kGuarded = 1, kExclusive = 2 };

// Where a change ends, or nothing when it would pass the largest file we serve (or wrap).
std::optional<std::uint64_t> end_of(std::uint64_t offset, std::uint64_t length) {
  // Subtracting from the limit avoids forming offset + length before it is known to fit. At offset
  // kMaxFileSize - 2 a length of 2 passes and 3 does not.
  if (offset > kMaxFileSize || length > kMaxFileSize - offset) return std::nullopt;
  return offset + length;
}

}  // namespace

AcceptStat Nfs3Program::write(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto offset = in.get_u64();
  const auto count = in.get_u32();
  const auto stable = in.get_u32();
  const auto data = in.get_opaque(kIoSize);
  // No stable_how above 2 exists, so such a value counts as undecodable arguments, not as an NFS
  // error.
  if (stable > kFileSync) in.fail();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto id = resolve_handle(generation_, fh);
  // The count is sent apart from the data's own length, and the two must agree. The handle's error
  // wins when both are wrong, and nothing has been written yet.
  if (!id || count != data.size()) {
    put_status(out, id ? nfsstat3::NFS3ERR_INVAL : id.error());
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto before = attributes(*id);
  if (!end_of(offset, data.size())) {
    put_status(out, nfsstat3::NFS3ERR_FBIG);
    put_wcc_data(out, before, before);
    return AcceptStat::Success;
  }
  // An UNSTABLE write is answered once the file system holds it; what makes it durable may
  // follow the answer (the server settles it before the record's bytes go).
  auto after =
      stable == kUnstable ? fs_.write_unstable(*id, offset, data) : fs_.write(*id, offset, data);
  if (!after) {
    put_status(out, after.error());
    put_wcc_data(out, before, attributes(*id));
    return AcceptStat::Success;
  }
  // Asked for stable storage, the data is stored before the answer says so.
  const bool stored_now = !fs_.buffers_writes() || stable != kUnstable;
  // stored_now is already true for a file system that does not buffer, and then no commit is
  // needed. With a buffering one, stable 1 or 2 commits here, while 0 skips this and is answered
  // as unstable.
  if (stored_now && fs_.buffers_writes()) {
    if (auto stored = fs_.commit(*id); !stored) {
      put_status(out, stored.error());
      put_wcc_data(out, before, attributes(*id));
      return AcceptStat::Success;
    }
  }
  put_status(out, nfsstat3::NFS3_OK);
  put_wcc_data(out, before, *after);
  out.put_u32(count);
  out.put_u32(stored_now ? kFileSync : kUnstable);
  // A client compares this verifier with the one COMMIT returns and sends its unstable data again
  // if they differ, so commit() must derive it by the same expression. The program's generation
  // stands in when the file system has no verifier.
  out.put_fixed(generation_bytes(fs_.write_verifier().value_or(generation_)));
  return AcceptStat::Success;
}

// The caller has decoded and checked its arguments and passes the step that differs as make, which
// runs before this returns, so it may capture the caller's locals by reference. It does not run
// for a handle that fails to resolve or a name that name_text refuses.
AcceptStat Nfs3Program::make_in(base::ByteView dir_handle, std::string_view name,
                                XdrWriter& out, const MakeFn& make) {
  auto dir = resolve_handle(generation_, dir_handle);
  if (!dir) {
    put_status(out, dir.error());
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto before = attributes(*dir);
  auto made = then(name_text(name), [&](const std::string& text) { return make(*dir, text); });
  put_status(out, made ? nfsstat3::NFS3_OK : made.error());
  if (made) {
    put_post_op_fh3(out, make_handle(generation_, made->first));
    put_post_op_attr(out, made->second);
  }
  put_wcc_data(out, before, attributes(*dir));
  return AcceptStat::Success;
}

namespace {

NfsResult<Nfs3Program::Made> made_with(NfsResult<std::pair<base::Uuid, fattr3>> r) {
  if (!r) return std::unexpected(r.error());
  return Nfs3Program::Made{r->first, r->second};
}

}  // namespace

NfsResult<base::Uuid> Nfs3Program::create_exclusive(const base::Uuid& dir,
                                                    const std::string& name,
                                                    const std::array<std::uint8_t, 8>& verifier) {
  const auto key = std::pair(dir, name);
  // Held across the file system calls as well, so two copies of one request cannot both miss the
  // record and have the second refused for the file the first made.
  std::lock_guard lock(exclusive_mu_);
  // A retransmission of a create we answered: the same file, if it is still the one there.
  if (auto it = exclusive_.find(key); it != exclusive_.end() && it->second.verifier == verifier) {
    // The name alone does not prove it: if the file was removed and another put in its place, the
    // ids differ and the request goes on to a real create.
    auto there = fs_.lookup(dir, name);
    if (there && *there == it->second.id) return *there;
  }
  auto made = fs_.create_exclusive(dir, name);
  if (!made) return made;
  // The queue gets a key only when the map lacks it, which keeps one queue entry per record. The
  // 4097th key evicts the oldest; a repeated key keeps its age and has its verifier and id
  // replaced below.
  if (!exclusive_.contains(key)) {
    exclusive_order_.push_back(key);
    if (exclusive_order_.size() > kMaxExclusiveCreates) {
      exclusive_.erase(exclusive_order_.front());
      exclusive_order_.pop_front();
    }
  }
  exclusive_[key] = Exclusive{verifier, *made};
  return made;
}

AcceptStat Nfs3Program::create(XdrReader& in, XdrWriter& out) {
  const auto where = get_diropargs(in);
  const auto how = in.get_u32();
  sattr3 wanted;
  std::array<std::uint8_t, 8> verifier{};
  // What follows the mode depends on it: attributes for UNCHECKED and GUARDED, an 8-byte verifier
  // for EXCLUSIVE. An unknown mode gives no form to decode, so the arguments are failed.
  if (how == kUnchecked || how == kGuarded) {
    wanted = get_sattr3(in);
  } else if (how == kExclusive) {
    const auto v = in.get_fixed(8);
    std::copy(v.begin(), v.end(), verifier.begin());
  } else {
    in.fail();
  }
  if (!in.done()) return AcceptStat::GarbageArgs;
  return make_in(where.dir, where.name, out, [&](const base::Uuid& dir, const std::string& name) {
    if (wanted.size && *wanted.size > kMaxFileSize) {
      return NfsResult<Made>(std::unexpected(nfsstat3::NFS3ERR_FBIG));
    }
    if (how == kExclusive) {
      auto made = create_exclusive(dir, name, verifier);
      if (!made) return NfsResult<Made>(std::unexpected(made.error()));
      // create_exclusive gives only an id, so the attributes are asked for here and may be absent
      // without failing the create.
      return NfsResult<Made>(Made{*made, attributes(*made)});
    }
    if (how == kGuarded && fs_.lookup(dir, name)) {
      return NfsResult<Made>(std::unexpected(nfsstat3::NFS3ERR_EXIST));
    }
    // UNCHECKED has RFC 1813's meaning, by choice: a document of that name is opened and given
    // the attributes, so that a copy over an existing file (cp, nfs-cp) works as on any other
    // file system. GUARDED stays strict even when the name is taken between the look-up above
    // and the create.
    return made_with(fs_.create(dir, name, wanted,
                                how == kUnchecked ? FileSystem::IfTaken::OpenDocument
                                                  : FileSystem::IfTaken::Fail));
  });
}

// The attributes are decoded though they go unused, because bytes left unread would make the
// arguments garbage.
AcceptStat Nfs3Program::mkdir(XdrReader& in, XdrWriter& out) {
  const auto where = get_diropargs(in);
  get_sattr3(in);  // the drive's folders carry no attributes of their own
  if (!in.done()) return AcceptStat::GarbageArgs;
  return make_in(where.dir, where.name, out, [&](const base::Uuid& dir, const std::string& name) {
    return made_with(fs_.mkdir(dir, name));
  });
}

AcceptStat Nfs3Program::symlink(XdrReader& in, XdrWriter& out) {
  const auto where = get_diropargs(in);
  const auto wanted = get_sattr3(in);
  const auto target = in.get_string(kMaxNameSize);
  if (!in.done()) return AcceptStat::GarbageArgs;
  return make_in(where.dir, where.name, out, [&](const base::Uuid& dir, const std::string& name) {
    return made_with(fs_.symlink(dir, name, target, wanted));
  });
}

AcceptStat Nfs3Program::remove(XdrReader& in, XdrWriter& out) {
  return remove_or_rmdir(in, out, false);
}

AcceptStat Nfs3Program::rmdir(XdrReader& in, XdrWriter& out) {
  return remove_or_rmdir(in, out, true);
}

AcceptStat Nfs3Program::commit(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  in.get_u64();  // offset and count: the whole file is stored either way
  in.get_u32();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto id = resolve_handle(generation_, fh);
  if (!id) {
    put_status(out, id.error());
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto before = attributes(*id);
  auto stored = fs_.commit(*id);
  put_status(out, stored ? nfsstat3::NFS3_OK : stored.error());
  put_wcc_data(out, before, attributes(*id));
  // Built as in write(): equal verifiers tell the client that the data it wrote unstably need not
  // be sent again. A failed commit carries none.
  if (stored) out.put_fixed(generation_bytes(fs_.write_verifier().value_or(generation_)));
  return AcceptStat::Success;
}

// Decodes and answers REMOVE and RMDIR alike; folder picks only the file system call.
AcceptStat Nfs3Program::remove_or_rmdir(XdrReader& in, XdrWriter& out, bool folder) {
  const auto what = get_diropargs(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto dir = resolve_handle(generation_, what.dir);
  if (!dir) {
    put_status(out, dir.error());
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto before = attributes(*dir);
  auto done = then(name_text(what.name), [&](const std::string& name) {
    return folder ? fs_.rmdir(*dir, name) : fs_.remove(*dir, name);
  });
  put_status(out, done ? nfsstat3::NFS3_OK : done.error());
  put_wcc_data(out, before, attributes(*dir));
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::rename(XdrReader& in, XdrWriter& out) {
  const auto from = get_diropargs(in);
  const auto to = get_diropargs(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto from_dir = resolve_handle(generation_, from.dir);
  auto to_dir = resolve_handle(generation_, to.dir);
  if (!from_dir || !to_dir) {
    put_status(out, !from_dir ? from_dir.error() : to_dir.error());
    // RENAME's reply holds wcc data for two folders, source first, so both are written even when
    // they are empty.
    put_wcc_data(out, std::nullopt, std::nullopt);
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto from_before = attributes(*from_dir);
  const auto to_before = attributes(*to_dir);
  auto from_name = name_text(from.name);
  auto to_name = name_text(to.name);
  NfsResult<void> done;
  if (!from_name || !to_name) {
    done = std::unexpected(nfsstat3::NFS3ERR_INVAL);
  } else {
    done = fs_.rename(*from_dir, *from_name, *to_dir, *to_name);
  }
  put_status(out, done ? nfsstat3::NFS3_OK : done.error());
  // Both folders are read again after the move. When they are the same folder, the two blocks
  // describe it twice.
  put_wcc_data(out, from_before, attributes(*from_dir));
  put_wcc_data(out, to_before, attributes(*to_dir));
  return AcceptStat::Success;
}

}  // namespace drive::nfs
