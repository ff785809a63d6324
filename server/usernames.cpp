/*
 * Checks names byte by byte against one alphabet, building the sub-account checks on the plain
 * ones and keeping no state.
 */
#include "usernames.h"

namespace server {
namespace {

bool valid_part(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c >= 0x80) continue;  // UTF-8 beyond ASCII; the decoder has checked the encoding
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.') {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool valid_username(std::string_view name) {
  return name.size() <= kMaxUsernameBytes && valid_part(name);
}

bool valid_sub_account_username(std::string_view name, std::string_view parent) {
  // At least one label byte must follow the '+': with parent "bob", "bob+" has 4 bytes and fails.
  // This also keeps the index below in range.
  if (name.size() > kMaxUsernameBytes || name.size() <= parent.size() + 1) return false;
  if (!name.starts_with(parent) || name[parent.size()] != '+') return false;
  return valid_part(name.substr(parent.size() + 1));
}

bool is_sub_account_shape(std::string_view name) {
  // Splits at the first '+', so "a+b+c" gets the parent "a" and fails on its label "b+c".
  auto plus = name.find('+');
  return plus != std::string_view::npos && valid_username(name.substr(0, plus)) &&
         valid_sub_account_username(name, name.substr(0, plus));
}

}  // namespace server
