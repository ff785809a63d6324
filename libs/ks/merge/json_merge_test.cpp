#include "ks/merge/json_merge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ks::merge {
namespace {

std::optional<std::string> jm(const std::string& b, const std::string& l, const std::string& r) {
  auto out = json_merge(base::as_bytes(b), base::as_bytes(l), base::as_bytes(r));
  if (!out) return std::nullopt;
  return std::string(base::as_text(*out));
}

// The merged value in compact form, for cases about structure rather than layout.
std::string compact(const std::optional<std::string>& pretty) {
  if (!pretty) return "<none>";
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < pretty->size(); ++i) {
    const char c = (*pretty)[i];
    if (in_string) {
      out += c;
      if (c == '\\') out += (*pretty)[++i];
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

TEST(JsonMerge, ByteIdenticalShortcutsComeBeforeParsing) {
  EXPECT_EQ(jm("{}", "not json {", "{}"), "not json {");      // remote == base: local
  EXPECT_EQ(jm("{}", "[1, 2]", "[1, 2]"), "[1, 2]");          // local == remote: local
  EXPECT_EQ(jm("[1]", "[1]", "garbage"), "garbage");          // local == base: remote
  EXPECT_EQ(jm("", "", "{\"a\": 1}"), "{\"a\": 1}");          // empty base and local
  EXPECT_EQ(jm("{\"a\":1}", "", "{\"a\":2}"), std::nullopt);  // empty local must parse
}

TEST(JsonMerge, UnreadableVersionsGiveNothing) {
  const char* bad[] = {"{", "[1,]", "{\"a\":1} x", "\"\xFF\"", "nul"};
  for (const char* b : bad) {
    EXPECT_EQ(jm("[1]", b, "[2]"), std::nullopt) << b;
    EXPECT_EQ(jm("[1]", "[2]", b), std::nullopt) << b;
    EXPECT_EQ(jm(b, "[2]", "[3]"), std::nullopt) << b;
  }
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(jm("[1]", deep, "[2]"), std::nullopt);
  EXPECT_NE(jm("[1]", ok, "[2]"), std::nullopt);
}

TEST(JsonMerge, PrettyFormAndFinalLineFeedFollowLocal) {
  EXPECT_EQ(jm("{\"a\":1}", "{\"a\":1,\"b\":[1,{}]}\n", "{\"a\":1,\"c\":[]}"),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}\n");
  EXPECT_EQ(jm("[0]", "[1]", "[0, 2.5]"), "[\n  1,\n  2.5\n]");
  EXPECT_EQ(jm("\"x\"", "\"a\\\"b\\u0001\"", "\"y\""), "\"a\\\"b\\u0001\"");
}

TEST(JsonMerge, ObjectsKeyByKey) {
  struct Case {
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  };
  const Case cases[] = {
      // Key order: local's keys in local's order, then remote's new ones.
      {R"({"a":1})", R"({"b":2,"a":1})", R"({"a":1,"c":3})", R"({"b":2,"a":1,"c":3})"},
      // Changed on one side, deleted on the other: gone either way.
      {R"({"a":1,"k":0})", R"({"a":2,"k":0})", R"({"k":1})", R"({"k":1})"},
      {R"({"a":1,"k":0})", R"({"k":1})", R"({"a":2,"k":0})", R"({"k":1})"},
      // Both changed a scalar: local wins; one changed: that change.
      {R"({"a":1,"b":1})", R"({"a":2,"b":1})", R"({"a":3,"b":5})", R"({"a":2,"b":5})"},
      // Added on both sides: equal once, scalars local, objects merged as all new.
      {R"({})", R"({"n":1,"x":{"p":1}})", R"({"n":1,"x":{"q":2}})", R"({"n":1,"x":{"p":1,"q":2}})"},
      {R"({})", R"({"n":1})", R"({"n":2})", R"({"n":1})"},
      // Kinds that differ, or a base of another kind: local's value.
      {R"({"a":{}})", R"({"a":{"x":1}})", R"({"a":[1]})", R"({"a":{"x":1}})"},
      {R"("s")", R"({"x":1})", R"({"y":2})", R"({"x":1})"},
      {R"(1)", R"({"x":1})", R"([1])", R"({"x":1})"},
      // Integer 1 and float 1.0 are different values.
      {R"({"a":1})", R"({"a":1,"b":0})", R"({"a":1.0})", R"({"a":1.0,"b":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(jm(c.base, c.local, c.remote)), c.merged)
        << c.base << " | " << c.local << " | " << c.remote;
  }
}

TEST(JsonMerge, ArraysElementByElement) {
  struct Case {
    const char* base;
    const char* local;
    const char* remote;
    const char* merged;
  };
  const Case cases[] = {
      {"[1,2,3]", "[1,3]", "[1,9,3]", "[1,3]"},
      {"[1,2,3]", "[1,8,3]", "[1,9,3]", "[1,8,3]"},
      {"[1,2,3]", "[1,5,2,3]", "[1,6,2,3]", "[1,5,6,2,3]"},
      {"[1,2,3]", "[1,3]", "[1,7,2,3]", "[1,7,3]"},
      {"[1,2,3]", "[1,3]", "[1,2]", "[1]"},
      {"[1,2,3,4]", "[1,4]", "[1,2]", "[1]"},
      {"", "[1,2]", "[1,2,3]", "[1,2,1,2,3]"},
      {"", "[]", "[1]", "[1]"},
      // Identical insertions at one place land once.
      {"[1,2]", "[1,7,2,9]", "[1,7,2]", "[1,7,2,9]"},
      // Edits far apart both take effect; elements are compared by value, objects too.
      {R"([{"a":1},2,3,4,{"b":2}])", R"([{"a":1},2,3,4])", R"([0,{"a":1},2,3,4,{"b":2}])",
       R"([0,{"a":1},2,3,4])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact(jm(c.base, c.local, c.remote)), c.merged)
        << c.base << " | " << c.local << " | " << c.remote;
  }
}

}  // namespace
}  // namespace ks::merge
