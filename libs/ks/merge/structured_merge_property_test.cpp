// The JSON and chat merges on random inputs, checked against what their rules promise rather
// than against another copy of the rules: the shortcuts, the written form, deletions that win,
// the local side winning a conflict, and nothing invented or lost that a side kept. Values are
// generated, mutated and read back with nlohmann's JSON, independently of the merge's own reader
// and writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "ks/merge/chat.h"
#include "ks/merge/json_merge.h"

namespace ks::merge {
namespace {

using Ordered = nlohmann::ordered_json;
using Value = nlohmann::json;  // objects compare with their keys in any order

// ---- JSON ----------------------------------------------------------------------------------

const char* const kJsonKeys[] = {"a", "b", "c", "d"};

// Small values over few keys and scalars, so that the sides often touch the same places. Numbers
// are integers only: the merge tells 1 from 1.0 where nlohmann's comparison does not.
Ordered random_json(std::mt19937_64& rng, int depth) {
  const int pick = static_cast<int>(rng() % (depth > 0 ? 7 : 4));
  switch (pick) {
    case 0:
      return nullptr;
    case 1:
      return rng() % 2 == 0;
    case 2:
      return static_cast<int>(rng() % 4);
    case 3:
      return std::string(1, static_cast<char>('w' + rng() % 3));
    case 4:
    case 5: {
      Ordered o = Ordered::object();
      for (int k = static_cast<int>(rng() % 4); k > 0; --k)
        o[kJsonKeys[rng() % 4]] = random_json(rng, depth - 1);
      return o;
    }
    default: {
      Ordered a = Ordered::array();
      for (int k = static_cast<int>(rng() % 5); k > 0; --k)
        a.push_back(random_json(rng, depth - 1));
      return a;
    }
  }
}

// A side: the base with a few changes somewhere inside it.
void mutate_json(std::mt19937_64& rng, Ordered& v, int depth) {
  if (v.is_object() && !v.empty() && rng() % 3 != 0) {
    auto it = v.begin();
    std::advance(it, static_cast<long>(rng() % v.size()));
    switch (rng() % 3) {
      case 0:
        v.erase(it.key());
        return;
      case 1:
        mutate_json(rng, it.value(), depth - 1);
        return;
      default:
        v[kJsonKeys[rng() % 4]] = random_json(rng, depth - 1);
        return;
    }
  }
  if (v.is_array() && rng() % 3 != 0) {
    const std::size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
    switch (rng() % 3) {
      case 0:
        if (at < v.size()) v.erase(v.begin() + static_cast<long>(at));
        return;
      case 1:
        if (at < v.size()) mutate_json(rng, v[at], depth - 1);
        return;
      default:
        v.insert(v.begin() + static_cast<long>(at), random_json(rng, depth - 1));
        return;
    }
  }
  v = random_json(rng, depth);
}

std::string json_text(std::mt19937_64& rng, const Ordered& v) {
  std::string s = rng() % 2 == 0 ? v.dump() : v.dump(2);
  if (rng() % 2 == 0) s += "\n";
  return s;
}

std::optional<std::string> merged_json(const std::string& b, const std::string& l,
                                       const std::string& r) {
  auto out = json_merge(base::as_bytes(b), base::as_bytes(l), base::as_bytes(r));
  if (!out) return std::nullopt;
  return std::string(base::as_text(*out));
}

bool same_kind(const Ordered& a, const Ordered& b) {
  return (a.is_object() && b.is_object()) || (a.is_array() && b.is_array());
}

TEST(JsonMergeProperty, WhatTheRulesPromiseOnRandomDocuments) {
  constexpr std::uint64_t kSeed = 39002;
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(i);
    std::mt19937_64 rng(seed);
    const Ordered base_v = random_json(rng, 3);
    Ordered local_v = base_v, remote_v = base_v;
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) mutate_json(rng, local_v, 3);
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) mutate_json(rng, remote_v, 3);
    if (rng() % 5 == 0) remote_v = base_v;
    if (rng() % 5 == 0) local_v = base_v;
    const std::string b = json_text(rng, base_v), l = json_text(rng, local_v),
                      r = json_text(rng, remote_v);
    const std::string where =
        "seed " + std::to_string(seed) + ": base " + b + " local " + l + " remote " + r;
    const auto got = merged_json(b, l, r);
    ASSERT_TRUE(got.has_value()) << where;

