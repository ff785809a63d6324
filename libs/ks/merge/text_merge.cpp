#include "ks/merge/text_merge.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "ks/merge/text_buffer.h"
#include "ks/merge/text_diff.h"

namespace ks::merge {

namespace {

// Where the line break that ends the first line of `t` starts (its CR, when it is a CR LF), or
// npos when `t` is one line.
std::size_t first_break(std::string_view t) {
  const std::size_t lf = t.find('\n');
  if (lf == std::string_view::npos) return lf;
  return lf > 0 && t[lf - 1] == '\r' ? lf - 1 : lf;
}

// `rest` cut before each of its line breaks: every piece starts with one ("\n" or "\r\n").
std::vector<std::string_view> pieces_from_breaks(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < rest.size()) {
    const std::size_t lf = rest.find('\n', at);
    std::size_t next = rest.find('\n', lf + 1);
    if (next == std::string_view::npos) {
      next = rest.size();
    } else if (rest[next - 1] == '\r' && next - 1 > lf) {
      --next;
    }
    out.push_back(rest.substr(at, next - at));
    at = next;
  }
  return out;
}

// `head` (ending with a line break) cut after each of its line breaks.
std::vector<std::string_view> lines_to_breaks(std::string_view head) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find('\n', at) + 1;
    out.push_back(head.substr(at, end - at));
    at = end;
  }
  return out;
}

// The line break that stands at cluster `k` of the base ("\n" or "\r\n"), or nothing.
std::string_view break_at(std::string_view base, std::span<const std::uint32_t> bounds,
                          std::size_t k) {
  if (k + 1 >= bounds.size()) return {};
  const std::string_view c = base.substr(bounds[k], bounds[k + 1] - bounds[k]);
  return c == "\n" || c == "\r\n" ? c : std::string_view{};
}

// Lines (each led by a break) put in after the base line that ends at cluster `end`. Where the
// base line ends with the break the lines start with, they go in after that break, as whole
// lines: a local edit that took the base line with its break leaves them standing.
void put_after_line(std::size_t end, std::string_view line_break, std::string lines,
                    std::vector<TextEdit>& out) {
  if (!line_break.empty() && std::string_view(lines).starts_with(line_break)) {
    lines.erase(0, line_break.size());
    lines.append(line_break);
    out.push_back({end + 1, end + 1, std::move(lines)});
  } else {
    out.push_back({end, end, std::move(lines)});
  }
}

// The lines of `t`, without their line breaks.
std::vector<std::string_view> bare_lines(std::string_view t) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t lf = t.find('\n', at);
    std::string_view line = t.substr(at, lf == std::string_view::npos ? lf : lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) return out;
    at = lf + 1;
  }
}

// A remote edit of a whole line that overlaps a local edit, kept line by line after the local
// replacement, less the lines the local edit has in the same place: its first line, and the
// lines after it. `line_break` is the base's break after the line, if any.
void keep_every_line(std::span<const TextEdit> local, const TextEdit& r,
                     std::string_view line_break, std::vector<TextEdit>& out) {
  const std::string_view t = r.text;
  const auto theirs = bare_lines(t);
  std::vector<bool> twice(theirs.size(), false);
  for (const TextEdit& l : local) {
    if (l.start >= r.end) break;
    if (l.end != r.end) continue;
    const auto own = bare_lines(l.text);
    twice[0] = theirs[0] == own[0];
    for (std::size_t k = 1; k < theirs.size() && k < own.size() && theirs[k] == own[k]; ++k)
      twice[k] = true;
    break;
  }
  // Each line led by the break the edit uses after its first (the base's, for one line).
  const std::size_t cut = first_break(t);
  const std::string_view their_break = cut != std::string_view::npos
                                           ? t.substr(cut, t[cut] == '\r' ? 2 : 1)
                                           : (line_break.empty() ? "\n" : line_break);
  std::string lines;
  for (std::size_t k = 0; k < theirs.size(); ++k) {
    if (twice[k]) continue;
    lines.append(their_break);
    lines.append(theirs[k]);
  }
  if (lines.empty()) return;
  put_after_line(r.end, line_break, std::move(lines), out);
}

