/*
 * Checks that secure_random aborts with the system's error when the kernel refuses randomness. A
 * forked child installs a seccomp filter that makes getrandom fail and then asks for bytes; the
 * parent collects its standard error through a pipe and looks at how it ended. The child is needed
 * because the filter cannot be taken off again and the abort would end the test program.
 */
#include "os/random.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cerrno>
#include <cstddef>
#include <string>

namespace {

// Makes getrandom(2) fail with `err` in the calling process from now on.
bool refuse_getrandom(int err) {
  // Loads the system call's number: getrandom falls through to the errno result, any other call
  // jumps over it to the allowing one.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // Must come first: without it, an unprivileged process may not install a filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(SecureRandom, AFailingGeneratorStopsTheProgramWithTheSystemsError) {
  int err_pipe[2];
  ASSERT_EQ(::pipe(err_pipe), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err_pipe[1], STDERR_FILENO);
    // 77 tells the parent that no filter could be installed, which skips the test instead of
    // failing it.
    if (!refuse_getrandom(ENOSYS)) ::_exit(77);
    std::array<std::uint8_t, 16> key{};
    os::secure_random(key);
    ::_exit(0);  // not reached: a refusal must stop the program
  }
  ::close(err_pipe[1]);
  std::string err;
  char buf[256];
  // Reads to end of file, which comes only because the parent has closed its own write end and the
  // child's ends with it.
  for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  ::close(err_pipe[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp here";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_EQ(err, "Error: Function not implemented (os error 38)\n");
}

}  // namespace
