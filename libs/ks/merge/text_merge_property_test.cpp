// The text merge against a plain reference of its rules: the same diffs, then every edit moved
// over the ones applied before it and applied to a plain string whose clusters are counted again
// from scratch, with ICU, after every edit. The buffer's incremental bookkeeping must give the
// same text on every input, and above all on texts whose clusters join or split across an
// edit's edges (CR LF, regional indicators, Hangul jamo, combining marks, ZWJ sequences).
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ks/merge/text_diff.h"
#include "ks/merge/text_merge.h"
#include "ks/merge/unicode_segs.h"

namespace ks::merge {
namespace {

// ---- the reference -----------------------------------------------------------------------------

std::vector<std::size_t> ref_bounds(const std::string& text) {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> made(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) std::abort();
    return made;
  }();
  std::vector<std::size_t> out{0};
  if (text.empty()) return out;
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &st);
  it->setText(ut, st);
  if (U_FAILURE(st)) std::abort();
  it->first();
  for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next())
    out.push_back(static_cast<std::size_t>(p));
  UText* empty = utext_openUTF8(nullptr, "", 0, &st);
  it->setText(empty, st);
  utext_close(ut);
  utext_close(empty);
  return out;
}

// One applied edit: its range in the text before it, the byte where its text went, that text's
// length, and the whole boundary lists before and after.
struct RefApplied {
  std::size_t lo = 0, hi = 0, at = 0, len = 0;
  std::vector<std::size_t> before, after;
};

// A byte offset as a cluster index: its boundary, or inside a cluster that cluster's end when
// moving "after" and its start otherwise.
std::size_t ref_snap(const std::vector<std::size_t>& bounds, std::size_t byte, bool after) {
  const auto it = std::lower_bound(bounds.begin(), bounds.end(), byte);
  std::size_t k = static_cast<std::size_t>(it - bounds.begin());
  if ((it == bounds.end() || *it != byte) && !after) --k;
  return k;
}

// A position follows its bytes over the edit; one on the edit's range goes to the range's start,
// or past the new text when moved "after".
std::size_t ref_move(const RefApplied& t, std::size_t p, bool after) {
  std::size_t byte = 0;
  if (p < t.lo) {
    byte = t.before[p];
  } else if (p > t.hi) {
    byte = t.before[p] - t.before[t.hi] + t.at + t.len;
  } else {
    byte = after ? t.at + t.len : t.at;
  }
  return ref_snap(t.after, byte, after);
}

// Whether clusters joined or split across the edit's edges: a position at its start, at the end
// of its text or after it is no longer a boundary.
bool ref_rejoined(const RefApplied& t) {
  const auto stands = [&](std::size_t byte) {
    return std::binary_search(t.after.begin(), t.after.end(), byte);
  };
  if (!stands(t.at) || !stands(t.at + t.len)) return true;
  for (std::size_t p = t.hi + 1; p < t.before.size(); ++p)
    if (!stands(t.before[p] - t.before[t.hi] + t.at + t.len)) return true;
  return false;
}

// nullopt when a rule placed an edit outside the text. `rejoined` is set when an edit made
// clusters join or split across its edges.
std::optional<std::string> ref_merge(const std::string& base, const std::string& local,
                                     const std::string& remote, bool* rejoined = nullptr) {
  auto edits = text_diff(base, local);
  // The edits as the merge queues them; the remote ones cut where they overlap a local one.
  for (auto& e : keep_remote_lines(base, segment_bounds32(base), edits, text_diff(base, remote)))
    edits.push_back(std::move(e));
  std::string text = base;
  auto bounds = ref_bounds(text);
  std::vector<RefApplied> applied;
  for (TextEdit e : edits) {
    for (const RefApplied& t : applied) {
      const bool t_inserts = t.lo == t.hi;
      if (t.lo < e.end && e.start < t.hi && !(t_inserts && e.start == e.end)) {
        e.text.clear();
        e.end = e.start;
      }
      const bool bias = t_inserts || e.start != t.lo;
      if (e.start < e.end) {
        e.start = ref_move(t, e.start, true);
        e.end = std::max(e.start, ref_move(t, e.end, false));
      } else {
        e.start = e.end = ref_move(t, e.start, bias);
      }
    }
    if (e.end >= bounds.size()) return std::nullopt;
    RefApplied t{e.start, e.end, bounds[e.start], e.text.size(), bounds, {}};
    text.replace(bounds[e.start], bounds[e.end] - bounds[e.start], e.text);
    bounds = ref_bounds(text);
    t.after = bounds;
    if (rejoined && ref_rejoined(t)) *rejoined = true;
    applied.push_back(std::move(t));
  }
  return text;
}

