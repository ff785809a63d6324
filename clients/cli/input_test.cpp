/*
 * Runs the prompt and line reader on real pipes in place of standard input and output. Besides the
 * returned line, the tests check the prompt's bytes and what is left unread on the input.
 */
#include "cli/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "cli/test_support.h"

namespace kestrelle {
namespace {

// Answers read_stdin_line from `input`, with the prompt going to a pipe that is read back.
struct Answer {
  std::expected<std::string, CliError> line;
  std::string prompt;
  std::string rest;  // what standard input still held afterwards
};

// `input` is written whole before anything reads it, so it must fit into the pipe's buffer or the
// write would block.
Answer ask(const std::string& prompt, const std::string& input) {
  int in[2], out[2];
  if (pipe(in) || pipe(out)) std::abort();
  (void)!write(in[1], input.data(), input.size());
  // Without closing the write end, reading past the input would wait for more and not report the
  // end.
  close(in[1]);
  Answer a;
  {
    testing::FdRedirect stdin_from(0, in[0]);
    testing::FdRedirect stdout_to(1, out[1]);
    a.line = read_stdin_line(prompt);
    char buf[256];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) a.rest.append(buf, static_cast<std::size_t>(n));
  }
  close(in[0]);
  // Also needed for an end: the loop below finishes once no write end of the output pipe is open.
  close(out[1]);
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) a.prompt.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  return a;
}

TEST(ReadStdinLine, OneLineWithoutLineEndsAndNothingMore) {
  struct Case {
    std::string input;
    std::string line;
    std::string rest;
  };
  // "\n\n" shows that just one line feed is taken: the answer is empty and the second one stays.
  const std::vector<Case> cases = {
      {"y\r\n", "y", ""},
      {" y\n", " y", ""},
      {"", "", ""},
      {"no newline", "no newline", ""},
      {"a\rb\r\nnext line\n", "ab", "next line\n"},
      {"\n\n", "", "\n"},
  };
  for (const auto& c : cases) {
    auto a = ask("are you sure you want to delete '/a'? [y/n]: ", c.input);
    ASSERT_TRUE(a.line.has_value()) << c.input;
    EXPECT_EQ(*a.line, c.line);
    EXPECT_EQ(a.rest, c.rest);
    EXPECT_EQ(a.prompt, "are you sure you want to delete '/a'? [y/n]: ");
  }
}

TEST(ReadStdinLine, BytesThatAreNotUtf8AreAFailure) {
  auto a = ask("? ", "\xff\xfe\n");
  EXPECT_EQ(a.line, std::unexpected(CliError{
                        "failed to read from stdin: stream did not contain valid UTF-8", 1}));
}

}  // namespace
}  // namespace kestrelle
