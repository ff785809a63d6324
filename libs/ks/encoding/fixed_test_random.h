/*
 * Fills a value of a requested type by choosing a branch at compile time and calling itself for
 * every field, alternative or element, so that one call builds a whole nested record. Numbers,
 * choices and lengths come from one seeded generator and therefore depend on the order of calls.
 * Keys come from SecretKey::generate(), which is not given the seed, so the same seed does not
 * promise the same keys.
 */
#pragma once
// Random values of any record type, driven by its field list, for round-trip tests of the
// encodings. Lists hold up to three elements so that nested records stay small; texts mix
// one- to four-byte characters.
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_key.h"

namespace ks::encoding::testing {

class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {
    // Public keys are drawn from these three, so making one later needs no key generation, and
    // repeats are common.
    for (int i = 0; i < 3; ++i) keys_.push_back(model::SecretKey::generate().public_key());
  }

  // A number from 0 to n - 1. The distribution includes both its ends, hence the n - 1, and n must
  // be at least 1 because zero would wrap round to the largest value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }

  template <class T>
  T make() {
    // The first matching branch wins, so particular types stand ahead of the general rules that
    // might also accept them.
    if constexpr (std::is_same_v<T, base::Uuid>) {
      base::Uuid u;
      for (auto& b : u.bytes) b = static_cast<std::uint8_t>(below(256));
      return u;
    } else if constexpr (std::is_same_v<T, model::PublicKey>) {
      return keys_[below(keys_.size())];
    } else if constexpr (std::is_same_v<T, model::SecretKey>) {
      return model::SecretKey::generate();
    } else if constexpr (base::Record<T>) {
      T out{};
      base::for_each_field(out, [&](std::string_view, auto& m) {
        // Returning true moves on to the next field; false would leave the rest at their defaults.
        m = make<std::remove_cvref_t<decltype(m)>>();
        return true;
      });
      return out;
    } else if constexpr (base::RecordVariant<T>) {
      auto out = *base::variant_from_index<T>(below(std::variant_size_v<T>));
      // Assigns inside the alternative already chosen, so the index drawn above stays in force.
      std::visit([&](auto& alt) { alt = make<std::remove_cvref_t<decltype(alt)>>(); }, out);
      return out;
    } else if constexpr (base::NamedEnum<T>) {
      // Relies on enumerators that count up from 0 without gaps.
      return static_cast<T>(below(base::enum_count<T>()));
    } else if constexpr (std::is_same_v<T, std::monostate>) {
      return T{};
    } else if constexpr (std::is_same_v<T, bool>) {
      // Must come before the integer branch, since std::is_integral_v<bool> is true.
      return below(2) == 1;
    } else if constexpr (std::is_integral_v<T>) {
      // Edge values as often as ordinary ones.
      switch (below(4)) {
        case 0:
          return std::numeric_limits<T>::min();
        case 1:
          return std::numeric_limits<T>::max();
        default:
          return static_cast<T>(rng_());
      }
    } else if constexpr (std::is_same_v<T, float>) {
      // Any bit pattern may come out, NaN included, so a record holding a float may not compare
      // equal to itself.
      return std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
    } else if constexpr (std::is_same_v<T, std::string>) {
      static constexpr std::array<std::string_view, 6> kPieces = {"a", "Z", " ", "é", "€", "𝄞"};
      std::string s;
      // Adds zero to five whole pieces, so a character is never split.
      for (auto n = below(6); n > 0; --n) s += kPieces[below(kPieces.size())];
      return s;
    } else if constexpr (std::is_same_v<T, base::Bytes>) {
      // Zero to 69 bytes, not the three-element limit of other lists.
      base::Bytes b(below(70));
      for (auto& x : b) x = static_cast<std::uint8_t>(below(256));
      return b;
    } else if constexpr (is_array<T>::value) {
      T out{};
      for (auto& e : out) e = make<typename T::value_type>();
      return out;
    } else if constexpr (is_optional<T>::value) {
      if (below(2) == 0) return T{};
      return T{make<typename T::value_type>()};
    } else if constexpr (is_vector<T>::value) {
      T out;
      for (auto n = below(4); n > 0; --n) out.push_back(make<typename T::value_type>());
      return out;
    } else if constexpr (is_set<T>::value) {
      T out;
      // Equal draws merge, so the set may end up smaller than the count drawn.
      for (auto n = below(4); n > 0; --n) out.insert(make<typename T::value_type>());
      return out;
    } else if constexpr (is_map<T>::value) {
      T out;
      for (auto n = below(4); n > 0; --n) {
        // A repeated key keeps the later value. C++ leaves open which argument is made first, so
        // the same seed may give different maps under different compilers.
        out.insert_or_assign(make<typename T::key_type>(), make<typename T::mapped_type>());
      }
      return out;
    } else {
      // The condition depends on T, so it fails only when this branch is chosen for a type.
      static_assert(sizeof(T) == 0, "no random form for this type");
    }
  }

 private:
  template <class T>
  struct is_array : std::false_type {};
  template <class T, std::size_t N>
  struct is_array<std::array<T, N>> : std::true_type {};
  template <class T>
  struct is_optional : std::false_type {};
  template <class T>
  struct is_optional<std::optional<T>> : std::true_type {};
  template <class T>
  struct is_vector : std::false_type {};
  template <class T>
  struct is_vector<std::vector<T>> : std::true_type {};
  template <class T>
  struct is_set : std::false_type {};
  // Matches only the default ordering and allocator; a set with its own comparator ends at the
  // static_assert.
  template <class T>
  struct is_set<std::set<T>> : std::true_type {};
  template <class T>
  struct is_map : std::false_type {};
  template <class K, class V>
  struct is_map<std::map<K, V>> : std::true_type {};

  std::mt19937_64 rng_;
  std::vector<model::PublicKey> keys_;
};

}  // namespace ks::encoding::testing
