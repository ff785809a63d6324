#pragma once
// Tells when one file has been saved, whichever way the program saving it works: writing the
// file in place (a write that was closed: IN_CLOSE_WRITE) or writing a new file and renaming it
// over the old one (IN_MOVED_TO). The file's folder is watched rather than the file, so a file
// replaced by a rename stays watched; only events for the file's own name count.
//
//   auto w = os::SaveWatch::create([&] { store(path); }, [](const os::IoError& e) { ... });
//   if (w) (*w)->watch(path);
//   ...                                       // the handler runs on the watch's own thread
//   (*w)->unwatch();                          // saves made before this are still handled
//
// Saves that come close together are taken as one: the handler runs once the file has been
// quiet for `debounce` (and at the latest `longest_wait` after the first of them).
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "os/io_error.h"

namespace os {

class SaveWatch {
 public:
  struct Options {
    std::chrono::milliseconds debounce{150};
    std::chrono::milliseconds longest_wait{1000};
  };
  using OnSave = std::function<void()>;
  using OnError = std::function<void(const IoError&)>;

  // Both handlers run on the watch's own thread, one call at a time.
  static std::expected<std::unique_ptr<SaveWatch>, IoError> create(OnSave on_save,
                                                                   OnError on_error);
  static std::expected<std::unique_ptr<SaveWatch>, IoError> create(OnSave on_save, OnError on_error,
                                                                   Options options);
  ~SaveWatch();  // unwatches first when still watching
  SaveWatch(const SaveWatch&) = delete;
  SaveWatch& operator=(const SaveWatch&) = delete;

  // Starts watching `file` (one file at a time; its folder must exist, the file need not).
  std::expected<void, IoError> watch(const std::filesystem::path& file);
  // Stops watching. Every save that happened before the call has been handled when it returns
  // (a handler still running is waited for), and no handler runs after it. The error is that of
  // removing the watch; the thread has stopped all the same.
  std::expected<void, IoError> unwatch();

 private:
  SaveWatch(int inotify_fd, int wake_fd, OnSave on_save, OnError on_error, Options options);
  void run();

  int inotify_fd_;
  int wake_fd_;  // an eventfd: unwatch() asks the thread to finish
  OnSave on_save_;
  OnError on_error_;
  Options options_;
  std::mutex mutex_;
  int watch_descriptor_ = -1;
  std::string name_;  // the watched file's name in its folder
  std::thread thread_;
};

}  // namespace os
