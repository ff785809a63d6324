/*
 * Merges two edited versions of a JSON document against their common base. json_merge settles
 * byte-identical inputs without parsing; otherwise it parses the texts and calls merge_json_value,
 * which merges objects member by member and arrays by their differences. Members come back to
 * merge_json_value through merge_json_entry, while array elements are taken whole. Values are
 * moved out of the local and remote trees as they are used, so those trees must not be read after
 * a merge. A deletion beats a change, and where both sides changed something that cannot be merged
 * further, local is kept.
 */
#include "ks/merge/json_merge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "ks/api/json.h"
#include "ks/merge/sequence_diff.h"

namespace ks::merge {

using encoding::JsonArray;
using encoding::JsonObject;
using encoding::JsonValue;

namespace {

// A structural hash: equal values (objects in any member order) hash alike.
std::size_t json_hash(const JsonValue& v) {
  constexpr std::size_t kMix = 0x9E3779B97F4A7C15ULL;
  // Starting from the kind keeps values such as an empty array and an empty object from sharing a
  // hash.
  std::size_t h = static_cast<std::size_t>(v.kind()) * kMix;
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      break;
    case JsonValue::Kind::Bool:
      h ^= *v.get_if<bool>() ? 1 : 2;
      break;
    case JsonValue::Kind::UInt:
      h ^= std::hash<std::uint64_t>{}(*v.get_if<std::uint64_t>());
      break;
    case JsonValue::Kind::Int:
      h ^= std::hash<std::int64_t>{}(*v.get_if<std::int64_t>());
      break;
    case JsonValue::Kind::Float:
      h ^= std::hash<double>{}(*v.get_if<double>());
      break;
    case JsonValue::Kind::String:
      h ^= std::hash<std::string>{}(*v.get_if<std::string>());
      break;
    case JsonValue::Kind::Array:
      // Multiplying after each element makes the result depend on order, as array equality does.
      for (const auto& e : *v.get_if<JsonArray>()) h = (h ^ json_hash(e)) * kMix;
      break;
    case JsonValue::Kind::Object: {
      // Addition gives the same sum in any order, so objects that differ only in member order hash
      // alike. Each name is mixed with its own value, so swapping two values changes the sum.
      std::size_t sum = 0;
      for (const auto& m : *v.get_if<JsonObject>())
        sum += (std::hash<std::string>{}(m.name) * kMix) ^ json_hash(m.value);
      h ^= sum;
      break;
    }
  }
  return h;
}

// Element ids for the array diff: equal values, equal id.
class JsonIds {
 public:
  std::vector<std::uint32_t> ids(const JsonArray& a) {
    std::vector<std::uint32_t> out;
    out.reserve(a.size());
    for (const auto& v : a) out.push_back(id_of(v));
    return out;
  }

 private:
  std::uint32_t id_of(const JsonValue& v) {
    auto& bucket = by_hash_[json_hash(v)];
    // The hash only selects a bucket; the comparison decides, so two different values with one
    // hash still get different ids.
    for (const auto& [id, seen] : bucket)
      if (*seen == v) return id;
    const auto id = next_++;
    bucket.emplace_back(id, &v);
    return id;
  }

  std::unordered_map<std::size_t, std::vector<std::pair<std::uint32_t, const JsonValue*>>> by_hash_;
  std::uint32_t next_ = 0;
};

// One changed stretch: base elements old_start up to old_end are replaced by side elements
// new_start up to new_end, ends excluded. Equal old bounds mean nothing is removed.
struct Hunk {
  std::size_t old_start = 0, old_end = 0, new_start = 0, new_end = 0;
  bool inserts() const { return new_start != new_end; }
  bool pure_insertion() const { return old_start == old_end; }
};

// Turns the runs of the diff into positions by adding up their lengths; equal runs only move the
// two counters. The hunks come out in ascending order, which the merge loop relies on.
std::vector<Hunk> json_hunks(std::span<const std::uint32_t> base_ids,
                             std::span<const std::uint32_t> side_ids) {
  std::vector<Hunk> out;
  std::size_t o = 0, n = 0;
  for (const auto& r : diff_sequences(base_ids, side_ids)) {
    if (!r.equal) out.push_back({o, o + r.old_len, n, n + r.new_len});
    o += r.old_len;
    n += r.new_len;
  }
  return out;
}

// Walks the hunks of both sides in base order and builds the result in out_. Single use: run moves
// elements out of both side arrays and gives the result away.
class ArrayMerge {
 public:
  ArrayMerge(const JsonArray& b, JsonArray& l, JsonArray& r) : b_(b), l_(l), r_(r) {
    // The id table lives only in the constructor, so its pointers are gone before run starts to
    // move elements.
    JsonIds ids;
    const auto bi = ids.ids(b), li = ids.ids(l), ri = ids.ids(r);
    lh_ = json_hunks(bi, li);
    rh_ = json_hunks(bi, ri);
    out_.reserve(std::max(b.size(), l.size()));
  }

