#include "cli/fs_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "os/random.h"

namespace kestrelle {

namespace {

namespace sfs = std::filesystem;

constexpr std::size_t kSeedCopyBuffer = 64000;

std::string seed_os_error(const std::string& what, const sfs::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

std::string seed_suffix() {
  std::array<std::uint8_t, 6> r{};
  os::secure_random(r);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : r) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// A private folder; one already there is no error.
std::expected<void, std::string> seed_make_dir(const sfs::path& p) {
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(seed_os_error("cannot create", p, errno));
  }
  return {};
}

std::expected<void, std::string> seed_make_dirs(const sfs::path& p) {
  sfs::path so_far;
  for (const auto& part : p) {
    so_far /= part;
    if (so_far == so_far.root_path()) continue;
    if (auto made = seed_make_dir(so_far); !made) return made;
  }
  return {};
}

// Copies one file to `to` unless something is there: written beside it under a temporary name,
// then renamed without replacing.
std::expected<void, std::string> seed_copy_file(const sfs::path& from, const sfs::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return {};
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(seed_os_error("cannot read", from, errno));
  const sfs::path tmp = to.parent_path() / ("." + to.filename().string() + ".copying-" + seed_suffix());
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return std::unexpected(seed_os_error("cannot create", tmp, e));
  }
  std::vector<char> buf(kSeedCopyBuffer);
  std::expected<void, std::string> result;
  while (result) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(seed_os_error("cannot read", from, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = std::unexpected(seed_os_error("cannot write", tmp, errno));
        break;
      }
      done += w;
    }
  }
  if (result && ::fsync(out) != 0) result = std::unexpected(seed_os_error("cannot write", tmp, errno));
  ::close(in);
  if (::close(out) != 0 && result) result = std::unexpected(seed_os_error("cannot write", tmp, errno));
  // link() never replaces: a file that appeared meanwhile is kept.
  if (result && ::link(tmp.c_str(), to.c_str()) != 0 && errno != EEXIST) {
    result = std::unexpected(seed_os_error("cannot create", to, errno));
  }
  ::unlink(tmp.c_str());
  return result;
}

// Copies the folder `from` into the folder `to` (which exists), skipping `skip`.
std::expected<void, std::string> seed_copy_tree(const sfs::path& from, const sfs::path& to,
                                                const sfs::path& skip) {
  std::error_code ec;
  sfs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(seed_os_error("cannot list", from, ec.value()));
  for (; it != sfs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    const auto src = entry.path();
    if (!skip.empty() && src == skip) continue;
    const auto dst = to / src.filename();
    const auto st = entry.symlink_status(ec);
    if (ec) return std::unexpected(seed_os_error("cannot examine", src, ec.value()));
    if (sfs::is_directory(st)) {
      if (auto made = seed_make_dir(dst); !made) return made;
      if (auto sub = seed_copy_tree(src, dst, skip); !sub) return sub;
    } else if (sfs::is_regular_file(st)) {
      if (auto copied = seed_copy_file(src, dst); !copied) return copied;
    }
    // Links and special files are not part of a data directory: left out.
  }
  if (ec) return std::unexpected(seed_os_error("cannot list", from, ec.value()));
  return {};
}

}  // namespace

std::expected<void, std::string> copy_data_dir(const sfs::path& source_in,
                                               const sfs::path& dest_in) {
  const auto source = source_in.lexically_normal();
  auto dest = dest_in.lexically_normal();
  std::error_code ec;
  const auto st = sfs::status(source, ec);
  if (ec || !sfs::exists(st)) {
    return std::unexpected("Path \"" + source_in.string() +
                           "\" does not exist or you don't have access!");
  }
  if (!sfs::is_directory(st)) {
    if (!sfs::is_regular_file(st)) {
      return std::unexpected("Path \"" + source_in.string() + "\" is not a file!");
    }
  }
  // The destination inside the source (KESTRELLE_PATH above HOME's data) is not copied into
  // itself.
  const auto canonical_source = sfs::weakly_canonical(source, ec);
  const auto canonical_dest = sfs::weakly_canonical(dest, ec);
  sfs::path skip;
  {
    auto rel = canonical_dest.lexically_relative(canonical_source);
    if (!rel.empty() && *rel.begin() != "..") {
      if (rel == ".") return std::unexpected(std::string("the source and the destination are one folder"));
      skip = canonical_source / *rel.begin();
    }
  }
  struct stat dst {};
  if (::lstat(dest.c_str(), &dst) != 0) {
    if (errno != ENOENT) return std::unexpected(seed_os_error("cannot examine", dest, errno));
    // First run: made whole under a temporary name, then renamed into place.
    if (auto parents = seed_make_dirs(dest.parent_path()); !parents) return parents;
    const auto tmp = dest.parent_path() / ("." + dest.filename().string() + ".copying-" + seed_suffix());
    if (auto made = seed_make_dir(tmp); !made) return made;
    auto filled = sfs::is_directory(st) ? seed_copy_tree(source, tmp, skip)
                                        : seed_copy_file(source, tmp / source.filename());
    bool made_meanwhile = false;
    if (filled && ::rename(tmp.c_str(), dest.c_str()) != 0) {
      // Another start on this home made the same copy first (rename() does not replace a
      // folder that holds something): theirs stands, and it is what this run would have made.
      made_meanwhile = errno == ENOTEMPTY || errno == EEXIST;
      if (!made_meanwhile) filled = std::unexpected(seed_os_error("cannot create", dest, errno));
    }
    if (!filled || made_meanwhile) sfs::remove_all(tmp, ec);
    return filled;
  }
  if (!S_ISDIR(dst.st_mode)) return std::unexpected(dest.string() + " is not a folder");
  // Later runs: the source goes into a subfolder named after it, topped up.
  auto name = source.filename();
  if (name.empty()) name = source.parent_path().filename();
  if (!sfs::is_directory(st)) return seed_copy_file(source, dest / name);
  const auto sub = dest / name;
  if (auto made = seed_make_dir(sub); !made) return made;
  return seed_copy_tree(source, sub, skip);
}

}  // namespace kestrelle
