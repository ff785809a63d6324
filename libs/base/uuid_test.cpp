/*
 * Checks base::Uuid against literals: one fixed value is written out both as bytes and as text, so
 * formatting and parsing are tested independently of each other. Bad texts are matched to their
 * exact error messages, which makes the wording and positions part of the contract. Generated
 * values are checked for their fixed bits and for repeats, and one test runs the system's Python
 * as an outside reference. The tests share no mutable state and can run in any order.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <unordered_set>

namespace base {
namespace {

constexpr std::string_view kHyphenated = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Bytes stand in the order they are printed, 0x67 first; a change here must be matched in
// kHyphenated and the literals below.
Uuid sample() {
  return Uuid::from_bytes({0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68,
                           0x0e, 0x5f, 0xe0, 0xc8});
}

TEST(Uuid, TextForms) {
  EXPECT_EQ(sample().to_string(), kHyphenated);
  EXPECT_EQ(sample().to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
  EXPECT_EQ(debug_string(sample()), kHyphenated);
  EXPECT_EQ(debug_string(std::optional<Uuid>(sample())),
            "Some(67e55044-10b1-426f-9247-bb680e5fe0c8)");
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(Uuid{}.is_nil());
  EXPECT_FALSE(sample().is_nil());
}

TEST(Uuid, ParsesEveryAcceptedForm) {
  // Four shapes, each in lower and upper case, must give one value: case and wrapping leave no
  // trace in the result.
  for (std::string_view text : {
           "67e55044-10b1-426f-9247-bb680e5fe0c8",
           "67E55044-10B1-426F-9247-BB680E5FE0C8",
           "67e5504410b1426f9247bb680e5fe0c8",
           "67E5504410b1426F9247BB680E5FE0C8",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
           "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
           "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
       }) {
    auto r = Uuid::parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(*r, sample()) << text;
  }
}

TEST(Uuid, RejectsWithTheDetailOfTheFault) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Positions and group numbers count from zero, so the space after eight digits is at 8. Group
  // count is reported ahead of group length: `9247bb680e5fe0c8` is also too long for its group,
  // yet the error is four groups found.
  const Case cases[] = {
      {"", "invalid length: found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: found 31"},
      {"67e5504410b1426f9247bb680e5fe0c8a", "invalid length: found 33"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
      {"67e55044 10b1-426f-9247-bb680e5fe0c8", "invalid character: found ` ` at 8"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xc3\xa9", "invalid character: found `\xc3\xa9` at 35"},
      {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `{` at 0"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8}", "invalid character: found `}` at 36"},
      {"uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid character: found `u` at 0"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb68-0e5fe0c8", "invalid group count: expected 5, found 6"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8",
       "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-92-47bb680e5fe0c8",
       "invalid group length in group 3: expected 4, found 2"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c",
       "invalid group length in group 4: expected 12, found 11"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid character: found `{` at 0"},
      {"{67e5504410b1426f9247bb680e5fe0c8abcd}", "failed to parse a UUID"},
      {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8abcd", "failed to parse a UUID"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c\xff", "non-UTF8 input"},
  };
  for (const auto& c : cases) {
    auto r = Uuid::parse(c.text);
    // Stops the test here, since reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Uuid, NewV4CarriesVersionAndVariantAndIsFresh) {
  std::set<Uuid> seen;
  for (int i = 0; i < 1000; ++i) {
    Uuid u = Uuid::new_v4();
    // The version is the high half of byte 6: 0x42 >> 4 is 4.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    // The variant is the top two bits of byte 8, binary 10: 0x92 & 0xC0 is 0x80.
    EXPECT_EQ(u.bytes[8] & 0xC0, 0x80);
    EXPECT_EQ(Uuid::parse(u.to_string()), u);
    seen.insert(u);
  }
  // A repeated value would collapse in the set and leave fewer than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, AgreesWithPythonsUuidModule) {
  std::string cmd =
      "/usr/bin/python3 -c \"import uuid; "
      "print(uuid.UUID('{67E55044-10B1-426F-9247-BB680E5FE0C8}'))\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ASSERT_EQ(::pclose(p), 0);
  // fgets keeps the line's newline, hence the one appended here.
  EXPECT_EQ(std::string(buf), sample().to_string() + "\n");
}

TEST(Uuid, OrdersAndHashesByBytes) {
  Uuid a{}, b{};
  // Only the last byte differs, so the comparison has to reach it.
  b.bytes[15] = 1;
  EXPECT_LT(a, b);
  std::unordered_set<Uuid> s{a, b, a};
  EXPECT_EQ(s.size(), 2u);
}

}  // namespace
}  // namespace base
