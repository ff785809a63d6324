// Sequential write and read of one large file through the virtual drive, by libnfs over
// loopback, next to the same bytes written and read with plain file I/O on tmpfs (/dev/shm) in
// the same run. There is no kernel NFS server here to compare with, so plain I/O is the peer.
//   write: create, 1 MiB WRITEs, fsync (COMMIT: the drive makes its journal durable, as the
//          running drive does), close; plain: open, 1 MiB write()s, fsync, close.
//   store: (not in the ratio) the drive stores the written document, as it does when the file
//          is left alone or before a sync: compressed and encrypted once.
//   read:  open, 1 MiB READs to the end, close, of the stored document, which the drive kept as
//          it stored it; plain: the same with read(). Then once more after the drive heard of a
//          change from elsewhere ("cold": the first READ decrypts the whole document, the others
//          are served from what the drive keeps while a client reads).
// Each is done in several rounds, the drive's and the peer's turns taking turns (which goes
// first alternates), and each round gives its own ratios. The median of the rounds counts: one
// pass of the peer takes a few tens of milliseconds, which a busy machine stretches at random,
// and a round whose two turns met different weather is one of several.
//
// The drive's data directory (its document store and the journal a COMMIT makes durable) is on
// tmpfs too, by default, so that both sides write to the same kind of storage and the ratio is
// the drive's own cost. A second directory argument puts it elsewhere (a disk, to see what its
// fsync costs).
// Prints the median MB/s of both and the median of the rounds' ratios drive / plain, with the
// lowest and highest (goal: read at least 0.5, write at least 0.25, on the median).
//
//   drive_bench [MiB [rounds [data-dir-parent]]]      defaults 50, 15, /dev/shm
#include <fcntl.h>
#include <unistd.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "drive/nfs/server.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/service/account.h"
#include "ks/service/files.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 1u << 20;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void bench_die(const std::string& why) {
  std::fprintf(stderr, "drive_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Timings {
  double write = 0, store = 0, read = 0, cold = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One figure over the rounds: its median, lowest and highest.
struct Spread {
  double median = 0, low = 0, high = 0;
};
Spread spread_of(const std::vector<double>& v) {
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

Timings plain_io(const std::string& data) {
  const std::string path = "/dev/shm/drive_bench-" + std::to_string(::getpid());
  Timings t;
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) bench_die("cannot write " + path);
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const auto n = std::min(kPiece, data.size() - at);
    if (::write(fd, data.data() + at, n) != static_cast<ssize_t>(n)) bench_die("short write");
  }
  ::fsync(fd);
  ::close(fd);
  t.write = seconds_since(start);
  std::vector<char> buf(kPiece);
  start = Clock::now();
  fd = ::open(path.c_str(), O_RDONLY);
  std::size_t total = 0;
  while (true) {
    const auto n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  t.read = seconds_since(start);
  ::unlink(path.c_str());
  if (total != data.size()) bench_die("plain read came back short");
  return t;
}

Timings drive_io(nfs_context* nfs, drive::Drive& drive, const std::string& data) {
  Timings t;
  auto start = Clock::now();
  nfsfh* fh = nullptr;
  if (nfs_creat(nfs, "/big.bin", 0644, &fh) != 0) bench_die(nfs_get_error(nfs));
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const auto n = std::min(kPiece, data.size() - at);
    if (nfs_pwrite(nfs, fh, at, n, data.data() + at) != static_cast<int>(n)) {
      bench_die(nfs_get_error(nfs));
    }
  }
  if (nfs_fsync(nfs, fh) != 0) bench_die(nfs_get_error(nfs));
  nfs_close(nfs, fh);
  t.write = seconds_since(start);
  start = Clock::now();
  if (!drive.flush_all()) bench_die("the drive could not store the document");
  t.store = seconds_since(start);
  std::vector<char> buf(kPiece);
  // As the peer: each piece read into one buffer, nothing kept.
  auto read_all = [&](const std::function<void(std::size_t, int)>& piece) {
    if (nfs_open(nfs, "/big.bin", O_RDONLY, &fh) != 0) bench_die(nfs_get_error(nfs));
    std::size_t at = 0;
    while (true) {
      const int n = nfs_pread(nfs, fh, at, buf.size(), buf.data());
      if (n <= 0) break;
      piece(at, n);
      at += static_cast<std::size_t>(n);
    }
    nfs_close(nfs, fh);
    return at;
  };
  for (double* took : {&t.read, &t.cold}) {
    if (took == &t.cold) drive.on_event(ks::core::core_event::IpcChangesApplied{});
    start = Clock::now();
    const auto total = read_all([](std::size_t, int) {});
    *took = seconds_since(start);
    if (total != data.size()) bench_die("the drive gave back another length");
  }
  // Checked apart from the timed reads, which the peer's are not either.
  bool same = true;
  const auto total = read_all([&](std::size_t at, int n) {
    same = same && std::memcmp(buf.data(), data.data() + at, static_cast<std::size_t>(n)) == 0;
  });
  if (!same || total != data.size()) bench_die("the drive gave back other bytes");
  // The next round makes the file again.
  if (nfs_unlink(nfs, "/big.bin") != 0) bench_die(nfs_get_error(nfs));
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const std::string data_parent = argc > 3 ? argv[3] : "/dev/shm";
  std::string data(mib << 20, '\0');
  std::uint32_t x = 2024;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }

  // Room for the file: the local server gives a free account 1 MB, which the drive keeps to.
  test_support::TestServer server({"--free-data-cap", "100000000000"});
  std::string dir_template = data_parent + "/drive_bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) bench_die("cannot make a folder in " + data_parent);
  struct Dir {
    std::filesystem::path path;
    std::string str() const { return path.string(); }
    ~Dir() { std::filesystem::remove_all(path); }
  } dir{dir_template};
  auto rt = std::move(*ks::runtime::Runtime::build({.workers = 2}));
  ks::core::Config config;
  config.writeable_path = dir.str();
  config.client_type = ks::core::ClientType::Cli;
  auto core = ks::start::init(config, *rt);
  if (!core) bench_die(base::debug_string(core.error()));
  const auto name = "bench" + std::to_string(::getpid());
  if (auto made = ks::service::create_account(*core, name, server.base_url(), false); !made) {
    bench_die(base::debug_string(made.error()));
  }
  auto root = ks::service::root(*core);
  if (!root) bench_die(base::debug_string(root.error()));
  drive::DriveOptions options;
  options.journal = dir.path / std::string(drive::kJournalFileName);
  options.idle_flush = std::chrono::milliseconds(0);  // the store is timed on its own
  auto drive = std::make_shared<drive::Drive>(*core, root->id, options);
  if (!drive->journaling()) bench_die("no journal");
  if (!drive->prepare_cache()) bench_die("no cache");
  auto bound = drive::nfs::Server::bind("127.0.0.1:0", drive);
  if (!bound) bench_die(bound.error().message);
  auto srv = std::move(*bound);
  std::thread serving([&] { (void)srv->serve(); });

  auto* nfs = nfs_init_context();
  const auto port = std::to_string(srv->port());
  auto* url = nfs_parse_url_dir(nfs, ("nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port +
                                      "&version=3")
                                         .c_str());
  if (url == nullptr || nfs_mount(nfs, url->server, url->path) != 0) bench_die(nfs_get_error(nfs));

  const double mb = static_cast<double>(data.size()) / 1e6;
  // Per round: MB/s of the drive and of the peer, and their ratio, for write, read and cold
  // read; MB/s of the store.
  struct Figures {
    std::vector<double> drive, plain, ratio;
  };
  std::array<Figures, 3> figures;  // write, read, cold read
  std::vector<double> store;
  for (int r = 0; r < rounds; ++r) {
    Timings plain, through;
    if (r % 2 == 0) {
      plain = plain_io(data);
      through = drive_io(nfs, *drive, data);
    } else {
      through = drive_io(nfs, *drive, data);
      plain = plain_io(data);
    }
    const std::array<std::pair<double, double>, 3> turns{
        {{through.write, plain.write}, {through.read, plain.read}, {through.cold, plain.read}}};
    for (std::size_t i = 0; i < turns.size(); ++i) {
      figures[i].drive.push_back(mb / turns[i].first);
      figures[i].plain.push_back(mb / turns[i].second);
      figures[i].ratio.push_back(turns[i].second / turns[i].first);
    }
    store.push_back(mb / through.store);
  }
  std::printf("%zu MiB, 1 MiB pieces, median of %d interleaved rounds; the drive's data in %s\n",
              mib, rounds, data_parent.c_str());
  const char* names[] = {"write:    ", "read:     ", "read cold:"};
  const char* goals[] = {" (goal >= 0.25)", " (goal >= 0.5)", " (decrypts once)"};
  for (std::size_t i = 0; i < figures.size(); ++i) {
    const auto ratio = spread_of(figures[i].ratio);
    std::printf("%s drive %8.1f MB/s   plain tmpfs %8.1f MB/s   ratio %.3f [%.3f .. %.3f]%s\n",
                names[i], median(figures[i].drive), median(figures[i].plain), ratio.median,
                ratio.low, ratio.high, goals[i]);
  }
  std::printf("store:     drive %8.1f MB/s   (compress and encrypt once, not in a ratio)\n",
              median(store));

  nfs_destroy_url(url);
  nfs_umount(nfs);
  nfs_destroy_context(nfs);
  srv->stop();
  serving.join();
  srv.reset();
  drive.reset();
  return 0;
}
