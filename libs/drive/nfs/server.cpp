#include "drive/nfs/server.h"

#include <array>

#include "drive/nfs/handle.h"
#include "drive/nfs/log.h"
#include "drive/nfs/record.h"

namespace drive::nfs {

std::expected<std::unique_ptr<Server>, os::IoError> Server::bind(std::string_view address,
                                                                 std::shared_ptr<FileSystem> fs) {
  const auto generation = new_generation();
  auto listener = os::TcpListener::bind(address);
  if (!listener) return std::unexpected(listener.error());
  return std::unique_ptr<Server>(new Server(std::move(*listener), std::move(fs), generation));
}

Server::Server(os::TcpListener listener, std::shared_ptr<FileSystem> fs,
               std::uint64_t generation)
    : listener_(std::move(listener)),
      fs_(std::move(fs)),
      generation_(generation),
      portmap_(listener_.port()),
      mount_(*fs_, generation),
      nfs_(*fs_, generation) {
  rpc_.add(portmap_);
  rpc_.add(mount_);
  rpc_.add(nfs_);
}

Server::~Server() { stop(); }

std::expected<void, os::IoError> Server::serve() {
  for (;;) {
    auto stream = listener_.accept();
    std::lock_guard lock(mu_);
    if (stopping_) return {};
    if (!stream) return std::unexpected(stream.error());
    reap();
    auto& c = *connections_.emplace_back(std::make_unique<Connection>());
    c.stream = std::move(*stream);
    c.thread = std::thread([this, &c] {
      serve_connection(c);
      // The peer learns at once that we are done; the descriptor goes when the thread is reaped.
      c.stream.shutdown();
      c.done = true;
    });
  }
}

void Server::reap() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if ((*it)->done) {
      (*it)->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void Server::stop() {
  std::list<std::unique_ptr<Connection>> ending;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    listener_.shutdown();
    for (auto& c : connections_) c->stream.shutdown();
    ending.swap(connections_);
  }
  for (auto& c : ending) c->thread.join();
}

void Server::serve_connection(Connection& c) {
  RecordAssembler records;
  std::array<std::uint8_t, 64 * 1024> buf{};
  for (;;) {
    auto n = c.stream.read_some(buf);
    if (!n || *n == 0) return;
    const bool fits = records.feed(base::ByteView(buf.data(), *n));
    while (auto record = records.next()) {
      auto reply = rpc_.handle(*record);
      if (!reply) continue;
      if (!c.stream.write_all(frame_record(*reply))) return;
    }
    if (!fits) {
      KS_LOG(ks::diag::Level::Warn, kNfsTarget,
             "closing a connection that announced a record over the size we accept");
      return;
    }
  }
}

}  // namespace drive::nfs
