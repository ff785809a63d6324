// Import and export of 1,000 files (about 4 MB in 20 folders) next to `cp -r` of the same tree
// and `rclone copy` to and from a local crypt remote, all measured in the same run.
//   import:  import_files of the folder into a fresh account's root: every file read, encrypted,
//            its body stored durably and its signed metadata committed, in batches of one
//            transaction each.
//   export:  export_file of the imported folder to a fresh directory: every document read,
//            decrypted and written.
//   cp:      `cp -r` of the disk tree (in) and of the exported tree (out).
//   rclone:  `rclone copy` of the disk tree to a crypt remote over a local folder (in) and back
//            (out), the nearest thing to an encrypted store that another tool offers.
// Ours runs in this process, the peers as processes (their start-up is in their figures); then
// both as whole processes, as a user runs them: `kestrelle import` into a fresh account (made in
// this process beforehand) against `rclone copy` into a fresh crypt remote, medians of 3.
// Prints each time and the ratios ours / cp and ours / rclone (below 1 is faster). Build with
// optimisations for figures that mean anything: the sanitizer build is many times slower.
//
// Both of ours run also on a tree of a quarter of the files, for the per-file cost as the tree
// grows (1.0: linear).
//
//   transfer_bench [files]      files: how many to generate (default 1000), in 20 folders
//   transfer_bench files runs   only the whole processes, `runs` interleaved turns; with
//                               TRANSFER_BENCH_KESTRELLE=a:b each of those builds takes its turn
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/uuid.h"
#include "ks/core/ks.h"
#include "ks/start/start.h"
#include "ks/core/transactions.h"
#include "ks/model/meta_builders.h"
#include "ks/service/paths.h"
#include "ks/transfer/export.h"
#include "ks/transfer/import.h"
#include "ks/tree/tree.h"
#include "user_account.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Text-like files of varied sizes around 4 KB, so that compression has work to do.
void generate_tree(const fs::path& top, std::size_t files) {
  std::mt19937 rng(1000);
  const char* words[] = {"meeting", "notes", "budget", "draft", "plan", "review", "garden",
                         "trip",    "q3",    "client", "todo",  "list", "books",  "design"};
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path dir = top / ("folder " + std::to_string(i % 20));
    fs::create_directories(dir);
    std::ofstream f(dir / ("note " + std::to_string(i) + ".md"), std::ios::binary);
    const std::size_t size = 2000 + rng() % 4000;
    std::string body;
    while (body.size() < size) body += std::string(words[rng() % std::size(words)]) + " ";
    body.resize(size);
    f << body;
  }
}