  JsonArray run() {
    std::size_t i = 0, j = 0;
    while (i < lh_.size() && j < rh_.size()) {
      const Hunk& l = lh_[i];
      const Hunk& r = rh_[j];
      // True only when the two hunks share base elements or an insertion falls strictly inside the
      // other's range. An insertion at the edge of a deleted stretch is no conflict.
      if (r.old_start < l.old_end && l.old_start < r.old_end) {
        std::size_t start = std::min(l.old_start, r.old_start);
        std::size_t end = std::max(l.old_end, r.old_end);
        std::size_t li = i + 1, rj = j + 1;
        // Growing the range can bring in later hunks of either side, so it repeats until neither
        // next hunk overlaps. Local 0-2 and 3-5 with remote 1-4 become one range 0-5.
        while (true) {
          if (li < lh_.size() && lh_[li].old_start < end && start < lh_[li].old_end) {
            start = std::min(start, lh_[li].old_start);
            end = std::max(end, lh_[li].old_end);
            ++li;
          } else if (rj < rh_.size() && rh_[rj].old_start < end && start < rh_[rj].old_end) {
            start = std::min(start, rh_[rj].old_start);
            end = std::max(end, rh_[rj].old_end);
            ++rj;
          } else {
            break;
          }
        }
        copy_base(t_, start);
        const auto inserts = [](std::span<const Hunk> hs) {
          return std::any_of(hs.begin(), hs.end(), [](const Hunk& h) { return h.inserts(); });
        };
        const std::span<const Hunk> lr(lh_.data() + i, li - i), rr(rh_.data() + j, rj - j);
        // A side that only deletes wins over one that puts elements in; if both put some in,
        // local's version of the range is used.
        if (inserts(rr)) {
          apply_hunks(start, end, lr, l_);
        } else if (inserts(lr)) {
          apply_hunks(start, end, rr, r_);
        } else {
          // Both sides only delete here, so just the base elements that neither of them removed
          // are kept.
          for (std::size_t k = start; k < end; ++k) {
            const auto covers = [k](const Hunk& h) { return h.old_start <= k && k < h.old_end; };
            if (std::none_of(lr.begin(), lr.end(), covers) &&
                std::none_of(rr.begin(), rr.end(), covers))
              out_.push_back(b_[k]);
          }
        }
        t_ = end;
        i = li;
        j = rj;
      } else if (l.pure_insertion() && r.pure_insertion() && l.old_start == r.old_start &&
                 l.new_end - l.new_start == r.new_end - r.new_start &&
                 std::equal(l_.begin() + static_cast<long>(l.new_start),
                            l_.begin() + static_cast<long>(l.new_end),
                            r_.begin() + static_cast<long>(r.new_start))) {
        // Both sides inserted the same elements at the same place, so they are added once.
        apply_one(l, l_);
        ++i, ++j;
      } else if (l.old_start < r.old_start ||
                 (l.old_start == r.old_start && !(!l.pure_insertion() && r.pure_insertion()))) {
        // Local goes first when it starts earlier, and also when both insert at one place. Only a
        // remote insertion in front of a local deletion or replacement goes ahead of it, so t_
        // never has to move back.
        apply_one(l, l_);
        ++i;
      } else {
        apply_one(r, r_);
        ++j;
      }
    }
    for (; i < lh_.size(); ++i) apply_one(lh_[i], l_);
    for (; j < rh_.size(); ++j) apply_one(rh_[j], r_);
    copy_base(t_, b_.size());
    return std::move(out_);
  }

 private:
  void copy_base(std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out_.push_back(b_[k]);
  }
  void take(JsonArray& side, std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out_.push_back(std::move(side[k]));
  }
  // Copies the untouched base elements up to the hunk, adds what the side has in its place and
  // steps over the base elements it replaces.
  void apply_one(const Hunk& h, JsonArray& side) {
    copy_base(t_, h.old_start);
    take(side, h.new_start, h.new_end);
    t_ = h.old_end;
  }
  // Rebuilds one side's version of a conflict range, including the base elements between its
  // hunks. It leaves t_ alone; run sets that to the end of the range.
  void apply_hunks(std::size_t start, std::size_t end, std::span<const Hunk> hs, JsonArray& side) {
    std::size_t p = start;
    for (const Hunk& h : hs) {
      copy_base(p, h.old_start);
      take(side, h.new_start, h.new_end);
      p = h.old_end;
    }
    copy_base(p, end);
  }

