#include "cli/output.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

namespace kestrelle {
namespace {

// Points standard output at a pipe for the life of the object.
class StdoutPipe {
 public:
  StdoutPipe() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (pipe(fds_) != 0) std::abort();
    dup2(fds_[1], STDOUT_FILENO);
    close(fds_[1]);
  }
  ~StdoutPipe() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    if (fds_[0] >= 0) close(fds_[0]);
  }
  int read_end() const { return fds_[0]; }
  void close_read_end() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything written until standard output is put back.
  void restore() { dup2(saved_, STDOUT_FILENO); }

 private:
  int saved_;
  int fds_[2];
};

TEST(PrintStdout, CallsFromManyThreadsNeverInterleave) {
  // Lines longer than the pipe's atomic write size, so only the writer's lock keeps them whole.
  constexpr int kThreads = 6, kLines = 20;
  constexpr std::size_t kLen = 3 * 4096 + 17;
  std::string got;
  {
    StdoutPipe p;
    std::thread reader([&] {
      char buf[8192];
      ssize_t n;
      while ((n = read(p.read_end(), buf, sizeof buf)) > 0)
        got.append(buf, static_cast<std::size_t>(n));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        std::string line(kLen, static_cast<char>('a' + t));
        line += '\n';
        for (int i = 0; i < kLines; ++i) print_stdout(line);
      });
    }
    for (auto& w : writers) w.join();
    p.restore();  // the reader sees the end once no descriptor of the write end is left
    reader.join();
  }
  ASSERT_EQ(got.size(), kThreads * kLines * (kLen + 1));
  for (std::size_t at = 0; at < got.size(); at += kLen + 1) {
    ASSERT_EQ(got.find_first_not_of(got[at], at), at + kLen) << "a line was split at " << at;
    ASSERT_EQ(got[at + kLen], '\n');
  }
}

TEST(PrintStdout, AReaderThatWentAwayIsIgnored) {
  ignore_sigpipe();
  StdoutPipe p;
  p.close_read_end();
  print_stdout("nobody reads this\n");
  print_stdout(std::string(1 << 20, 'x'));
  SUCCEED();  // reaching this line is the test: no signal, no panic
}

}  // namespace
}  // namespace kestrelle