// The cut of one remote edit, which overlaps a local one, replaces words of one line and puts
// line breaks in their place. The line that keeps the rest of the base line stands in for the
// words it edits: where the edit leaves nothing of the line before the words but something
// after them, the last; where something is left before them, the first. Where the edit took
// the whole line, no line of it can be told from the words to stand in for it: the other
// side may have replaced the line and written lines below it, or written lines above it and
// replaced it, or only written lines where it deleted it. Every line of the edit is kept then,
// below the local replacement, less those the local edit has in the same place: the line
// shows both sides' versions, and nothing the remote side wrote is lost.
void cut_at_lines(std::string_view base, std::span<const std::uint32_t> bounds,
                  std::span<const TextEdit> local, const TextEdit& r, std::vector<TextEdit>& out) {
  const std::string_view t = r.text;
  const bool line_starts_here = r.start == 0 || base[bounds[r.start] - 1] == '\n';
  const std::string_view line_break = break_at(base, bounds, r.end);
  const bool line_goes_on = r.end + 1 < bounds.size() && line_break.empty();
  if (line_starts_here && line_goes_on) {
    // The last line stands in for the base line; the lines before it go in where it starts,
    // before the local replacement, less those the local edit there begins with too.
    const std::size_t last = t.rfind('\n') + 1;
    std::vector<std::string_view> lines = lines_to_breaks(t.substr(0, last));
    for (const TextEdit& l : local) {
      if (l.start > r.start) break;
      if (l.start != r.start || l.end <= r.start) continue;
      const std::size_t own_last = l.text.rfind('\n');
      if (own_last == std::string::npos) break;
      const auto own = lines_to_breaks(std::string_view(l.text).substr(0, own_last + 1));
      for (std::size_t k = own.size(); k > 0 && !lines.empty() && lines.back() == own[k - 1]; --k)
        lines.pop_back();
      break;
    }
    std::string head;
    for (const auto line : lines) head.append(line);
    if (!head.empty()) out.push_back({r.start, r.start, std::move(head)});
    out.push_back({r.start, r.end, std::string(t.substr(last))});
    return;
  }
  if (line_starts_here) {
    keep_every_line(local, r, line_break, out);
    return;
  }
  const std::size_t cut = first_break(t);
  // The first line stands in for the base line; the lines after it go in after the local
  // replacement, less those the local edit there goes on with too.
  std::vector<std::string_view> rest = pieces_from_breaks(t.substr(cut));
  std::size_t same = 0;
  for (const TextEdit& l : local) {
    if (l.start >= r.end) break;
    if (l.end != r.end) continue;
    const std::size_t own_cut = first_break(l.text);
    if (own_cut == std::string::npos) break;
    const auto own = pieces_from_breaks(std::string_view(l.text).substr(own_cut));
    while (same < rest.size() && same < own.size() && rest[same] == own[same]) ++same;
    break;
  }
  out.push_back({r.start, r.end, std::string(t.substr(0, cut))});
  if (same == rest.size()) return;
  std::string lines;
  for (std::size_t k = same; k < rest.size(); ++k) lines.append(rest[k]);
  put_after_line(r.end, line_break, std::move(lines), out);
}

// Whether cluster position `p` of the base begins a line.
bool at_line_start(std::string_view base, std::span<const std::uint32_t> bounds, std::size_t p) {
  return p == 0 || base[bounds[p] - 1] == '\n';
}

// A remote insertion of whole lines inside a range a local edit replaced would be dropped with
// the overlap, though it replaced nothing: the other side wrote lines between lines this side
// rewrote or deleted. It goes in after the local replacement instead. An insertion of words
// within a line stays where it is (and is dropped), since words moved out of their sentence
// would read as nonsense.
void move_lines_out_of_local_edits(std::string_view base, std::span<const std::uint32_t> bounds,
                                   std::span<const TextEdit> local, std::vector<TextEdit>& out) {
  const std::size_t clusters = bounds.size() - 1;
  for (TextEdit& e : out) {
    if (e.start != e.end || e.text.empty()) continue;
    const std::size_t p = e.start;
    const auto after = std::upper_bound(local.begin(), local.end(), p,
                                        [](std::size_t q, const TextEdit& l) { return q <= l.start; });
    if (after == local.begin()) continue;
    const TextEdit& l = *std::prev(after);
    if (!(l.start < p && p < l.end)) continue;
    // The lines, each ending with its break.
    const std::string_view t = e.text;
    std::string lines;
    std::string_view line_break;
    if (t.ends_with('\n') && at_line_start(base, bounds, p)) {
      line_break = t.ends_with("\r\n") ? "\r\n" : "\n";
      lines = t;
    } else if (t.starts_with('\n') || t.starts_with("\r\n")) {
      if (p != clusters && break_at(base, bounds, p).empty()) continue;
      line_break = t.starts_with('\r') ? "\r\n" : "\n";
      lines = std::string(t.substr(line_break.size())).append(line_break);
    } else {
      continue;
    }
    const std::size_t to = l.end;
    if (at_line_start(base, bounds, to)) {
      e = {to, to, std::move(lines)};
    } else if (to == clusters || !break_at(base, bounds, to).empty()) {
      lines.resize(lines.size() - line_break.size());
      e = {to, to, std::string(line_break).append(lines)};
    }
  }
}

