#include "ks/core/valid_tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/bytes.h"
#include "ks/core/core_db.h"
#include "ks/core/mark_file.h"
#include "ks/diag/logging.h"
#include "ks/tree/validate_known.h"

namespace ks::core {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "kestrelle valid tree 1";
constexpr std::size_t kDigest = std::tuple_size_v<tree::TreeDigest>;
constexpr std::size_t kKey = model::PublicKey::kSize;

// The generation (validate_known.h) this process last wrote or read.
std::atomic<std::uint64_t> saved_generation{0};

}  // namespace

void load_valid_tree(const fs::path& db_dir, const model::PublicKey& user) {
  const fs::path path = db_dir / kValidTreeName;
  auto body = read_mark_file(path, kMagic, kDigest + kKey);
  if (!body) {
    if (body.error() == MarkUnread::Unusable)
      KS_LOG(diag::Level::Warn, kIoTarget, "the valid tree file " + path.string() + " is not used");
    return;
  }
  auto key = model::PublicKey::parse(base::ByteView(body->data() + kDigest, kKey));
  if (!key || *key != user) return;
  tree::TreeDigest digest;
  std::memcpy(digest.data(), body->data(), kDigest);
  tree::remember_valid(digest, user);
  if (auto latest = tree::latest_valid_tree()) saved_generation = latest->generation;
}

void save_valid_tree(const fs::path& db_dir) {
  auto latest = tree::latest_valid_tree();
  if (!latest || saved_generation.exchange(latest->generation) == latest->generation) return;
  std::uint8_t body[kDigest + kKey];
  std::memcpy(body, latest->digest.data(), kDigest);
  std::memcpy(body + kDigest, latest->user.bytes().data(), kKey);
  // Written on every commit that validated; one cut short costs the next process one whole
  // validation.
  const fs::path path = db_dir / kValidTreeName;
  if (auto err = write_mark_file(path, kMagic, body))
    KS_LOG(diag::Level::Warn, kIoTarget,
           "could not write the valid tree file " + path.string() + ": " + std::strerror(*err));
}

}  // namespace ks::core
