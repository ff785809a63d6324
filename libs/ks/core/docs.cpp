#include "ks/core/docs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/utf8.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"
#include "ks/model/error_convert.h"
#include "os/io_error.h"

namespace ks::core {

namespace {

using diag::Level;

constexpr std::size_t kIdTextSize = 36;
constexpr std::size_t kHmacTextSize = 44;

KsErr docs_io_failure(int err) {
  return ks_err_from_io_error(os::IoError::from_errno(err));
}

// Closes on every path out of a function.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retry(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// A new body's data and its size, what a reader of it after a crash needs; its times are not.
int fdatasync_retry(int fd) {
  int rc;
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

// Syncs a directory so that the entries just made or renamed in it survive a crash.
int sync_dir(const std::string& dir) {
  Fd d{open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY)};
  if (d.fd < 0) return errno;
  return fsync_retry(d.fd) == 0 ? 0 : errno;
}

std::string parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `dir` and its missing parents, each new one 0700, and syncs the parent of each new
// one. An existing directory is accepted; anything else in the way is an error.
int create_private_dirs(const std::string& dir,
                        const std::function<void(const std::string&)>& made) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  if (errno != ENOENT) return errno;
  const std::string parent = parent_of(dir);
  if (!parent.empty() && parent != dir) {
    if (int e = create_private_dirs(parent, made)) return e;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return errno;
    if (::stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  }
  made(dir);
  return sync_dir(parent);
}

int write_all(int fd, base::ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would loop for ever
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

std::expected<base::Bytes, int> read_all(int fd) {
  struct stat st {};
  base::Bytes out;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

std::string hmac_text(const model::Hmac& hmac) {
  return base::base64_encode(hmac, base::kBase64UrlSafe);
}

constexpr std::string_view kPendingSuffix = ".pending";

// The form pending_doc_file_path gives: a document name, ".", a UUID, ".pending".
bool is_pending_file_name(std::string_view name) {
  constexpr std::size_t doc = kIdTextSize + 1 + kHmacTextSize;
  if (name.size() != doc + 1 + kIdTextSize + kPendingSuffix.size()) return false;
  return name.ends_with(kPendingSuffix) && name[doc] == '.' &&
         parse_document_file_name(name.substr(0, doc)) &&
         base::Uuid::parse(name.substr(doc + 1, kIdTextSize));
}

// Removes the pending file `name` when no live process holds its lock. Its writer only renames
// it while holding the lock, so holding it here the name cannot become a version meanwhile.
// False only when a live writer holds it.
bool remove_if_abandoned(const std::string& dir, std::string_view name) {
  const std::string path = fmt::format("{}/{}", dir, name);
  Fd f{open_retry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK)};
  if (f.fd < 0) return true;  // renamed into place or removed meanwhile; a link is not ours
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    KS_LOG(Level::Warn, kDocsTarget, "skipped a pending name that is not a regular file",
           diag::field("name", std::string(name)));
    return true;
  }
  if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) return false;
  KS_LOG(Level::Debug, kDocsTarget, "removed a pending body no process is writing",
         diag::field("name", std::string(name)));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    KS_LOG(Level::Warn, kDocsTarget, "could not remove an abandoned pending body",
           diag::field("name", std::string(name)), diag::field("errno", errno));
  return true;
}

}  // namespace

std::string documents_dir(std::string_view writeable_path) {
  if (writeable_path.empty()) return "documents";
  return fmt::format("{}/documents", writeable_path);
}

std::string doc_file_name(const base::Uuid& id, const model::Hmac& hmac) {
  return fmt::format("{}-{}", id.to_string(), hmac_text(hmac));
}

std::string doc_file_path(std::string_view writeable_path, const base::Uuid& id,
                          const model::Hmac& hmac) {
  return fmt::format("{}/{}", documents_dir(writeable_path), doc_file_name(id, hmac));
}

std::string pending_doc_file_path(std::string_view writeable_path, const base::Uuid& id,
                                  const model::Hmac& hmac) {
  return fmt::format("{}.{}.pending", doc_file_path(writeable_path, id, hmac),
                     base::Uuid::new_v4().to_string());
}

