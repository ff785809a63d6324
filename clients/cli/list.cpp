/*
 * Builds and prints the rows of a file listing. `build_list_rows` turns the flat list of files
 * into nested, sorted rows, and on the way widens the columns kept in the shared `ListContext`.
 * `list_lines` then flattens a row and its children into text lines padded to those widths. The
 * rows must therefore all be built before the first line is made, or the columns would not line
 * up.
 */
#include "cli/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ks/model/usage.h"
#include "ks/tree/tree.h"

namespace kestrelle {
namespace {

// Rounds toward negative infinity where C++ division rounds toward zero: -1 / 1000 gives 0, this
// gives -1. Times before 1970 need it to fall on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date, over whole 400-year eras so that it holds
// far before and after the epoch.
CivilDate civil_from_days(std::int64_t z) {
  // Moves day 0 to a 1 March, so that a leap day is the last day of its counted year and `mp` 0 is
  // March. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which is 1 January, and 369 +
  // 1600 + 1 = 1970.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Four digits inside 0..9999; outside, the sign comes first so the text still sorts and reads.
std::string year_text(std::int64_t year) {
  if (year >= 0 && year <= 9999) return fmt::format("{:04}", year);
  // Year -44 becomes "-0044" and 12345 becomes "+12345".
  return fmt::format("{}{:04}", year < 0 ? '-' : '+', year < 0 ? -year : year);
}

// Counts the bytes that do not continue a UTF-8 character, so "é" is one.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string size_text(const ListRow& row) {
  return row.is_folder ? "-" : ks::model::bytes_to_human_exact(row.size_bytes);
}

std::string name_column(const ListRow& row, const ListContext& context) {
  return context.paths ? row.dir + row.name : row.name;
}

// "/notes/a.md" and "/notes/sub/" both live in "/notes/".
std::string dir_of(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  auto slash = path.rfind('/');
  // The path "/" is empty once its slash is removed, so it ends here and gives "/" again.
  if (slash == std::string_view::npos) return "/";
  return std::string(path.substr(0, slash + 1));
}

const char* type_label(const ks::model::FileType& t) {
  if (ks::model::is_folder(t)) return "dir";
  if (ks::model::as_link(t)) return "link";
  return "doc";
}

}  // namespace

// Text already at or over the width is returned whole, not cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  if (std::size_t n = char_count(text); n < width) out.append(width - n, ' ');
  return out;
}

std::string pad_left(std::string_view text, std::size_t width) {
  std::string out;
  if (std::size_t n = char_count(text); n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

std::string list_time_text(std::uint64_t last_modified) {
  const auto ms = static_cast<std::int64_t>(last_modified);
  const std::int64_t secs = floor_div(ms, 1000);
  const std::int64_t days = floor_div(secs, 86400);
  // Because the days were rounded down, this lies in 0..86399 before the epoch too. One
  // millisecond before it gives day -1 and second 86399, shown as 1969-12-31 23:59. No time zone
  // is applied, so the text is UTC.
  const std::int64_t of_day = secs - days * 86400;
  const CivilDate date = civil_from_days(days);
  // Years outside this range are not formatted; the raw millisecond number is shown.
  if (date.year < -262143 || date.year > 262142) return fmt::format("{}", last_modified);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}", year_text(date.year), date.month, date.day,
                     of_day / 3600, of_day / 60 % 60);
}

// The shortest names come first, equal lengths in their given order, so the text stays short:
// "@carol", "me", "@bob" gives "me, @bob, and 1 more".
std::string share_summary(std::vector<std::string> recipients) {
  std::stable_sort(recipients.begin(), recipients.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  switch (recipients.size()) {
    case 0:
      return "";
    case 1:
      return recipients[0];
    case 2:
      return fmt::format("{} and {}", recipients[0], recipients[1]);
    default:
      return fmt::format("{}, {}, and {} more", recipients[0], recipients[1],
                         recipients.size() - 2);
  }
}

namespace {

ListRow list_row_of(const ks::tree::File& file, const std::string& path, ListContext& context) {
  ListRow row;
  row.is_folder = ks::model::is_folder(file.file_type);
  row.name = file.name + (row.is_folder ? "/" : "");
  row.dir = dir_of(path);
  std::vector<std::string> recipients;
  for (const auto& share : file.shares) {
    if (share.shared_with == context.username) {
      row.shared_by = share.shared_by;
      recipients.emplace_back("me");
    } else {
      recipients.push_back("@" + share.shared_with);
    }
  }
  row.share_summary = share_summary(std::move(recipients));
  row.type_label = type_label(file.file_type);
  row.id = file.id;
  row.size_bytes = file.size_bytes;
  row.last_modified = file.last_modified;
  // Widens the columns for this row; `context` is shared by the whole descent, so nested rows
  // count as well.
  context.name_width = std::max(context.name_width, name_column(row, context).size());
  if (context.long_form) context.size_width = std::max(context.size_width, size_text(row).size());
  return row;
}

// Folders come before files, then names in byte order, where "B" sorts before "a".
void sort_list_rows(std::vector<ListRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ListRow& a, const ListRow& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.name < b.name;
  });
}