  const JsonArray& b_;
  JsonArray& l_;
  JsonArray& r_;
  std::vector<Hunk> lh_, rh_;
  JsonArray out_;
  // The base position up to which everything has been copied, replaced or dropped.
  std::size_t t_ = 0;
};

// Decides one object member, where a null pointer means the name is absent in that version and an
// empty result leaves the member out.
std::optional<JsonValue> merge_json_entry(const JsonValue* b, JsonValue* l, JsonValue* r) {
  if (!b) {
    if (l && !r) return std::move(*l);
    if (!l && r) return std::move(*r);
    if (!l) return std::nullopt;
    if (*l == *r) return std::move(*l);
    return merge_json_value(nullptr, std::move(*l), std::move(*r));
  }
  if (!r) return std::nullopt;  // deleted remotely, whatever local did
  // Remote made no change, so local's state stands, whether that is an edit or a deletion.
  if (*r == *b) {
    if (!l) return std::nullopt;
    return std::move(*l);
  }
  if (!l) return std::nullopt;  // deleted locally, although remote changed it
  if (*l == *r) return std::move(*l);
  if (*l == *b) return std::move(*r);
  return merge_json_value(b, std::move(*l), std::move(*r));
}

// The result keeps local's member order, followed by the names only remote has. A member that both
// sides changed goes back into merge_json_value, so nested objects merge to any depth.
JsonObject merge_objects(const JsonObject* b, JsonObject& l, JsonObject& r) {
  JsonObject out;
  std::vector<bool> taken(r.size(), false);
  // Members are found by name; the remote members local names are marked as used up, so the
  // second pass sees only the names local lacks, in remote's order.
  std::unordered_map<std::string_view, std::size_t> remote_at;
  remote_at.reserve(r.size());
  for (std::size_t k = 0; k < r.size(); ++k) remote_at.emplace(r.members()[k].name, k);
  auto& rm = const_cast<std::vector<encoding::JsonMember>&>(r.members());
  auto& lm = const_cast<std::vector<encoding::JsonMember>&>(l.members());
  for (auto& m : lm) {
    JsonValue* rv = nullptr;
    if (auto it = remote_at.find(m.name); it != remote_at.end()) {
      taken[it->second] = true;
      rv = &rm[it->second].value;
    }
    const JsonValue* bv = b ? b->find(m.name) : nullptr;
    if (auto v = merge_json_entry(bv, &m.value, rv)) out.insert(m.name, std::move(*v));
  }
  for (std::size_t k = 0; k < rm.size(); ++k) {
    if (taken[k]) continue;
    const JsonValue* bv = b ? b->find(rm[k].name) : nullptr;
    if (auto v = merge_json_entry(bv, nullptr, &rm[k].value)) out.insert(rm[k].name, std::move(*v));
  }
  return out;
}

bool json_same_bytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

JsonValue merge_json_value(const JsonValue* base, JsonValue&& local, JsonValue&& remote) {
  auto* la = local.get_if<JsonArray>();
  auto* ra = remote.get_if<JsonArray>();
  // A base of another kind offers nothing to compare with, so the arrays are then not merged and
  // local is returned. With no base at all, everything counts as inserted: local [1,2] and remote
  // [3] give [1,2,3].
  if (la && ra && (!base || base->get_if<JsonArray>())) {
    static const JsonArray kNone;
    const JsonArray& b = base ? *base->get_if<JsonArray>() : kNone;
    return JsonValue(ArrayMerge(b, *la, *ra).run());
  }
  auto* lo = local.get_if<JsonObject>();
  auto* ro = remote.get_if<JsonObject>();
  if (lo && ro && (!base || base->get_if<JsonObject>())) {
    return JsonValue(merge_objects(base ? base->get_if<JsonObject>() : nullptr, *lo, *ro));
  }
  // Reached for scalars and for values of different kinds: with base 1, local 2 and remote 3 the
  // result is 2.
  return std::move(local);
}

std::optional<base::Bytes> json_merge(base::ByteView base, base::ByteView local,
                                      base::ByteView remote) {
  const auto copy = [](base::ByteView v) { return base::Bytes(v.begin(), v.end()); };
  // These three cases return the chosen text as it is, so its formatting survives and it does not
  // even have to be valid JSON.
  if (json_same_bytes(remote, base)) return copy(local);
  if (json_same_bytes(local, remote)) return copy(local);
  if (json_same_bytes(local, base)) return copy(remote);
  std::optional<JsonValue> b;
  // An empty base means there is no common version, which is not a parse error.
  if (!base.empty()) {
    auto parsed = encoding::from_json<JsonValue>(base);
    if (!parsed) return std::nullopt;
    b = std::move(*parsed);
  }
  auto l = encoding::from_json<JsonValue>(local);
  if (!l) return std::nullopt;
  auto r = encoding::from_json<JsonValue>(remote);
  if (!r) return std::nullopt;
  const JsonValue merged = merge_json_value(b ? &*b : nullptr, std::move(*l), std::move(*r));
  std::string text = encoding::to_json_pretty(merged);
  // The merged text is formatted anew, so of local's own layout only the final newline is carried
  // over.
  if (!local.empty() && local.back() == '\n') text += '\n';
  return base::to_bytes(text);
}

}  // namespace ks::merge
