/*
 * Sets up the process's diagnostics and handles its panics. init_logging collects the outputs,
 * installs them as one subscriber, routes spdlog into it, sets the panic hook and logs the
 * start-up event, in that order, because each later step logs through the subscriber. Before that,
 * a static initialiser keeps spdlog's default logger silent. The trace writer is also kept in a
 * process-wide slot, from which log_panic and the exit handler flush it.
 */
#include "ks/core/logging_init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "base/backtrace.h"
#include "base/utf8.h"
#include "ks/diag/logging.h"
#include "ks/diag/logging_format.h"
#include "ks/diag/logging_level.h"
#include "ks/diag/logging_line_output.h"
#include "ks/diag/logging_subscriber.h"
#include "ks/diag/trace_output.h"
#include "ks/runtime/once_cell.h"

namespace ks::core {

namespace {

constexpr std::string_view kTraceViewer = "https://ui.perfetto.dev";

// Shares ownership of the writer with the TraceOutput, so it can be flushed without going through
// the subscriber.
runtime::OnceCell<std::shared_ptr<diag::TraceWriter>> g_trace_slot;

// The form the operating system's errors take in our messages: "Permission denied (os error 13)".
std::string os_error_text(std::error_code ec) {
  // Only the values of these two categories are errno numbers; for another category the number
  // would mislead.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", ec.message(), ec.value());
  }
  return ec.message();
}

// Every missing component is made 0700: the data directory holds the account's private key.
std::error_code create_private_dirs(const std::filesystem::path& dir) {
  // Grows the path one component at a time: "/a/b" gives "/", "/a" and "/a/b". The root is skipped
  // and the other two get a mkdir each.
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (at == at.root_path()) continue;
    // A component that already exists is accepted and keeps its permissions, also when another
    // process made it a moment ago.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::error_code(errno, std::system_category());
    }
  }
  // mkdir reports EEXIST for a plain file too, so the finished path must still prove to be a
  // directory. stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::error_code(errno, std::system_category());
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

// A variable set to nothing gives an empty string, not an absent value. The text is copied because
// a later change to the environment may invalidate getenv's pointer.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !base::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

spdlog::level::level_enum spdlog_level(diag::LevelFilter f) {
  switch (f) {
    case diag::LevelFilter::Trace:
      return spdlog::level::trace;
    case diag::LevelFilter::Debug:
      return spdlog::level::debug;
    case diag::LevelFilter::Info:
      return spdlog::level::info;
    case diag::LevelFilter::Warn:
      return spdlog::level::warn;
    case diag::LevelFilter::Error:
      return spdlog::level::err;
    case diag::LevelFilter::Off:
      return spdlog::level::off;
  }
  return spdlog::level::off;
}

// Code that logs through spdlog names its target as the logger's name (or, on the default
// logger, as a leading "[target] "); its messages join ours as events without fields.
class SpdlogBridge final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  // With a null mutex the base sink takes no lock, so several threads may be in here at once; only
  // locals are touched before log_event.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    diag::Level level;
    switch (msg.level) {
      case spdlog::level::trace:
        level = diag::Level::Trace;
        break;
      case spdlog::level::debug:
        level = diag::Level::Debug;
        break;
      case spdlog::level::info:
        level = diag::Level::Info;
        break;
      case spdlog::level::warn:
        level = diag::Level::Warn;
        break;
      // Critical messages become errors; a level not listed here is dropped.
      case spdlog::level::err:
      case spdlog::level::critical:
        level = diag::Level::Error;
        break;
      default:
        return;
    }
    std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    std::string_view text(msg.payload.data(), msg.payload.size());
    // On the unnamed logger "[net] connected" gives the target "net" and the text "connected": "]
    // " is found at 4, so three characters are taken from 1 and six are cut off. Without a "] "
    // the text stays whole and the target empty.
    if (target.empty() && text.starts_with('[')) {
      if (auto end = text.find("] "); end != std::string_view::npos) {
        target = text.substr(1, end - 1);
        text.remove_prefix(end + 2);
      }
    }
    diag::log_event(level, target, text);
  }
  void flush_() override {}
};

// Until logging is set up, events are dropped. spdlog's own default logger would print them to
// standard output instead, into the middle of a document that a command is writing there.
const bool g_spdlog_quiet_until_init = [] {
  // A logger without sinks writes nowhere. bridge_spdlog later replaces it.
  spdlog::set_default_logger(std::make_shared<spdlog::logger>(""));
  return true;
}();

