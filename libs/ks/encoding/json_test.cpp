// The JSON machinery on plain values: writer styles and escapes, number forms, the untyped value,
// every reader failure text with its place, and the nesting budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ks/api/json.h"

namespace ks::encoding {
namespace {

// Two integers with no optional member, so the object form needs both names and the array form
// exactly two elements. The failure tables use it for missing, duplicate and surplus members.
struct Pair {
  std::int64_t value = 0;
  std::int64_t timestamp = 0;
  // Failure texts carry this name, not the C++ one: reading `5` gives "expected struct
  // Timestamped". Changing it breaks the expected texts in the tables below.
  static constexpr std::string_view kName = "Timestamped";
  // The order here fixes the array form: `[-5,7]` reads as value -5, timestamp 7. Object members
  // are matched by name, so their order in the text is free.
  static constexpr auto fields() {
    return std::tuple{base::field("value", &Pair::value),
                      base::field("timestamp", &Pair::timestamp)};
  }
  bool operator==(const Pair&) const = default;
};

// One required string, one optional number and one list. It does not ask for empties to be left
// out, so an unset size is written as null and an empty tags as [].
struct WithOptional {
  std::string name;
  std::optional<std::uint64_t> size;
  std::vector<std::string> tags;
  static constexpr std::string_view kName = "WithOptional";
  static constexpr auto fields() {
    return std::tuple{base::field("name", &WithOptional::name),
                      base::field("size", &WithOptional::size),
                      base::field("tags", &WithOptional::tags)};
  }
  bool operator==(const WithOptional&) const = default;
};

// A line of a chat-like record: optional members left out, unknown members kept.
struct Line {
  std::string from;
  std::optional<std::string> id;
  // The default doubles as the value read when the member is missing, and as the value that is
  // left out on writing.
  bool agent = false;
  // Takes the members whose names match no field. They are written back after the declared ones,
  // directly in the record's own object, with no "extra" name around them.
  JsonExtraMembers extra;
  static constexpr std::string_view kName = "Line";
  // Leaves an unset id and a false agent out of the output, and lets both be missing on reading.
  // It does not make `from` optional: a document without it still fails with a missing field text.
  static constexpr bool kJsonOmitEmpty = true;
  static constexpr auto fields() {
    return std::tuple{base::field("from", &Line::from), base::field("id", &Line::id),
                      base::field("agent", &Line::agent), base::field("extra", &Line::extra)};
  }
};

// Turns a read into a plain string so that tables can compare it. A successful read gives the
// marker "(read)", which lets a boundary value that must be accepted, such as 18446744073709551615
// for u64, sit in the same table as the failures around it.
template <class T>
std::string read_failure(std::string_view text) {
  auto r = from_json_text<T>(text);
  if (r) return "(read)";
  return r.error().text();
}

TEST(JsonWriter, StringsUseExactlyTheFixedEscapes) {
  std::string s = "q\" b\\ /\x7f\b\f\n\r\t\x01\x1f\xc3\xa9";
  EXPECT_EQ(to_json(s), "\"q\\\" b\\\\ /\x7f\\b\\f\\n\\r\\t\\u0001\\u001f\xc3\xa9\"");
  EXPECT_EQ(to_json(std::string()), "\"\"");
}

TEST(JsonWriter, NumbersAndBytes) {
  EXPECT_EQ(to_json(std::int64_t{-42}), "-42");
  // The minimum has no positive counterpart in 64 signed bits, so a writer that negated first and
  // then printed digits would overflow here.
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // Bytes are written as an array of numbers, not as text, even though the reader also accepts a
  // string for them.
  EXPECT_EQ(to_json(base::Bytes{12, 0, 255}), "[12,0,255]");
  EXPECT_EQ(to_json(base::Bytes{}), "[]");
  EXPECT_EQ(to_json(true), "true");
  EXPECT_EQ(to_json(std::optional<std::uint64_t>{}), "null");
}

// Each finite value keeps a point or an exponent, so that reading the text back gives a double
// again and not an integer. The pairs around the edges pin where the form changes: 1e15 is written
// out with ".0" but 1e16 uses an exponent, and 1e-5 is written out as 0.00001 but 1e-6 is not.
TEST(JsonWriter, DoublesAreShortestAndAlwaysLookLikeDoubles) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5, "1.5"},
      {1000.0, "1000.0"},
      {0.001234, "0.001234"},
      {1e300, "1e300"},
      {1.5e-7, "1.5e-7"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json_format_f64(v), text) << v;
  // JSON has no spelling for infinity, so it becomes null. Such a value does not survive a round
  // trip as a double.
  EXPECT_EQ(to_json(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  WithOptional v{"a", std::nullopt, {"x", "y"}};
  EXPECT_EQ(to_json(v), R"({"name":"a","size":null,"tags":["x","y"]})");
  EXPECT_EQ(
      to_json_pretty(v),
      "{\n  \"name\": \"a\",\n  \"size\": null,\n  \"tags\": [\n    \"x\",\n    \"y\"\n  ]\n}");
  // An empty container stays on one line as [] or {} in the pretty form, at the top and inside
  // another container alike; only a container with content opens an indented block of two more
  // spaces.
  WithOptional empty{};
  EXPECT_EQ(to_json_pretty(empty), "{\n  \"name\": \"\",\n  \"size\": null,\n  \"tags\": []\n}");
  EXPECT_EQ(to_json_pretty(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(to_json_pretty(std::vector<std::vector<int>>{{}, {1}}), "[\n  [],\n  [\n    1\n  ]\n]");
}

// Unknown members are skipped whatever their value, and whitespace, including \r and tabs, may
// stand around each token.
TEST(JsonReader, RecordsFromObjectsInAnyOrderOrFromArrays) {
  Pair want{-5, 7};
  for (std::string_view text : {R"({"value":-5,"timestamp":7})", R"({"timestamp":7,"value":-5})",
                                R"( { "unknown" : [[{"deep":1}]], "value" : -5 , "timestamp":7 } )",
                                "[-5,7]", "\r\n\t[ -5 , 7 ]\n"}) {
    auto r = from_json_text<Pair>(text);
    // ASSERT stops before the result is dereferenced below. The streamed error is evaluated only
    // when the assertion fails, so a good result is never asked for its error.
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(*r, want) << text;
  }
  // A missing optional member and a null one read the same; in the array form it must be there.
  auto a = from_json_text<WithOptional>(R"({"name":"n","tags":[]})");
  auto b = from_json_text<WithOptional>(R"({"name":"n","size":null,"tags":[]})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The array form goes by position: the second element belongs to size, so the list meant for
  // tags meets the reader for u64. Column 5 is the comma, the last byte taken before the offending
  // bracket.
  EXPECT_EQ(read_failure<WithOptional>(R"(["n",[]])"),
            "invalid type: sequence, expected u64 at line 1 column 5");
}

TEST(JsonReader, EveryFailureTextWithItsPlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  using V = std::vector<std::int64_t>;
  // Groups pair one target type's reader with its rows. Integers show three ranges:
  // 9223372036854775808 still fits u64, so i64 calls it an invalid value; 99999999999999999999
  // fits neither and is reported as the double 1e20; 1e999 fits no double and is out of range. The
  // same mistake can read differently by path: a trailing comma in a list being read is "trailing
  // comma", but inside a skipped member it is "expected value". A duplicate field is refused right
  // after its second name, at column 18, before its value is read.
  const std::vector<std::pair<std::function<std::string(std::string_view)>, std::vector<Case>>>
      groups = {
          {read_failure<std::int64_t>,
           {
               {"", "EOF while parsing a value at line 1 column 0"},
               {"   \n ", "EOF while parsing a value at line 2 column 1"},
               {"x", "expected value at line 1 column 1"},
               {"01", "invalid number at line 1 column 2"},
               {"-", "EOF while parsing a value at line 1 column 1"},
               {"-x", "invalid number at line 1 column 2"},
               {"1.", "EOF while parsing a value at line 1 column 2"},
               {"1.x", "invalid number at line 1 column 3"},
               {"1e", "EOF while parsing a value at line 1 column 2"},
               {"1e+x", "invalid number at line 1 column 4"},
               {"1 2", "trailing characters at line 1 column 3"},
               {"1\n\n  x", "trailing characters at line 3 column 3"},
               {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3"},
               {"1e3", "invalid type: floating point `1000.0`, expected i64 at line 1 column 3"},
               {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2"},
               {"9223372036854775808",
                "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
               {"99999999999999999999",
                "invalid type: floating point `1e20`, expected i64 at line 1 column 20"},
               {"1e999", "number out of range at line 1 column 5"},
               {"null", "invalid type: null, expected i64 at line 1 column 4"},
               {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4"},
               {"\"7\"", "invalid type: string \"7\", expected i64 at line 1 column 3"},
               {"[1]", "invalid type: sequence, expected i64 at line 1 column 0"},
               {"{}", "invalid type: map, expected i64 at line 1 column 0"},
               {"nul", "EOF while parsing a value at line 1 column 3"},
               {"nulx", "expected ident at line 1 column 4"},
           }},
          {read_failure<std::uint64_t>,
           {
               {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
               {"18446744073709551616",
                "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
                "column 20"},
               {"18446744073709551615", "(read)"},
           }},
          {read_failure<std::uint32_t>,
           {
               {"4294967296",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
               {"-3", "invalid value: integer `-3`, expected u32 at line 1 column 2"},
               {"2.5", "invalid type: floating point `2.5`, expected u32 at line 1 column 3"},
           }},
          {read_failure<bool>,
           {
               {"tru", "EOF while parsing a value at line 1 column 3"},
               {"trux", "expected ident at line 1 column 4"},
               {"\"x\"", "invalid type: string \"x\", expected a boolean at line 1 column 3"},
               {"0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
           }},
          {read_failure<std::string>,
           {
               {"\"abc", "EOF while parsing a string at line 1 column 4"},
               {"\"\\q\"", "invalid escape at line 1 column 3"},
               {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
               {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
               {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
               {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
               {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
               {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
               {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
               {"\"a\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                "column 3"},
               {"null", "invalid type: null, expected a string at line 1 column 4"},
               {"\"a\\\"\\n\"x", "trailing characters at line 1 column 8"},
           }},
          {read_failure<V>,
           {
               {"[1,2", "EOF while parsing a list at line 1 column 4"},
               {"[1,", "EOF while parsing a value at line 1 column 3"},
               {"[1 2]", "expected `,` or `]` at line 1 column 4"},
               {"[1,]", "trailing comma at line 1 column 4"},
               {"[,1]", "expected value at line 1 column 2"},
               {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
           }},
          {read_failure<Pair>,
           {
               {"{", "EOF while parsing an object at line 1 column 1"},
               {"{\"value\"", "EOF while parsing an object at line 1 column 8"},
               {"{\"value\":", "EOF while parsing a value at line 1 column 9"},
               {"{\"value\":1", "EOF while parsing an object at line 1 column 10"},
               {"{\"value\" 1}", "expected `:` at line 1 column 10"},
               {"{\"value\":1 \"timestamp\":2}", "expected `,` or `}` at line 1 column 12"},
               {"{\"value\":1,}", "trailing comma at line 1 column 12"},
               {"{1:2}", "key must be a string at line 1 column 2"},
               {"{\"value\":1}", "missing field `timestamp` at line 1 column 11"},
               {"{\"timestamp\":1}", "missing field `value` at line 1 column 15"},
               {"{\"value\":1,\"value\":1,\"timestamp\":2}",
                "duplicate field `value` at line 1 column 18"},
               {"[1]",
                "invalid length 1, expected struct Timestamped with 2 elements at line 1 "
                "column 3"},
               {"[]",
                "invalid length 0, expected struct Timestamped with 2 elements at line 1 "
                "column 2"},
               {"[1,2,3]", "trailing characters at line 1 column 6"},
               {"[1,2,]", "trailing comma at line 1 column 6"},
               {"[1 2]", "expected `,` or `]` at line 1 column 4"},
               {"5", "invalid type: integer `5`, expected struct Timestamped at line 1 column 1"},
               {"\"s\"",
                "invalid type: string \"s\", expected struct Timestamped at line 1 column 3"},
               {"{\"x\":[1,],\"value\":1,\"timestamp\":2}", "expected value at line 1 column 9"},
               {"{\"x\":{\"a\":1,},\"value\":1,\"timestamp\":2}",
                "key must be a string at line 1 column 13"},
               {"{\"x\":[1 2]}", "expected `,` or `]` at line 1 column 9"},
               {"{\"x\":\"\\q\"}", "invalid escape at line 1 column 8"},
               {"{\"x\":01}", "invalid number at line 1 column 7"},
               {"{\"x\":[}", "expected value at line 1 column 7"},
           }},
          {read_failure<std::array<std::uint8_t, 4>>,
           {
               {"[1,2,3]", "invalid length 3, expected an array of length 4 at line 1 column 7"},
               {"[1,2,3,4,5]", "trailing characters at line 1 column 10"},
               {"[1,2,3,256]", "invalid value: integer `256`, expected u8 at line 1 column 10"},
               {"\"abcd\"",
                "invalid type: string \"abcd\", expected an array of length 4 at line 1 column 6"},
           }},
          {read_failure<base::Bytes>,
           {
               {"[256]", "invalid value: integer `256`, expected u8 at line 1 column 4"},
               {"[-1]", "invalid value: integer `-1`, expected u8 at line 1 column 3"},
               {"{}", "invalid type: map, expected byte array at line 1 column 0"},
               {"7", "invalid type: integer `7`, expected byte array at line 1 column 1"},
           }},
          {read_failure<base::Uuid>,
           {
               {"\"zz\"",
                "UUID parsing failed: invalid character: found `z` at 0 at line 1 column 4"},
               {"\"abc\"", "UUID parsing failed: invalid length: found 3 at line 1 column 5"},
               {"7",
                "invalid type: integer `7`, expected a formatted UUID string at line 1 "
                "column 1"},
           }},
          {read_failure<std::monostate>,
           {
               {"{}", "invalid type: map, expected unit at line 1 column 0"},
               {"0", "invalid type: integer `0`, expected unit at line 1 column 1"},
           }},
      };
  for (const auto& [read, cases] : groups) {
    // EXPECT, not ASSERT, so one wrong text does not hide the rows after it; the streamed input
    // tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.text;
  }
}

TEST(JsonReader, StringsAndByteStrings) {
  auto s = from_json_text<std::string>(R"("a\/b\"\\\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a/b\"\\\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // A byte string given as text takes its bytes as they are: no UTF-8 or control check.
  auto bytes = from_json<base::Bytes>(base::as_bytes(std::string_view("\"AB\xff\x01\"")));
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(*bytes, (base::Bytes{0x41, 0x42, 0xff, 0x01}));
  // The text reader refuses a lone surrogate, but a byte string takes it and encodes 0xdc00 by the
  // three-byte UTF-8 pattern, giving ed b0 80.
  auto lone = from_json_text<base::Bytes>(R"("\udc00")");
  ASSERT_TRUE(lone);
  EXPECT_EQ(*lone, (base::Bytes{0xed, 0xb0, 0x80}));
}

// Repeats are not an error for these containers, unlike for a record, where a second `value` fails
// as a duplicate field. Here the later "a":3 replaces "a":1.
TEST(JsonReader, SetsCollapseRepeatsAndMapsKeepTheLastValue) {
  auto s = from_json_text<std::set<std::int64_t>>("[3,1,3,2,1]");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (std::set<std::int64_t>{1, 2, 3}));
  auto m = from_json_text<std::map<std::string, int>>(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, int>{{"a", 3}, {"b", 2}}));
}

// Repeats open, then puts inner once, then repeats close. An object level needs an inner value to
// be well-formed: depth 2 with `{"a":` and "1" gives {"a":{"a":1}}. An empty close leaves the
// containers open on purpose.
std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonReader, NestingBudgetAllows127OpenContainers) {
  EXPECT_TRUE(from_json_text<JsonValue>(nested(127, "[", "]")));
  // The failure comes at the bracket that goes over the budget, the 128th, and not at the end of
  // the text.
  EXPECT_EQ(read_failure<JsonValue>(nested(128, "[", "]")),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(from_json_text<JsonValue>(nested(127, "{\"a\":", "}", "1")));
  // Each level opens with the five characters `{"a":`, so 127 levels take 635 columns and the
  // 128th brace stands at 636.
  EXPECT_EQ(read_failure<JsonValue>(nested(128, "{\"a\":", "}", "1")),
            "recursion limit exceeded at line 1 column 636");
  // Typed containers count the same way: the record's own object is one of the 127.
  using Deep = std::vector<std::vector<std::vector<int>>>;
  EXPECT_TRUE(from_json_text<Deep>("[[[1]]]"));
  // A skipped member's value takes nothing from the budget, however deep it is.
  auto skipped =
      from_json_text<Pair>("{\"x\":" + nested(200, "[", "]") + ",\"value\":1,\"timestamp\":2}");
  ASSERT_TRUE(skipped) << skipped.error().text();
  // ... but must be well-formed.
  EXPECT_EQ(read_failure<Pair>("{\"x\":" + nested(200, "[", "") + "}"),
            "expected value at line 1 column 206");
}

TEST(JsonValue, ObjectsKeepFirstPlaceAndLastValue) {
  // The second "b" replaces the first one's value but stays in its place, ahead of "a". Inside it,
  // "z" comes before "y", so members are not sorted by name.
  auto v = from_json_text<JsonValue>(R"({"b":1,"a":[true,null,-2,1.5,"s"],"b":{"z":1,"y":2}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_json(*v), R"({"b":{"z":1,"y":2},"a":[true,null,-2,1.5,"s"]})");
  EXPECT_EQ(to_json_pretty(*v),
            "{\n  \"b\": {\n    \"z\": 1,\n    \"y\": 2\n  },\n  \"a\": [\n    true,\n    null,\n"
            "    -2,\n    1.5,\n    \"s\"\n  ]\n}");
  EXPECT_EQ(base::debug_string(*v),
            "Object {\"b\": Object {\"z\": Number(1), \"y\": Number(2)}, \"a\": Array [Bool(true), "
            "Null, Number(-2), Number(1.5), String(\"s\")]}");
  // Numbers keep their kind; equality of objects does not depend on order.
  auto big = from_json_text<JsonValue>("[18446744073709551615,-9223372036854775808,1e2,1E400]");
  // The untyped value refuses a number too large for a double instead of holding an infinity,
  // which the writer could only give back as null.
  EXPECT_EQ(read_failure<JsonValue>("[1E400]"), "number out of range at line 1 column 6");
  auto nums = from_json_text<JsonValue>("[18446744073709551615,-9223372036854775808,1e2,-0]");
  ASSERT_TRUE(nums);
  // Both ends of the integer range survive exactly because they are not passed through a double.
  // 1e2 and -0 were read as doubles, so they come back with a point.
  EXPECT_EQ(to_json(*nums), "[18446744073709551615,-9223372036854775808,100.0,-0.0]");
  EXPECT_EQ(*from_json_text<JsonValue>(R"({"a":1,"b":2})"),
            *from_json_text<JsonValue>(R"({"b":2,"a":1})"));
  // The kind of number takes part in equality: an integer 1 and a double 1.0 differ although their
  // values are equal.
  EXPECT_NE(*from_json_text<JsonValue>("1"), *from_json_text<JsonValue>("1.0"));
  (void)big;
}

TEST(JsonValue, ManyMembersStayInOrderWithRepeats) {
  std::string text = "{";
  // Each of these members ends in a comma, so the text becomes valid only with the closing "k5"
  // member added next, which is also the repeat under test.
  for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"last\"}";
  auto v = from_json_text<JsonValue>(text);
  ASSERT_TRUE(v);
  const auto* obj = v->get_if<JsonObject>();
  // Must hold before the members are indexed below. A repeat stored as a new member would give 101
  // here; the late "k5" must instead change the value at index 5.
  ASSERT_EQ(obj->size(), 100u);
  EXPECT_EQ(obj->members()[5].name, "k5");
  EXPECT_EQ(*obj->find("k5"), JsonValue("last"));
  EXPECT_EQ(obj->members()[99].name, "k99");
}

TEST(JsonReader, RecordsThatKeepUnknownMembers) {
  // Covers known and unknown members mixed out of order. `id` as null reads as unset, and the
  // second "z" overwrites the first but keeps its place before "n".
  auto r = from_json_text<Line>(
      R"({"z":1,"agent":false,"from":"me","id":null,"n":{"b":[1,{"c":2}],"a":0},"z":2})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->from, "me");
  EXPECT_FALSE(r->id);
  // Declared members come first although "z" led the input. The false agent and the unset id are
  // gone, so the output is not the input's text but does read back to an equal meaning.
  EXPECT_EQ(to_json(*r), R"({"from":"me","z":2,"n":{"b":[1,{"c":2}],"a":0}})");
  Line l{"you", std::string("x"), true, {}};
  EXPECT_EQ(to_json(l), R"({"from":"you","id":"x","agent":true})");
  // A member that may be missing may not therefore be null: agent is a plain bool, and null is no
  // boolean. Only the optional id accepts it.
  EXPECT_EQ(read_failure<Line>(R"({"from":"me","agent":null})"),
            "invalid type: null, expected a boolean at line 1 column 25");
  EXPECT_EQ(read_failure<Line>(R"({"agent":true})"), "missing field `from` at line 1 column 14");
  // This record has no array form, unlike Pair, so the bracket itself is refused, at column 0.
  EXPECT_EQ(read_failure<Line>(R"(["me"])"),
            "invalid type: sequence, expected struct Line at line 1 column 0");
  // Kept members count against the budget, the record's own object too; skipped ones do not.
  EXPECT_TRUE(from_json_text<Line>("{\"from\":\"a\",\"x\":" + nested(126, "[", "]") + "}"));
  // The record's object and 127 lists make 128 open containers, one too many. The prefix is 16
  // characters long, so the 127th bracket is at column 143.
  EXPECT_EQ(read_failure<Line>("{\"from\":\"a\",\"x\":" + nested(127, "[", "]") + "}"),
            "recursion limit exceeded at line 1 column 143");
}

// Damaged documents never crash the reader or give a partial value: whatever reads, writes back
// to a text that reads to the same value.
TEST(JsonReader, DamagedDocumentsFailCleanly) {
  // The first seed has the shape of WithOptional as an object, the third its array form; the
  // second is for the untyped value, with nesting, a repeated name and a double.
  const std::vector<std::string> seeds = {
      R"({"name":"a\u00e9\n","size":18446744073709551615,"tags":["x","y\ud83d\ude00"]})",
      R"({"b":1,"a":[true,null,-2,1.5e-3,"s",{"k":[[],{}]}],"b":{"z":1}})",
      R"(["n",null,[]])",
  };
  // A fixed seed gives the same documents on each run, so a failure can be repeated. Adding,
  // dropping or reordering draws below changes the documents that follow.
  std::mt19937 rng(20261215);
  // Mostly characters that carry meaning in JSON, so that edits often hit the grammar; 0x01 and
  // 0xff add a control character and a byte that is not valid UTF-8.
  const std::string alphabet = "{}[]\":,0123456789-+.eEtrufalsn \\u\x01\xff";
  for (const auto& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string text = seed;
      const int edits = 1 + static_cast<int>(rng() % 3);
      // The check for empty text guards the remainder by text.size() below: a one-character seed
      // could be erased by the first edit, and the next would divide by zero.
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0:
            text[at] = alphabet[rng() % alphabet.size()];
            break;
          case 1:
            text.erase(at, 1);
            break;
          default:
            text.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
        }
      }
      // An edit may leave the document valid, so neither outcome is demanded. A success must
      // survive a round trip, and a failure must name its place.
      auto any = from_json<JsonValue>(base::as_bytes(std::string_view(text)));
      if (any) {
        // The round trip can be exact because doubles are written so that they read back as
        // doubles, and numbers out of range were refused before they could become null.
        auto again = from_json_text<JsonValue>(to_json(*any));
        ASSERT_TRUE(again) << text;
        EXPECT_EQ(*again, *any) << text;
      } else {
        EXPECT_TRUE(any.error().placed()) << text;
        // Lines count from 1; a 0 would mean the error was never given a place.
        EXPECT_GE(any.error().line, 1u);
      }
      auto typed = from_json<WithOptional>(base::as_bytes(std::string_view(text)));
      if (typed) {
        // Compares the two results as wholes, so a second read that fails counts as a difference
        // as well as one that gives another value.
        EXPECT_EQ(from_json_text<WithOptional>(to_json(*typed)), typed) << text;
      } else {
        EXPECT_TRUE(typed.error().placed()) << text;
      }
    }
  }
}

TEST(JsonError, TextAndDiagnosticForm) {
  JsonError e{"trailing characters", 1, 3};
  EXPECT_EQ(e.text(), "trailing characters at line 1 column 3");
  EXPECT_EQ(base::debug_string(e), "Error(\"trailing characters\", line: 1, column: 3)");
  JsonError bare{"m", 0, 0};
  EXPECT_EQ(bare.text(), "m");
}

}  // namespace
}  // namespace ks::encoding
