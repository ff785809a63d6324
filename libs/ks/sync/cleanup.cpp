#include "ks/sync/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "ks/core/core_db.h"
#include "ks/core/docs.h"
#include "ks/core/ks.h"
#include "ks/core/mark_file.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"
#include "ks/tree/tree.h"

namespace ks::sync {

namespace {

namespace fs = std::filesystem;

template <class Table>
void add_referenced(const Table& table, core::DocFileKeys& keys) {
  for (const auto& [id, meta] : table.get()) {
    if (const auto& hmac = model::meta_doc_hmac(tree::meta_of(meta))) keys.insert({id, *hmac});
  }
}

// What a clean-up that removed nothing more depends on: the owner, each table's last change
// (core::table_change) and size, and the documents folder (its device, inode, modification and change times, which move
// with every name added to it, removed or renamed).
struct StoreState {
  std::array<std::uint64_t, 10> words{};
  model::PublicKey owner;
  bool operator==(const StoreState&) const = default;
};

constexpr std::string_view kMagic = "kestrelle clean documents 1";
constexpr std::size_t kWords = std::tuple_size_v<decltype(StoreState::words)>;
constexpr std::size_t kBodySize = kWords * 8 + model::PublicKey::kSize;

// A folder changed less than this long ago may change again within the same tick of the file
// system's clock without its times moving: its state is not remembered yet.
constexpr std::int64_t kSettledNs = 1'000'000'000;

std::int64_t ns_of(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<StoreState> state_now(const core::WriteTx& tx, const model::PublicKey& owner,
                                    const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const auto& base = tx->table<core::kBaseMetadata>();
  const auto& local = tx->table<core::kLocalMetadata>();
  StoreState s;
  s.owner = owner;
  s.words = {core::table_change(base),
             base.get().size(),
             core::table_change(local),
             local.get().size(),
             static_cast<std::uint64_t>(st.st_dev),
             static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::uint64_t>(st.st_mtim.tv_sec),
             static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
             static_cast<std::uint64_t>(st.st_ctim.tv_sec),
             static_cast<std::uint64_t>(st.st_ctim.tv_nsec)};
  return s;
}

bool settled(const StoreState& s) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto at = [&](std::size_t i) {
    return static_cast<std::int64_t>(s.words[i]) * 1'000'000'000 +
           static_cast<std::int64_t>(s.words[i + 1]);
  };
  // A time ahead of the clock counts as recent too.
  return ns_of(now) - at(6) >= kSettledNs && ns_of(now) - at(8) >= kSettledNs;
}

std::optional<StoreState> read_mark(const fs::path& path) {
  // Missing, torn, foreign or damaged: the clean-up looks at every file.
  auto body = core::read_mark_file(path, kMagic, kBodySize);
  if (!body) return std::nullopt;
  StoreState s;
  std::memcpy(s.words.data(), body->data(), kWords * 8);
  auto key =
      model::PublicKey::parse(base::ByteView(body->data() + kWords * 8, model::PublicKey::kSize));
  if (!key) return std::nullopt;
  s.owner = *key;
  return s;
}

void write_mark(const fs::path& path, const StoreState& s) {
  std::uint8_t body[kBodySize];
  std::memcpy(body, s.words.data(), kWords * 8);
  std::memcpy(body + kWords * 8, s.owner.bytes().data(), model::PublicKey::kSize);
  // One cut short costs one whole clean-up.
  if (auto err = core::write_mark_file(path, kMagic, body))
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not write " + path.string() + ": " + std::strerror(*err));
}

void forget_mark(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "could not remove " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

Result<void> cleanup_document_store(const core::Ks& ks) {
  auto tx = core::rw_transaction(ks);
  if (!tx) return std::unexpected(std::move(tx.error()));
  const std::string dir = core::documents_dir(ks.docs.writeable_path());
  const fs::path mark = (*tx)->log().dir() / kCleanDocumentsName;
  auto owner = ks.keychain.cached_public_key();
  // The store and both tables as the last complete clean-up left them: it would remove nothing.
  if (owner) {
    if (auto now = state_now(*tx, *owner, dir); now && read_mark(mark) == now) return tx->commit();
  }
  core::DocFileKeys referenced;
  add_referenced((*tx)->table<core::kBaseMetadata>(), referenced);
  add_referenced((*tx)->table<core::kLocalMetadata>(), referenced);
  auto cleaned = ks.docs.create_documents_dir();
  bool live_pending = false;  // a write under way: what it leaves if killed is not seen yet
  if (cleaned) cleaned = ks.docs.retain_doc_files(referenced, &live_pending);
  std::optional<StoreState> left;
  if (cleaned && owner && !live_pending) left = state_now(*tx, *owner, dir);
  if (left && settled(*left)) {
    write_mark(mark, *left);
  } else {
    forget_mark(mark);
  }
  // Nothing was changed; the commit only gives the locks back.
  auto committed = tx->commit();
  if (!cleaned) return cleaned;
  return committed;
}

}  // namespace ks::sync
