#pragma once
// Who is at the other end of a loopback connection. The tree the drive serves is one user's
// decrypted data, and every local process can reach 127.0.0.1: the kernel's socket table, not
// anything the client says about itself (RPC credentials are the client's own claim), tells us
// which user owns the connecting socket.
//
//   if (!peer_is_trusted(stream.fd())) close it;   // this user's processes and uid 0 only
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drive::nfs {

// The owner of the socket at the other end of the connected loopback socket `fd`, from the
// kernel's tables (/proc/net/tcp, and /proc/net/tcp6 for a v4-mapped peer); nothing when the
// peer is not found there as an open, connected socket (a peer that has closed already shows
// only as a stand-in owned by uid 0).
std::optional<uid_t> loopback_peer_uid(int fd);

// The uid column of the row of a /proc/net/tcp-style table whose local address is `local` and
// whose remote address is `remote`, both in the table's own "ADDR:PORT" hex form, when that row
// is ESTABLISHED and names an inode; rows in any other state, or with inode 0, do not count.
std::optional<uid_t> socket_owner_in_table(std::string_view table, std::string_view local,
                                           std::string_view remote);

// An IPv4 address and port (both in network byte order) in the form of /proc/net/tcp
// ("0100007F:2B67" for 127.0.0.1:11111 on a little-endian machine), and of /proc/net/tcp6 for
// the same address v4-mapped.
std::string proc_net_address(std::uint32_t addr_be, std::uint16_t port_be);
std::string proc_net6_mapped_address(std::uint32_t addr_be, std::uint16_t port_be);

// Served: this user's processes, and the kernel's own NFS client, whose sockets belong to uid 0.
// Checked before anything of the connection is read: a peer that has closed its end by then is
// refused, since who it was can no longer be told.
bool peer_is_trusted(int fd);

}  // namespace drive::nfs
