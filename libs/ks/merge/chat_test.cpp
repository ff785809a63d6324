#include "ks/merge/chat.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ks::merge {
namespace {

std::string line(const std::string& from, const std::string& content, long ts,
                 const std::string& more = "") {
  return R"({"from":")" + from + R"(","content":")" + content + R"(","ts":)" + std::to_string(ts) +
         more + "}\n";
}

std::optional<std::string> cm(const std::string& b, const std::string& l, const std::string& r) {
  auto out = chat_merge(base::as_bytes(b), base::as_bytes(l), base::as_bytes(r));
  if (!out) return std::nullopt;
  return std::string(base::as_text(*out));
}

TEST(ChatRecords, LinesReadAndWriteBackWithEveryMember) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"from":"a","content":"hi","ts":1})", R"({"from":"a","content":"hi","ts":1})"},
      // Members in another order, defaults and nulls left out, unknown members kept last.
      {R"({"x":{"b":1,"a":[2]},"ts":-5,"content":"c","from":"f","id":null,"agent":false})",
       R"({"from":"f","content":"c","ts":-5,"x":{"b":1,"a":[2]}})"},
      {R"({"from":"f","content":"c","ts":2,"id":"{A0000000-0000-4000-8000-000000000001}",)"
       R"("reply_to":"a0000000000040008000000000000002","agent":true,"error":true,)"
       R"("tool":{"name":"n","args":{"z":1,"y":[null,1.5]},"result":"r"},)"
       R"("usage":{"input":1,"output":2,"cache_read":3,"cache_write":4},)"
       R"("config":{"scope":["a","b"],"q":1,"model":{"provider":"p","model":"m"},"effort":"e"}})",
       R"({"from":"f","content":"c","ts":2,"id":"a0000000-0000-4000-8000-000000000001",)"
       R"("reply_to":"a0000000-0000-4000-8000-000000000002","agent":true,)"
       R"("tool":{"name":"n","args":{"z":1,"y":[null,1.5]},"result":"r"},)"
       R"("usage":{"input":1,"output":2,"cache_read":3,"cache_write":4},"error":true,)"
       R"("config":{"model":{"provider":"p","model":"m"},"effort":"e","scope":["a","b"],"q":1}})"},
      // A repeated unknown member keeps its first place and its last value.
      {R"({"from":"f","u":1,"content":"c","v":0,"u":2,"ts":3})",
       R"({"from":"f","content":"c","ts":3,"u":2,"v":0})"},
      {R"({"from":"f","content":"c","ts":3,"config":{}})",
       R"({"from":"f","content":"c","ts":3,"config":{}})"},
  };
  for (const auto& c : cases) {
    const auto t = parse_chat(base::as_bytes(std::string(c.in)));
    ASSERT_TRUE(t.complete) << c.in;
    ASSERT_EQ(t.messages.size(), 1u) << c.in;
    EXPECT_EQ(write_chat(t.messages), std::string(c.out) + "\n");
    // Round trip: the written line reads back to an equal message.
    const auto again = parse_chat(base::as_bytes(write_chat(t.messages)));
    EXPECT_EQ(again.messages, t.messages);
  }
}

TEST(ChatRecords, UnreadableLinesMarkTheTranscriptIncomplete) {
  const std::string ok = line("a", "x", 1);
  const char* bad[] = {
      "garbage",
      R"({"from":"a","content":"x"})",                      // no ts
      R"({"from":"a","content":"x","ts":1,"agent":null})",  // agent null
      R"({"from":"a","content":"x","ts":1,"usage":{"input":1,"output":1,"cache_read":1}})",
      R"({"from":"a","from":"b","content":"x","ts":1})",  // repeated field
      R"([1,2])",
      R"({"from":"a","content":"x","ts":1} trailing)",
  };
  for (const char* b : bad) {
    const auto t = parse_chat(base::as_bytes(ok + b + "\n" + ok));
    EXPECT_FALSE(t.complete) << b;
    EXPECT_EQ(t.messages.size(), 2u) << b;
  }
  // Blank lines carry nothing: the transcript is whole. CR LF reads like LF; the last line
  // may lack its line feed.
  const auto crlf = parse_chat(base::as_bytes("\n \t\n" + line("b", "y", 2) + "\r\n" +
                                              R"({"from":"a","content":"x","ts":1})"));
  EXPECT_TRUE(crlf.complete);
  EXPECT_EQ(write_chat(crlf.messages), line("a", "x", 1) + line("b", "y", 2));
  EXPECT_FALSE(parse_chat(base::as_bytes("\xFF")).complete);
  EXPECT_EQ(write_chat({}), "");
}

TEST(ChatMerge, MessagesByTheRules) {
  const std::string a = line("u", "a", 10), b = line("u", "b", 20), c = line("u", "c", 30);
  const std::string b_edited = line("u", "b!", 20), b_other = line("u", "b?", 20);
  const std::string early = line("r", "early", 5);
  struct Case {
    std::string base, local, remote, merged;
  };
  const Case cases[] = {
      // Identical versions: written back sorted by ts.
      {c + a, c + a, c + a, a + c},
      // Each side appends; the remote's smaller ts sorts first.
      {a, a + c, a + early, early + a + c},
      // Remote edited what local left alone: only the remote's version.
      {a + b, a + b, a + b_edited, a + b_edited},
      // Both edited differently: both versions, local first on equal ts.
      {a + b, a + b_edited, a + b_other, a + b_edited + b_other},
      // Deletions on either side stay deleted.
      {a + b, a, a + b, a},
      {a + b, a + b, a, a},
      // An extra member makes a different message.
      {a, a, line("u", "a", 10, R"(,"k":1)"), line("u", "a", 10, R"(,"k":1)")},
      // Equal messages added on both sides land once.
      {a, a + c, a + c, a + c},
      {"", "", "", ""},
  };
  for (const auto& t : cases) EXPECT_EQ(cm(t.base, t.local, t.remote), t.merged) << t.local;
}

TEST(ChatMerge, AVersionThatCannotBeReadWholeGivesNoMerge) {
  const std::string a = line("u", "a", 10);
  EXPECT_EQ(cm(a, a + "not a message\n", a), std::nullopt);
  EXPECT_EQ(cm(a, a, "\xFF"), std::nullopt);
  EXPECT_EQ(cm("{\n", a, a), std::nullopt);
}

}  // namespace
}  // namespace ks::merge
