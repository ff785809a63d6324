/*
 * Turns pending shares into text in steps the caller chains: a file becomes a row, the rows are
 * sorted, and the table is laid out in two passes, one measuring the columns and one writing them.
 * The layout keeps the order it is given, so sorting has to come first. Nothing is kept between
 * calls.
 */
#include "cli/share_table.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kestrelle {
namespace {

// UTF-8 characters: every byte that does not continue a sequence.
std::size_t share_table_chars(std::string_view s) {
  std::size_t n = 0;
  // The two bytes C3 A9 count as one: A9 & C0 is 80, so the second is skipped.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void share_table_padded(std::string& out, std::string_view value, std::size_t width, char fill) {
  out += value;
  const std::size_t have = share_table_chars(value);
  // The test also keeps the unsigned subtraction from wrapping when the value is wider than its
  // column.
  if (have < width) out.append(width - have, fill);
}

}  // namespace

PendingShareRow pending_share_row(const ks::tree::File& file) {
  PendingShareRow row{file.id, "write", "", file.name};
  if (!file.shares.empty()) {
    const auto& first = file.shares.front();
    row.mode = first.mode == ks::tree::ShareMode::Read ? "read" : "write";
    row.from = first.shared_by;
  }
  return row;
}

std::vector<PendingShareRow> sorted_pending_rows(std::vector<PendingShareRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const PendingShareRow& a, const PendingShareRow& b) {
    return std::string_view(a.from) < std::string_view(b.from);
  });
  return rows;
}

std::string pending_shares_table(const std::vector<PendingShareRow>& rows) {
  constexpr std::size_t kIdWidth = 36;
  std::size_t mode_w = 0, from_w = 0, file_w = 0;
  for (const auto& r : rows) {
    mode_w = std::max(mode_w, r.mode.size());
    from_w = std::max(from_w, r.from.size());
    file_w = std::max(file_w, r.file.size());
  }
  std::string out = " ";
  share_table_padded(out, "id", kIdWidth, ' ');
  out += " | ";
  share_table_padded(out, "mode", mode_w, ' ');
  out += " | ";
  share_table_padded(out, "from", from_w, ' ');
  out += " | file\n";
  out += "-";
  out.append(kIdWidth, '-');
  // Each column gets its width plus a dash on either side: widths 4, 2 and 5 give
  // "------+----+-------" after the id column's part.
  for (std::size_t w : {mode_w, from_w, file_w}) {
    out += "-+-";
    out.append(w, '-');
  }
  out += "-\n";
  for (const auto& r : rows) {
    out += " ";
    share_table_padded(out, r.id.to_string(), kIdWidth, ' ');
    out += " | ";
    share_table_padded(out, r.mode, mode_w, ' ');
    out += " | ";
    share_table_padded(out, r.from, from_w, ' ');
    out += " | ";
    out += r.file;
    out += "\n";
  }
  return out;
}

}  // namespace kestrelle
