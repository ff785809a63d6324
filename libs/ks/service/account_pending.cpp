/*
 * Keeps the key of an account creation on disk until the account is stored, and orders the
 * attempts that work on it. The caller takes the lock first: the functions that write, read, move
 * or remove kept files neither take nor check it. Loading and removing share one parser but differ
 * on bad files: loading moves them aside with a warning, removing passes over them silently.
 * Removal goes by the secret key inside a file, not by the file's name.
 */
#include "ks/service/account_pending.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/base64.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"

namespace ks::service {
namespace {

std::optional<PendingAccount> parse_kept_key(std::string_view text);

constexpr std::string_view kPendingTarget = "vo_ra::service::account";

// Holds key material: wiped when it goes.
struct PendingText {
  std::string text;
  ~PendingText() { OPENSSL_cleanse(text.data(), text.size()); }
};

// `err` is passed in rather than read from errno here, because callers close and unlink before
// they build the error.
KsErr pending_io_error(const std::filesystem::path& path, std::string_view what, int err) {
  return ks_err_from_kind(KsErrKind::unexpected("could not " + std::string(what) +
                                                " the new account's key in " + path.string() +
                                                ": " + std::strerror(err)));
}

// A write may take only part of the bytes, so the rest is offered again. A result of 0 counts as
// failure; retrying it could loop for ever.
bool write_all_pending(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Both lines must end in a newline, so a file cut short is refused. With "QUJD\nREVG\n", eol is 4
// and end is 9, which makes the second field the 4 characters from index 5. "not a kept key\n" has
// no second newline and gives nothing.
std::optional<PendingAccount> parse_kept_key(std::string_view text) {
  const auto eol = text.find('\n');
  const auto end = eol == std::string::npos ? std::string::npos : text.find('\n', eol + 1);
  if (end == std::string::npos) return std::nullopt;
  auto record = base::base64_decode(text.substr(0, eol));
  auto root = base::base64_decode(text.substr(eol + 1, end - eol - 1));
  if (!record || !root) return std::nullopt;
  auto account = encoding::decode_fixed<model::Account>(*record);
  auto meta = encoding::decode_fixed<model::SignedMeta>(*root);
  OPENSSL_cleanse(record->data(), record->size());
  if (!account || !meta) return std::nullopt;
  return PendingAccount{std::move(*account), std::move(*meta)};
}

// Moving aside builds names from this pair and remove_kept_keys_of recognises them by it; files
// named under an older pair would no longer be found.
constexpr std::string_view kAsidePrefix = "unfinished-account-";
constexpr std::string_view kAsideSuffix = ".key";

// A username is any text the server took; in a file name only a plain subset of it shows.
std::string file_name_part(std::string_view username) {
  std::string out;
  // Works byte by byte: "a/b" becomes "a_b", and a two-byte character becomes "__". No slash
  // survives, so the name stays inside the data directory. Different usernames can end up alike;
  // the numbering in set_aside_pending_account keeps their files apart.
  for (unsigned char c : username) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                       c == '+' || c == '.';
    out += plain ? static_cast<char>(c) : '_';
  }
  return out.empty() ? "_" : out;
}

std::optional<PendingAccount> read_kept_key(const std::filesystem::path& path);

}  // namespace

void AccountCreationLock::unlock() {
  // Closing the descriptor releases the flock. The exchange leaves -1 behind, so the destructor
  // after an early unlock does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// Nothing here removes the lock file: a waiter would then get its lock on the unlinked file while
// a newcomer locked a fresh one.
Result<AccountCreationLock> lock_account_creations(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kAccountCreationLockFile;
  // Close-on-exec: nothing the process starts may keep the lock alive after it ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ks_err_from_errno(errno));
  // Owns the descriptor from here on, so the error returns below close it too.
  AccountCreationLock lock(fd);
  // The attempt without waiting comes first only so that a wait can be logged before the blocking
  // call.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return std::unexpected(ks_err_from_errno(errno));
  KS_LOG(diag::Level::Info, kPendingTarget,
         "waiting for another account creation in " + data_dir.string() + " to end");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(ks_err_from_errno(errno));
  }
  return lock;
}

Result<void> store_pending_account(const std::filesystem::path& data_dir,
                                   const PendingAccount& pending) {
  const auto path = data_dir / kPendingAccountFile;
  // The full text goes to a second name first, so a failure while writing leaves an earlier kept
  // key untouched. The name is fixed, which relies on the caller's lock to keep two writers apart.
  const auto temp = data_dir / (std::string(kPendingAccountFile) + ".new");
  base::Bytes record = encoding::encode_fixed(pending.account);
  PendingText text{base::base64_encode(record) + "\n" +
                   base::base64_encode(encoding::encode_fixed(pending.root)) + "\n"};
  OPENSSL_cleanse(record.data(), record.size());

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(pending_io_error(temp, "keep", errno));
  // Synced before the rename; otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  if (!write_all_pending(fd, text.text) || ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(pending_io_error(temp, "keep", err));
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(pending_io_error(path, "keep", err));
  }
  // The rename itself must survive a crash before the server is asked.
  if (const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    // When this sync fails the renamed file stays, so an error from this function does not mean
    // that no key is kept.
    const bool synced = ::fsync(dir) == 0;
    const int err = errno;
    ::close(dir);
    if (!synced) return std::unexpected(pending_io_error(path, "keep", err));
  }
  return {};
}

