#pragma once
// The NFS server: one TCP port that answers the portmapper, MOUNT and NFS version 3, a thread
// per connection, the calls of one connection answered in order.
#include <atomic>
#include <cstdint>
#include <expected>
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

class Server {
 public:
  // Creates the server, which fixes the generation that heads its handles, and binds
  // "a.b.c.d:port" once: no retry, no other port. The server holds `fs` from now on.
  static std::expected<std::unique_ptr<Server>, os::IoError> bind(std::string_view address,
                                                                  std::shared_ptr<FileSystem> fs);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  std::uint16_t port() const { return listener_.port(); }
  std::uint64_t generation() const { return generation_; }

  // Accepts connections until stop() (then success) or until accepting fails.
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

  Server(os::TcpListener listener, std::shared_ptr<FileSystem> fs, std::uint64_t generation);
  void serve_connection(Connection& c);
  // Joins the threads of connections that have ended.
  void reap();

  os::TcpListener listener_;
  std::shared_ptr<FileSystem> fs_;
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
