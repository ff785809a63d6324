/*
 * Checks that each load from the environment replaces what the lists held before, and that
 * splitting drops empty entries but keeps spaces.
 */
#include "ks/model/user_lists.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ks::model {
namespace {

TEST(UserLists, EmptyUnlessASettingFillsThem) {
  ::unsetenv("KS_LOCK_REPORT_USERS");
  ::unsetenv("KS_DEBUG_UPLOAD_USERS");
  load_user_lists_from_env();
  EXPECT_FALSE(is_lock_report_user("parth"));
  EXPECT_FALSE(is_listed_user(""));

  ::setenv("KS_LOCK_REPORT_USERS", "ann,,bob", 1);
  ::setenv("KS_DEBUG_UPLOAD_USERS", "carol", 1);
  load_user_lists_from_env();
  EXPECT_TRUE(is_lock_report_user("ann"));
  EXPECT_TRUE(is_lock_report_user("bob"));
  EXPECT_FALSE(is_lock_report_user("Ann"));  // byte for byte
  // The doubled comma in the setting must not have put an empty name in the list.
  EXPECT_FALSE(is_lock_report_user(""));
  EXPECT_TRUE(is_listed_user("carol"));
  EXPECT_FALSE(is_listed_user("ann"));

  ::unsetenv("KS_LOCK_REPORT_USERS");
  ::unsetenv("KS_DEBUG_UPLOAD_USERS");
  // The lists outlive the test, so unsetting the variables is not enough: this reload is what
  // empties them.
  load_user_lists_from_env();
  EXPECT_FALSE(is_lock_report_user("ann"));
}

TEST(UserLists, SplitSkipsEmptyEntries) {
  EXPECT_EQ(split_user_list(""), std::vector<std::string>{});
  EXPECT_EQ(split_user_list(",,"), std::vector<std::string>{});
  EXPECT_EQ(split_user_list("a,b,,c,"), (std::vector<std::string>{"a", "b", "c"}));
  // Only commas separate entries; the space stays part of the name.
  EXPECT_EQ(split_user_list(" a"), std::vector<std::string>{" a"});
}

}  // namespace
}  // namespace ks::model
