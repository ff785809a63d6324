#pragma once
// The changes of list and lookup tables, as written in their event payloads. The two kinds
// share variant names but not numbers.
#include <cstdint>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/codec/varint.h"
#include "base/reflect.h"

namespace tallydb {

template <class T>
struct ListPush {
  T value;
  static constexpr std::string_view kName = "Push";
  static constexpr auto fields() { return std::tuple{base::field("value", &ListPush::value)}; }
};
template <class T>
struct ListInsert {
  std::uint64_t index = 0;
  T value;
  static constexpr std::string_view kName = "Insert";
  static constexpr auto fields() {
    return std::tuple{base::field("index", &ListInsert::index),
                      base::field("value", &ListInsert::value)};
  }
};
struct ListRemove {
  std::uint64_t index = 0;
  static constexpr std::string_view kName = "Remove";
  static constexpr auto fields() { return std::tuple{base::field("index", &ListRemove::index)}; }
};
struct DiffClear {
  static constexpr std::string_view kName = "Clear";
  static constexpr auto fields() { return std::tuple{}; }
};
template <class T>
using ListDiff = std::variant<ListPush<T>, ListInsert<T>, ListRemove, DiffClear>;

template <class K, class V>
struct LookupInsert {
  K key;
  V value;
  static constexpr std::string_view kName = "Insert";
  static constexpr auto fields() {
    return std::tuple{base::field("key", &LookupInsert::key),
                      base::field("value", &LookupInsert::value)};
  }
};
template <class K>
struct LookupRemove {
  K key;
  static constexpr std::string_view kName = "Remove";
  static constexpr auto fields() { return std::tuple{base::field("key", &LookupRemove::key)}; }
};
template <class K, class V>
using LookupDiff = std::variant<LookupInsert<K, V>, LookupRemove<K>, DiffClear>;

// Writes alternative `I` of a diff from its field values as they are, so a write does not copy
// the value into a Diff first. The bytes are those of encode_value on the variant.
template <std::uint32_t I, class... Fields>
void encode_diff(base::codec::VarintWriter& w, const Fields&... fields) {
  w.write_varint_u32(I);
  (base::codec::encode_value(w, fields), ...);
}

}  // namespace tallydb
