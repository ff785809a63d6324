#include "os/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <vector>
#include <string>

namespace os {
namespace {

using namespace std::chrono_literals;

std::chrono::steady_clock::time_point generous_deadline() {
  return std::chrono::steady_clock::now() + 120s;
}

TEST(ChildProcess, FeedsInputWhileDrainingBothOutputs) {
  // More than any pipe buffer in each direction at once: a loop that wrote all the input before
  // reading would deadlock here.
  const std::string input(3 << 20, 'x');
  auto child = spawn({.argv = {"/bin/sh", "-c", "tee /dev/stderr"}});
  ASSERT_TRUE(child) << child.error();
  auto io = exchange(*child, {.input = input, .deadline = generous_deadline()});
  EXPECT_FALSE(io.timed_out);
  EXPECT_EQ(io.out, input);
  EXPECT_EQ(io.err, input);
  EXPECT_EQ(child->in, -1);
  EXPECT_EQ(child->out, -1);
  EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
}

TEST(ChildProcess, ChildThatClosesItsInputEarly) {
  // The child reads nothing and closes its input while megabytes wait to be written; this process
  // keeps SIGPIPE at its default, so a write that raised the signal would end the test.
  ::signal(SIGPIPE, SIG_DFL);
  const std::string input(3 << 20, 'x');
  auto child = spawn({.argv = {"/bin/sh", "-c", "exec 0<&-; echo closed"}});
  ASSERT_TRUE(child) << child.error();
  auto io = exchange(*child, {.input = input, .deadline = generous_deadline()});
  EXPECT_FALSE(io.timed_out);
  EXPECT_EQ(io.out, "closed\n");
  EXPECT_EQ(child->in, -1);
  EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
}

// A child whose status is gone (reaped already, or by the kernel when SIGCHLD is ignored) has
// not been seen to succeed: the wait reports the failure, and no exit status is made up.
TEST(ChildProcess, AStatusThatCannotBeCollectedIsAnError) {
  auto child = spawn({.argv = {"/bin/sh", "-c", "exit 0"}, .stdin_mode = ChildStdin::Null,
                      .stdout_mode = ChildOutput::Null, .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
  const auto again = wait_child(child->pid);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), ECHILD);
  EXPECT_EQ(exit_code(again), -1);
}

TEST(ChildProcess, ExitStatusOrSignal) {
  struct Case {
    const char* script;
    int code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255},
                        Case{"kill -TERM $$", 128 + SIGTERM}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
    auto child = spawn({.argv = {"/bin/sh", "-c", c.script}, .stdin_mode = ChildStdin::Null});
    ASSERT_TRUE(child) << child.error();
    exchange(*child, {.deadline = generous_deadline()});
    EXPECT_EQ(exit_code(wait_child(child->pid)), c.code) << c.script;
  }
}

TEST(ChildProcess, KeptOutputIsBoundedAndTheRestDrained) {
  // Far more than a pipe holds on standard error: dropping the rest keeps the child writing to
  // its end instead of blocking on a full pipe or dying of a closed one.
  auto child = spawn({.argv = {"/bin/sh", "-c", "head -c 3000000 /dev/zero >&2; echo done"},
                      .stdin_mode = ChildStdin::Null});
  ASSERT_TRUE(child) << child.error();
  auto io = exchange(*child, {.keep_limit = 1000, .deadline = generous_deadline()});
  EXPECT_FALSE(io.timed_out);
  EXPECT_EQ(io.err, std::string(1000, '\0'));
  EXPECT_EQ(io.out, "done\n");
  EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
}

TEST(ChildProcess, EnvironmentSearchPathAndExitCodes) {
  auto child = spawn({.argv = {"sh", "-c", "printf %s \"$ONLY\"; exit 3"},
                      .search_path = true,
                      .env = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"},
                      .stdin_mode = ChildStdin::Null});
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(child->in, -1);
  auto io = exchange(*child, {.deadline = generous_deadline()});
  EXPECT_EQ(io.out, "this");
  EXPECT_EQ(exit_code(wait_child(child->pid)), 3);

  // Without search_path the name is a path, and there is no such file.
  auto missing = spawn({.argv = {"sh", "-c", "true"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // Nor on PATH.
  auto unknown = spawn({.argv = {"no-such-program-for-os-tests"}, .search_path = true});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), ENOENT);
}

TEST(ChildProcess, ClosedAndLimitedOutputs) {
  // SIGPIPE is back at its default in the child even though the test runner may ignore it: a
  // writer to a closed pipe dies of it.
  ::signal(SIGPIPE, SIG_IGN);
  auto closed = spawn({.argv = {"/usr/bin/yes"}, .stdout_mode = ChildOutput::Closed});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ(closed->out, -1);
  exchange(*closed, {.deadline = generous_deadline()});
  EXPECT_EQ(exit_code(wait_child(closed->pid)), 128 + SIGPIPE);

  auto limited = spawn({.argv = {"/usr/bin/yes"}, .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(limited) << limited.error();
  auto io = exchange(*limited, {.stdout_limit = 5, .deadline = generous_deadline()});
  EXPECT_EQ(io.out, "y\ny\ny");
  EXPECT_EQ(exit_code(wait_child(limited->pid)), 128 + SIGPIPE);
  ::signal(SIGPIPE, SIG_DFL);
}

TEST(ChildProcess, DeadlineEndsTheExchangeAndKillEndsTheChild) {
  auto child = spawn({.argv = {"/bin/sleep", "600"}});
  ASSERT_TRUE(child) << child.error();
  auto io = exchange(*child, {.deadline = std::chrono::steady_clock::now() + 100ms});
  EXPECT_TRUE(io.timed_out);
  EXPECT_EQ(exit_code(wait_child(child->pid, /*kill=*/true)), 128 + SIGKILL);
}

TEST(ChildProcess, TerminalIsTheControllingTerminalAndWaitsToType) {
  // The child reads from /dev/tty, which only a controlling terminal gives; the input is typed
  // after the prompt shows.
  auto child = spawn({.argv = {"/bin/sh", "-c", "printf 'name? ' >/dev/tty; read x </dev/tty; "
                                                "echo \"got $x\""},
                      .stdin_mode = ChildStdin::Terminal,
                      .stderr_mode = ChildOutput::Null});
  ASSERT_TRUE(child) << child.error();
  auto io = exchange(*child, {.input = "bob\n",
                              .close_input = false,
                              .type_after = "name? ",
                              .deadline = generous_deadline()});
  EXPECT_FALSE(io.timed_out);
  EXPECT_NE(io.out.find("name? "), std::string::npos) << io.out;
  EXPECT_NE(io.out.find("got bob\r\n"), std::string::npos) << io.out;
  EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
}

TEST(ChildProcess, InheritedStreamsAndSignalsSetBackToDefault) {
  // An ignored signal stays ignored across exec unless the spawn sets it back to default.
  struct sigaction ignore {}, before_int {}, before_quit {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &before_int);
  ::sigaction(SIGQUIT, &ignore, &before_quit);
  // The child's standard streams are this process's own: the same open files. Checked before
  // anything is redirected, since the shell may redirect in its own process.
  const std::string script =
      "r=; for fd in 0 1 2; do if [ /proc/$$/fd/$fd -ef /proc/$PPID/fd/$fd ]; then r=\"$r same\"; "
      "else r=\"$r other\"; fi; done; printf '%s\\n' \"$r\" > \"$1\"; "
      "grep SigIgn /proc/$$/status >> \"$1\"";
  char dir_template[] = "/tmp/ks-child-inherit-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string report = std::string(dir_template) + "/report";
  auto ignored_mask = [&](std::vector<int> defaults) -> std::string {
    auto child = spawn({.argv = {"/bin/sh", "-c", script, "sh", report},
                        .stdin_mode = ChildStdin::Inherit,
                        .stdout_mode = ChildOutput::Inherit,
                        .stderr_mode = ChildOutput::Inherit,
                        .default_signals = std::move(defaults)});
    EXPECT_TRUE(child) << child.error();
    if (!child) return "";
    EXPECT_EQ(child->in, -1);
    EXPECT_EQ(child->out, -1);
    EXPECT_EQ(child->err, -1);
    EXPECT_EQ(exit_code(wait_child(child->pid)), 0);
    std::FILE* f = std::fopen(report.c_str(), "r");
    std::string text;
    char buf[4096];
    for (std::size_t n; f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
      text.append(buf, n);
    if (f != nullptr) std::fclose(f);
    EXPECT_TRUE(text.starts_with(" same same same\n")) << text;
    const auto at = text.find("SigIgn:");
    if (at == std::string::npos) return "";
    return text.substr(at + 7, text.find('\n', at) - at - 7);
  };
  const unsigned long int_bit = 1ul << (SIGINT - 1), quit_bit = 1ul << (SIGQUIT - 1);
  const unsigned long kept = std::stoul(ignored_mask({}), nullptr, 16);
  const unsigned long reset = std::stoul(ignored_mask({SIGINT, SIGQUIT}), nullptr, 16);
  ::sigaction(SIGINT, &before_int, nullptr);
  ::sigaction(SIGQUIT, &before_quit, nullptr);
  ::unlink(report.c_str());
  ::rmdir(dir_template);
  EXPECT_EQ(kept & (int_bit | quit_bit), int_bit | quit_bit);
  EXPECT_EQ(reset & (int_bit | quit_bit), 0u);
}

}  // namespace
}  // namespace os
