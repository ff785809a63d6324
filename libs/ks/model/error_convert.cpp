#include "ks/model/error_convert.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ks/diag/spdlog_target.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace ks {

KsErr ks_err_from_io_error(os::IoError err) {
  using K = os::IoErrorKind;
  switch (err.kind) {
    case K::NotFound:
    case K::PermissionDenied:
    case K::InvalidInput:
      return ks_err_from_kind(KsErrKind::DiskPathInvalid);
    case K::AlreadyExists:
      return ks_err_from_kind(KsErrKind::DiskPathTaken);
    default:
      return ks_err_from_kind(KsErrKind::unexpected(base::debug_string(err)));
  }
}

KsErr ks_err_from_db_error(tallydb::DbError err) {
  return ks_err_from_kind(KsErrKind::unexpected(base::debug_string(err)));
}

KsErr ks_err_from_io_error(std::error_code ec) {
  return ks_err_from_io_error(os::IoError::from_error_code(ec));
}

KsErr ks_err_from_errno(int err) {
  return ks_err_from_io_error(os::IoError::from_errno(err));
}

namespace detail {

KsErr located_unexpected(const std::source_location& loc, std::string diagnostic) {
  return ks_err_from_kind(KsErrKind::unexpected(
      fmt::format("unexpected error at {}:{} {}", loc.file_name(), loc.line(), diagnostic)));
}

namespace {

// Hooks are installed a handful of times per process; each installed one is kept for the life of
// the process so that a reader that loaded the old pointer can still use it.
std::atomic<const ErrorLogHook*> g_hook{nullptr};

// Until the logging layer is set up, ignored errors go to the default logger's sinks under
// this name and level.
std::shared_ptr<spdlog::logger> errors_logger() { return diag::spdlog_target(kErrorsLogTarget); }

}  // namespace

void log_ignored(const std::source_location& loc, const KsErr& err) {
  auto hook = g_hook.load(std::memory_order_acquire);
  if (hook != nullptr) {
    if (!hook->error_enabled(kErrorsLogTarget)) return;
    hook->emit_error(kErrorsLogTarget, fmt::format("error ignored at {}:{} {}", loc.file_name(),
                                                   loc.line(), base::debug_string(err)));
    return;
  }
  auto logger = errors_logger();
  if (!logger->should_log(spdlog::level::err)) return;
  logger->error("error ignored at {}:{} {}", loc.file_name(), loc.line(), base::debug_string(err));
}

}  // namespace detail

void set_error_log_hook(ErrorLogHook hook) {
  if (hook.error_enabled == nullptr || hook.emit_error == nullptr) {
    detail::g_hook.store(nullptr, std::memory_order_release);
    return;
  }
  static std::mutex mu;
  static std::deque<ErrorLogHook> kept;  // see g_hook; a deque never moves its elements
  std::lock_guard lock(mu);
  kept.push_back(hook);
  detail::g_hook.store(&kept.back(), std::memory_order_release);
}

}  // namespace ks
