#pragma once
// Platform I/O failures with a portable kind, so that callers decide by what went wrong rather
// than by an errno value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  HostUnreachable,
  NetworkUnreachable,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  NetworkDown,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  NotADirectory,
  IsADirectory,
  DirectoryNotEmpty,
  ReadOnlyFilesystem,
  StaleNetworkFileHandle,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  StorageFull,
  NotSeekable,
  FilesystemQuotaExceeded,
  FileTooLarge,
  ResourceBusy,
  ExecutableFileBusy,
  Deadlock,
  CrossesDevices,
  TooManyLinks,
  InvalidFilename,
  ArgumentListTooLong,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

std::string_view io_error_kind_name(IoErrorKind kind);

// The kind an operating-system error code stands for; Uncategorized for codes without one.
IoErrorKind io_error_kind_from_errno(int code);

// The system's message for an error code ("No such file or directory").
std::string errno_message(int code);

namespace detail {
// A bare word in a diagnostic form (the kind's name).
struct IoErrorWord {
  std::string_view w;
  template <class Formatter>
  bool debug_fmt(Formatter& f) const {
    return f.debug_tuple(w).finish();
  }
};
}  // namespace detail

// An I/O failure: either from the operating system (with its code) or made by our own code
// with a kind and a message.
struct IoError {
  std::optional<int> os_code;
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;

  static IoError from_errno(int code) {
    return {code, io_error_kind_from_errno(code), errno_message(code)};
  }
  static IoError last_os_error();
  // System error codes carry their errno; any other category becomes an Other with its message.
  static IoError from_error_code(std::error_code ec);
  static IoError custom(IoErrorKind kind, std::string message) {
    return {std::nullopt, kind, std::move(message)};
  }

  // Os { code: 2, kind: NotFound, message: "No such file or directory" } for an error of the
  // operating system, Custom { kind: InvalidData, error: "..." } for one of our own.
  // The form base::debug writes (base/debug.h); a template, so that this library needs nothing
  // from base.
  template <class Formatter>
  bool debug_fmt(Formatter& f) const {
    using Word = detail::IoErrorWord;
    if (os_code) {
      return f.debug_struct("Os")
          .field("code", *os_code)
          .field("kind", Word{io_error_kind_name(kind)})
          .field("message", message)
          .finish();
    }
    return f.debug_struct("Custom")
        .field("kind", Word{io_error_kind_name(kind)})
        .field("error", message)
        .finish();
  }
};

}  // namespace os