// Loggers already registered lose their own sinks and write only to the bridge. They get the
// subscriber's highest level, so spdlog itself discards what no output would take. The new default
// logger has an empty name, which is what makes the sink look for a bracketed target.
void bridge_spdlog(diag::LevelFilter max) {
  auto sink = std::make_shared<SpdlogBridge>();
  const auto level = spdlog_level(max);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) {
    l->sinks().assign({sink});
    l->set_level(level);
  });
  auto def = std::make_shared<spdlog::logger>("", sink);
  def->set_level(level);
  spdlog::set_default_logger(def);
}

// atexit takes a plain function without arguments, so the writer has to come from the global slot.
void flush_trace_at_exit() {
  if (const auto* w = g_trace_slot.get()) (void)(*w)->flush();
}

// Writes to the descriptor directly, so it works before a subscriber exists and during a panic. A
// short write continues with the rest and an interrupted one is retried; on other errors the
// remaining text is dropped.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The trace output, or nothing when the trace is off or its file cannot be made.
std::unique_ptr<diag::Output> open_trace(const std::optional<std::string>& ks_trace,
                                         std::string_view writeable_path) {
  auto path = trace_path(ks_trace, writeable_path, std::time(nullptr));
  if (!path) return nullptr;
  std::error_code ec;
  // A bare file name has no parent and goes into the working directory, with nothing to create.
  if (path->has_parent_path()) ec = create_private_dirs(path->parent_path());
  std::shared_ptr<diag::TraceWriter> writer;
  if (!ec) {
    auto w = diag::TraceWriter::create(*path);
    if (w) {
      writer = std::move(*w);
    } else {
      ec = w.error();
    }
  }
  if (ec) {
    write_stderr(
        fmt::format("KS_TRACE: failed to open {}: {}\n", path->string(), os_error_text(ec)));
    // The caller takes null as "no trace" and carries on, so a bad KS_TRACE does not stop the
    // set-up.
    return nullptr;
  }
  if (!g_trace_slot.set(writer)) {
    (void)writer->flush();
  } else {
    // The static makes the registration happen once, however often this line is reached.
    static const bool registered = std::atexit(flush_trace_at_exit) == 0;
    (void)registered;
  }
  write_stderr(fmt::format("KS_TRACE: writing {} (open in {})\n", path->string(), kTraceViewer));
  return std::make_unique<diag::TraceOutput>(std::move(writer));
}

std::unexpected<KsErr> unexpected(std::string text) {
  return fail(KsErrKind::unexpected(std::move(text)));
}

}  // namespace

LoggingEnv LoggingEnv::from_process() {
  return LoggingEnv{env_text("LOG_LEVEL"), env_text("KS_TRACE")};
}

std::string log_file_name(std::string_view client_name) {
  if (client_name.empty()) return "kestrelle.log";
  return fmt::format("kestrelle-{}.log", client_name);
}

std::optional<std::filesystem::path> trace_path(const std::optional<std::string>& ks_trace,
                                                std::string_view writeable_path, std::time_t now) {
  if (!ks_trace) return std::nullopt;
  const std::string& v = *ks_trace;
  if (v.empty() || v == "0" || v == "false") return std::nullopt;
  // The words are compared exactly: "TRUE" or "yes" is no switch but a file name, relative to the
  // working directory.
  if (v == "1" || v == "true") {
    return std::filesystem::path(writeable_path) / "traces" /
           (diag::local_time_text(now, "%Y%m%d-%H%M%S") + ".pftrace");
  }
  return std::filesystem::path(v);
}

// Returns its own share of the writer, which stays alive while the caller holds it.
std::shared_ptr<diag::TraceWriter> trace_writer() {
  const auto* w = g_trace_slot.get();
  return w ? *w : nullptr;
}

Result<void> init_logging(const LoggingConfig& config) {
  return init_logging(config, LoggingEnv::from_process());
}