std::optional<DocFileKey> parse_document_file_name(std::string_view name) {
  if (name.size() <= kIdTextSize + 1) return std::nullopt;
  auto id = base::Uuid::parse(name.substr(0, kIdTextSize));
  if (!id || name[kIdTextSize] != '-') return std::nullopt;
  auto bytes = base::base64_decode(name.substr(kIdTextSize + 1), base::kBase64UrlSafe);
  if (!bytes || bytes->size() != std::tuple_size_v<model::Hmac>) return std::nullopt;
  DocFileKey key{*id, {}};
  std::copy(bytes->begin(), bytes->end(), key.hmac.begin());
  return key;
}

bool doc_file_exists(std::string_view writeable_path, const base::Uuid& id,
                     const model::Hmac& hmac) {
  struct stat st {};
  return ::stat(doc_file_path(writeable_path, id, hmac).c_str(), &st) == 0;
}

Result<std::optional<EncryptedDocument>> DocStore::read_doc_file(const base::Uuid& id,
                                                                 const model::Hmac& hmac) const {
  const std::string path = doc_file_path(writeable_path_, id, hmac);
  KS_LOG(Level::Trace, kDocsTarget, fmt::format("read\t{}", path));
  Fd f{open_retry(path.c_str(), O_RDONLY)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<EncryptedDocument>();
    return std::unexpected(docs_io_failure(errno));
  }
  auto bytes = read_all(f.fd);
  if (!bytes) return std::unexpected(docs_io_failure(bytes.error()));
  auto doc = unexpected_error(encoding::decode_fixed<EncryptedDocument>(*bytes));
  if (!doc) return std::unexpected(std::move(doc.error()));
  return std::optional<EncryptedDocument>(std::move(*doc));
}

Result<EncryptedDocument> DocStore::get_doc_file(const base::Uuid& id,
                                                 const model::Hmac& hmac) const {
  auto doc = read_doc_file(id, hmac);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (!*doc) return fail(KsErrKind::FileNonexistent);
  return std::move(**doc);
}