    // The byte-identical shortcuts, before anything is read.
    if (r == b || l == r) {
      EXPECT_EQ(*got, l) << where;
      continue;
    }
    if (l == b) {
      EXPECT_EQ(*got, r) << where;
      continue;
    }
    // The written form: two spaces a level, a final line feed exactly when local has one.
    const bool lf = !l.empty() && l.back() == '\n';
    const std::string body =
        lf && !got->empty() && got->back() == '\n' ? got->substr(0, got->size() - 1) : *got;
    const Ordered out = Ordered::parse(body);
    EXPECT_EQ(body + (lf ? "\n" : ""), *got) << where;
    EXPECT_EQ(out.dump(2), body) << where;

    const Value vb = Value::parse(b), vl = Value::parse(l), vr = Value::parse(r),
                vo = Value::parse(body);
    if (vr == vb) {
      EXPECT_EQ(vo, vl) << "remote unchanged: local stands; " << where;
    }
    if (vl == vr) {
      EXPECT_EQ(vo, vl) << "both the same: that; " << where;
    }
    if (vl == vb && same_kind(base_v, remote_v) && same_kind(base_v, local_v)) {
      EXPECT_EQ(vo, vr) << "local unchanged: remote stands; " << where;
    }

    if (base_v.is_object() && local_v.is_object() && remote_v.is_object()) {
      ASSERT_TRUE(out.is_object()) << where;
      for (const auto& [k, bv] : base_v.items()) {
        // A key deleted on either side stays deleted, whatever the other side did with it.
        if (!local_v.contains(k) || !remote_v.contains(k)) {
          EXPECT_FALSE(out.contains(k)) << "key " << k << " deleted; " << where;
          continue;
        }
        // Two different scalar edits of one key: the local one.
        const Ordered& lv = local_v[k];
        const Ordered& rv = remote_v[k];
        if (lv.is_primitive() && rv.is_primitive() && Value(lv) != Value(bv) &&
            Value(rv) != Value(bv)) {
          EXPECT_EQ(Value(out[k]), Value(lv)) << "key " << k << "; " << where;
        }
      }
      // The keys: local's survivors in local's order, then those only remote has, in its order.
      std::vector<std::string> want;
      for (const auto& [k, v] : local_v.items())
        if (out.contains(k)) want.push_back(k);
      for (const auto& [k, v] : remote_v.items())
        if (!local_v.contains(k) && out.contains(k)) want.push_back(k);
      std::vector<std::string> keys;
      for (const auto& [k, v] : out.items()) keys.push_back(k);
      EXPECT_EQ(keys, want) << where;
    }
  }
}

TEST(JsonMergeProperty, AnUnreadableVersionGivesNothing) {
  std::mt19937_64 rng(39003);
  for (int i = 0; i < 300; ++i) {
    const Ordered base_v = random_json(rng, 2);
    Ordered local_v = base_v, remote_v = base_v;
    mutate_json(rng, local_v, 2);
    mutate_json(rng, remote_v, 2);
    std::string b = base_v.dump() + " ", l = local_v.dump() + "  ", r = remote_v.dump() + "   ";
    // Characters after the value make a version unreadable; the shortcuts never meet them here,
    // as the three texts differ.
    std::string* spoilt = i % 3 == 0 ? &b : i % 3 == 1 ? &l : &r;
    *spoilt += "x";
    EXPECT_FALSE(merged_json(b, l, r).has_value()) << b << " | " << l << " | " << r;
  }
}

// ---- chat ----------------------------------------------------------------------------------

// A message as the merge writes it: its members in the written order, the optional ones only
// when present, so that equal texts are equal messages.
std::string random_message(std::mt19937_64& rng) {
  Ordered m = Ordered::object();
  m["from"] = rng() % 2 == 0 ? "ann" : "bot";
  m["content"] = std::string(1, static_cast<char>('p' + rng() % 4));
  m["ts"] = static_cast<int>(rng() % 5) - 1;
  if (rng() % 3 == 0) m["agent"] = true;
  if (rng() % 4 == 0) m["mood"] = static_cast<int>(rng() % 2);  // a member the model does not name
  return m.dump();
}

