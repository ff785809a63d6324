#pragma once
// The NFS server: one TCP port that answers the portmapper, MOUNT and NFS version 3, a thread
// per connection, the calls of one connection answered in order. Only connections of this
// user's processes (and of the kernel, uid 0) are served, at most a fixed number at once, and
// one that goes quiet, or stops in the middle of a record, is closed after a while.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "drive/nfs/file_system.h"
#include "drive/nfs/mount.h"
#include "drive/nfs/nfs3.h"
#include "drive/nfs/portmap.h"
#include "drive/nfs/rpc.h"
#include "os/tcp.h"

namespace drive::nfs {

struct ServerOptions {
  // The generation that heads the handles; a new one (the time now) when absent. A file system
  // whose handles must outlive one run keeps its own and passes it in.
  std::optional<std::uint64_t> generation;
  // Connections served at once (at most a quarter of the process's descriptor limit); one more
  // is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // A connection with nothing in flight is closed after this long. The kernel's client
  // reconnects on its own when it needs to.
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(6);
  // A record begun must be complete within this long, and a reply must be taken within it.
  std::chrono::milliseconds record_timeout = std::chrono::seconds(30);
  // Whose connections are served, by the connected socket; peer_is_trusted when empty.
  std::function<bool(int fd)> admit;
};

// Accept failures that say nothing about the listening socket: the process or the system is out
// of descriptors or buffers for a moment, or one connection went wrong before it was taken. The
// server waits a little and accepts again.
bool accept_error_passes(const os::IoError& e);

class Server {
 public:
  // Creates the server, which fixes the generation that heads its handles, and binds
  // "a.b.c.d:port" once: no retry, no other port. The server holds `fs` from now on.
  static std::expected<std::unique_ptr<Server>, os::IoError> bind(std::string_view address,
                                                                  std::shared_ptr<FileSystem> fs,
                                                                  ServerOptions options = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const { return listener_.port(); }
  std::uint64_t generation() const { return generation_; }

  // Accepts connections until stop() (then success) or until the listening socket itself
  // fails. Failures that pass (no descriptor left, a connection aborted) wait and go on.
  std::expected<void, os::IoError> serve();
  // From any thread: ends serve(), closes every connection and waits for their threads.
  void stop();

  // One whole record in, its reply out (nothing when it gets none): the server without its
  // sockets.
  std::optional<base::Bytes> answer(base::ByteView record) const { return rpc_.handle(record); }

 private:
  struct Connection {
    os::TcpStream stream;
    std::thread thread;
    std::atomic<bool> done = false;
  };

  Server(os::TcpListener listener, std::shared_ptr<FileSystem> fs, ServerOptions options,
         std::uint64_t generation);
  void serve_connection(Connection& c);
  std::size_t open_connections() const;
  // Joins the threads of connections that have ended.
  void reap();

  os::TcpListener listener_;
  std::shared_ptr<FileSystem> fs_;
  ServerOptions options_;
  std::uint64_t generation_;
  PortmapProgram portmap_;
  MountProgram mount_;
  Nfs3Program nfs_;
  RpcDispatcher rpc_;

  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
};

}  // namespace drive::nfs
