/*
 * Dispatches NFS version 3 calls by procedure number and answers the ones that read the tree,
 * together with SETATTR. Handlers decode all their arguments first and return GarbageArgs unless
 * the reader is done, then resolve the handle against the generation, ask the file system and
 * encode a reply. Two levels of outcome stay apart: the returned AcceptStat speaks of the RPC
 * call, while an NFS failure is written as a status into a reply that is itself Success. Optional
 * attributes of a reply go through attributes(), which turns a failure into an absent value.
 */
#include "drive/nfs/nfs3.h"

#include <algorithm>

#include "drive/nfs/log.h"
#include "drive/nfs/nfs3_args.h"
#include "drive/nfs/portmap.h"

namespace drive::nfs {

std::uint32_t Nfs3Program::program() const { return kNfsProgram; }

// The version goes unused because low_version() and high_version() are both 3. Each table index is
// a procedure number, so an entry must keep its place: 11 and 15 hold nullptr, and COMMIT sits
// last at 21.
AcceptStat Nfs3Program::call(std::uint32_t, std::uint32_t proc, XdrReader& args,
                             XdrWriter& out) {
  // Numbered as in RFC 1813; MKNOD and LINK are not served.
  static constexpr Proc kProcs[] = {
      &Nfs3Program::null,        &Nfs3Program::getattr,  &Nfs3Program::setattr,
      &Nfs3Program::lookup,      &Nfs3Program::access,   &Nfs3Program::readlink,
      &Nfs3Program::read,        &Nfs3Program::write,    &Nfs3Program::create,
      &Nfs3Program::mkdir,       &Nfs3Program::symlink,  nullptr,
      &Nfs3Program::remove,      &Nfs3Program::rmdir,    &Nfs3Program::rename,
      nullptr,                   &Nfs3Program::readdir,  &Nfs3Program::readdirplus,
      &Nfs3Program::fsstat,      &Nfs3Program::fsinfo,   &Nfs3Program::pathconf,
      &Nfs3Program::commit,
  };
  // The range test has to come first, or a number of 22 and above would index past the table.
  // Number 11 passes it and is refused by the null test instead.
  if (proc >= std::size(kProcs) || kProcs[proc] == nullptr) return AcceptStat::ProcUnavail;
  return (this->*kProcs[proc])(args, out);
}

// The error is dropped here, so a reply whose main operation succeeded still goes out, just
// without attributes.
std::optional<fattr3> Nfs3Program::attributes(const base::Uuid& id) {
  auto a = fs_.getattr(id);
  if (!a) return std::nullopt;
  return *a;
}

namespace {

// The status, and the attributes when there are any: the head of ACCESS, FSSTAT, FSINFO and
// PATHCONF replies. True when the rest of a successful reply should follow.
bool put_attributes_head(XdrWriter& out, const NfsResult<fattr3>& a) {
  put_status(out, a ? nfsstat3::NFS3_OK : a.error());
  put_post_op_attr(out, a ? std::optional(*a) : std::nullopt);
  return a.has_value();
}

}  // namespace

AcceptStat Nfs3Program::null(XdrReader& in, XdrWriter&) {
  return in.done() ? AcceptStat::Success : AcceptStat::GarbageArgs;
}

AcceptStat Nfs3Program::getattr(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto a = then(resolve_handle(generation_, fh), [&](auto id) { return fs_.getattr(id); });
  // A GETATTR failure carries the status alone, with no optional attributes after it, unlike
  // LOOKUP or READ.
  if (!a) {
    put_status(out, a.error());
    return AcceptStat::Success;
  }
  put_status(out, nfsstat3::NFS3_OK);
  put_fattr3(out, *a);
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::setattr(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto wanted = get_sattr3(in);
  std::optional<nfstime3> guard;
  // The guard is a flag, followed by a time only when the flag is set; reading the time regardless
  // would misplace the end of the arguments.
  if (in.get_bool()) guard = get_nfstime3(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto id = resolve_handle(generation_, fh);
  if (!id) {
    put_status(out, id.error());
    put_wcc_data(out, std::nullopt, std::nullopt);
    return AcceptStat::Success;
  }
  const auto before = attributes(*id);
  // Refused before the file system is asked to change anything, so both sides of the wcc data are
  // the same. A size of exactly kMaxFileSize passes.
  if (wanted.size && *wanted.size > kMaxFileSize) {
    put_status(out, nfsstat3::NFS3ERR_FBIG);
    put_wcc_data(out, before, before);
    return AcceptStat::Success;
  }
  // The guard is the ctime the client last saw. A different one now means the object changed in
  // between, and the wanted attributes are not applied.
  if (guard && before && *guard != before->ctime) {
    KS_LOG(ks::diag::Level::Info, kNfsTarget,
           "setattr guard mismatch " + base::debug_string(*guard));
    put_status(out, nfsstat3::NFS3ERR_NOT_SYNC);
    put_wcc_data(out, before, before);
    return AcceptStat::Success;
  }
  auto after = fs_.setattr(*id, wanted);
  if (!after) {
    put_status(out, after.error());
    put_wcc_data(out, before, attributes(*id));
    return AcceptStat::Success;
  }
  put_status(out, nfsstat3::NFS3_OK);
  put_wcc_data(out, before, *after);
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::lookup(XdrReader& in, XdrWriter& out) {
  const auto what = get_diropargs(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto dir = resolve_handle(generation_, what.dir);
  if (!dir) {
    put_status(out, dir.error());
    put_post_op_attr(out, std::nullopt);
    return AcceptStat::Success;
  }
  auto found = then(name_text(what.name), [&](const std::string& name) {
    return fs_.lookup(*dir, name);
  });
  if (!found) {
    put_status(out, found.error());
    put_post_op_attr(out, attributes(*dir));
    return AcceptStat::Success;
  }
  put_status(out, nfsstat3::NFS3_OK);
  out.put_opaque(make_handle(generation_, *found));
  // The object's attributes come before the folder's. Both have the same form, so swapping them
  // would still decode but describe the wrong thing.
  put_post_op_attr(out, attributes(*found));
  put_post_op_attr(out, attributes(*dir));
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::access(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto asked = in.get_u32();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto a = then(resolve_handle(generation_, fh), [&](auto id) { return fs_.getattr(id); });
  // The mask asked for is sent back as it came (0x3f gives 0x3f), and only when the attributes
  // could be read.
  if (put_attributes_head(out, a)) out.put_u32(asked);
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::readlink(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto id = resolve_handle(generation_, fh);
  if (!id) {
    put_status(out, id.error());
    put_post_op_attr(out, std::nullopt);
    return AcceptStat::Success;
  }
  const auto a = attributes(*id);
  auto target = fs_.readlink(*id);
  put_status(out, target ? nfsstat3::NFS3_OK : target.error());
  put_post_op_attr(out, a);
  if (target) out.put_string(*target);
  return AcceptStat::Success;
}

AcceptStat Nfs3Program::read(XdrReader& in, XdrWriter& out) {
  const auto fh = get_handle(in);
  const auto offset = in.get_u64();
  const auto count = in.get_u32();
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto id = resolve_handle(generation_, fh);
  if (!id) {
    put_status(out, id.error());
    put_post_op_attr(out, std::nullopt);
    return AcceptStat::Success;
  }
  // A client may ask for more than it was told it could; the reply stays within what we
  // advertised, and the client reads on from where it ends.
  auto got = fs_.read(*id, offset, std::min(count, kIoSize));
  const auto a = attributes(*id);
  if (!got) {
    put_status(out, got.error());
    put_post_op_attr(out, a);
    return AcceptStat::Success;
  }
  auto data = got->bytes();
  if (data.size() > kIoSize) data = data.first(kIoSize);
  put_status(out, nfsstat3::NFS3_OK);
  put_post_op_attr(out, a);
  out.put_u32(static_cast<std::uint32_t>(data.size()));
  out.put_bool(got->eof);
  // The data is the reply's last field, which lets it go out as a tail, handed over together with
  // the keep object it came with; without one it is encoded as an ordinary opaque. The count and
  // the end flag must therefore be written before it.
  if (got->keep) {
    out.put_opaque_tail(data, got->keep);
  } else {
    out.put_opaque(data);
  }
  return AcceptStat::Success;
}

namespace {

// FSSTAT, FSINFO and PATHCONF share their shape: a handle in; the status, the object's
// attributes and fixed values out.
template <class PutValues>
AcceptStat fixed_values(FileSystem& fs, std::uint64_t generation, XdrReader& in, XdrWriter& out,
                        PutValues put_values) {
  const auto fh = get_handle(in);
  if (!in.done()) return AcceptStat::GarbageArgs;
  auto a = then(resolve_handle(generation, fh), [&](auto id) { return fs.getattr(id); });
  if (put_attributes_head(out, a)) put_values(out);
  return AcceptStat::Success;
}

}  // namespace

AcceptStat Nfs3Program::fsstat(XdrReader& in, XdrWriter& out) {
  return fixed_values(fs_, generation_, in, out, [](XdrWriter& o) {
    // Total, free and available bytes are reported as one and the same constant, and so are the
    // three file counts below.
    for (int i = 0; i < 3; ++i) o.put_u64(kFsBytes);
    for (int i = 0; i < 3; ++i) o.put_u64(kFsFiles);
    o.put_u32(0xffffffffu);  // invarsec
  });
}

AcceptStat Nfs3Program::fsinfo(XdrReader& in, XdrWriter& out) {
  return fixed_values(fs_, generation_, in, out, [](XdrWriter& o) {
    // rtmax, rtpref, rtmult, wtmax, wtpref, wtmult, dtpref
    for (int i = 0; i < 7; ++i) o.put_u32(kIoSize);
    o.put_u64(kMaxFileSize);
    // The granularity of file times: 0 seconds and 1000000 nanoseconds, or one millisecond.
    put_nfstime3(o, nfstime3{0, 1000000});
    o.put_u32(kFsProperties);
  });
}

AcceptStat Nfs3Program::pathconf(XdrReader& in, XdrWriter& out) {
  return fixed_values(fs_, generation_, in, out, [](XdrWriter& o) {
    o.put_u32(0);  // linkmax
    o.put_u32(kNameMax);
    o.put_bool(true);   // no_trunc
    o.put_bool(true);   // chown_restricted
    o.put_bool(false);  // case_insensitive
    o.put_bool(true);   // case_preserving
  });
}

}  // namespace drive::nfs