// ---- inputs ------------------------------------------------------------------------------------

// Characters that join with their neighbours, and some that do not.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "a",
      "x",
      "foo",
      " ",
      "  ",
      ".",
      "\r",
      "\n",
      "\r\n",
      "\xCC\x81",          // combining acute accent
      "\xE2\x80\x8D",      // zero-width joiner
      "\xF0\x9F\x91\xA8",  // man
      "\xF0\x9F\x91\xA9",  // woman
      "\xE2\x9D\xA4",      // heavy black heart
      "\xEF\xB8\x8F",      // variation selector 16
      "\xF0\x9F\x87\xA9",  // regional indicator D
      "\xF0\x9F\x87\xAA",  // regional indicator E
      "\xE1\x84\x80",      // Hangul choseong kiyeok (L)
      "\xE1\x85\xA1",      // Hangul jungseong a (V)
      "\xE1\x86\xA8",      // Hangul jongseong kiyeok (T)
      "\xEA\xB0\x80",      // Hangul syllable ga (LV)
      "\xD8\x80",          // Arabic number sign (prepend)
  };
  return p;
}

std::vector<std::string> random_pieces(std::mt19937_64& rng, std::size_t max) {
  std::vector<std::string> v(rng() % (max + 1));
  for (auto& s : v) s = pieces()[rng() % pieces().size()];
  return v;
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& p : v) s += p;
  return s;
}

// Pieces that join with what stands next to them.
const std::vector<std::string>& joiners() {
  static const std::vector<std::string> p = {
      "\r",           "\n",           "\xCC\x81",     "\xE2\x80\x8D", "\xF0\x9F\x87\xA9",
      "\xE1\x84\x80", "\xE1\x85\xA1", "\xE1\x86\xA8", "\xEF\xB8\x8F"};
  return p;
}

// A side: mostly the base with a few pieces inserted, removed or replaced (joiners more often
// than not), sometimes a text of its own.
std::string random_side(std::mt19937_64& rng, std::vector<std::string> v) {
  if (rng() % 8 == 0) return join(random_pieces(rng, 10));
  for (int k = 0, n = 1 + static_cast<int>(rng() % 3); k < n; ++k) {
    const std::size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
    const auto& from = rng() % 3 == 0 ? pieces() : joiners();
    const auto piece = from[rng() % from.size()];
    switch (rng() % 3) {
      case 0:
        v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), piece);
        break;
      case 1:
        if (at < v.size()) v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      default:
        if (at < v.size()) v[at] = piece;
        break;
    }
  }
  return join(v);
}

std::string shown(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out + "\"";
}

