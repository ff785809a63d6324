// The virtual drive next to nfs-ganesha (Debian's nfs-ganesha and nfs-ganesha-vfs, exporting a
// tmpfs folder), both through libnfs over loopback in the same run, the drive's data directory
// on tmpfs too:
//   small files: 2,000 files of 1 KiB in a new folder: create (CREATE, WRITE, close), read
//                (LOOKUP, READ), stat (LOOKUP, GETATTR) and remove (REMOVE), each phase timed
//                on its own; on a fresh account, then on one that holds 10,000 files elsewhere.
//                Goal: each phase within 2x ganesha.
//   sequential:  one file of 200 MiB written in 1 MiB WRITEs and fsynced (COMMIT), then read
//                back in 1 MiB READs (the drive has stored it meanwhile, as it does when a file is
//                left alone). Goal: within 1.5x ganesha.
// The drive and ganesha take turns within each round (which goes first alternates); each round
// gives its own ratio drive time / ganesha time, and the median of the rounds is printed with the
// lowest and highest.
//
// Ganesha needs rpcbind. The bench runs in a network and mount namespace of its own (it must
// run as root), so that neither rpcbind's port nor its socket in /run meet another one on the
// machine; the test server, the drive and ganesha all serve inside it, on loopback.
//
//   drive_bench [rounds [MiB [files [elsewhere]]]]      defaults 5, 200, 2000, 10000
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/debug.h"
#include "drive/drive.h"
#include "drive/journal.h"
#include "drive/nfs/server.h"
#include "ks/core/ks.h"
#include "ks/service/account.h"
#include "ks/service/files.h"
#include "ks/start/start.h"
#include "support/test_server.h"

// libnfs 4.0 keeps a little of every mount's set-up for good (in a sanitized build).
extern "C" const char* __lsan_default_suppressions() { return "leak:libnfs.so"; }

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 1u << 20;
constexpr std::uint16_t kGaneshaNfsPort = 12049;
constexpr std::uint16_t kGaneshaMountPort = 12050;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

[[noreturn]] void bench_die(const std::string& why) {
  std::fprintf(stderr, "drive_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A network namespace with loopback up and a mount namespace with a private /run.
void enter_own_namespaces() {
  if (::geteuid() != 0) bench_die("runs as root: it makes a network namespace of its own");
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) bench_die(std::string("unshare: ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    bench_die(std::string("private mounts: ") + std::strerror(errno));
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) bench_die("no loopback");
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) bench_die("cannot bring loopback up");
  ::close(s);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) bench_die("cannot mount /run");
  sfs::create_directories("/run/rpcbind");
  sfs::create_directories("/run/ganesha");
}

pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A libnfs client without its directory cache (the drive's folders keep their mtime when
// entries come and go, as ganesha's do not: a cache would answer for one and not the other).
struct Client {
  nfs_context* nfs = nullptr;
  nfs_url* url = nullptr;
  ~Client() {
    if (url) nfs_destroy_url(url);
    if (nfs) {
      nfs_umount(nfs);
      nfs_destroy_context(nfs);
    }
  }
};

std::unique_ptr<Client> mount_client(const std::string& path, std::uint16_t nfs_port,
                                     std::uint16_t mount_port, int tries) {
  for (int i = 0; i < tries; ++i) {
    auto c = std::make_unique<Client>();
    c->nfs = nfs_init_context();
    c->url = nfs_parse_url_dir(c->nfs, ("nfs://127.0.0.1" + path + "?nfsport=" +
                                        std::to_string(nfs_port) + "&mountport=" +
                                        std::to_string(mount_port) + "&version=3&dircache=0")
                                           .c_str());
    if (c->url && nfs_mount(c->nfs, c->url->server, c->url->path) == 0) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return nullptr;
}

void check(int r, nfs_context* nfs, const std::string& what) {
  if (r < 0) bench_die(what + ": " + nfs_get_error(nfs));
}

// For profiling one phase of the drive: with DRIVE_BENCH_PERF_CTL naming the control fifo of
// `perf record -D -1 --control fifo:CTL`, perf samples only while the drive runs the phase that
// DRIVE_BENCH_PERF_PHASE names: "write" or "read" of the sequential file, or a small-file phase
// on one account ("fresh-create", "used-remove", ...: create, read, stat, remove) or on both
// ("small-create", ...).
void perf_mark(bool drive_side, const std::string& phase, bool on) {
  static const char* ctl = std::getenv("DRIVE_BENCH_PERF_CTL");
  static const char* wanted = std::getenv("DRIVE_BENCH_PERF_PHASE");
  if (!drive_side || ctl == nullptr || wanted == nullptr) return;
  const std::string w = wanted;
  const auto dash = phase.find('-');
  const bool match = w == phase || (dash != std::string::npos && w == "small" + phase.substr(dash));
  if (!match) return;
  std::ofstream(ctl) << (on ? "enable\n" : "disable\n");
}

// The four small-file phases in folder `dir` (made here, and removed at the end).
// `account` ("fresh" or "used") names the phases for perf_mark on the drive's side.
std::array<double, 4> small_files(nfs_context* nfs, const std::string& dir, int files,
                                  const char* account = nullptr) {
  auto mark = [&](const char* phase, bool on) {
    if (account) perf_mark(true, std::string(account) + "-" + phase, on);
  };
  check(nfs_mkdir(nfs, dir.c_str()), nfs, "mkdir " + dir);
  const std::string body(1024, 'k');
  std::vector<char> buf(4096);
  auto name = [&](int i) { return dir + "/f" + std::to_string(i) + ".md"; };
  std::array<double, 4> t{};
  mark("create", true);
  auto start = Clock::now();
  for (int i = 0; i < files; ++i) {
    nfsfh* fh = nullptr;
    check(nfs_creat(nfs, name(i).c_str(), 0644, &fh), nfs, "create");
    check(nfs_pwrite(nfs, fh, 0, body.size(), body.data()), nfs, "write");
    check(nfs_close(nfs, fh), nfs, "close");
  }
  t[0] = seconds_since(start);
  mark("create", false);
  mark("read", true);
  start = Clock::now();
  for (int i = 0; i < files; ++i) {
    nfsfh* fh = nullptr;
    check(nfs_open(nfs, name(i).c_str(), O_RDONLY, &fh), nfs, "open");
    const int n = nfs_pread(nfs, fh, 0, buf.size(), buf.data());
    if (n != static_cast<int>(body.size())) bench_die("read came back short");
    nfs_close(nfs, fh);
  }
  t[1] = seconds_since(start);
  mark("read", false);
  mark("stat", true);
  start = Clock::now();
  for (int i = 0; i < files; ++i) {
    nfs_stat_64 st{};
    check(nfs_stat64(nfs, name(i).c_str(), &st), nfs, "stat");
    if (st.nfs_size != body.size()) bench_die("stat gave another size");
  }
  t[2] = seconds_since(start);
  mark("stat", false);
  mark("remove", true);
  start = Clock::now();
  for (int i = 0; i < files; ++i) check(nfs_unlink(nfs, name(i).c_str()), nfs, "remove");
  t[3] = seconds_since(start);
  mark("remove", false);
  check(nfs_rmdir(nfs, dir.c_str()), nfs, "rmdir " + dir);
  return t;
}

// Sequential write (with its fsync) and read of `data` as "/seq.bin"; `settle` runs between
// them, untimed.
std::array<double, 2> sequential(nfs_context* nfs, const std::string& data,
                                 const std::function<void()>& settle, bool drive_side) {
  std::array<double, 2> t{};
  const std::string path = "/seq.bin";
  perf_mark(drive_side, "write", true);
  auto start = Clock::now();
  nfsfh* fh = nullptr;
  check(nfs_creat(nfs, path.c_str(), 0644, &fh), nfs, "create");
  for (std::size_t at = 0; at < data.size(); at += kPiece) {
    const auto n = std::min(kPiece, data.size() - at);
    if (nfs_pwrite(nfs, fh, at, n, data.data() + at) != static_cast<int>(n))
      bench_die(std::string("write: ") + nfs_get_error(nfs));
  }
  check(nfs_fsync(nfs, fh), nfs, "fsync");
  nfs_close(nfs, fh);
  t[0] = seconds_since(start);
  perf_mark(drive_side, "write", false);
  settle();
  std::vector<char> buf(kPiece);
  perf_mark(drive_side, "read", true);
  start = Clock::now();
  check(nfs_open(nfs, path.c_str(), O_RDONLY, &fh), nfs, "open");
  std::size_t total = 0;
  while (true) {
    const int n = nfs_pread(nfs, fh, total, buf.size(), buf.data());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  nfs_close(nfs, fh);
  t[1] = seconds_since(start);
  perf_mark(drive_side, "read", false);
  if (total != data.size()) bench_die("sequential read came back short");
  check(nfs_unlink(nfs, path.c_str()), nfs, "remove");
  return t;
}

struct Ratios {
  std::vector<double> drive, peer;  // seconds
  void add(double d, double p) {
    drive.push_back(d);
    peer.push_back(p);
  }
  void print(const char* what, double goal, double units, const char* unit) const {
    std::vector<double> r;
    for (std::size_t i = 0; i < drive.size(); ++i) r.push_back(drive[i] / peer[i]);
    const auto m = median(r);
    std::printf("  %-16s drive %9.1f %s   ganesha %9.1f %s   ratio %6.2f [%.2f .. %.2f]  goal <= %.1f %s\n",
                what, units / median(drive), unit, units / median(peer), unit, m,
                *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()), goal,
                m <= goal ? "met" : "NOT MET");
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  const int files = argc > 3 ? std::max(1, std::atoi(argv[3])) : 2000;
  const int kUsedAccountFiles = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10000;

  enter_own_namespaces();
  // Everything on one tmpfs of the bench's own.
  const sfs::path work = "/run/drive_bench";
  sfs::create_directories(work / "export");
  sfs::create_directories(work / "drive");
  const auto conf = work / "ganesha.conf";
  {
    std::ofstream c(conf);
    c << "NFS_CORE_PARAM { NFS_Port = " << kGaneshaNfsPort << "; MNT_Port = " << kGaneshaMountPort
      << "; Enable_NLM = false; Enable_RQUOTA = false; Protocols = 3; }\n"
      << "NFSV4 { Graceless = true; }\n"
      << "EXPORT { Export_Id = 1; Path = " << (work / "export").string()
      << "; Pseudo = /export; Access_Type = RW; Squash = No_Root_Squash; Protocols = 3;"
      << " Transports = TCP; SecType = sys; FSAL { Name = VFS; } }\n"
      << "LOG { Default_Log_Level = WARN; }\n";
  }
  const pid_t rpcbind = spawn({"/usr/sbin/rpcbind", "-f"}, (work / "rpcbind.log").string());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const pid_t ganesha =
      spawn({"/usr/bin/ganesha.nfsd", "-F", "-f", conf.string(), "-L", (work / "ganesha.log").string(),
             "-p", (work / "ganesha.pid").string()},
            (work / "ganesha.out").string());
  auto peer = mount_client((work / "export").string(), kGaneshaNfsPort, kGaneshaMountPort, 60);
  if (!peer) {
    end(ganesha);
    end(rpcbind);
    bench_die("ganesha does not serve (is nfs-ganesha-vfs installed?); see " +
              (work / "ganesha.log").string());
  }

  // The drive, as `kestrelle fs` runs it: its journal, files stored when left alone.
  test_support::TestServer server({"--free-data-cap", "100000000000"});
  auto rt = std::move(*ks::runtime::Runtime::build({.workers = 2}));
  ks::core::Config config;
  config.writeable_path = (work / "drive").string();
  config.client_type = ks::core::ClientType::Cli;
  auto core = ks::start::init(config, *rt);
  if (!core) bench_die(base::debug_string(core.error()));
  if (auto made = ks::service::create_account(*core, "bench" + std::to_string(::getpid()),
                                              server.base_url(), false);
      !made) {
    bench_die(base::debug_string(made.error()));
  }
  auto root = ks::service::root(*core);
  if (!root) bench_die(base::debug_string(root.error()));
  drive::DriveOptions options;
  options.journal = work / "drive" / std::string(drive::kJournalFileName);
  auto drive = std::make_shared<drive::Drive>(*core, root->id, options);
  if (!drive->prepare_cache()) bench_die("no cache");
  auto bound = drive::nfs::Server::bind("127.0.0.1:0", drive);
  if (!bound) bench_die(bound.error().message);
  auto srv = std::move(*bound);
  std::thread serving([&] { (void)srv->serve(); });
  auto mine = mount_client("/", srv->port(), srv->port(), 1);
  if (!mine) bench_die("cannot mount the drive");

  std::printf("drive_bench: the drive and nfs-ganesha (VFS on tmpfs), both through libnfs; "
              "median of %d interleaved rounds, ratio = drive time / ganesha time\n",
              rounds);
  const char* phases[] = {"create", "read", "stat", "remove"};
  for (int used = 0; used < 2; ++used) {
    if (used == 1) {
      // 10,000 files elsewhere in the account (and beside ganesha's folder, for the same tree).
      const auto t = Clock::now();
      for (auto* c : {mine.get(), peer.get()}) {
        check(nfs_mkdir(c->nfs, "/elsewhere"), c->nfs, "mkdir /elsewhere");
        for (int i = 0; i < kUsedAccountFiles; ++i) {
          nfsfh* fh = nullptr;
          const auto p = "/elsewhere/n" + std::to_string(i) + ".md";
          check(nfs_creat(c->nfs, p.c_str(), 0644, &fh), c->nfs, "create " + p);
          nfs_close(c->nfs, fh);
        }
      }
      std::printf("(%d files made elsewhere in %.1f s)\n", kUsedAccountFiles, seconds_since(t));
    }
    std::array<Ratios, 4> small;
    const char* account = used == 0 ? "fresh" : "used";
    for (int r = 0; r < rounds; ++r) {
      const auto dir = "/small" + std::to_string(used) + "-" + std::to_string(r);
      std::array<double, 4> d{}, p{};
      if (r % 2 == 0) {
        d = small_files(mine->nfs, dir, files, account);
        p = small_files(peer->nfs, dir, files);
      } else {
        p = small_files(peer->nfs, dir, files);
        d = small_files(mine->nfs, dir, files, account);
      }
      for (int i = 0; i < 4; ++i) small[i].add(d[i], p[i]);
    }
    std::printf("%d small files of 1 KiB, %s:\n", files,
                used == 0 ? "fresh account" : "account with more files elsewhere");
    for (int i = 0; i < 4; ++i) small[i].print(phases[i], 2.0, files, "files/s");
  }

  std::string data(mib << 20, '\0');
  std::uint32_t x = 2024;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::array<Ratios, 2> seq;
  auto store = [&] {
    if (!drive->flush_all()) bench_die("the drive could not store the file");
  };
  for (int r = 0; r < rounds; ++r) {
    std::array<double, 2> d{}, p{};
    if (r % 2 == 0) {
      d = sequential(mine->nfs, data, store, true);
      p = sequential(peer->nfs, data, [] {}, false);
    } else {
      p = sequential(peer->nfs, data, [] {}, false);
      d = sequential(mine->nfs, data, store, true);
    }
    for (int i = 0; i < 2; ++i) seq[i].add(d[i], p[i]);
  }
  std::printf("one file of %zu MiB in 1 MiB pieces:\n", mib);
  const double mb = static_cast<double>(data.size()) / 1e6;
  seq[0].print("write + fsync", 1.5, mb, "MB/s   ");
  seq[1].print("read", 1.5, mb, "MB/s   ");

  mine.reset();
  peer.reset();
  srv->stop();
  serving.join();
  srv.reset();
  drive.reset();
  end(ganesha);
  end(rpcbind);
  return 0;
}