// Runs a program to its end; false when it could not be run or failed.
bool run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {
      std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
      std::string("HOME=") + fs::temp_directory_path().string()};
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `rclone obscure` of a fixed password, as a crypt remote's configuration wants it.
std::optional<std::string> obscured_password() {
  FILE* p = ::popen("rclone obscure kestrelle-bench 2>/dev/null", "r");
  if (!p) return std::nullopt;
  char buf[256] = {};
  const bool ok = std::fgets(buf, sizeof buf, p) != nullptr;
  const int st = ::pclose(p);
  if (!ok || st != 0) return std::nullopt;
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// A core over `dir` signed in as a new account whose root is stored as synced.
std::optional<ks::core::BlockingKs> bench_core(const fs::path& dir) {
  ks::core::Config c;
  c.writeable_path = dir.string();
  auto b = ks::start::init_blocking(c);
  if (!b) return std::nullopt;
  ks::model::Account account{"bench", "http://127.0.0.1:1", ks::model::SecretKey::generate()};
  auto root = ks::model::new_root_meta(account);
  auto signed_root = ks::model::sign_file_metadata_with_account(std::move(*root), account);
  const base::Uuid root_id = ks::tree::signed_id(*signed_root);
  auto stored = ks::core::in_write_transaction(b->core, [&](ks::core::WriteTx& tx) -> ks::Result<void> {
    (void)tx->table<ks::core::kAccount>().set(account);
    (void)tx->table<ks::core::kRoot>().set(root_id);
    (void)tx->table<ks::core::kBaseMetadata>().insert(root_id, std::move(*signed_root));
    return {};
  });
  if (!stored || !b->core.keychain.cache_account(account)) return std::nullopt;
  return std::move(*b);
}


// One import and one export of a generated tree of `files` files, into and out of a fresh core.
struct OursTimes {
  double import_ms = 0;
  double export_ms = 0;
};

std::optional<OursTimes> ours(const fs::path& work, const fs::path& src) {
  auto core = bench_core(work / "data");
  if (!core) {
    std::fprintf(stderr, "transfer_bench: cannot start a core\n");
    return std::nullopt;
  }
  auto root = ks::service::get_by_path(core->core, "/");
  const auto t0 = Clock::now();
  auto imported = ks::transfer::import_files(core->core, {src}, root->id, {});
  const double import_ms = ms(Clock::now() - t0);
  auto folder = ks::service::get_by_path(core->core, "/src");
  fs::create_directories(work / "exported");
  const auto t1 = Clock::now();
  auto exported =
      folder ? ks::transfer::export_file(core->core, folder->id, work / "exported", false)
             : ks::Result<void>(std::unexpected(folder.error()));
  const double export_ms = ms(Clock::now() - t1);
  if (!imported || !exported) {
    std::fprintf(stderr, "transfer_bench: %s failed: %s\n", imported ? "export" : "import",
                 (imported ? exported.error() : imported.error()).user_text().c_str());
    return std::nullopt;
  }
  return OursTimes{import_ms, export_ms};
}

double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The kestrelle builds to run as processes: this one, or the ones TRANSFER_BENCH_KESTRELLE
// names (separated by ":"), to set another build beside this one in the same run.
std::vector<std::string> kestrelle_bins() {
  const char* named = std::getenv("TRANSFER_BENCH_KESTRELLE");
  if (!named || !*named) return {KESTRELLE_BIN};
  std::vector<std::string> bins;
  std::string_view rest = named;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    bins.emplace_back(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return bins;
}

// `kestrelle import` of `src` into the root of a fresh account (for each of `bins`), and
// `rclone copy` of it into a fresh crypt remote, all as whole processes, `runs` times in turn:
// the medians (ours in the order of `bins`, then the peer's), or nothing when any could not be
// run.
std::optional<std::vector<double>> as_processes(const fs::path& work, const fs::path& src,
                                                const std::string& password, std::size_t runs,
                                                const std::vector<std::string>& bins) {
  std::vector<std::vector<double>> ours_ms(bins.size());
  std::vector<double> peer_ms;
  for (std::size_t r = 0; r < runs; ++r) {
    for (std::size_t b = 0; b < bins.size(); ++b) {
      const fs::path data = work / ("process-" + std::to_string(r)) / ("data-" + std::to_string(b));
      if (!bench_core(data)) return std::nullopt;  // closed again before the command runs
      auto ours = bench_support::run({bins[b], "import", src.string(), "/"},
                                     bench_support::user_env(data));
      if (!ours) return std::nullopt;
      ours_ms[b].push_back(ours->ms);
    }
    const std::vector<std::string> env = {
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "HOME=" + fs::temp_directory_path().string(), "RCLONE_CONFIG=/dev/null",
        "RCLONE_CONFIG_BENCHCRYPT_TYPE=crypt",
        "RCLONE_CONFIG_BENCHCRYPT_REMOTE=" +
            (work / ("process-" + std::to_string(r)) / "crypt-store").string(),
        "RCLONE_CONFIG_BENCHCRYPT_PASSWORD=" + password};
    auto peer = bench_support::run({"rclone", "copy", src.string(), "benchcrypt:src"}, env);
    if (!peer) return std::nullopt;
    peer_ms.push_back(peer->ms);
    fs::remove_all(work / ("process-" + std::to_string(r)));
  }
  std::vector<double> medians;
  for (auto& m : ours_ms) medians.push_back(median_of(std::move(m)));
  medians.push_back(median_of(std::move(peer_ms)));
  return medians;
}

// Only the whole processes: `runs` turns of each build's import and rclone's copy.
int processes_only(const fs::path& work, const fs::path& src, std::size_t files,
                   std::size_t runs) {
  auto password = obscured_password();
  const auto bins = kestrelle_bins();
  const auto m = password ? as_processes(work, src, *password, runs, bins) : std::nullopt;
  fs::remove_all(work);
  if (!m) {
    std::fprintf(stderr, "transfer_bench: kestrelle or rclone could not be run\n");
    return 1;
  }
  std::printf("as whole processes, %zu files, medians of %zu: rclone copy %.1f ms\n", files, runs,
              m->back());
  for (std::size_t b = 0; b < bins.size(); ++b)
    std::printf("  %s import %.1f ms, %.1f us a file, ours / rclone %.2f  (goal: at most 2)\n",
                bins[b].c_str(), (*m)[b], (*m)[b] * 1000 / static_cast<double>(files),
                (*m)[b] / m->back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  // `transfer_bench files runs`: only the whole processes, `runs` interleaved turns.
  const std::size_t process_runs = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  if (process_runs > 0) {
    const fs::path work =
        fs::temp_directory_path() / ("ks-transfer-bench-" + base::Uuid::new_v4().to_string());
    generate_tree(work / "src", files);
    return processes_only(work, work / "src", files, process_runs);
  }
  // The per-file cost at `files` is set against the cost at a quarter of it, in the same run.
  const std::size_t small = std::max<std::size_t>(files / 4, 1);
  const fs::path work =
      fs::temp_directory_path() / ("ks-transfer-bench-" + base::Uuid::new_v4().to_string());
  const fs::path src = work / "src";
  generate_tree(src, files);
  const fs::path small_src = work / "small" / "src";
  generate_tree(small_src, small);
  std::uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(src))
    if (e.is_regular_file()) bytes += e.file_size();
  std::printf("files: %zu in 20 folders, %.1f MB\n\n", files, static_cast<double>(bytes) / 1e6);

  auto small_run = ours(work / "small", small_src);
  auto big_run = ours(work, src);
  if (!small_run || !big_run) return 1;
  const double import_ms = big_run->import_ms;
  const double export_ms = big_run->export_ms;

  auto t2 = Clock::now();
  const bool cp_in = run({"cp", "-r", src.string(), (work / "cp-in").string()});
  const double cp_in_ms = ms(Clock::now() - t2);
  t2 = Clock::now();
  const bool cp_out =
      run({"cp", "-r", (work / "exported" / "src").string(), (work / "cp-out").string()});
  const double cp_out_ms = ms(Clock::now() - t2);

  auto password = obscured_password();
  const std::vector<std::string> remote_env = {
      "RCLONE_CONFIG=/dev/null", "RCLONE_CONFIG_BENCHCRYPT_TYPE=crypt",
      "RCLONE_CONFIG_BENCHCRYPT_REMOTE=" + (work / "crypt-store").string(),
      "RCLONE_CONFIG_BENCHCRYPT_PASSWORD=" + password.value_or("")};
  t2 = Clock::now();
  const bool rc_in = password && run({"rclone", "copy", src.string(), "benchcrypt:src"}, remote_env);
  const double rc_in_ms = ms(Clock::now() - t2);
  t2 = Clock::now();
  const bool rc_out = rc_in && run({"rclone", "copy", "benchcrypt:src",
                                    (work / "rclone-out").string()},
                                   remote_env);
  const double rc_out_ms = ms(Clock::now() - t2);
  const auto processes = password
                             ? as_processes(work, src, *password, 3, {KESTRELLE_BIN})
                             : std::nullopt;
  fs::remove_all(work);

  std::printf("%-8s %10s %10s %10s %12s %14s\n", "", "ours ms", "cp -r ms", "rclone ms",
              "ours / cp", "ours / rclone");
  std::printf("%-8s %10.1f %10.1f %10.1f %12.2f %14.2f\n", "import", import_ms, cp_in_ms,
              rc_in_ms, import_ms / cp_in_ms, rc_in ? import_ms / rc_in_ms : 0.0);
  std::printf("%-8s %10.1f %10.1f %10.1f %12.2f %14.2f\n", "export", export_ms, cp_out_ms,
              rc_out_ms, export_ms / cp_out_ms, rc_out ? export_ms / rc_out_ms : 0.0);
  // Linear: the cost of a file stays the same as the tree grows (1.0 exactly linear).
  const auto per_file = [](double t, std::size_t n) { return t / static_cast<double>(n); };
  std::printf("\n%zu files: import %.1f ms, export %.1f ms\n", small, small_run->import_ms,
              small_run->export_ms);
  std::printf("per file at %zu / per file at %zu:  import %.2f  export %.2f\n", files, small,
              per_file(import_ms, files) / per_file(small_run->import_ms, small),
              per_file(export_ms, files) / per_file(small_run->export_ms, small));
  if (processes)
    std::printf("\nas whole processes (medians of 3): kestrelle import %.1f ms, rclone copy %.1f "
                "ms, ours / rclone %.2f  (goal: at most 2)\n",
                (*processes)[0], (*processes)[1], (*processes)[0] / (*processes)[1]);
  if (!cp_in || !cp_out || !rc_in || !rc_out || !processes) {
    std::fprintf(stderr, "transfer_bench: cp or rclone could not be run (scripts/bootstrap "
                         "installs rclone)\n");
    return 1;
  }
  return 0;
}