Result<PendingDocWrite> DocStore::write_pending_doc_file(const base::Uuid& id,
                                                         const model::Hmac& hmac,
                                                         const EncryptedDocument& document,
                                                         BodyFlush flush) const {
  const base::Bytes encoded = encoding::encode_fixed(document);
  PendingDocWrite pending{{}, doc_file_path(writeable_path_, id, hmac), {}};

  if (auto made = create_documents_dir(); !made) return std::unexpected(std::move(made.error()));

  for (int attempt = 0;; ++attempt) {
    pending.pending_path = pending_doc_file_path(writeable_path_, id, hmac);
    KS_LOG(Level::Trace, kDocsTarget,
           fmt::format("write pending\t{} {} bytes", pending.pending_path, encoded.size()));
    const int fd =
        open_retry(pending.pending_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(docs_io_failure(errno));
    std::shared_ptr<const int> hold(new int(fd), [](const int* p) {
      ::close(*p);
      delete p;
    });
    // A failed store leaves nothing behind.
    const auto give_up = [&](int err) -> Result<PendingDocWrite> {
      ::unlink(pending.pending_path.c_str());
      return std::unexpected(docs_io_failure(err));
    };
    // Held until the version is renamed into place or given up: the clean-up takes only what no
    // live writer holds.
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) return give_up(errno);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give_up(errno);
    if (st.st_nlink == 0) {
      // A clean-up took the new file between its creation and the lock: another name.
      if (attempt < 8) continue;
      return std::unexpected(docs_io_failure(ENOENT));
    }
    if (int e = write_all(fd, encoded)) return give_up(e);
    observe(DurableStep::WriteFile, pending.pending_path);
    pending.hold = std::move(hold);
    if (flush == BodyFlush::Later) {
      // Only a start: the device works on this body while the caller writes the next ones. A
      // file system without it simply leaves the whole write to the flush.
      (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      pending.flushed = false;
      return pending;
    }
    // The body must be on the device before a rename can make it the version the metadata names.
    if (fsync_retry(fd) != 0) return give_up(errno);
    observe(DurableStep::SyncFile, pending.pending_path);
    return pending;
  }
}

namespace {
// Flushes a body not yet on the device: 0, or the errno of the failed flush.
int flush_body(const PendingDocWrite& pending) {
  if (pending.flushed) return 0;
  if (!pending.hold) return EBADF;
  return fdatasync_retry(*pending.hold) == 0 ? 0 : errno;
}
}  // namespace

Result<void> DocStore::flush_pending_doc_file(PendingDocWrite& pending) const {
  if (pending.flushed) return {};
  if (int e = flush_body(pending)) return std::unexpected(docs_io_failure(e));
  pending.flushed = true;
  observe(DurableStep::SyncFile, pending.pending_path);
  return {};
}

Result<void> DocStore::commit_pending_doc_file(PendingDocWrite pending) const {
  // No rename makes a body visible before it is on the device.
  if (auto f = flush_pending_doc_file(pending); !f) return f;
  if (::rename(pending.pending_path.c_str(), pending.final_path.c_str()) != 0)
    return std::unexpected(docs_io_failure(errno));
  observe(DurableStep::Rename, pending.final_path);
  const std::string dir = parent_of(pending.final_path);
  if (int e = sync_dir(dir)) return std::unexpected(docs_io_failure(e));
  observe(DurableStep::SyncDir, dir);
  return {};
}

std::vector<DocStore::Committed> DocStore::commit_pending_doc_files(
    const std::vector<const PendingDocWrite*>& pending) const {
  std::vector<Committed> out(pending.size());
  // A batch's bodies all go to the one documents folder: one sync of it makes every rename
  // durable, where a sync a file would cost as many flushes of the folder as there are files.
  std::vector<std::string> dirs;
  std::vector<std::size_t> dir_of(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    const PendingDocWrite& p = *pending[i];
    // No rename makes a body visible before it is on the device.
    if (int e = flush_body(p)) {
      out[i].result = std::unexpected(docs_io_failure(e));
      continue;
    }
    if (!p.flushed) observe(DurableStep::SyncFile, p.pending_path);
    if (::rename(p.pending_path.c_str(), p.final_path.c_str()) != 0) {
      out[i].result = std::unexpected(docs_io_failure(errno));
      continue;
    }
    out[i].renamed = true;
    observe(DurableStep::Rename, p.final_path);
    std::string dir = parent_of(p.final_path);
    auto it = std::find(dirs.begin(), dirs.end(), dir);
    dir_of[i] = static_cast<std::size_t>(it - dirs.begin());
    if (it == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const int e = sync_dir(dirs[d]);
    if (e == 0) observe(DurableStep::SyncDir, dirs[d]);
    for (std::size_t i = 0; i < pending.size(); ++i)
      if (e != 0 && out[i].renamed && dir_of[i] == d)
        out[i].result = std::unexpected(docs_io_failure(e));
  }
  return out;
}

Result<void> DocStore::write_doc_file(const base::Uuid& id, const model::Hmac& hmac,
                                      const EncryptedDocument& document) const {
  auto pending = write_pending_doc_file(id, hmac, document);
  if (!pending) return std::unexpected(std::move(pending.error()));
  return commit_pending_doc_file(std::move(*pending));
}

Result<void> DocStore::delete_doc_file(const base::Uuid& id, const model::Hmac& hmac) const {
  const std::string path = doc_file_path(writeable_path_, id, hmac);
  KS_LOG(Level::Trace, kDocsTarget, fmt::format("delete\t{}", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Another remover between the check and here leaves the outcome the caller asked for.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(ks_err_from_kind(
        KsErrKind::unexpected(base::debug_string(os::IoError::from_errno(errno)))));
  return {};
}

Result<void> DocStore::create_documents_dir() const {
  if (int e = create_private_dirs(documents_dir(writeable_path_), [&](const std::string& d) {
        observe(DurableStep::CreateDir, d);
      }))
    return std::unexpected(docs_io_failure(e));
  return {};
}

Result<void> DocStore::retain_doc_files(const DocFileKeys& keep, bool* live_pending) const {
  const std::string dir = documents_dir(writeable_path_);
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return {};  // nothing was ever stored
    return std::unexpected(docs_io_failure(errno));
  }
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) return std::unexpected(docs_io_failure(errno));
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!base::is_utf8(name)) {
      KS_LOG(Level::Warn, kDocsTarget, "skipped a file whose name is not UTF-8",
             diag::field("name", base::utf8_lossy(name)));
      continue;
    }
    if (is_pending_file_name(name)) {
      if (!remove_if_abandoned(dir, name) && live_pending) *live_pending = true;
      continue;
    }
    if (name.find("pending") != std::string_view::npos) continue;
    auto key = parse_document_file_name(name);
    if (!key) {
      KS_LOG(Level::Warn, kDocsTarget, "skipped a file that is not a document",
             diag::field("name", std::string(name)));
      continue;
    }
    if (keep.contains(*key)) continue;
    if (auto r = delete_doc_file(key->id, key->hmac); !r) return r;
  }
}

}  // namespace ks::core
