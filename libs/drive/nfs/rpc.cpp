#include "drive/nfs/rpc.h"

#include <new>
#include <stdexcept>

namespace drive::nfs {
namespace {

constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kMsgDenied = 1;
constexpr std::uint32_t kRpcMismatch = 0;
constexpr std::uint32_t kAuthNone = 0;

OpaqueAuth get_auth(XdrReader& in) {
  OpaqueAuth a;
  a.flavor = in.get_u32();
  a.body = in.get_opaque(kMaxAuthBody);
  return a;
}

}  // namespace

std::optional<CallHeader> decode_call(XdrReader& in) {
  CallHeader h;
  h.xid = in.get_u32();
  if (in.get_u32() != kCall || !in.ok()) return std::nullopt;
  h.rpcvers = in.get_u32();
  // A call of another RPC version need not share the rest of our layout: the version alone
  // decides the (denied) answer.
  if (h.rpcvers != kRpcVersion) return in.ok() ? std::optional(h) : std::nullopt;
  h.prog = in.get_u32();
  h.vers = in.get_u32();
  h.proc = in.get_u32();
  h.cred = get_auth(in);
  h.verf = get_auth(in);
  if (!in.ok()) return std::nullopt;
  return h;
}

void put_accepted_reply(XdrWriter& out, std::uint32_t xid, AcceptStat stat) {
  out.put_u32(xid);
  out.put_u32(kReply);
  out.put_u32(kMsgAccepted);
  out.put_u32(kAuthNone);
  out.put_u32(0);
  out.put_u32(static_cast<std::uint32_t>(stat));
}

base::Bytes rpc_mismatch_reply(std::uint32_t xid) {
  XdrWriter out;
  out.put_u32(xid);
  out.put_u32(kReply);
  out.put_u32(kMsgDenied);
  out.put_u32(kRpcMismatch);
  out.put_u32(kRpcVersion);
  out.put_u32(kRpcVersion);
  return out.take();
}

std::optional<RpcReply> RpcDispatcher::answer(base::ByteView record) const {
  auto whole = [](base::Bytes b) { return std::optional(RpcReply{std::move(b), {}, 0, nullptr}); };
  XdrReader in(record);
  auto call = decode_call(in);
  if (!call) {
    // A client waits for its own timeout on a call that gets no answer: tell it at once when
    // we know which call it was. A reply sent to us, or a record too short to name a call,
    // leaves nothing to answer.
    XdrReader head(record);
    const auto xid = head.get_u32();
    const auto type = head.get_u32();
    if (!head.ok() || type == kReply) return std::nullopt;
    XdrWriter out;
    put_accepted_reply(out, xid, AcceptStat::GarbageArgs);
    return whole(out.take());
  }
  if (call->rpcvers != kRpcVersion) return whole(rpc_mismatch_reply(call->xid));

  RpcProgram* program = nullptr;
  for (auto* p : programs_) {
    if (p->program() == call->prog) program = p;
  }
  XdrWriter out;
  if (program == nullptr) {
    put_accepted_reply(out, call->xid, AcceptStat::ProgUnavail);
    return whole(out.take());
  }
  if (call->vers < program->low_version() || call->vers > program->high_version()) {
    put_accepted_reply(out, call->xid, AcceptStat::ProgMismatch);
    out.put_u32(program->low_version());
    out.put_u32(program->high_version());
    return whole(out.take());
  }
  put_accepted_reply(out, call->xid, AcceptStat::Success);
  AcceptStat stat = AcceptStat::SystemErr;
  try {
    stat = program->call(call->vers, call->proc, in, out);
  } catch (const std::bad_alloc&) {
    // One call that asked for more memory than there is fails alone; the server and the other
    // connections go on.
    stat = AcceptStat::SystemErr;
  } catch (const std::length_error&) {
    stat = AcceptStat::SystemErr;
  }
  if (stat == AcceptStat::Success) {
    RpcReply reply;
    reply.tail = out.tail();
    reply.tail_padding = out.tail_padding();
    reply.keep = out.tail_keeper();
    reply.head = out.take_head();
    return reply;
  }
  XdrWriter failed;
  put_accepted_reply(failed, call->xid, stat);
  return whole(failed.take());
}

std::optional<base::Bytes> RpcDispatcher::handle(base::ByteView record) const {
  auto reply = answer(record);
  if (!reply) return std::nullopt;
  if (reply->keep) {
    reply->head.insert(reply->head.end(), reply->tail.begin(), reply->tail.end());
    reply->head.insert(reply->head.end(), reply->tail_padding, 0);
  }
  return std::move(reply->head);
}

}  // namespace drive::nfs
