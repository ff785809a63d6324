#pragma once
// What an end-to-end test of `kestrelle fs` gives it and uses it with: the environment of a run
// on a data directory (its own port, a mount point under a home folder, no colours), and a
// libnfs client of the running drive.
//
//   test_support::FsProcess fs(test_support::fs_environment(s.data_dir(), home.path, port));
//   auto c = test_support::FsClient::mount(port);
//   EXPECT_EQ(c->write("/a.md", 0, "text"), "");
#include <fcntl.h>
#include <gtest/gtest.h>

// libnfs.h first: the others use its macros.
#include <nfsc/libnfs.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace test_support {

inline std::map<std::string, std::string> fs_environment(const std::filesystem::path& data_dir,
                                                         const std::filesystem::path& home,
                                                         std::uint16_t port) {
  return {{"KESTRELLE_PATH", data_dir.string()},
          {"HOME", home.string()},
          {"KESTRELLE_DRIVE_PORT", std::to_string(port)},
          {"KESTRELLE_DRIVE_MOUNT", (home / "mnt").string()},
          {"NO_COLOR", "1"}};
}

class FsClient {
 public:
  // Mounted on the drive at `port`; null (and a test failure) when it cannot mount.
  static std::unique_ptr<FsClient> mount(std::uint16_t port) {
    std::unique_ptr<FsClient> c(new FsClient);
    const auto p = std::to_string(port);
    c->url_ = nfs_parse_url_dir(
        c->nfs_, ("nfs://127.0.0.1/?nfsport=" + p + "&mountport=" + p + "&version=3").c_str());
    if (c->url_ == nullptr || nfs_mount(c->nfs_, c->url_->server, c->url_->path) != 0) {
      ADD_FAILURE() << "cannot mount the drive: " << nfs_get_error(c->nfs_);
      return nullptr;
    }
    return c;
  }
  ~FsClient() {
    if (url_) nfs_destroy_url(url_);
    nfs_umount(nfs_);
    nfs_destroy_context(nfs_);
  }
  FsClient(const FsClient&) = delete;
  FsClient& operator=(const FsClient&) = delete;

  nfs_context* nfs() { return nfs_; }

  // Writes `content` at `offset` of `path` (made when missing) and commits it. What libnfs says
  // went wrong, or nothing. (libnfs gives no status for a failed WRITE: the drive's log says
  // why it refused one.)
  std::string write(const std::string& path, std::uint64_t offset, const std::string& content) {
    nfsfh* fh = nullptr;
    if (nfs_open2(nfs_, path.c_str(), O_CREAT | O_WRONLY, 0644, &fh) != 0) return nfs_get_error(nfs_);
    std::string failed;
    for (std::size_t at = 0; at < content.size() && failed.empty();) {
      const int n = nfs_pwrite(nfs_, fh, offset + at, content.size() - at, content.data() + at);
      if (n <= 0) failed = nfs_get_error(nfs_);
      at += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    if (failed.empty() && nfs_fsync(nfs_, fh) != 0) failed = nfs_get_error(nfs_);
    nfs_close(nfs_, fh);
    return failed;
  }
  // Up to `count` bytes at `offset` of `path`, in one READ.
  std::string read(const std::string& path, std::uint64_t offset, std::size_t count) {
    nfsfh* fh = nullptr;
    if (nfs_open(nfs_, path.c_str(), O_RDONLY, &fh) != 0) {
      return "<" + std::string(nfs_get_error(nfs_)) + ">";
    }
    std::string out(count, '\0');
    const int n = nfs_pread(nfs_, fh, offset, count, out.data());
    nfs_close(nfs_, fh);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

 private:
  FsClient() : nfs_(nfs_init_context()) {}
  nfs_context* nfs_;
  nfs_url* url_ = nullptr;
};

}  // namespace test_support
