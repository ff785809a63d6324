#include "ks/service/account_pending.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/base64.h"
#include "ks/diag/logging.h"
#include "ks/encoding/fixed.h"

namespace ks::service {
namespace {

constexpr std::string_view kPendingTarget = "vo_ra::service::account";

// Holds key material: wiped when it goes.
struct PendingText {
  std::string text;
  ~PendingText() { OPENSSL_cleanse(text.data(), text.size()); }
};

KsErr pending_io_error(const std::filesystem::path& path, std::string_view what, int err) {
  return ks_err_from_kind(KsErrKind::unexpected("could not " + std::string(what) +
                                                " the new account's key in " + path.string() +
                                                ": " + std::strerror(err)));
}

bool write_all_pending(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> store_pending_account(const std::filesystem::path& data_dir,
                                   const PendingAccount& pending) {
  const auto path = data_dir / kPendingAccountFile;
  const auto temp = data_dir / (std::string(kPendingAccountFile) + ".new");
  base::Bytes record = encoding::encode_fixed(pending.account);
  PendingText text{base::base64_encode(record) + "\n" +
                   base::base64_encode(encoding::encode_fixed(pending.root)) + "\n"};
  OPENSSL_cleanse(record.data(), record.size());

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(pending_io_error(temp, "keep", errno));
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
    const bool synced = ::fsync(dir) == 0;
    const int err = errno;
    ::close(dir);
    if (!synced) return std::unexpected(pending_io_error(path, "keep", err));
  }
  return {};
}

std::optional<PendingAccount> load_pending_account(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kPendingAccountFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) return std::nullopt;
  PendingText text;
  bool read_ok = fd >= 0;
  if (read_ok) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_ok = false;
      if (n <= 0) break;
      text.text.append(buf, static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    ::close(fd);
  }
  if (read_ok) {
    const auto eol = text.text.find('\n');
    const auto end = eol == std::string::npos ? std::string::npos : text.text.find('\n', eol + 1);
    if (end != std::string::npos) {
      auto record = base::base64_decode(std::string_view(text.text).substr(0, eol));
      auto root = base::base64_decode(std::string_view(text.text).substr(eol + 1, end - eol - 1));
      if (record && root) {
        auto account = encoding::decode_fixed<model::Account>(*record);
        auto meta = encoding::decode_fixed<model::SignedMeta>(*root);
        OPENSSL_cleanse(record->data(), record->size());
        if (account && meta) return PendingAccount{std::move(*account), std::move(*meta)};
      }
    }
  }
  const auto aside = data_dir / (std::string(kPendingAccountFile) + ".unreadable");
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  KS_LOG(diag::Level::Warn, kPendingTarget,
         "the key of an unfinished account creation could not be read; moved it to " +
             aside.string());
  return std::nullopt;
}

void discard_pending_account(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kPendingAccountFile;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    KS_LOG(diag::Level::Warn, kPendingTarget,
           "could not remove " + path.string() + ": " + std::strerror(errno));
  }
}

}  // namespace ks::service