std::vector<std::string> random_transcript(std::mt19937_64& rng) {
  std::vector<std::string> v(rng() % 6);
  for (auto& m : v) m = random_message(rng);
  return v;
}

std::vector<std::string> mutate_transcript(std::mt19937_64& rng, std::vector<std::string> v) {
  for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
    const std::size_t at = v.empty() ? 0 : rng() % (v.size() + 1);
    switch (rng() % 3) {
      case 0:
        if (at < v.size()) v.erase(v.begin() + static_cast<long>(at));
        break;
      case 1:
        if (at < v.size()) v[at] = random_message(rng);
        break;
      default:
        v.insert(v.begin() + static_cast<long>(at), random_message(rng));
        break;
    }
  }
  return v;
}

// The document: one line a message, sometimes with CR LF ends, now and then a blank line or
// (rarely) one that is not a message.
std::string transcript_text(std::mt19937_64& rng, const std::vector<std::string>& v) {
  std::string s;
  for (const auto& m : v) {
    if (rng() % 8 == 0) s += "\n";
    if (rng() % 40 == 0) s += "{\"from\": broken\n";
    s += m + (rng() % 4 == 0 ? "\r\n" : "\n");
  }
  return s;
}

long count_of(const std::vector<std::string>& v, const std::string& m) {
  return std::count(v.begin(), v.end(), m);
}

TEST(ChatMergeProperty, WhatTheRulesPromiseOnRandomTranscripts) {
  constexpr std::uint64_t kSeed = 39004;
  for (int i = 0; i < 1200; ++i) {
    const std::uint64_t seed = kSeed + static_cast<std::uint64_t>(i);
    std::mt19937_64 rng(seed);
    const auto bm = random_transcript(rng);
    const auto lm = mutate_transcript(rng, bm);
    const auto rm = mutate_transcript(rng, bm);
    const std::string b = transcript_text(rng, bm), l = transcript_text(rng, lm),
                      r = transcript_text(rng, rm);
    const std::string where =
        "seed " + std::to_string(seed) + ":\nbase\n" + b + "local\n" + l + "remote\n" + r;
    auto merged = chat_merge(base::as_bytes(b), base::as_bytes(l), base::as_bytes(r));
    // A line that is not a message would be lost by the merge: such a version is not merged.
    const bool broken = (b + l + r).find("broken") != std::string::npos;
    ASSERT_EQ(merged.has_value(), !broken) << where;
    if (broken) continue;
    const std::string out(base::as_text(*merged));

    // One compact message a line, each ending in a line feed, in time-stamp order.
    std::vector<std::string> om;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t lf = out.find('\n', at);
      ASSERT_NE(lf, std::string::npos) << "no final line feed; " << where;
      om.push_back(out.substr(at, lf - at));
      at = lf + 1;
    }
    std::vector<std::int64_t> ts;
    for (std::size_t k = 0; k < om.size(); ++k) {
      const Ordered parsed = Ordered::parse(om[k]);
      ASSERT_EQ(parsed.dump(), om[k]) << where;
      ts.push_back(parsed["ts"].get<std::int64_t>());
      if (k > 0) {
        EXPECT_LE(ts[k - 1], ts[k]) << where;
      }
    }

    std::set<std::string> all(lm.begin(), lm.end());
    all.insert(rm.begin(), rm.end());
    all.insert(bm.begin(), bm.end());
    for (const std::string& m : all) {
      const bool in_b = count_of(bm, m) > 0, in_l = count_of(lm, m) > 0, in_r = count_of(rm, m) > 0;
      long want = 0;
      if (in_l && (in_r || !in_b)) {
        want = count_of(lm, m);  // kept by local and not taken away by remote
      } else if (!in_l && in_r && !in_b) {
        want = 1;  // new on the remote side, taken over once
      }
      // Everything else is absent: deleted or replaced on one side, or never in either.
      EXPECT_EQ(count_of(om, m), want) << m << "\n" << where;
    }
    // Among messages of one time stamp, local's come first, in local's order.
    for (std::size_t k = 0; k + 1 < om.size(); ++k) {
      if (ts[k] != ts[k + 1]) continue;
      const bool first_local = count_of(lm, om[k]) > 0, second_local = count_of(lm, om[k + 1]) > 0;
      EXPECT_FALSE(!first_local && second_local) << where;
    }
  }
}

}  // namespace
}  // namespace ks::merge