// A folder whose rows are being built: the row it will fill (none for the listed folder), the
// indexes of its files, and the rows made so far.
struct ListFrame {
  base::Uuid folder;
  std::optional<ListRow> row;
  // Points into the parent index or at the shared empty list, so the index must not change once
  // the descent has begun.
  const std::vector<std::size_t>* kids = nullptr;
  std::size_t next = 0;
  std::vector<ListRow> rows;
};

}  // namespace

// The files are indexed by parent once; the descent keeps its own stack, so a deep tree costs
// neither a pass over every file per folder nor a frame of the call stack per level. `open`
// holds the folders on the stack, so that a parent cycle in a damaged tree ends the descent.
std::expected<std::vector<ListRow>, CliError> build_list_rows(
    const base::Uuid& folder, const std::vector<ks::tree::File>& files, ListContext& context,
    const PathOf& path_of) {
  ks::tree::IdMap<std::vector<std::size_t>> by_parent;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The root is its own parent; it is never one of its own rows.
    if (files[i].id == files[i].parent) continue;
    by_parent[files[i].parent].push_back(i);
  }
  static const std::vector<std::size_t> kNoKids;
  auto kids_of = [&](const base::Uuid& id) {
    auto it = by_parent.find(id);
    return it == by_parent.end() ? &kNoKids : &it->second;
  };
  ks::tree::IdSet open;
  std::vector<ListFrame> stack;
  stack.push_back(ListFrame{folder, std::nullopt, kids_of(folder), 0, {}});
  open.insert(folder);
  for (;;) {
    // This reference dies with any push to or pop from `stack`, so it is not used after either.
    ListFrame& top = stack.back();
    // A folder with no files left is finished: its rows are sorted and moved into its own row,
    // which joins the rows of the folder below it on the stack. Plain files take the same path
    // with no children.
    if (top.next == top.kids->size()) {
      sort_list_rows(top.rows);
      if (stack.size() == 1) return std::move(top.rows);
      ListRow done = std::move(*top.row);
      done.children = std::move(top.rows);
      open.erase(top.folder);
      stack.pop_back();
      stack.back().rows.push_back(std::move(done));
      continue;
    }
    const ks::tree::File& file = files[(*top.kids)[top.next++]];
    if (open.contains(file.id)) continue;
    auto path = path_of(file.id);
    // One path that cannot be found fails the whole listing; no partial rows are returned.
    if (!path) return std::unexpected(std::move(path.error()));
    ListRow row = list_row_of(file, *path, context);
    open.insert(file.id);
    stack.push_back(ListFrame{file.id, std::move(row), kids_of(file.id), 0, {}});
  }
}

namespace {
std::string list_line_of(const ListRow& row, const ListContext& context) {
  std::string line;
  if (context.long_form) {
    // The id is cut to the column's width, so a narrow column shows just its first characters.
    std::string id = row.id.to_string().substr(0, context.id_width);
    line += pad_right(id, context.id_width) + "  ";
    line += pad_right(row.type_label, 6) + "  ";
    line += pad_left(size_text(row), std::max<std::size_t>(context.size_width, 4)) + "  ";
    line += list_time_text(row.last_modified) + "  ";
  }
  line += pad_right(name_column(row, context), context.name_width);
  if (context.long_form) {
    line += "  ";
    if (row.shared_by) line += "@" + *row.shared_by + " ";
    if (!row.share_summary.empty()) line += "-> " + row.share_summary;
  }
  return line;
}
}  // namespace

void list_lines(const ListRow& row, const ListContext& context, std::vector<std::string>& out) {
  std::vector<const ListRow*> pending{&row};
  while (!pending.empty()) {
    const ListRow* r = pending.back();
    pending.pop_back();
    out.push_back(list_line_of(*r, context));
    // Pushed in reverse so that the first child is popped next. A row is thus followed by its
    // whole subtree before its next sibling. The pointers stay valid because the rows are not
    // changed here.
    for (auto it = r->children.rbegin(); it != r->children.rend(); ++it) pending.push_back(&*it);
  }
}

}  // namespace kestrelle
