#include "ks/merge/text_diff.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ks/merge/sequence_diff.h"
#include "ks/merge/unicode_segs.h"

namespace ks::merge {

namespace {

template <class Offset>
std::size_t segment_at_in(const std::vector<Offset>& bounds, std::size_t offset) {
  const auto it = std::upper_bound(bounds.begin(), bounds.end(), offset,
                                   [](std::size_t o, Offset b) { return o < b; });
  if (it == bounds.begin()) return 0;
  return static_cast<std::size_t>(it - bounds.begin()) - 1;
}

}  // namespace

std::size_t segment_at(const std::vector<std::size_t>& bounds, std::size_t offset) {
  return segment_at_in(bounds, offset);
}

std::size_t segment_at(const std::vector<std::uint32_t>& bounds, std::size_t offset) {
  return segment_at_in(bounds, offset);
}

std::uint64_t text_hash(std::string_view s) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = s.size() * kMul;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (i < s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + i, s.size() - i);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  // The tables index by the top half, the best mixed bits of a product.
  return (h ^ (h >> 31)) * kMul;
}

void TokenIds::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.id == kNone) continue;
    std::size_t at = static_cast<std::size_t>(s.hash >> 32) & mask;
    while (slots_[at].id != kNone) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

namespace {

std::uint64_t short_hash(std::uint64_t bytes, std::uint32_t len) {
  const std::uint64_t h = (bytes ^ (static_cast<std::uint64_t>(len) << 58)) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

}  // namespace

void TokenIds::grow_short() {
  std::vector<ShortSlot> old = std::move(short_slots_);
  short_slots_.assign(old.empty() ? 1024 : old.size() * 2, ShortSlot{});
  const std::size_t mask = short_slots_.size() - 1;
  for (const ShortSlot& s : old) {
    if (s.len == 0) continue;
    std::size_t at = static_cast<std::size_t>(short_hash(s.bytes, s.len) >> 32) & mask;
    while (short_slots_[at].len != 0) at = (at + 1) & mask;
    short_slots_[at] = s;
  }
}

std::uint32_t TokenIds::intern_short(std::uint64_t bytes, std::uint32_t len) {
  if ((static_cast<std::size_t>(short_count_) + 1) * 2 > short_slots_.size()) grow_short();
  const std::size_t mask = short_slots_.size() - 1;
  // At most half full: the probe ends at a free slot.
  for (std::size_t at = static_cast<std::size_t>(short_hash(bytes, len) >> 32) & mask;;
       at = (at + 1) & mask) {
    ShortSlot& s = short_slots_[at];
    if (s.len == 0) {
      s = ShortSlot{bytes, len, count_};
      ++short_count_;
      return count_++;
    }
    if (s.bytes == bytes && s.len == len) return s.id;
  }
}

std::uint32_t TokenIds::intern(std::string_view token) {
  if (!token.empty() && token.size() <= 8) return intern_in(token, 0, token.size());
  if ((static_cast<std::size_t>(long_count_) + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = text_hash(token);
  const std::size_t mask = slots_.size() - 1;
  // The table is never more than half full, so the probe ends at a free slot.
  for (std::size_t at = static_cast<std::size_t>(h >> 32) & mask;; at = (at + 1) & mask) {
    Slot& s = slots_[at];
    if (s.id == kNone) {
      s = Slot{h, token, count_};
      ++long_count_;
      return count_++;
    }
    if (s.hash == h && s.token == token) return s.id;
  }
}

std::uint32_t TokenIds::intern_in(std::string_view text, std::size_t start, std::size_t len) {
  // The bytes of a token read whole and masked must be the ones copied one by one.
  static_assert(std::endian::native == std::endian::little);
  if (len == 0 || len > 8) return intern(text.substr(start, len));
  std::uint64_t bytes = 0;
  if (start + 8 <= text.size()) {
    std::memcpy(&bytes, text.data() + start, 8);
    if (len < 8) bytes &= (std::uint64_t{1} << (8 * len)) - 1;
  } else {
    std::memcpy(&bytes, text.data() + start, len);
  }
  return intern_short(bytes, static_cast<std::uint32_t>(len));
}

namespace {

template <class Offset>
std::vector<std::uint32_t> ids_of(TokenIds& interner, std::string_view text,
                                  const std::vector<Offset>& starts) {
  std::vector<std::uint32_t> out;
  out.reserve(starts.empty() ? 0 : starts.size() - 1);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k)
    out.push_back(interner.intern_in(text, starts[k], starts[k + 1] - starts[k]));
  return out;
}

}  // namespace

std::vector<std::uint32_t> TokenIds::ids(std::string_view text,
                                         const std::vector<std::size_t>& starts) {
  return ids_of(*this, text, starts);
}

std::vector<std::uint32_t> TokenIds::ids(std::string_view text,
                                         const std::vector<std::uint32_t>& starts) {
  return ids_of(*this, text, starts);
}

DiffBase DiffBase::prepare(std::string_view text, TokenIds& interner) {
  DiffBase b;
  b.text = text;
  // Room for the gap of the text buffer that takes these boundaries over.
  b.bounds = segment_bounds32(text, kDiffBaseSpareBounds);
  b.starts = word_starts32(text);
  b.ids = interner.ids(text, b.starts);

  std::size_t token = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    while (b.starts[token] < at) ++token;
    b.lines.push_back({at, end - at, token, text_hash(text.substr(at, end - at))});
    at = end;
  }
  std::size_t slots = 16;
  while (slots < b.lines.size() * 2) slots *= 2;
  b.line_slots.assign(slots, 0);
  const std::size_t mask = slots - 1;
  // A line repeated (blank lines, list items) is kept once, at its first place: copies would
  // all probe from the same slot and make filling the table quadratic.
  for (std::size_t i = 0; i < b.lines.size(); ++i) {
    const Line& line = b.lines[i];
    std::size_t at = static_cast<std::size_t>(line.hash >> 32) & mask;
    bool repeated = false;
    for (; b.line_slots[at] != 0 && !repeated; at = (at + 1) & mask) {
      const Line& other = b.lines[b.line_slots[at] - 1];
      repeated = other.hash == line.hash && other.length == line.length &&
                 text.substr(other.start, other.length) == text.substr(line.start, line.length);
    }
    if (!repeated) b.line_slots[at] = static_cast<std::uint32_t>(i + 1);
  }
  return b;
}

const DiffBase::Line* DiffBase::find_line(std::string_view line, std::uint64_t hash) const {
  if (line_slots.empty()) return nullptr;
  const std::size_t mask = line_slots.size() - 1;
  // At most half full: the probe ends at a free slot.
  for (std::size_t at = static_cast<std::size_t>(hash >> 32) & mask; line_slots[at] != 0;
       at = (at + 1) & mask) {
    const Line& l = lines[line_slots[at] - 1];
    if (l.hash == hash && text.substr(l.start, l.length) == line) return &l;
  }
  return nullptr;
}

namespace {

// The length of the common prefix of a[0, n) and b[0, n).
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  // Long equal stretches are the rule (a new text repeats most of the old one), so they are
  // compared in blocks first.
  while (i + 256 <= n && std::memcmp(a + i, b + i, 256) == 0) i += 256;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

void side_tokens(const DiffBase& old_side, TokenIds& interner, std::string_view new_text,
                 std::vector<std::uint32_t>& starts, std::vector<std::uint32_t>& ids) {
  // Offsets are kept in 32 bits, as for the old text; ICU could not segment a longer text.
  if (new_text.size() > std::numeric_limits<std::uint32_t>::max()) std::abort();
  starts.clear();
  ids.clear();
  starts.reserve(old_side.ids.size() + 1024);
  ids.reserve(old_side.ids.size() + 1024);
  const std::string_view old_text = old_side.text;
  const auto& lines = old_side.lines;
  // The tokens of old lines [from, to), which stand at `at` in the new text.
  const auto take = [&](std::size_t from, std::size_t to, std::size_t at) {
    const std::size_t t0 = lines[from].first_token;
    const std::size_t t1 = to < lines.size() ? lines[to].first_token : old_side.ids.size();
    const auto shift = static_cast<std::uint32_t>(at - lines[from].start);
    ids.insert(ids.end(), old_side.ids.begin() + static_cast<std::ptrdiff_t>(t0),
               old_side.ids.begin() + static_cast<std::ptrdiff_t>(t1));
    const std::size_t k0 = starts.size();
    starts.resize(k0 + (t1 - t0));
    std::uint32_t* out = starts.data() + k0;
    const std::uint32_t* in = old_side.starts.data() + t0;
    for (std::size_t k = 0; k < t1 - t0; ++k) out[k] = in[k] + shift;
  };
  // The old line that the new text is expected to go on with: the one after the last old line
  // it repeated. Where the two go on alike, all the lines they share are taken at once.
  std::size_t next_line = 0;
  for (std::size_t at = 0; at < new_text.size();) {
    if (next_line < lines.size()) {
      const std::size_t from = lines[next_line].start;
      const std::size_t avail = std::min(old_text.size() - from, new_text.size() - at);
      const std::size_t same = common_prefix(old_text.data() + from, new_text.data() + at, avail);
      std::size_t to = next_line;
      // A line is repeated when all its bytes are; the old text's last line, which has no line
      // feed, only when the new text ends with it as well.
      while (to < lines.size() && lines[to].start + lines[to].length <= from + same &&
             (old_text[lines[to].start + lines[to].length - 1] == '\n' ||
              at + same == new_text.size()))
        ++to;
      if (to > next_line) {
        take(next_line, to, at);
        at += lines[to - 1].start + lines[to - 1].length - from;
        next_line = to;
        continue;
      }
    }
    const std::size_t lf = new_text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? new_text.size() : lf + 1;
    const std::string_view line = new_text.substr(at, end - at);
    const std::uint64_t hash = text_hash(line);
    if (const DiffBase::Line* same = old_side.find_line(line, hash)) {
      const auto index = static_cast<std::size_t>(same - lines.data());
      take(index, index + 1, at);
      next_line = index + 1;
    } else {
      const auto own = word_starts32(line);
      for (std::size_t k = 0; k + 1 < own.size(); ++k) {
        starts.push_back(static_cast<std::uint32_t>(own[k] + at));
        ids.push_back(interner.intern_in(new_text, own[k] + at, own[k + 1] - own[k]));
      }
    }
    at = end;
  }
  starts.push_back(static_cast<std::uint32_t>(new_text.size()));
}

std::vector<TextEdit> text_diff(const DiffBase& old_side, TokenIds& interner,
                                std::string_view new_text) {
  std::vector<TextEdit> edits;
  if (old_side.text == new_text) return edits;
  const auto& old_bounds = old_side.bounds;
  const auto& old_starts = old_side.starts;
  std::vector<std::uint32_t> new_starts;
  std::vector<std::uint32_t> new_ids;
  side_tokens(old_side, interner, new_text, new_starts, new_ids);
  std::size_t o = 0, n = 0;
  for (const DiffRun& r : diff_sequences(old_side.ids, new_ids)) {
    if (r.equal) {
      o += r.old_len;
      n += r.new_len;
      continue;
    }
    const std::size_t start = segment_at(old_bounds, old_starts[o]);
    const std::size_t end = segment_at(old_bounds, old_starts[o + r.old_len]);
    // Only the bytes of the new text are needed, so its clusters are looked up where a change
    // starts and ends rather than counted over the whole text.
    const std::size_t from = cluster_start_at(new_text, new_starts[n]);
    const std::size_t to = cluster_start_at(new_text, new_starts[n + r.new_len]);
    const auto text = new_text.substr(from, to - from);
    o += r.old_len;
    n += r.new_len;
    if (!edits.empty() && edits.back().end == start) {
      edits.back().end = end;
      edits.back().text.append(text);
    } else {
      edits.push_back({start, end, std::string(text)});
    }
  }
  return edits;
}

std::vector<TextEdit> text_diff(std::string_view old_text, std::string_view new_text) {
  TokenIds interner;
  const auto old_side = DiffBase::prepare(old_text, interner);
  return text_diff(old_side, interner, new_text);
}

}  // namespace ks::merge