namespace {

std::optional<PendingAccount> read_kept_key(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO; the check below then turns away whatever is
  // not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 64 * 1024) {
    ::close(fd);
    return std::nullopt;
  }
  PendingText text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop like the end of the file; text cut off before its second newline
    // then parses as nothing.
    if (n <= 0) break;
    text.text.append(buf, static_cast<std::size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return parse_kept_key(text.text);
}

}  // namespace

std::optional<PendingAccount> load_pending_account(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kPendingAccountFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Only a missing file means that no key is kept. Other open failures fall through with read_ok
  // false and reach the move aside.
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  // Only a regular file holds a kept key; anything else is set aside below like garbage.
  if (struct stat st{}; fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    fd = -1;
  }
  PendingText text;
  bool read_ok = fd >= 0;
  if (read_ok) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // Marks the text as unusable even if the part already read would parse.
      if (n < 0) read_ok = false;
      if (n <= 0) break;
      text.text.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
  }
  if (read_ok) {
    if (auto parsed = parse_kept_key(text.text)) return parsed;
  }
  const auto aside = data_dir / (std::string(kPendingAccountFile) + ".unreadable");
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  KS_LOG(diag::Level::Warn, kPendingTarget,
         "the key of an unfinished account creation could not be read; moved it to " +
             aside.string());
  return std::nullopt;
}

void discard_pending_account(const std::filesystem::path& data_dir, const model::SecretKey& key) {
  const auto path = data_dir / kPendingAccountFile;
  auto held = read_kept_key(path);
  // An unreadable file cannot be shown to belong to `key`, so it stays as well.
  if (!held || !(held->account.private_key == key)) return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KS_LOG(diag::Level::Warn, kPendingTarget,
           "could not remove " + path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace ks::service

namespace ks::service {

std::optional<std::filesystem::path> set_aside_pending_account(
    const std::filesystem::path& data_dir, const PendingAccount& pending, std::string_view why) {
  const auto path = data_dir / kPendingAccountFile;
  const std::string stem = std::string(kAsidePrefix) + file_name_part(pending.account.username);
  std::filesystem::path aside = data_dir / (stem + std::string(kAsideSuffix));
  // RENAME_NOREPLACE tests and moves in one step, so an earlier key is never overwritten. For
  // "zed" the names run "unfinished-account-zed.key", then "unfinished-account-zed-2.key", up to
  // "-1000"; errors other than a taken name end the search at once.
  for (unsigned n = 2;
       ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0; ++n) {
    if (errno != EEXIST || n > 1000) {
      KS_LOG(diag::Level::Warn, kPendingTarget,
             "could not move the kept key of an unfinished account creation out of the way: " +
                 std::string(std::strerror(errno)));
      return std::nullopt;
    }
    aside = data_dir / (stem + "-" + std::to_string(n) + std::string(kAsideSuffix));
  }
  // The move is already done, so this sync is best effort and its result is ignored.
  if (const int dir = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  const std::string text =
      "the key of an unfinished creation of account " + pending.account.username + " at " +
      pending.account.api_url + " was moved to " + aside.string() + " (" + std::string(why) +
      "); if that account exists, bring it back with: kestrelle account import < " + aside.string();
  KS_LOG(diag::Level::Warn, kPendingTarget, text);
  // The text goes through "%s" because a username or path may contain a percent sign.
  std::fprintf(stderr, "warning: %s\n", text.c_str());
  return aside;
}

void remove_kept_keys_of(const std::filesystem::path& data_dir, const model::SecretKey& key) {
  std::error_code ec;
  // The error_code forms do not throw; a directory that cannot be opened or read further just ends
  // the scan.
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool kept = name == kPendingAccountFile ||
                      (name.starts_with(kAsidePrefix) && name.ends_with(kAsideSuffix));
    if (!kept) continue;
    auto held = read_kept_key(it->path());
    // Comparing keys matters because names can mislead: a file called after the same username may
    // hold another account's key.
    if (!held || !(held->account.private_key == key)) continue;
    // A file already gone counts as removed; other failures are logged and the scan goes on.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      KS_LOG(diag::Level::Warn, kPendingTarget,
             "could not remove " + it->path().string() + ": " + std::strerror(errno));
    }
  }
}

}  // namespace ks::service