Result<void> init_logging(const LoggingConfig& config, const LoggingEnv& env) {
  if (!config.logs) return {};
  // Checked before anything is opened, so a repeated call does not touch the log files.
  // set_subscriber can still refuse if another subscriber got in since.
  if (diag::has_subscriber()) return {};

  // With an empty path no directory is made and the log file lands in the working directory.
  if (!config.writeable_path.empty()) {
    if (auto ec = create_private_dirs(config.writeable_path))
      return unexpected("create the data directory " + config.writeable_path + ": " +
                        os_error_text(ec));
  }
  const diag::LevelFilter threshold = diag::parse_log_level(env.log_level);

  std::vector<std::unique_ptr<diag::Output>> outputs;
  const auto file =
      std::filesystem::path(config.writeable_path) / log_file_name(config.client_name);
  auto log_file = diag::LogFile::open(file, config.log_file_cap);
  if (log_file) {
    outputs.push_back(std::make_unique<diag::LineOutput>(std::move(*log_file), threshold,
                                                         diag::core_filter(), config.colored_logs));
  } else if (struct stat st{}; ::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Something else stands at the log's name (a link, a FIFO, a folder): nothing is written
    // through it, and the command still runs, without its log, until the user moves it away.
    write_stderr(
        fmt::format("warning: {} is not a regular file; this run keeps no log\n", file.string()));
  } else {
    // Reached when the name is free or holds a regular file: that log should have opened, so the
    // whole set-up fails.
    return unexpected("open " + file.string() + ": " + os_error_text(log_file.error()));
  }
  if (config.stdout_logs) {
    outputs.push_back(std::make_unique<diag::LineOutput>(STDOUT_FILENO, false, threshold,
                                                         diag::core_filter(), config.colored_logs));
  }
  if (auto trace = open_trace(env.ks_trace, config.writeable_path))
    outputs.push_back(std::move(trace));

  auto subscriber = std::make_unique<diag::Subscriber>(std::move(outputs));
  // Read now, because the subscriber is moved away on the next line.
  const diag::LevelFilter max = subscriber->max_level();
  if (auto r = diag::set_subscriber(std::move(subscriber)); !r) return unexpected(r.error());
  bridge_spdlog(max);
  // Errors are logged on ordinary paths; their backtraces are rendered only for a trace log.
  set_error_forms_show_backtraces(threshold == diag::LevelFilter::Trace);

  // The hook outlives this call, so it captures the configuration by value.
  runtime::set_panic_hook([config](const runtime::PanicInfo& info) { log_panic(config, info); });
  runtime::install_terminate_handler();

  // Comes last so that the event reaches every output.
  log_startup(config);
  return {};
}

void log_startup(const LoggingConfig& config) {
  if (!diag::log_enabled(diag::Level::Info)) return;
  std::vector<diag::Field> fields{diag::field("client", config.client_name),
                                  diag::field("pid", static_cast<std::uint32_t>(::getpid())),
                                  diag::field("core_version", config.ks_version)};
  if (config.ks_commit) fields.push_back(diag::field("core_commit", *config.ks_commit));
  if (config.os_version) fields.push_back(diag::field("os", *config.os_version));
  // Without build information the message is just "startup " with no fields missing.
  diag::log_event(diag::Level::Info, kLoggingTarget,
                  fmt::format("startup {}", config.build_info.value_or("")), std::move(fields));
}

// The log and standard error come first, so the panic is on record even if the report file cannot
// be written.
void log_panic(const LoggingConfig& config, const runtime::PanicInfo& info) {
  const auto backtrace = base::Backtrace::capture(1);
  const std::string& bt = backtrace.text();
  const std::string description = runtime::panic_description(info);
  KS_LOG(diag::Level::Error, kLoggingTarget, fmt::format("panic detected: {} {}", description, bt));
  write_stderr(fmt::format("panic detected and logged: {} {}\n", description, bt));

  const std::time_t now = std::time(nullptr);
  const std::string path = diag::panic_report_path(config.writeable_path, now);
  const std::string content = diag::panic_report_text(
      config.ks_version, runtime::panic_headline(info), now, bt, config.config_json);
  // Appending keeps earlier text when two reports share a path. O_NOFOLLOW refuses a link at that
  // name, and O_NONBLOCK makes a FIFO without a reader fail instead of hanging the panic. The mode
  // is 0600 as the report contains the configuration.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd >= 0) {
    std::string_view rest = content;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the panic goes on without its report
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  // Done after the panic was logged and without waiting for the exit handler, which does not run
  // when the process aborts.
  if (auto w = trace_writer()) (void)w->flush();
}

}  // namespace ks::core
