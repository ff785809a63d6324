#include "drive/nfs/peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "drive/nfs/log.h"

namespace drive::nfs {

namespace {

std::string hex_u32(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string hex_port(std::uint16_t port_be) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(ntohs(port_be)));
  return buf;
}

// The state column of a connected socket (TCP_ESTABLISHED), as the table prints it.
constexpr std::string_view kEstablished = "01";

std::optional<unsigned long> decimal(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  try {
    return std::stoul(text);
  } catch (...) {
    return std::nullopt;
  }
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

}  // namespace

std::string proc_net_address(std::uint32_t addr_be, std::uint16_t port_be) {
  // The kernel prints the address as the 32-bit word it holds in memory.
  return hex_u32(addr_be) + ":" + hex_port(port_be);
}

std::string proc_net6_mapped_address(std::uint32_t addr_be, std::uint16_t port_be) {
  // ::ffff:a.b.c.d, printed as four 32-bit words in memory order.
  std::uint32_t ffff = 0;
  const std::uint8_t mapped[4] = {0, 0, 0xff, 0xff};
  std::memcpy(&ffff, mapped, 4);
  return "0000000000000000" + hex_u32(ffff) + hex_u32(addr_be) + ":" + hex_port(port_be);
}

std::optional<uid_t> socket_owner_in_table(std::string_view table, std::string_view local,
                                           std::string_view remote) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column heads
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, loc, rem, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(f >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode))
      continue;
    if (loc != local || rem != remote) continue;
    // A socket its process has closed stays in the table for a while as a stand-in that shows
    // uid 0 and no inode, and a new connection may reuse its ports: only the row of an open,
    // connected socket says who is there.
    if (state != kEstablished || inode == "0") continue;
    const auto owner = decimal(uid);
    if (!owner || !decimal(inode)) return std::nullopt;
    return static_cast<uid_t>(*owner);
  }
  return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &len) != 0 ||
      mine.sin_family != AF_INET)
    return std::nullopt;
  len = sizeof theirs;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0 ||
      theirs.sin_family != AF_INET)
    return std::nullopt;
  // The peer's socket is the row whose local end is the peer and whose remote end is us.
  const auto peer = proc_net_address(theirs.sin_addr.s_addr, theirs.sin_port);
  const auto us = proc_net_address(mine.sin_addr.s_addr, mine.sin_port);
  if (auto uid = socket_owner_in_table(read_table("/proc/net/tcp"), peer, us)) return uid;
  // A dual-stack client reaches 127.0.0.1 from a v4-mapped IPv6 socket.
  return socket_owner_in_table(
      read_table("/proc/net/tcp6"),
      proc_net6_mapped_address(theirs.sin_addr.s_addr, theirs.sin_port),
      proc_net6_mapped_address(mine.sin_addr.s_addr, mine.sin_port));
}

bool peer_is_trusted(int fd) {
  const auto uid = loopback_peer_uid(fd);
  if (!uid) {
    KS_LOG(ks::diag::Level::Warn, kNfsTarget,
           "refusing a connection whose owner the system does not show (closed, or not "
           "connected)");
    return false;
  }
  if (*uid == ::geteuid() || *uid == 0) return true;
  KS_LOG(ks::diag::Level::Warn, kNfsTarget,
         "refusing a connection of another user (uid " + std::to_string(*uid) + ")");
  return false;
}

}  // namespace drive::nfs
