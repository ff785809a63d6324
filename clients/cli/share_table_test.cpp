/*
 * Checks how a file becomes a row, how rows are ordered, and the exact text of the table. The ids
 * share one stem and differ in their last digit, so a single character tells rows apart. Only
 * plain values go in, so no core or account is set up.
 */
#include "cli/share_table.h"

#include <gtest/gtest.h>

namespace kestrelle {
namespace {

// `last` completes a 35-character stem and has to be a hex digit, because the parse result is
// dereferenced unchecked.
base::Uuid share_table_id(char last) {
  return *base::Uuid::parse(std::string("5d2ab3a1-7c4e-4e6f-9b0a-0123456789a") + last);
}

ks::tree::File shared_file(const std::string& name, std::vector<ks::tree::Share> shares) {
  ks::tree::File f;
  f.id = share_table_id('0');
  f.name = name;
  f.shares = std::move(shares);
  return f;
}

// The two shares differ in both mode and sender, so taking either value from the second one would
// fail the test.
TEST(PendingShareRow, TheFirstShareGivesModeAndSender) {
  using ks::tree::ShareMode;
  EXPECT_EQ(pending_share_row(shared_file("a", {{ShareMode::Read, "bo", "me"},
                                                {ShareMode::Write, "al", "me"}})),
            (PendingShareRow{share_table_id('0'), "read", "bo", "a"}));
  EXPECT_EQ(pending_share_row(shared_file("b", {})),
            (PendingShareRow{share_table_id('0'), "write", "", "b"}));
}

// "Zed" comes first because Z (0x5A) is below a (0x61), and "bo" precedes "bob" as its prefix. The
// two "al" rows keep their given order, 2 before 4.
TEST(PendingSharesTable, RowsSortBySenderBytesAndKeepTiesInOrder) {
  auto rows = sorted_pending_rows({{share_table_id('1'), "write", "bob", "x"},
                                   {share_table_id('2'), "read", "al", "y"},
                                   {share_table_id('3'), "read", "bo", "z"},
                                   {share_table_id('4'), "write", "al", "w"},
                                   {share_table_id('5'), "write", "Zed", "v"}});
  std::vector<char> order;
  for (const auto& r : rows) order.push_back(r.id.to_string().back());
  EXPECT_EQ(order, (std::vector<char>{'5', '2', '4', '3', '1'}));
}

TEST(PendingSharesTable, Layouts) {
  struct Case {
    std::string what;
    std::vector<PendingShareRow> rows;
    std::string table;
  };
  const std::string a1 = share_table_id('1').to_string(), a2 = share_table_id('2').to_string();
  // In the first case "from" is four characters over a two-wide column, so the header runs past
  // the separator's plus signs. In the last, the sender is four bytes but two characters: the
  // column is four wide, and two spaces follow that sender where "b" gets three.
  const std::vector<Case> cases = {
      {"a short sender: the header words overflow their columns",
       {{share_table_id('1'), "read", "al", "notes"}},
       " id                                   | mode | from | file\n"
       "--------------------------------------+------+----+-------\n"
       " " + a1 + " | read | al | notes\n"},
      {"values pad to the longest; the file column only in the separator",
       {{share_table_id('1'), "write", "alice", "a"}, {share_table_id('2'), "read", "bo", "longer"}},
       " id                                   | mode  | from  | file\n"
       "--------------------------------------+-------+-------+--------\n"
       " " + a1 + " | write | alice | a\n"
       " " + a2 + " | read  | bo    | longer\n"},
      {"a multi-byte sender: widths count bytes, padding counts characters",
       {{share_table_id('1'), "write", "\xC3\xA9\xC3\xA9", "a"},
        {share_table_id('2'), "write", "b", "a"}},
       " id                                   | mode  | from | file\n"
       "--------------------------------------+-------+------+---\n"
       " " + a1 + " | write | \xC3\xA9\xC3\xA9   | a\n"
       " " + a2 + " | write | b    | a\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(pending_shares_table(c.rows), c.table) << c.what;
}

}  // namespace
}  // namespace kestrelle
