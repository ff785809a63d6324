/*
 * Implements lookup, insertion, comparison and debug output for JSON objects held as an ordered
 * member list. Lookups and insertions both go through index_of, which scans the list until a name
 * index exists and from then on relies on the index alone. Insertion therefore has to keep list
 * and index in step, and comparison builds on the same lookup.
 */
#include "ks/encoding/json_value.h"

#include "ks/encoding/json_core.h"

namespace ks::encoding {

namespace {

// Below this many members a walk over the names is cheaper than keeping an index.
constexpr std::size_t kIndexFrom = 16;

}  // namespace

std::size_t JsonObject::index_of(std::string_view name) const {
  if (!index_.empty()) {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? members_.size() : it->second;
  }
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].name == name) return i;
  }
  // The member count stands for "not found", so callers compare the result with size() before
  // using it as a position.
  return members_.size();
}

const JsonValue* JsonObject::find(std::string_view name) const {
  const std::size_t i = index_of(name);
  return i < members_.size() ? &members_[i].value : nullptr;
}

JsonValue* JsonObject::find(std::string_view name) {
  const std::size_t i = index_of(name);
  return i < members_.size() ? &members_[i].value : nullptr;
}

void JsonObject::insert(std::string name, JsonValue value) {
  const std::size_t i = index_of(name);
  if (i < members_.size()) {
    members_[i].value = std::move(value);
    return;
  }
  // The index is updated before push_back because size() is still the new member's position and
  // name has not been moved from yet. With 15 members held, the next new name indexes positions 0
  // to 14 and then adds itself at 15.
  if (!index_.empty()) {
    index_.emplace(name, members_.size());
  } else if (members_.size() + 1 >= kIndexFrom) {
    for (std::size_t j = 0; j < members_.size(); ++j) index_.emplace(members_[j].name, j);
    index_.emplace(name, members_.size());
  }
  members_.push_back(JsonMember{std::move(name), std::move(value)});
}

bool operator==(const JsonObject& a, const JsonObject& b) {
  if (a.size() != b.size()) return false;
  // insert keeps names unique, so with equal sizes it is enough to find each member of a in b; b
  // has no room for an extra one.
  for (const auto& m : a.members_) {
    const JsonValue* other = b.find(m.name);
    if (!other || !(*other == m.value)) return false;
  }
  return true;
}

bool JsonObject::debug_fmt(base::Formatter& f) const {
  auto map = f.debug_map();
  for (const auto& m : members_) map.entry(m.name, m.value);
  return map.finish();
}

bool JsonValue::debug_fmt(base::Formatter& f) const {
  switch (kind()) {
    case Kind::Null:
      return f.write("Null");
    case Kind::Bool:
      return f.debug_tuple("Bool").field(*get_if<bool>()).finish();
    case Kind::UInt:
      return f.write("Number(" + std::to_string(*get_if<std::uint64_t>()) + ")");
    case Kind::Int:
      return f.write("Number(" + std::to_string(*get_if<std::int64_t>()) + ")");
    case Kind::Float:
      return f.write("Number(" + json_format_f64(*get_if<double>()) + ")");
    case Kind::String:
      return f.debug_tuple("String").field(*get_if<std::string>()).finish();
    case Kind::Array:
      return f.write("Array ") && f.debug_list().entries(*get_if<JsonArray>()).finish();
    case Kind::Object:
      return f.write("Object ") && get_if<JsonObject>()->debug_fmt(f);
  }
  return false;
}

}  // namespace ks::encoding
