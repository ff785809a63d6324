#include "ks/core/valid_tree.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "ks/core/core_db.h"
#include "ks/core/mark_file.h"
#include "ks/diag/logging.h"
#include "ks/model/digest.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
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

namespace ks::core {

namespace {

constexpr std::string_view kMarkMagic = "kestrelle valid at 1";
// How much of the log's start and of its bytes before the marked length the mark covers: the
// start tells one log of that name from another, the end the records the tables were built
// from last (each holds signatures and fresh ids, so two histories do not share them).
constexpr std::size_t kMarkWindow = 4096;
constexpr std::size_t kMarkBody = 8 + kDigest + kKey;

struct TreeMark {
  std::uint64_t length = 0;
  model::Sha256 window{};
  model::PublicKey user;
  // Where this process made the mark itself: the tables it made it of, and the log's name and
  // record count as they stood. While they stand so, nothing changed those tables since (every
  // change of them is pending or moves the log's read position), and the mark holds without a
  // look at the log.
  const CoreV5* db = nullptr;
  std::string log_name;
  std::uint64_t seq = 0;
};

std::mutex g_marks_mu;
// By database directory; a mark speaks of the log's content, so cores of one process on one
// directory share it.
std::map<std::string, TreeMark> g_marks;

// The start of the log this process marked last, once it is a whole window: a log only grows
// at its end under its name (a new history is a log of another name), so a mark of the same log
// does not read it again. Only the marks this process writes use it: at worst (a log of that
// name replaced under this process) a mark it writes names no length, and costs a whole check.
struct LogHead {
  const tallydb::DbLog* log = nullptr;
  std::string dir;
  std::string name;
  base::Bytes bytes;
};
std::mutex g_head_mu;
std::optional<LogHead> g_head;

std::optional<model::Sha256> window_of(const tallydb::DbLog& log, std::uint64_t length,
                                       bool head_kept = false) {
  const std::string name = log.path().filename().string();
  const std::size_t head = static_cast<std::size_t>(std::min<std::uint64_t>(length, kMarkWindow));
  const std::size_t tail = head;
  const bool whole_head = head_kept && head == kMarkWindow;
  base::Bytes all;
  all.reserve(name.size() + 16 + head + tail);
  const auto put64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put64(name.size());
  all.insert(all.end(), name.begin(), name.end());
  put64(length);
  bool have_head = false;
  if (whole_head) {
    std::lock_guard lock(g_head_mu);
    if (g_head && g_head->log == &log && g_head->name == name && g_head->dir == log.dir().string()) {
      all.insert(all.end(), g_head->bytes.begin(), g_head->bytes.end());
      have_head = true;
    }
  }
  if (!have_head) {
    auto first = log.read_at(0, head);
    if (!first || first->size() != head) return std::nullopt;
    all.insert(all.end(), first->begin(), first->end());
    if (whole_head) {
      std::lock_guard lock(g_head_mu);
      g_head = LogHead{&log, log.dir().string(), name, std::move(*first)};
    }
  }
  auto last = log.read_at(length - tail, tail);
  if (!last || last->size() != tail) return std::nullopt;
  all.insert(all.end(), last->begin(), last->end());
  return model::sha256(all);
}

std::optional<TreeMark> read_mark(const fs::path& dir) {
  auto body = read_mark_file(dir / kValidAtName, kMarkMagic, kMarkBody);
  if (!body) return std::nullopt;
  TreeMark m;
  for (int i = 7; i >= 0; --i) m.length = (m.length << 8) | (*body)[static_cast<std::size_t>(i)];
  std::memcpy(m.window.data(), body->data() + 8, kDigest);
  auto key = model::PublicKey::parse(base::ByteView(body->data() + 8 + kDigest, kKey));
  if (!key) return std::nullopt;
  m.user = *key;
  return m;
}

bool holds(const TreeMark& m, const CoreV5& db, std::uint64_t length,
           const model::PublicKey& user) {
  if (m.length != length || m.user != user) return false;
  const tallydb::DbLog& log = db.log();
  if (m.db == &db && m.seq == log.seq() && m.log_name == log.path().filename().string())
    return true;
  auto w = window_of(log, length);
  return w && *w == m.window;
}

}  // namespace

bool tree_vouched(const CoreV5& db, const model::PublicKey& user) {
  const tallydb::DbLog& log = db.log();
  if (log.in_progress() || db.table<kBaseMetadata>().has_pending() ||
      db.table<kLocalMetadata>().has_pending())
    return false;
  auto length = log.position();
  if (!length || *length == 0) return false;
  const std::string dir = log.dir().string();
  {
    std::lock_guard lock(g_marks_mu);
    if (auto it = g_marks.find(dir); it != g_marks.end() && holds(it->second, db, *length, user))
      return true;
  }
  // Another process may have marked the length since.
  auto m = read_mark(log.dir());
  if (!m || !holds(*m, db, *length, user)) return false;
  // Found to hold for these tables: from here on as if this process had made it.
  m->db = &db;
  m->log_name = log.path().filename().string();
  m->seq = log.seq();
  std::lock_guard lock(g_marks_mu);
  g_marks.insert_or_assign(dir, *m);
  return true;
}

void mark_tree_valid(const CoreV5& db, const model::PublicKey& user) {
  const tallydb::DbLog& log = db.log();
  if (log.in_progress()) return;
  auto length = log.position();
  if (!length || *length == 0) return;
  auto w = window_of(log, *length, true);
  if (!w) return;
  TreeMark m{*length, *w, user, &db, log.path().filename().string(), log.seq()};
  {
    std::lock_guard lock(g_marks_mu);
    g_marks.insert_or_assign(log.dir().string(), m);
  }
  std::uint8_t body[kMarkBody];
  for (int i = 0; i < 8; ++i) body[i] = static_cast<std::uint8_t>(m.length >> (8 * i));
  std::memcpy(body + 8, m.window.data(), kDigest);
  std::memcpy(body + 8 + kDigest, user.bytes().data(), kKey);
  const fs::path path = log.dir() / kValidAtName;
  if (auto err = write_mark_file(path, kMarkMagic, body))
    KS_LOG(diag::Level::Warn, kIoTarget,
           "could not write the valid tree file " + path.string() + ": " + std::strerror(*err));
}

namespace {

struct KeptIndex {
  const CoreV5* db = nullptr;
  std::string log_name;
  std::uint64_t length = 0;
  std::shared_ptr<tree::NearIndex> index;
};

// By database directory, with whether the process asked for one there before.
std::map<std::string, std::optional<KeptIndex>> g_indexes;

bool tree_tables_settled(const CoreV5& db) {
  return !db.log().in_progress() && !db.table<kBaseMetadata>().has_pending() &&
         !db.table<kLocalMetadata>().has_pending();
}

}  // namespace

void forget_tree_marks() {
  {
    std::lock_guard lock(g_head_mu);
    g_head.reset();
  }
  std::lock_guard lock(g_marks_mu);
  g_marks.clear();
  g_indexes.clear();
}

std::shared_ptr<tree::NearIndex> take_near_index(const CoreV5& db) {
  if (!tree_tables_settled(db)) return nullptr;
  auto length = db.log().position();
  if (!length) return nullptr;
  const std::string name = db.log().path().filename().string();
  {
    std::lock_guard lock(g_marks_mu);
    auto [it, first] = g_indexes.try_emplace(db.log().dir().string());
    if (first) return nullptr;
    std::optional<KeptIndex> kept = std::exchange(it->second, std::nullopt);
    // The tables of this core, where the index left them: nothing else changed them since, as
    // every change of either table either is pending or moved the log's read position.
    if (kept && kept->db == &db && kept->log_name == name && kept->length == *length)
      return std::move(kept->index);
  }
  const auto local = tree::stage(tree::CoreTree(&db.table<kBaseMetadata>()),
                                 tree::CoreTree(&db.table<kLocalMetadata>()));
  return std::make_shared<tree::NearIndex>(tree::NearIndex::of(local));
}

void keep_near_index(const CoreV5& db, std::shared_ptr<tree::NearIndex> index) {
  if (!index || !tree_tables_settled(db)) return;
  auto length = db.log().position();
  if (!length) return;
  std::lock_guard lock(g_marks_mu);
  g_indexes.insert_or_assign(db.log().dir().string(),
                             KeptIndex{&db, db.log().path().filename().string(), *length,
                                       std::move(index)});
}

}  // namespace ks::core
