#pragma once
// Field lists of records, so that one declaration drives every form of a record: its diagnostic
// form, its fixed-width and variable-width binary encodings and its JSON form. Fields print and
// encode in the order of this list, which is the record's declaration order; reordering it changes
// every format.
//
// A record with named fields:
//   struct UserAccessInfo {
//     UserAccessMode mode; PublicKey encrypted_by; ...
//     static constexpr std::string_view kName = "UserAccessInfo";
//     static constexpr auto fields() {
//       return std::tuple{base::field("mode", &UserAccessInfo::mode),
//                         base::field("encrypted_by", &UserAccessInfo::encrypted_by), ...};
//     }
//   };
// A record or variant with unnamed values sets `static constexpr bool kTuple = true;` as well
// (field names are then only for the reader of the code). A record without fields returns an
// empty tuple and prints as its name alone.
//
// An enumeration whose variants carry data is a std::variant of such records, one per variant in
// declaration order; the variant's kName is the variant name (`Link { target: .. }`, `Document`).
//
// An enumeration without data is an `enum class` with consecutive values from 0 and an ADL
// function giving the variant names in order:
//   enum class UserAccessMode : std::uint8_t { Read, Write, Owner };
//   constexpr auto enum_names(UserAccessMode) {
//     return std::array<std::string_view, 3>{"Read", "Write", "Owner"};
//   }
#include <array>
#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

template <class C, class M>
struct Field {
  using Class = C;
  using Type = M;
  std::string_view name;
  M C::*ptr;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

template <class T>
concept Record = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  T::fields();
};

template <class T>
constexpr bool is_tuple_record() {
  if constexpr (requires { T::kTuple; }) {
    return T::kTuple;
  } else {
    return false;
  }
}

template <Record T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::fields())>;
}

// Calls fn(name, member) for each field in order while fn returns true; false when one did not.
template <Record T, class Fn>
constexpr bool for_each_field(T& obj, Fn&& fn) {
  return std::apply([&](auto... f) { return (fn(f.name, obj.*(f.ptr)) && ...); }, T::fields());
}
template <Record T, class Fn>
constexpr bool for_each_field(const T& obj, Fn&& fn) {
  return std::apply([&](auto... f) { return (fn(f.name, obj.*(f.ptr)) && ...); }, T::fields());
}

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_names(e) };
};

template <NamedEnum E>
constexpr std::size_t enum_count() {
  return enum_names(E{}).size();
}

template <NamedEnum E>
constexpr std::string_view enum_name(E e) {
  auto names = enum_names(e);
  auto i = static_cast<std::size_t>(e);
  return i < names.size() ? names[i] : std::string_view("?");
}

template <NamedEnum E>
constexpr std::optional<E> enum_from_index(std::uint64_t i) {
  if (i >= enum_count<E>()) return std::nullopt;
  return static_cast<E>(i);
}

// A std::variant whose every alternative is a Record: an enumeration with data.
template <class T>
struct is_record_variant : std::false_type {};
template <class... Alts>
struct is_record_variant<std::variant<Alts...>> : std::bool_constant<(Record<Alts> && ...)> {};
template <class T>
concept RecordVariant = is_record_variant<std::remove_cvref_t<T>>::value;

// Builds the alternative with index i of a record variant, default-constructed, or nothing when
// i is out of range. Readers use it after reading a variant index.
template <RecordVariant V>
std::optional<V> variant_from_index(std::size_t i) {
  std::optional<V> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((i == I ? (out.emplace(std::in_place_index<I>), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<V>>{});
  return out;
}

}  // namespace base