// Ends the process, naming the case, when the cases have not all ended by the deadline: a merge
// that never ends cannot be stopped any other way.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "text merge case with seed %llu did not end\n",
                         static_cast<unsigned long long>(current.load()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  std::atomic<std::uint64_t> current{0};

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

constexpr std::uint64_t kTextMergeSeed = 39001;
constexpr int kTextMergeCases = 5000;

TEST(TextMergeProperty, SameTextAsAFullRecountOfTheRules) {
  Watchdog watchdog(std::chrono::seconds(120));
  int joined_inputs = 0;
  for (int i = 0; i < kTextMergeCases; ++i) {
    const std::uint64_t seed = kTextMergeSeed + static_cast<std::uint64_t>(i);
    watchdog.current = seed;
    std::mt19937_64 rng(seed);
    const auto base_pieces = random_pieces(rng, 8);
    const std::string base = join(base_pieces);
    const std::string local = random_side(rng, base_pieces);
    const std::string remote = random_side(rng, base_pieces);
    bool rejoined = false;
    const auto want = ref_merge(base, local, remote, &rejoined);
    ASSERT_TRUE(want.has_value()) << "the rules placed an edit outside the text; seed " << seed;
    const std::string got = text_merge(base, local, remote);
    ASSERT_EQ(got, *want) << "seed " << seed << ": base " << shown(base) << " local "
                          << shown(local) << " remote " << shown(remote) << " gave " << shown(got)
                          << ", the reference " << shown(*want);
    if (rejoined) ++joined_inputs;
  }
  // Joins across an edit's edge come only from edits of both sides meeting; the inputs must
  // reach them often enough, or the property says little (about 3 in 100 do).
  EXPECT_GT(joined_inputs, kTextMergeCases / 100);
}

// A text's tokens as the diff takes them, lines repeated from the old text included, are those
// that segmenting the whole text gives: no rule looks across a line feed.
TEST(TextMergeProperty, TokensOfRepeatedLinesAreThoseOfTheWholeText) {
  std::vector<std::string> with_lines = pieces();
  for (int k = 0; k < 6; ++k) with_lines.push_back("\n");
  std::mt19937_64 rng(3901);
  auto random_lines = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = rng() % (n + 1); i > 0; --i) s += with_lines[rng() % with_lines.size()];
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    const std::string old_text = random_lines(24);
    // The new text reuses the old text's lines in another order, with new ones between.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < old_text.size();) {
      const std::size_t lf = old_text.find('\n', at);
      const std::size_t end = lf == std::string::npos ? old_text.size() : lf + 1;
      lines.push_back(old_text.substr(at, end - at));
      at = end;
    }
    std::shuffle(lines.begin(), lines.end(), rng);
    std::string new_text;
    for (const auto& l : lines) new_text += (rng() % 3 == 0 ? random_lines(4) : "") + l;
    TokenIds interner;
    const auto old_side = DiffBase::prepare(old_text, interner);
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> ids;
    side_tokens(old_side, interner, new_text, starts, ids);
    const auto want = word_starts(new_text);
    ASSERT_EQ(std::vector<std::size_t>(starts.begin(), starts.end()), want)
        << "old " << shown(old_text) << " new " << shown(new_text);
    ASSERT_EQ(ids, interner.ids(new_text, want)) << "new " << shown(new_text);
  }
}

// Inputs where an edit of one side makes clusters join across the edge of an edit of the other:
// the positions after it must follow, and the result keeps both sides' changes.
TEST(TextMergeProperty, EditsAfterAJoinLandWhereTheyWere) {
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // the flag of Germany, D E
  struct Case {
    std::string base, local, remote, merged;
  };
  const Case cases[] = {
      // Remote's deletion of "x" puts the CR that local inserted before the LF: one cluster
      // less, and remote's deletion of " bar" still takes exactly " bar".
      {"x\nfoo bar", "\rx\nfoo bar", "\nfoo", "\r\nfoo"},
      // The same with the later edit an insertion.
      {"x\nfoo bar", "\rx\nfoo bar", "\nfoo bar!", "\r\nfoo bar!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ref_merge(c.base, c.local, c.remote), c.merged) << shown(c.base);
    EXPECT_EQ(text_merge(c.base, c.local, c.remote), c.merged) << shown(c.base);
  }
  // A regional indicator more before a flag pairs the indicators anew; the edits after stay
  // whole and in bounds.
  const std::string base = "a " + de + de + " b c";
  const std::string local = "a \xF0\x9F\x87\xA9" + de + de + " b c";
  const std::string remote = "a " + de + de + " b C";
  EXPECT_EQ(text_merge(base, local, remote), ref_merge(base, local, remote));
}

}  // namespace
}  // namespace ks::merge
