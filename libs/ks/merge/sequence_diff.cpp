#include "ks/merge/sequence_diff.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace ks::merge {

namespace {

// Element pairs are compared two at a time as one 64-bit word; the element at the lower address
// is the word's low half.
static_assert(std::endian::native == std::endian::little);

// How many of a[0..n) and b[0..n) agree from the start.
long match_forward(const std::uint32_t* a, const std::uint32_t* b, long n) {
  long k = 0;
  for (; k + 2 <= n; k += 2) {
    std::uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + (static_cast<std::uint32_t>(x) == static_cast<std::uint32_t>(y));
  }
  if (k < n && a[k] == b[k]) ++k;
  return k;
}

// How many of a[-n..0) and b[-n..0) agree from the end.
long match_backward(const std::uint32_t* a, const std::uint32_t* b, long n) {
  long k = 0;
  for (; k + 2 <= n; k += 2) {
    std::uint64_t x, y;
    std::memcpy(&x, a - k - 2, 8);
    std::memcpy(&y, b - k - 2, 8);
    if (x != y) return k + ((x >> 32) == (y >> 32));
  }
  if (k < n && a[-k - 1] == b[-k - 1]) ++k;
  return k;
}

// How many of the flags f[0..n) are clear from the start.
long clear_run(const char* f, long n) {
  long k = 0;
  for (; k + 8 <= n; k += 8) {
    std::uint64_t w;
    std::memcpy(&w, f + k, 8);
    if (w != 0) return k + std::countr_zero(w) / 8;
  }
  while (k < n && f[k] == 0) ++k;
  return k;
}

class LinearMyers {
 public:
  LinearMyers(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b)
      : a_(a),
        b_(b),
        n_(static_cast<long>(a.size())),
        m_(static_cast<long>(b.size())),
        changed_a_(a.size() + 2, 0),
        changed_b_(b.size() + 2, 0),
        // Left uninitialised: the search writes every diagonal before it reads it, and only the
        // diagonals near the ones it follows are ever touched.
        kvd_(new long[2 * (a.size() + b.size() + 3)]) {
    kvdf_ = kvd_.get() + m_ + 1;
    kvdb_ = kvdf_ + n_ + m_ + 3;
  }

  std::vector<DiffRun> run() {
    compare(0, n_, 0, m_);
    compact(a_, changed_a_, n_, changed_b_);
    compact(b_, changed_b_, m_, changed_a_);
    return runs();
  }

 private:
  // Flags with a sentinel on either side: index -1 and index n are never changed.
  static char& flag(std::vector<char>& f, long i) { return f[static_cast<std::size_t>(i + 1)]; }
  // The flags from index i on; i may be one past the last element's sentinel, for a run of none.
  static const char* flags_at(const std::vector<char>& f, long i) { return f.data() + (i + 1); }
  static std::uint32_t at(std::span<const std::uint32_t> s, long i) {
    return s[static_cast<std::size_t>(i)];
  }

  void compare(long off1, long lim1, long off2, long lim2) {
    while (true) {
      const long head =
          match_forward(a_.data() + off1, b_.data() + off2, std::min(lim1 - off1, lim2 - off2));
      off1 += head, off2 += head;
      const long tail =
          match_backward(a_.data() + lim1, b_.data() + lim2, std::min(lim1 - off1, lim2 - off2));
      lim1 -= tail, lim2 -= tail;
      if (off1 == lim1) {
        for (; off2 < lim2; ++off2) flag(changed_b_, off2) = 1;
        return;
      }
      if (off2 == lim2) {
        for (; off1 < lim1; ++off1) flag(changed_a_, off1) = 1;
        return;
      }
      long s1 = 0, s2 = 0;
      split(off1, lim1, off2, lim2, s1, s2);
      // Recurse into the smaller half and loop on the other, so the stack stays shallow.
      if ((s1 - off1) + (s2 - off2) < (lim1 - s1) + (lim2 - s2)) {
        compare(off1, s1, off2, s2);
        off1 = s1, off2 = s2;
      } else {
        compare(s1, lim1, s2, lim2);
        lim1 = s1, lim2 = s2;
      }
    }
  }

  // A point (s1, s2) on the middle snake of the box: some shortest edit script passes there.
  void split(long off1, long lim1, long off2, long lim2, long& s1, long& s2) {
    const long dmin = off1 - lim2, dmax = lim1 - off2;
    const long fmid = off1 - off2, bmid = lim1 - lim2;
    const bool odd = ((fmid - bmid) & 1) != 0;
    long fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    long* kvdf = kvdf_;
    long* kvdb = kvdb_;
    kvdf[fmid] = off1;
    kvdb[bmid] = lim1;
    constexpr long kFar = static_cast<long>((~0UL) >> 2);
    while (true) {
      if (fmin > dmin) {
        kvdf[--fmin - 1] = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        kvdf[++fmax + 1] = -1;
      } else {
        --fmax;
      }
      for (long d = fmax; d >= fmin; d -= 2) {
        long i1 = kvdf[d - 1] >= kvdf[d + 1] ? kvdf[d - 1] + 1 : kvdf[d + 1];
        long i2 = i1 - d;
        const long run =
            match_forward(a_.data() + i1, b_.data() + i2, std::min(lim1 - i1, lim2 - i2));
        i1 += run, i2 += run;
        kvdf[d] = i1;
        if (odd && bmin <= d && d <= bmax && kvdb[d] <= i1) {
          s1 = i1, s2 = i2;
          return;
        }
      }
      if (bmin > dmin) {
        kvdb[--bmin - 1] = kFar;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        kvdb[++bmax + 1] = kFar;
      } else {
        --bmax;
      }
      for (long d = bmax; d >= bmin; d -= 2) {
        long i1 = kvdb[d - 1] < kvdb[d + 1] ? kvdb[d - 1] : kvdb[d + 1] - 1;
        long i2 = i1 - d;
        const long run =
            match_backward(a_.data() + i1, b_.data() + i2, std::min(i1 - off1, i2 - off2));
        i1 -= run, i2 -= run;
        kvdb[d] = i1;
        if (!odd && fmin <= d && d <= fmax && i1 <= kvdf[d]) {
          s1 = i1, s2 = i2;
          return;
        }
      }
    }
  }

