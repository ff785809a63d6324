#include "drive/nfs/server.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>

#include "drive/nfs/handle.h"
#include "drive/nfs/log.h"
#include "drive/nfs/peer.h"
#include "drive/nfs/record.h"
#include "os/vectored_write.h"

namespace drive::nfs {

namespace {

using ks::diag::Level;

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

int poll_ms(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 0;
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// The record mark and the reply's parts in one call. A READ's bytes go out from `bounce`, the
// connection's own buffer, not from the document's content: that content is usually memory just
// decrypted into, and the kernel's first touch of each of its pages while it copies them into
// the socket costs several times the copy (ten times on some virtual machines), where a buffer
// it has copied from before costs the copy alone. Our copy into it stays in the processor's
// caches and is cheap beside either.
bool send_reply(int fd, const RpcReply& reply, base::Bytes& bounce) {
  const auto mark = static_cast<std::uint32_t>(reply.size()) | 0x80000000u;
  const std::uint8_t head[4] = {
      static_cast<std::uint8_t>(mark >> 24), static_cast<std::uint8_t>(mark >> 16),
      static_cast<std::uint8_t>(mark >> 8), static_cast<std::uint8_t>(mark)};
  static const std::uint8_t zeros[4] = {};
  if (bounce.size() < reply.tail.size()) bounce.resize(reply.tail.size());
  std::copy(reply.tail.begin(), reply.tail.end(), bounce.begin());
  std::array<iovec, 4> parts{{
      {const_cast<std::uint8_t*>(head), sizeof head},
      {const_cast<std::uint8_t*>(reply.head.data()), reply.head.size()},
      {bounce.data(), reply.tail.size()},
      {const_cast<std::uint8_t*>(zeros), reply.tail_padding},
  }};
  return os::write_all_parts(parts, [fd](iovec* iov, std::size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  });
}

}  // namespace

bool accept_error_passes(const os::IoError& e) {
  if (!e.os_code) return false;
  switch (*e.os_code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case ETIMEDOUT:
    case EINTR:
      return true;
    default:
      return false;
  }
}

std::expected<std::unique_ptr<Server>, os::IoError> Server::bind(std::string_view address,
                                                                 std::shared_ptr<FileSystem> fs,
                                                                 ServerOptions options) {
  const auto generation = options.generation ? *options.generation : new_generation();
  auto listener = os::TcpListener::bind(address);
  if (!listener) return std::unexpected(listener.error());
  if (!options.admit) options.admit = peer_is_trusted;
  // Connections must leave descriptors for the work they ask for (documents, the database, the
  // journal): under a low limit, fewer of them are served at once.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const auto share = std::max<std::size_t>(4, static_cast<std::size_t>(files.rlim_cur / 4));
    options.max_connections = std::min(options.max_connections, share);
  }
  return std::unique_ptr<Server>(
      new Server(std::move(*listener), std::move(fs), std::move(options), generation));
}

Server::Server(os::TcpListener listener, std::shared_ptr<FileSystem> fs, ServerOptions options,
               std::uint64_t generation)
    : listener_(std::move(listener)),
      fs_(std::move(fs)),
      options_(std::move(options)),
      generation_(generation),
      portmap_(listener_.port()),
      mount_(*fs_, generation),
      nfs_(*fs_, generation) {
  rpc_.add(portmap_);
  rpc_.add(mount_);
  rpc_.add(nfs_);
}

Server::~Server() { stop(); }

std::size_t Server::open_connections() const {
  std::size_t n = 0;
  for (const auto& c : connections_)
    if (!c->done) ++n;
  return n;
}

std::expected<void, os::IoError> Server::serve() {
  bool warned = false;
  for (;;) {
    auto stream = listener_.accept();
    std::unique_lock lock(mu_);
    if (stopping_) return {};
    if (!stream) {
      if (!accept_error_passes(stream.error())) return std::unexpected(stream.error());
      if (!warned) {
        KS_LOG(Level::Warn, kNfsTarget,
               "cannot take a connection now, trying again: " + stream.error().message);
        warned = true;
      }
      lock.unlock();
      // Reaping the ended connections may be what frees a descriptor.
      {
        std::lock_guard again(mu_);
        reap();
      }
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    warned = false;
    reap();
    if (open_connections() >= options_.max_connections) {
      KS_LOG(Level::Warn, kNfsTarget,
             "refusing a connection: " + std::to_string(options_.max_connections) +
                 " are open already");
      continue;  // the stream closes here
    }
    auto& c = *connections_.emplace_back(std::make_unique<Connection>());
    c.stream = std::move(*stream);
    c.thread = std::thread([this, &c] {
      if (options_.admit(c.stream.fd())) serve_connection(c);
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
  using Clock = std::chrono::steady_clock;
  {
    // A peer that stops reading its replies does not hold the thread for longer than a record.
    const auto ms = options_.record_timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(c.stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  RecordAssembler records;
  base::Bytes bounce;
  // Large enough that a megabyte WRITE arrives in a few reads.
  std::vector<std::uint8_t> buf(256 * 1024);
  auto quiet_since = Clock::now();
  // When the record now arriving began (meaningful while `mid_record`).
  bool mid_record = false;
  auto record_since = quiet_since;
  for (;;) {
    const auto deadline =
        mid_record ? record_since + options_.record_timeout : quiet_since + options_.idle_timeout;
    const auto now = Clock::now();
    if (now >= deadline) {
      KS_LOG(Level::Info, kNfsTarget,
             mid_record ? "closing a connection that left a record half-sent"
                        : "closing an idle connection");
      return;
    }
    pollfd p{c.stream.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline - now));
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    auto n = c.stream.read_some(std::span(buf));
    if (!n || *n == 0) return;
    const bool fits = records.feed(base::ByteView(buf.data(), *n));
    while (auto record = records.next()) {
      auto reply = rpc_.answer(*record);
      const bool sent = reply && send_reply(c.stream.fd(), *reply, bounce);
      // The record's bytes may still be owed work (a WRITE's journal entry): it is done now,
      // after the client has its answer, and before the record goes.
      rpc_.after_reply();
      records.recycle(std::move(*record));
      if (!reply) {
        KS_LOG(Level::Warn, kNfsTarget, "closing a connection that sent no call we can answer");
        return;
      }
      if (!sent) return;
    }
    if (!fits) {
      KS_LOG(Level::Warn, kNfsTarget,
             "closing a connection that announced a record over the size we accept");
      return;
    }
    quiet_since = Clock::now();
    if (!records.mid_record()) {
      mid_record = false;
    } else if (!mid_record) {
      mid_record = true;
      record_since = quiet_since;
    }
  }
}

}  // namespace drive::nfs
