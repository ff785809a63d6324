/*
 * Translates errno values and std::error_code objects into IoErrorKind values, and kinds and codes
 * into text. An errno passes through one switch to become a kind, and a kind indexes a table to
 * become a name. Error codes from the system and generic categories are treated as errno values,
 * while other categories keep only their message.
 */
#include "os/io_error.h"

#include <array>
#include <cerrno>
#include <cstring>

namespace os {
namespace {

// Indexed by the numeric value of the kind, so the order must match the enumerators. Change both
// together: a missing entry would still compile and leave an empty name at the end.
constexpr std::array<std::string_view, 40> kNames = {
    "NotFound",
    "PermissionDenied",
    "ConnectionRefused",
    "ConnectionReset",
    "HostUnreachable",
    "NetworkUnreachable",
    "ConnectionAborted",
    "NotConnected",
    "AddrInUse",
    "AddrNotAvailable",
    "NetworkDown",
    "BrokenPipe",
    "AlreadyExists",
    "WouldBlock",
    "NotADirectory",
    "IsADirectory",
    "DirectoryNotEmpty",
    "ReadOnlyFilesystem",
    "StaleNetworkFileHandle",
    "InvalidInput",
    "InvalidData",
    "TimedOut",
    "WriteZero",
    "StorageFull",
    "NotSeekable",
    "FilesystemQuotaExceeded",
    "FileTooLarge",
    "ResourceBusy",
    "ExecutableFileBusy",
    "Deadlock",
    "CrossesDevices",
    "TooManyLinks",
    "InvalidFilename",
    "ArgumentListTooLong",
    "Interrupted",
    "Unsupported",
    "UnexpectedEof",
    "OutOfMemory",
    "Other",
    "Uncategorized",
};

}  // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  // There is no range check; the kind's value must be from 0 to 39.
  return kNames[static_cast<std::size_t>(kind)];
}

IoErrorKind io_error_kind_from_errno(int code) {
  using K = IoErrorKind;
  // Several errno values may share a kind, so the number cannot be recovered from it. InvalidData,
  // WriteZero, UnexpectedEof and Other are not produced here.
  switch (code) {
    case E2BIG:
      return K::ArgumentListTooLong;
    case EADDRINUSE:
      return K::AddrInUse;
    case EADDRNOTAVAIL:
      return K::AddrNotAvailable;
    case EBUSY:
      return K::ResourceBusy;
    case ECONNABORTED:
      return K::ConnectionAborted;
    case ECONNREFUSED:
      return K::ConnectionRefused;
    case ECONNRESET:
      return K::ConnectionReset;
    case EDEADLK:
      return K::Deadlock;
    case EDQUOT:
      return K::FilesystemQuotaExceeded;
    case EEXIST:
      return K::AlreadyExists;
    case EFBIG:
      return K::FileTooLarge;
    case EHOSTUNREACH:
      return K::HostUnreachable;
    case EINTR:
      return K::Interrupted;
    case EINVAL:
      return K::InvalidInput;
    case EISDIR:
      return K::IsADirectory;
    case EMLINK:
      return K::TooManyLinks;
    case ENAMETOOLONG:
      return K::InvalidFilename;
    case ENETDOWN:
      return K::NetworkDown;
    case ENETUNREACH:
      return K::NetworkUnreachable;
    case ENOENT:
      return K::NotFound;
    case ENOMEM:
      return K::OutOfMemory;
    case ENOSPC:
      return K::StorageFull;
    case ENOSYS:
      return K::Unsupported;
    case ENOTCONN:
      return K::NotConnected;
    case ENOTDIR:
      return K::NotADirectory;
    case ENOTEMPTY:
      return K::DirectoryNotEmpty;
    // Both refusals become one kind, so callers that must tell them apart need the original code.
    case EPERM:
    case EACCES:
      return K::PermissionDenied;
    case EPIPE:
      return K::BrokenPipe;
    case EROFS:
      return K::ReadOnlyFilesystem;
    case ESPIPE:
      return K::NotSeekable;
    case ESTALE:
      return K::StaleNetworkFileHandle;
    case ETIMEDOUT:
      return K::TimedOut;
    case ETXTBSY:
      return K::ExecutableFileBusy;
    case EXDEV:
      return K::CrossesDevices;
    // On Linux EWOULDBLOCK has the same value, so a separate case for it would not compile.
    case EAGAIN:
      return K::WouldBlock;
    // Codes without a case, 0 included, end here.
    default:
      return K::Uncategorized;
  }
}

std::string errno_message(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in `buf`.
  const char* msg = ::strerror_r(code, buf, sizeof buf);
  // The text is copied into a string because `buf` ends with this call.
  return msg != nullptr ? std::string(msg) : std::string("Unknown error");
}

IoError IoError::last_os_error() {
  // Call it right after the failure, since any library call in between may overwrite errno.
  return from_errno(errno);
}

IoError IoError::from_error_code(std::error_code ec) {
  // A value means an errno only in these categories; elsewhere the same number can stand for
  // something unrelated.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

}  // namespace os