  // A group of changed elements of one side; consecutive groups are separated by exactly one
  // element matched on both sides, so the groups of the two sides advance in step.
  struct Group {
    long start = 0;
    long end = 0;
  };

  static void group_init(std::vector<char>& f, Group& g) {
    g.start = g.end = 0;
    while (flag(f, g.end)) ++g.end;
  }
  static bool group_next(std::vector<char>& f, long n, Group& g) {
    if (g.end == n) return false;
    g.start = g.end + 1;
    for (g.end = g.start; flag(f, g.end); ++g.end) {
    }
    return true;
  }
  static bool group_previous(std::vector<char>& f, Group& g) {
    if (g.start == 0) return false;
    g.end = g.start - 1;
    for (g.start = g.end; flag(f, g.start - 1); --g.start) {
    }
    return true;
  }
  static bool group_slide_down(std::span<const std::uint32_t> s, std::vector<char>& f, long n,
                               Group& g) {
    if (g.end < n && at(s, g.start) == at(s, g.end)) {
      flag(f, g.start++) = 0;
      flag(f, g.end++) = 1;
      while (flag(f, g.end)) ++g.end;
      return true;
    }
    return false;
  }
  static bool group_slide_up(std::span<const std::uint32_t> s, std::vector<char>& f, Group& g) {
    if (g.start > 0 && at(s, g.start - 1) == at(s, g.end - 1)) {
      flag(f, --g.start) = 1;
      flag(f, --g.end) = 0;
      while (flag(f, g.start - 1)) --g.start;
      return true;
    }
    return false;
  }

  // Slides each group of one side as far up, then as far down, as equal elements allow,
  // merging with the groups it meets; then back up to the last place where it lines up with a
  // change of the other side, if there is one.
  void compact(std::span<const std::uint32_t> s, std::vector<char>& f, long n,
               std::vector<char>& fo) {
    const long no = &fo == &changed_a_ ? n_ : m_;
    Group g, go;
    group_init(f, g);
    group_init(fo, go);
    while (true) {
      if (g.end != g.start) {
        long groupsize = 0;
        long earliest_end = 0;
        long end_matching_other = -1;
        do {
          groupsize = g.end - g.start;
          end_matching_other = -1;
          while (group_slide_up(s, f, g)) group_previous(fo, go);
          earliest_end = g.end;
          if (go.end > go.start) end_matching_other = g.end;
          while (group_slide_down(s, f, n, g)) {
            group_next(fo, no, go);
            if (go.end > go.start) end_matching_other = g.end;
          }
        } while (groupsize != g.end - g.start);
        if (g.end != earliest_end && end_matching_other != -1) {
          while (go.end == go.start) {
            group_slide_up(s, f, g);
            group_previous(fo, go);
          }
        }
      }
      // Unchanged elements are empty groups of this side that only move the other side along:
      // a stretch of them is passed at once, and the other side by as many groups.
      long skip = clear_run(flags_at(f, g.end + 1), n - g.end - 1);
      g.start = g.end = g.end + skip;
      while (skip > 0) {
        const long clear = clear_run(flags_at(fo, go.end + 1), std::min(skip, no - go.end - 1));
        go.start = go.end = go.end + clear;
        skip -= clear;
        if (skip > 0) {
          group_next(fo, no, go);
          --skip;
        }
      }
      if (!group_next(f, n, g)) break;
      group_next(fo, no, go);
    }
  }

  std::vector<DiffRun> runs() {
    std::vector<DiffRun> out;
    long i = 0, j = 0;
    while (i < n_ || j < m_) {
      if (i < n_ && j < m_ && !flag(changed_a_, i) && !flag(changed_b_, j)) {
        const long k = std::min(clear_run(flags_at(changed_a_, i), n_ - i),
                                clear_run(flags_at(changed_b_, j), m_ - j));
        i += k, j += k;
        out.push_back({true, static_cast<std::size_t>(k), static_cast<std::size_t>(k)});
        continue;
      }
      std::size_t da = 0, db = 0;
      while (i < n_ && flag(changed_a_, i)) ++i, ++da;
      while (j < m_ && flag(changed_b_, j)) ++j, ++db;
      out.push_back({false, da, db});
    }
    return out;
  }

  std::span<const std::uint32_t> a_, b_;
  long n_, m_;
  std::vector<char> changed_a_, changed_b_;
  std::unique_ptr<long[]> kvd_;
  long* kvdf_ = nullptr;
  long* kvdb_ = nullptr;
};

}  // namespace

std::vector<DiffRun> diff_sequences(std::span<const std::uint32_t> old_ids,
                                    std::span<const std::uint32_t> new_ids) {
  return LinearMyers(old_ids, new_ids).run();
}

}  // namespace ks::merge