// Which remote edits lie in a run of whole-line edits of consecutive base lines (nothing but
// the lines' breaks left between them) that wrote more lines than it replaced. Some of those
// lines were written beside the replaced ones, and the words cannot tell which: the diff pairs
// base lines with new ones in order. Where such an edit overlaps a local one, every line of it
// is kept, so that a line written beside a line both sides replaced is not dropped as if it
// were the other side's version of that line.
std::vector<bool> growing_line_runs(std::string_view base, std::span<const std::uint32_t> bounds,
                                    std::span<const TextEdit> remote) {
  const std::size_t clusters = bounds.size() - 1;
  const auto whole_line = [&](const TextEdit& r) {
    if (r.start >= r.end || !at_line_start(base, bounds, r.start)) return false;
    if (r.end != clusters && break_at(base, bounds, r.end).empty()) return false;
    return base.substr(bounds[r.start], bounds[r.end] - bounds[r.start]).find('\n') ==
           std::string_view::npos;
  };
  std::vector<bool> grows(remote.size(), false);
  for (std::size_t i = 0; i < remote.size();) {
    if (!whole_line(remote[i])) {
      ++i;
      continue;
    }
    std::size_t j = i, lines = 0;
    for (;;) {
      lines += 1 + static_cast<std::size_t>(std::count(remote[j].text.begin(), remote[j].text.end(), '\n'));
      if (j + 1 == remote.size() || remote[j + 1].start != remote[j].end + 1 ||
          !whole_line(remote[j + 1]))
        break;
      ++j;
    }
    if (lines > j - i + 1) std::fill(grows.begin() + static_cast<std::ptrdiff_t>(i),
                                     grows.begin() + static_cast<std::ptrdiff_t>(j + 1), true);
    i = j + 1;
  }
  return grows;
}

}  // namespace

std::vector<TextEdit> keep_remote_lines(std::string_view base,
                                        std::span<const std::uint32_t> bounds,
                                        std::span<const TextEdit> local,
                                        std::vector<TextEdit> remote) {
  std::vector<TextEdit> out;
  out.reserve(remote.size());
  const std::vector<bool> grows = growing_line_runs(base, bounds, remote);
  std::size_t next_local = 0;
  for (std::size_t i = 0; i < remote.size(); ++i) {
    TextEdit& r = remote[i];
    // Both lists ascend: the local edits that may overlap this one start before its end.
    while (next_local < local.size() && local[next_local].end < r.start &&
           local[next_local].start < r.start)
      ++next_local;
    bool overlaps = false;
    for (std::size_t k = next_local; k < local.size() && local[k].start < r.end; ++k)
      overlaps = overlaps || r.start < local[k].end;
    if (overlaps && grows[i]) {
      keep_every_line(local.subspan(next_local), r, break_at(base, bounds, r.end), out);
      continue;
    }
    const std::string_view replaced = base.substr(bounds[r.start], bounds[r.end] - bounds[r.start]);
    // Only an edit within one line is cut: one that spans line breaks of the base rewrote those
    // lines, and where it overlaps a local edit the two are one conflict.
    if (!overlaps || r.start == r.end || replaced.find('\n') != std::string_view::npos ||
        r.text.find('\n') == std::string::npos) {
      out.push_back(std::move(r));
      continue;
    }
    cut_at_lines(base, bounds, local.subspan(next_local), r, out);
  }
  move_lines_out_of_local_edits(base, bounds, local, out);
  return out;
}

std::string text_merge(std::string_view base, std::string_view local, std::string_view remote) {
  // The base is segmented and tokenised once, for both diffs and for the buffer.
  TokenIds interner;
  auto old_side = DiffBase::prepare(base, interner);
  auto edits = text_diff(old_side, interner, local);
  auto remote_edits =
      keep_remote_lines(base, old_side.bounds, edits, text_diff(old_side, interner, remote));
  edits.insert(edits.end(), std::make_move_iterator(remote_edits.begin()),
               std::make_move_iterator(remote_edits.end()));
  // Local edits first, all against the base: each remote edit moves over every local one.
  auto buffer = TextBuffer::from_text(base, std::move(old_side.bounds));
  buffer.queue(edits);
  buffer.update();
  return buffer.text();
}

}  // namespace ks::merge
