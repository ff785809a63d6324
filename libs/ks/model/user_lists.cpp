/*
 * Keeps two process-wide lists of names, each behind its own reader-writer lock, and answers
 * whether a name is in one. Setters swap in a whole new list under the exclusive lock while
 * lookups scan under the shared one, so a reader meets the old list or the new, never a mix.
 * Loading from the environment splits each variable and goes through the same setters.
 */
#include "ks/model/user_lists.h"

#include <algorithm>
#include <cstdlib>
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
std::vector<std::string> split_user_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    // Without this break, npos + 1 would wrap to 0, remove nothing and repeat the last entry
    // forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void load_user_lists_from_env() {
  const char* lock = std::getenv("KS_LOCK_REPORT_USERS");
  const char* debug = std::getenv("KS_DEBUG_UPLOAD_USERS");
  // An unset variable comes back as null, which must not be turned into a string_view.
  set_lock_report_users(lock ? split_user_list(lock) : std::vector<std::string>{});
  set_listed_users(debug ? split_user_list(debug) : std::vector<std::string>{});
}

bool is_lock_report_user(std::string_view username) {
  return lock_report_users().contains(username);
}
bool is_listed_user(std::string_view username) {
  return listed_users().contains(username);
}

}  // namespace ks::model
