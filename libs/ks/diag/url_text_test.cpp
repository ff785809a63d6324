#include "ks/diag/url_text.h"

#include <gtest/gtest.h>

namespace ks::diag {
namespace {

TEST(UrlForLog, UserInformationIsHiddenAndNothingElseChanges) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const Case c : {
           Case{"http://user:password@host", "http://***@host"},
           Case{"https://a:b@127.0.0.1:8080/api?x=1", "https://***@127.0.0.1:8080/api?x=1"},
           Case{"http://only-user@host/", "http://***@host/"},
           Case{"http://us@er:p@ss@host/path@x", "http://***@host/path@x"},
           Case{"user:pw@host:1", "***@host:1"},
           Case{"http://host/a@b", "http://host/a@b"},
           Case{"http://host?q=a@b", "http://host?q=a@b"},
           Case{"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
           Case{"", ""},
       }) {
    EXPECT_EQ(url_for_log(c.in), c.want) << c.in;
  }
  EXPECT_EQ(optional_url_for_log(std::optional<std::string>("http://u:p@h")), "http://***@h");
  EXPECT_EQ(optional_url_for_log(std::optional<std::string>()), std::nullopt);
}

}  // namespace
}  // namespace ks::diag
