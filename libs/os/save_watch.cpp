/*
 * Turns inotify events of a folder into calls of one handler for one file, on a thread of its own.
 * create opens the inotify descriptor and an eventfd and starts run; watch sets the folder's
 * descriptor and the file's name, which run compares with each event under the mutex. Matching
 * events only mark a save as pending, and poll's timeout decides when it is handed over. unwatch
 * wakes the thread through the eventfd and joins it, after which the object cannot watch again.
 */
#include "os/save_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace os {

namespace {

// IN_ONLYDIR makes adding the watch fail when the path is not a directory.
constexpr std::uint32_t kSaveWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

}  // namespace

SaveWatch::SaveWatch(int inotify_fd, int wake_fd, OnSave on_save, OnError on_error, Options options)
    : inotify_fd_(inotify_fd),
      wake_fd_(wake_fd),
      on_save_(std::move(on_save)),
      on_error_(std::move(on_error)),
      options_(options) {}

std::expected<std::unique_ptr<SaveWatch>, IoError> SaveWatch::create(OnSave on_save,
                                                                     OnError on_error) {
  return create(std::move(on_save), std::move(on_error), Options{});
}

std::expected<std::unique_ptr<SaveWatch>, IoError> SaveWatch::create(OnSave on_save,
                                                                     OnError on_error,
                                                                     Options options) {
  // Non-blocking, so that read_events can drain the queue until EAGAIN instead of hanging in read.
  const int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return std::unexpected(IoError::last_os_error());
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Taken before close, which may overwrite errno.
    IoError e = IoError::last_os_error();
    ::close(in);
    return std::unexpected(std::move(e));
  }
  std::unique_ptr<SaveWatch> w(
      new SaveWatch(in, wake, std::move(on_save), std::move(on_error), options));
  // Started only once the object is fully built, as run uses its members. The raw pointer stays
  // valid because the destructor joins the thread first.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

SaveWatch::~SaveWatch() {
  (void)unwatch();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

std::expected<void, IoError> SaveWatch::watch(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  // No longer joinable once unwatch has run: nobody would read the events of a new watch.
  if (!thread_.joinable())
    return std::unexpected(IoError::custom(IoErrorKind::Unsupported, "the watch has ended"));
  std::filesystem::path folder = file.parent_path();
  // A bare file name such as "notes.txt" has no parent path; its folder is the current one.
  if (folder.empty()) folder = ".";
  // The mutex is held from here until the name is stored, so an event that arrives at once is
  // compared with the new descriptor and name. A failure leaves the previous watch as it was.
  const int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kSaveWatchMask);
  if (wd < 0) return std::unexpected(IoError::last_os_error());
  // Adding the same folder again returns the same descriptor; removing it then would end the new
  // watch too.
  if (watch_descriptor_ >= 0 && watch_descriptor_ != wd)
    ::inotify_rm_watch(inotify_fd_, watch_descriptor_);
  watch_descriptor_ = wd;
  name_ = file.filename().string();
  return {};
}

std::expected<void, IoError> SaveWatch::unwatch() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Joined before the mutex is taken: the thread locks it in read_events, so holding it here
    // could deadlock.
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  // Nothing to remove: no file was watched, the folder has gone, or this is a second call.
  if (watch_descriptor_ < 0) return {};
  const int wd = watch_descriptor_;
  watch_descriptor_ = -1;
  if (::inotify_rm_watch(inotify_fd_, wd) != 0) return std::unexpected(IoError::last_os_error());
  return {};
}

void SaveWatch::run() {
  using Clock = std::chrono::steady_clock;
  bool pending = false;  // a save not yet handed to on_save
  Clock::time_point first{}, last{};
  // Aligned because the events are read in place through a cast pointer.
  alignas(inotify_event) char buf[16 * 1024];

  // Everything queued so far; false when reading failed (reported).
  const auto read_events = [&]() -> bool {
    while (true) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) {
        on_error_(n < 0 ? IoError::last_os_error()
                        : IoError::custom(IoErrorKind::UnexpectedEof, "the watch ended"));
        return false;
      }
      // Only noted under the lock and reported after it is released, so that the error handler may
      // call watch, which takes the same mutex.
      bool folder_gone = false;
      std::unique_lock lock(mutex_);
      for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        // Records vary in length: the name's padded size follows the fixed part.
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        bool saved = false;
        // Tested before the descriptor, since an overflow event belongs to no watch and carries
        // -1.
        if (ev->mask & IN_Q_OVERFLOW) {
          saved = true;  // events were lost: one of them may have been a save
        } else if (ev->wd == watch_descriptor_ && watch_descriptor_ >= 0) {
          // The kernel has dropped the watch itself. One that watch() replaced also ends this way,
          // but its old descriptor no longer matches.
          if (ev->mask & IN_IGNORED) {
            watch_descriptor_ = -1;
            folder_gone = true;
          } else if ((ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) && ev->len > 0 &&
                     name_ == ev->name) {
            saved = true;
          }
        }
        if (saved) {
          last = Clock::now();
          // Set by the first save of a burst only; moving it with later ones would let steady
          // saving put the handler off forever.
          if (!pending) first = last;
          pending = true;
        }
      }
      lock.unlock();
      if (folder_gone)
        on_error_(
            IoError::custom(IoErrorKind::NotFound, "the watched folder was removed or unmounted"));
    }
  };

  while (true) {
    int timeout_ms = -1;
    if (pending) {
      // With 150 and 1000 ms, saves at 0 and 100 are due at 250; saves every 100 ms up to 900 are
      // due at 1000, not 1050.
      const auto due = std::min(last + options_.debounce, first + options_.longest_wait);
      // Rounded up, as a remainder under a millisecond would otherwise become a timeout of 0 and
      // make the loop spin.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now());
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    pollfd p[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      on_error_(IoError::last_os_error());
      return;
    }
    const bool stopping = (p[1].revents & POLLIN) != 0;
    // When stopping, the queue is read once more so that saves made before unwatch count. A failed
    // read ends the thread at once only if it is not stopping; otherwise a pending save is still
    // handed over below.
    if (((p[0].revents & POLLIN) || stopping) && !read_events() && !stopping) return;
    if (stopping) {
      if (pending) on_save_();
      return;
    }
    if (pending &&
        Clock::now() >= std::min(last + options_.debounce, first + options_.longest_wait)) {
      // A save made while the handler runs waits in the kernel's queue and begins a new burst.
      pending = false;
      on_save_();
    }
  }
}

}  // namespace os
