#pragma once
// A private data directory in a temporary folder for the tests of the core's storage, removed
// with everything in it when the test ends.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "ks/core/core_db.h"

namespace ks::test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/ks-core-XXXXXX";
    path = ::mkdtemp(t);
  }
  // A directory that cannot be removed is left behind with a word, not a thrown error: thrown
  // from here it would end the whole test program.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) std::fprintf(stderr, "left %s behind: %s\n", path.c_str(), ec.message().c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path.string(); }
};

inline base::Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, base::ByteView bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Runs `body` in a forked child (for what is set up once per process, like logging); the exit
// status of the child, -1 when it did not exit normally.
inline int in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One committed transaction on a read-write open of its own, as another process writes it.
inline void commit_on_own_open(const std::string& dir,
                               const std::function<void(core::CoreV5&)>& change) {
  auto db = core::open_core_db(dir);
  ASSERT_TRUE(db) << db.error().describe();
  auto tx = db->begin_transaction();
  ASSERT_TRUE(tx);
  change(*db);
  ASSERT_TRUE(db->commit_transaction(std::move(*tx)));
}

}  // namespace ks::test
