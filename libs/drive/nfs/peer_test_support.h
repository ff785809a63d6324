#pragma once
// The states the system shows for loopback TCP connections, for tests that must act only once a
// connection has reached one: a peer that closed is, for a short while, still a socket of its
// own user (FIN_WAIT1, until its FIN is acknowledged), and only then a stand-in owned by uid 0.
//
//   wait_while_any_in(peer_port, server_port, kFinWait1);   // the peer is a stand-in now
#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive/nfs/peer.h"

namespace drive::nfs::testing {

// The table's state column.
inline constexpr std::string_view kFinWait1 = "04";
inline constexpr std::string_view kCloseWait = "08";

// The states of the rows of /proc/net/tcp from 127.0.0.1:`local` to 127.0.0.1:`remote`.
inline std::vector<std::string> loopback_tcp_states(std::uint16_t local, std::uint16_t remote) {
  const auto from = proc_net_address(htonl(INADDR_LOOPBACK), htons(local));
  const auto to = proc_net_address(htonl(INADDR_LOOPBACK), htons(remote));
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column heads
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, l, r, state;
    if (f >> slot >> l >> r >> state && l == from && r == to) out.push_back(state);
  }
  return out;
}

inline bool any_in(std::uint16_t local, std::uint16_t remote, std::string_view state) {
  for (const auto& s : loopback_tcp_states(local, remote))
    if (s == state) return true;
  return false;
}

// Waits, a minute at most, until no such row is in `state`; whether none is.
inline bool wait_while_any_in(std::uint16_t local, std::uint16_t remote, std::string_view state) {
  for (int i = 0; i < 600 && any_in(local, remote, state); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return !any_in(local, remote, state);
}

}  // namespace drive::nfs::testing
