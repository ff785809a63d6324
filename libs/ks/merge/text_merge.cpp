#include "ks/merge/text_merge.h"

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

// The cut of one remote edit, which overlaps a local one, replaces words of one line and puts
// line breaks in their place. Which of its lines stands in for the line it edits cannot be told
// from the words when it shares none with it: the one that keeps the rest of the base line is
// taken, and where the edit leaves nothing of the line before the words but something after
// them, the last; else the first, since text is mostly added below the line being written.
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
  // The first line stands in for the base line; the lines after it go in after the local
  // replacement, less those the local edit there goes on with too.
  const std::size_t cut = first_break(t);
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
  // Where the base line ends with the break the lines start with, they go in after that break,
  // as whole lines: a local edit that took the base line with its break leaves them standing.
  if (!line_break.empty() && std::string_view(lines).starts_with(line_break)) {
    lines.erase(0, line_break.size());
    lines.append(line_break);
    out.push_back({r.end + 1, r.end + 1, std::move(lines)});
  } else {
    out.push_back({r.end, r.end, std::move(lines)});
  }
}

}  // namespace

std::vector<TextEdit> keep_remote_lines(std::string_view base,
                                        std::span<const std::uint32_t> bounds,
                                        std::span<const TextEdit> local,
                                        std::vector<TextEdit> remote) {
  std::vector<TextEdit> out;
  out.reserve(remote.size());
  std::size_t next_local = 0;
  for (TextEdit& r : remote) {
    // Both lists ascend: the local edits that may overlap this one start before its end.
    while (next_local < local.size() && local[next_local].end < r.start &&
           local[next_local].start < r.start)
      ++next_local;
    bool overlaps = false;
    for (std::size_t k = next_local; k < local.size() && local[k].start < r.end; ++k)
      overlaps = overlaps || r.start < local[k].end;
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
