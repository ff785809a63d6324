#pragma once
// An untyped JSON value, for documents whose shape the client does not own (JSON documents that
// are merged, members of chat lines that are kept without being understood).
//
// Objects keep their members in the order they were read. Inserting a name that is already
// there keeps its first place and takes the new value, so a document that repeats a member
// name reads as if only the last one had been written, at the place of the first.
//
// Numbers keep the kind they were read as: an integer that fits 64 bits stays an integer
// (unsigned when not negative), anything else is a double. Two values are equal when they have
// the same kind and content; objects compare their members by name, not by order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug.h"

namespace ks::encoding {

class JsonValue;
struct JsonMember;

class JsonObject {
 public:
  JsonObject() = default;

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // The member's value, nullptr when there is none.
  const JsonValue* find(std::string_view name) const;
  JsonValue* find(std::string_view name);

  // A new name goes last; a known name keeps its place and takes `value`.
  void insert(std::string name, JsonValue value);

  const std::vector<JsonMember>& members() const { return members_; }
  auto begin() const { return members_.begin(); }
  auto end() const { return members_.end(); }

  friend bool operator==(const JsonObject& a, const JsonObject& b);

  bool debug_fmt(base::Formatter& f) const;

 private:
  std::size_t index_of(std::string_view name) const;

  std::vector<JsonMember> members_;
  // Name to position, kept only for larger objects: a member list read from untrusted input
  // must not make every insertion a walk over all earlier names.
  std::unordered_map<std::string, std::size_t> index_;
};

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}           // NOLINT: null reads naturally as a value
  JsonValue(bool b) : v_(b) {}           // NOLINT
  JsonValue(std::uint64_t u) : v_(u) {}  // NOLINT
  // A non-negative integer is held as unsigned, as the reader holds it.
  JsonValue(std::int64_t i) {  // NOLINT
    if (i >= 0) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = i;
    }
  }
  JsonValue(int i) : JsonValue(static_cast<std::int64_t>(i)) {}  // NOLINT
  JsonValue(double d) : v_(d) {}                                 // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}                 // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}          // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}               // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}                   // NOLINT
  JsonValue(JsonObject o) : v_(std::move(o)) {}                  // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  // The held value of kind T (bool, std::uint64_t, std::int64_t, double, std::string,
  // JsonArray, JsonObject), nullptr for another kind.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

  // Null, Bool(true), Number(1), Number(1.5), String("x"), Array [..], Object {"k": ..}.
  bool debug_fmt(base::Formatter& f) const;

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

struct JsonMember {
  std::string name;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// The unknown members of a record that keeps them (a chat line's members that this client does
// not know). As a field of a record it is not a member of its own: its members are written after
// the record's known ones, in their order, and the reader puts every member that names no field
// into it. A record holding one is read only from an object.
struct JsonExtraMembers {
  JsonObject members;
  bool operator==(const JsonExtraMembers&) const = default;
  bool debug_fmt(base::Formatter& f) const { return members.debug_fmt(f); }
};

// The `_t` member of a record that marks its value's type (AESEncrypted): never written, read
// only as `null`, and it may be missing (also from the array form, as the last element).
struct JsonTypeMarker {
  bool operator==(const JsonTypeMarker&) const = default;
  bool debug_fmt(base::Formatter& f) const { return f.write("PhantomData"); }
};

}  // namespace ks::encoding
