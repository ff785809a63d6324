#pragma once
// The log file of a data directory, which every process using that directory appends to. It is
// capped: once it holds `cap` bytes it is renamed to "{path}.1" (replacing the one before) and a
// new file is begun, so the log on disk stays below about twice the cap. The size is checked when
// the file is opened and again every few kilobytes this process writes; a process whose file
// another process rotated moves on to the new file at its next check.
//
//   auto file = LogFile::open(dir / "kestrelle-cli.log", kLogFileCap);
//   (*file)->write("line\n");
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace ks::diag {

inline constexpr std::uint64_t kLogFileCap = 10'000'000;

class LogFile {
 public:
  // Opens (creating it 0600) for appending; rotates at once when it is already full. Anything
  // but a regular file at `path` (a link, a FIFO, a directory) is refused without blocking.
  static std::expected<std::unique_ptr<LogFile>, std::error_code> open(std::filesystem::path path,
                                                                       std::uint64_t cap);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // The whole text in one write where the system allows (lines of several processes do not
  // interleave); errors are dropped, a log must not take the program down.
  void write(std::string_view text);

  // "{path}.1".
  static std::filesystem::path rotated_path(const std::filesystem::path& path);

 private:
  LogFile(std::filesystem::path path, std::uint64_t cap, int fd);
  void rotate_if_full();  // with mu_ held

  std::mutex mu_;
  const std::filesystem::path path_;
  const std::uint64_t cap_;
  const std::uint64_t check_every_;
  int fd_;
  std::uint64_t since_check_ = 0;
};

}  // namespace ks::diag
