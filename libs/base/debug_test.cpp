/*
 * Checks the exact text that base::debug_string and base::debug_pretty give for a value. The first
 * types write their own debug_fmt through the Formatter's builders, while those in namespace
 * reflected carry a name and a field list from which the form is derived. Strings are compared
 * whole, so spacing, commas and escapes are part of what is fixed here. One test skips the string
 * helpers and drives debug_value into a Sink that starts refusing writes. The reflected types also
 * serve to check building a variant or an enum value from an index.
 */
#include "base/debug.h"

#include <gtest/gtest.h>

namespace {

struct Inner {
  std::uint64_t exact;
  std::string readable;
  bool debug_fmt(base::Formatter& f) const {
    return f.debug_struct("Inner").field("exact", exact).field("readable", readable).finish();
  }
};

struct Outer {
  std::vector<int> ids;
  std::optional<Inner> cap;
  bool debug_fmt(base::Formatter& f) const {
    return f.debug_struct("Outer").field("ids", ids).field("cap", cap).finish();
  }
};

struct Pair {
  int a;
  bool b;
  bool debug_fmt(base::Formatter& f) const { return f.debug_tuple("Pair").field(a).field(b).finish(); }
};

TEST(DebugForm, CompactShapes) {
  EXPECT_EQ(base::debug_string(Outer{{}, std::nullopt}), "Outer { ids: [], cap: None }");
  EXPECT_EQ(base::debug_string(Outer{{1, 2}, Inner{1500, "1.5 KB"}}),
            "Outer { ids: [1, 2], cap: Some(Inner { exact: 1500, readable: \"1.5 KB\" }) }");
  EXPECT_EQ(base::debug_string(Pair{-3, true}), "Pair(-3, true)");
  // The set iterates in sorted order, so {2, 1} prints as {1, 2}; an unordered set would give no
  // fixed text to compare.
  EXPECT_EQ(base::debug_string(std::set<int>{2, 1}), "{1, 2}");
  EXPECT_EQ(base::debug_string(std::set<int>{}), "{}");
  // Bytes have to print as numbers, although std::uint8_t is usually a character type and could be
  // taken for text.
  EXPECT_EQ(base::debug_string(std::vector<std::uint8_t>{0, 255}), "[0, 255]");
  std::expected<int, std::string> ok = 4, err = std::unexpected(std::string("no"));
  EXPECT_EQ(base::debug_string(ok), "Ok(4)");
  EXPECT_EQ(base::debug_string(err), "Err(\"no\")");
}

TEST(DebugForm, PrettyNestsByFourSpaces) {
  // The last element of a level also gets a comma, and Some( opens a level of its own, which puts
  // Inner's fields at twelve spaces.
  EXPECT_EQ(base::debug_pretty(Outer{{1}, Inner{0, "0 B"}}),
            "Outer {\n"
            "    ids: [\n"
            "        1,\n"
            "    ],\n"
            "    cap: Some(\n"
            "        Inner {\n"
            "            exact: 0,\n"
            "            readable: \"0 B\",\n"
            "        },\n"
            "    ),\n"
            "}");
  // An empty list stays on one line as [] even in the pretty form.
  EXPECT_EQ(base::debug_pretty(Outer{{}, std::nullopt}), "Outer {\n    ids: [],\n    cap: None,\n}");
  EXPECT_EQ(base::debug_pretty(Pair{1, false}), "Pair(\n    1,\n    false,\n)");
}

TEST(DebugForm, TextEscapes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0z", 3), "\"z\\0z\""},
      {"it's", "\"it's\""},
      {"\x1b[0m", "\"\\u{1b}[0m\""},
      {"e\xcc\x81", "\"e\\u{301}\""},          // combining acute extends the grapheme
      {"\xe2\x80\x8b", "\"\\u{200b}\""},       // zero-width space is a format character
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", "\"\\x{ff}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::debug_string(c.in), c.out) << c.in;
}

