#include "ks/model/user_lists.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace ks::model {
namespace {

struct UserList {
  std::shared_mutex mu;
  std::vector<std::string> names;

  void set(std::vector<std::string> v) {
    std::unique_lock lock(mu);
    names = std::move(v);
  }
  bool contains(std::string_view name) {
    std::shared_lock lock(mu);
    return std::find(names.begin(), names.end(), name) != names.end();
  }
};

UserList& lock_report_users() {
  static UserList l;
  return l;
}
UserList& listed_users() {
  static UserList l;
  return l;
}

}  // namespace

void set_lock_report_users(std::vector<std::string> usernames) {
  lock_report_users().set(std::move(usernames));
}
void set_listed_users(std::vector<std::string> usernames) {
  listed_users().set(std::move(usernames));
}
bool is_lock_report_user(std::string_view username) {
  return lock_report_users().contains(username);
}
bool is_listed_user(std::string_view username) {
  return listed_users().contains(username);
}

}  // namespace ks::model
