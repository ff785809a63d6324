#include "ks/core/valid_tree.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "ks/core/core_db.h"
#include "ks/diag/logging.h"
#include "ks/tree/validate_known.h"

namespace ks::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "kestrelle valid tree 1";
constexpr std::size_t kDigest = std::tuple_size_v<tree::TreeDigest>;
constexpr std::size_t kKey = model::PublicKey::kSize;
constexpr std::size_t kFileSize = kMagic.size() + kDigest + kKey + 4;

// The generation (validate_known.h) this process last wrote or read.
std::atomic<std::uint64_t> saved_generation{0};

std::uint32_t crc_of(const std::uint8_t* p, std::size_t n) {
  return static_cast<std::uint32_t>(::crc32_z(0, p, n));
}

}  // namespace

void load_valid_tree(const fs::path& db_dir, const model::PublicKey& user) {
  const fs::path path = db_dir / kValidTreeName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  std::uint8_t b[kFileSize + 1];
  const ssize_t n = ::pread(fd, b, sizeof b, 0);
  ::close(fd);
  std::uint32_t crc = 0;
  if (n == static_cast<ssize_t>(kFileSize))
    std::memcpy(&crc, b + kFileSize - 4, 4);
  if (n != static_cast<ssize_t>(kFileSize) || std::memcmp(b, kMagic.data(), kMagic.size()) != 0 ||
      crc != crc_of(b, kFileSize - 4)) {
    KS_LOG(diag::Level::Warn, kIoTarget, "the valid tree file " + path.string() + " is not used");
    return;
  }
  auto key = model::PublicKey::parse(base::ByteView(b + kMagic.size() + kDigest, kKey));
  if (!key || *key != user) return;
  tree::TreeDigest digest;
  std::memcpy(digest.data(), b + kMagic.size(), kDigest);
  tree::remember_valid(digest, user);
  if (auto latest = tree::latest_valid_tree()) saved_generation = latest->generation;
}

void save_valid_tree(const fs::path& db_dir) {
  auto latest = tree::latest_valid_tree();
  if (!latest || saved_generation.exchange(latest->generation) == latest->generation) return;
  std::uint8_t b[kFileSize];
  std::memcpy(b, kMagic.data(), kMagic.size());
  std::memcpy(b + kMagic.size(), latest->digest.data(), kDigest);
  std::memcpy(b + kMagic.size() + kDigest, latest->user.bytes().data(), kKey);
  const std::uint32_t crc = crc_of(b, kFileSize - 4);
  std::memcpy(b + kFileSize - 4, &crc, 4);
  // One write of the whole file in place of the old one, on every commit that validated: cheaper
  // than a new file and a rename, and a write cut short fails the check sum, which costs the
  // next process one whole validation.
  const fs::path path = db_dir / kValidTreeName;
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  const bool ok = fd >= 0 && ::pwrite(fd, b, kFileSize, 0) == static_cast<ssize_t>(kFileSize);
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!ok)
    KS_LOG(diag::Level::Warn, kIoTarget,
           "could not write the valid tree file " + path.string() + ": " + std::strerror(err));
}

}  // namespace ks::core
