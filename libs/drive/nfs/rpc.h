#pragma once
// ONC RPC version 2 calls and replies, and the dispatch of a call to the program that serves it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "drive/nfs/xdr.h"

namespace drive::nfs {

inline constexpr std::uint32_t kRpcVersion = 2;
// Credentials and verifiers carry at most this many bytes.
inline constexpr std::size_t kMaxAuthBody = 400;

enum class AcceptStat : std::uint32_t {
  Success = 0,
  ProgUnavail = 1,
  ProgMismatch = 2,
  ProcUnavail = 3,
  GarbageArgs = 4,
  SystemErr = 5,
};

struct OpaqueAuth {
  std::uint32_t flavor = 0;
  base::ByteView body;
};

struct CallHeader {
  std::uint32_t xid = 0;
  std::uint32_t rpcvers = 0;
  std::uint32_t prog = 0;
  std::uint32_t vers = 0;
  std::uint32_t proc = 0;
  OpaqueAuth cred;
  OpaqueAuth verf;
};

// Reads a call's header and leaves `in` at the procedure's arguments; nothing when the record
// is not a call or is cut short before its arguments.
std::optional<CallHeader> decode_call(XdrReader& in);

// The head of an accepted reply (xid, REPLY, MSG_ACCEPTED, a null verifier, `stat`); the
// procedure's results or the mismatch range follow.
void put_accepted_reply(XdrWriter& out, std::uint32_t xid, AcceptStat stat);
// A denied reply for an RPC version other than 2.
base::Bytes rpc_mismatch_reply(std::uint32_t xid);

// One RPC program with the versions it serves.
class RpcProgram {
 public:
  virtual ~RpcProgram() = default;
  virtual std::uint32_t program() const = 0;
  virtual std::uint32_t low_version() const = 0;
  virtual std::uint32_t high_version() const = 0;
  // Decodes the arguments, runs the procedure and writes its results to `out`. A procedure
  // checks that its arguments decode to the last byte before it changes anything, and answers
  // GarbageArgs otherwise. What is written is discarded unless the answer is Success.
  virtual AcceptStat call(std::uint32_t version, std::uint32_t proc, XdrReader& args,
                          XdrWriter& out) = 0;
};

// A reply in the parts it goes out in: what was written, then bytes that were left where they
// are (a READ's data, held alive by `keep`) and their padding.
struct RpcReply {
  base::Bytes head;
  base::ByteView tail;
  std::size_t tail_padding = 0;
  std::shared_ptr<const void> keep;

  std::size_t size() const { return head.size() + tail.size() + tail_padding; }
};

// Answers whole records: finds the program and version, lets it run, frames nothing.
class RpcDispatcher {
 public:
  void add(RpcProgram& program) { programs_.push_back(&program); }
  // The reply to one record: GARBAGE_ARGS for a call whose header does not decode, SYSTEM_ERR
  // for one that ran out of memory. Nothing for a record that is not a call we can answer (too
  // short to carry an xid, or a reply): the connection is then not worth keeping.
  std::optional<RpcReply> answer(base::ByteView record) const;
  // The same reply as one buffer.
  std::optional<base::Bytes> handle(base::ByteView record) const;

 private:
  std::vector<RpcProgram*> programs_;
};

}  // namespace drive::nfs