TEST(DebugForm, FailingSinkStopsTheForm) {
  struct Limited : base::Sink {
    std::string got;
    int budget;
    explicit Limited(int b) : budget(b) {}
    bool write(std::string_view s) override {
      // The budget counts calls, not bytes: with 2, two writes are stored and the third is
      // refused. It keeps falling below zero, so once a write has failed all later ones fail too.
      if (budget-- <= 0) return false;
      got.append(s);
      return true;
    }
  };
  // Budgets 0 to 7 are all too small for this value, so the failure must come back through the
  // nested list, optional and struct as false.
  for (int budget = 0; budget < 8; ++budget) {
    Limited sink(budget);
    base::Formatter f(sink);
    EXPECT_FALSE(base::debug_value(f, Outer{{1, 2}, Inner{1, "x"}}));
    EXPECT_LE(sink.got.size(), std::string("Outer { ids: [1, 2], cap: Some(").size());
  }
}

TEST(DebugForm, Floats) {
  EXPECT_EQ(base::debug_string(1.0f), "1.0");
  // The float must be formatted as a float: widened to double first, 0.1f would show digits such
  // as 0.10000000149.
  EXPECT_EQ(base::debug_string(0.1f), "0.1");
  EXPECT_EQ(base::debug_string(-2.5), "-2.5");
}

}  // namespace

namespace reflected {

enum class Mode : std::uint8_t { Read, Write, Owner };
// The enumerator's value is the index into this array, so the order must match the enum: Owner is
// 2 and names[2] is "Owner".
constexpr auto enum_names(Mode) { return std::array<std::string_view, 3>{"Read", "Write", "Owner"}; }

struct Document {
  static constexpr std::string_view kName = "Document";
  static constexpr auto fields() { return std::tuple{}; }
};
struct Link {
  void* unused = nullptr;  // only listed fields print
  int target = 0;
  static constexpr std::string_view kName = "Link";
  static constexpr auto fields() { return std::tuple{base::field("target", &Link::target)}; }
};
struct Handle {
  int id = 0;
  static constexpr std::string_view kName = "Handle";
  // Selects the tuple form, so the field name "0" is left out and the value prints as Handle(0).
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("0", &Handle::id)}; }
};
using Kind = std::variant<Document, Link>;
struct Rec {
  Mode mode = Mode::Owner;
  Kind kind;
  Handle handle;
  std::array<std::uint8_t, 2> mac{1, 2};
  static constexpr std::string_view kName = "Rec";
  static constexpr auto fields() {
    return std::tuple{base::field("mode", &Rec::mode), base::field("kind", &Rec::kind),
                      base::field("handle", &Rec::handle), base::field("mac", &Rec::mac)};
  }
};

TEST(DebugForm, ReflectedRecords) {
  // A default Rec holds a Document, because a std::variant starts with its first alternative; that
  // record has no fields and prints as its bare name.
  Rec r;
  EXPECT_EQ(base::debug_string(r), "Rec { mode: Owner, kind: Document, handle: Handle(0), mac: [1, 2] }");
  r.kind = Link{nullptr, 7};
  r.mode = Mode::Read;
  EXPECT_EQ(base::debug_string(r), "Rec { mode: Read, kind: Link { target: 7 }, handle: Handle(0), mac: [1, 2] }");
  EXPECT_EQ(base::debug_pretty(Kind{Link{nullptr, 7}}), "Link {\n    target: 7,\n}");
  auto v = base::variant_from_index<Kind>(1);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->index(), 1u);
  // Kind has two alternatives, so 2 is the first index out of range; for Mode, with three names,
  // it is 3.
  EXPECT_FALSE(base::variant_from_index<Kind>(2));
  EXPECT_EQ(base::enum_from_index<Mode>(2), Mode::Owner);
  EXPECT_FALSE(base::enum_from_index<Mode>(3));
}

}  // namespace reflected
