#pragma once
// The table `share pending` prints: one row per pending share, sorted by the sharing user.
//
//    id                                   | mode  | from  | file
//   --------------------------------------+-------+-------+------------
//    5d2ab3a1-7c4e-4e6f-9b0a-0123456789ab | write | alice | plans
//
// Column widths are the longest value in bytes (the id column is always 36); values are padded
// with spaces up to that many characters, never cut. Header words do not widen a column, and the
// file column is padded nowhere but in the separator line.
#include <string>
#include <vector>

#include "base/uuid.h"
#include "ks/tree/file.h"

namespace kestrelle {

struct PendingShareRow {
  base::Uuid id;
  std::string mode;  // "write" or "read"
  std::string from;  // the user who shared it; empty when the file lists no share
  std::string file;  // the file's name
  bool operator==(const PendingShareRow&) const = default;
};

// From the first entry of the file's shares ("write" and no sender when it lists none).
PendingShareRow pending_share_row(const ks::tree::File& file);

// Sorted by `from`, byte by byte, keeping the given order among equal senders.
std::vector<PendingShareRow> sorted_pending_rows(std::vector<PendingShareRow> rows);

// The whole table, header and separator included, each line ending in a newline.
std::string pending_shares_table(const std::vector<PendingShareRow>& rows);

}  // namespace kestrelle
