#pragma once
// Maps a function over a list with at most `limit` calls running at once, on the shared pool.
//
//   auto bodies = ks::runtime::parallel_map(ids, 8, [&](const Uuid& id) { return fetch(id); });
//   auto all = ks::runtime::try_parallel_map(ids, 8, [&](const Uuid& id) -> Result<Doc> { ... });
//
// Results come back in the order of the inputs. The calling thread works through the list too,
// so a map called from inside a pool job (or on a pool without threads) still finishes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "ks/runtime/pool.h"

namespace ks::runtime {

namespace detail {

// Runs work(0..n-1), each index once, on the caller and up to limit-1 pool jobs; work returns
// false to stop handing out further indices. Returns once every index handed out is done.
void run_bounded(std::size_t n, std::size_t limit, Pool& pool,
                 const std::function<bool(std::size_t)>& work);

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// Whether results of type R can be written straight into a std::vector<R> from several threads.
// Not bool: std::vector<bool> packs its elements as bits, and two threads setting bits of one
// word lose one another's writes.
template <class R>
inline constexpr bool kFillsInPlace =
    std::is_default_constructible_v<R> && std::is_move_assignable_v<R> && !std::is_same_v<R, bool>;

}  // namespace detail

template <class In, class F>
auto parallel_map(const std::vector<In>& inputs, std::size_t limit, F&& fn,
                  Pool& pool = Pool::shared()) -> std::vector<std::invoke_result_t<F&, const In&>> {
  using R = std::invoke_result_t<F&, const In&>;
  // Each result straight into its place where a result can be made empty first: a list of
  // slots beside the list returned held every result twice at the end (a first sync maps over
  // every file of the account).
  if constexpr (runtime::detail::kFillsInPlace<R>) {
    std::vector<R> out(inputs.size());
    runtime::detail::run_bounded(inputs.size(), limit, pool, [&](std::size_t i) {
      out[i] = fn(inputs[i]);
      return true;
    });
    return out;
  }
  std::vector<std::optional<R>> slots(inputs.size());
  runtime::detail::run_bounded(inputs.size(), limit, pool, [&](std::size_t i) {
    slots[i].emplace(fn(inputs[i]));
    return true;
  });
  std::vector<R> out;
  out.reserve(inputs.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

// For functions returning std::expected: once a call fails no further call starts, and the
// failure of the earliest input among those that ran is returned.
template <class In, class F>
auto try_parallel_map(const std::vector<In>& inputs, std::size_t limit, F&& fn,
                      Pool& pool = Pool::shared())
    -> std::expected<std::vector<typename std::invoke_result_t<F&, const In&>::value_type>,
                     typename std::invoke_result_t<F&, const In&>::error_type> {
  using R = std::invoke_result_t<F&, const In&>;
  static_assert(runtime::detail::is_expected<R>::value,
                "try_parallel_map needs a function returning std::expected");
  using T = typename R::value_type;
  using E = typename R::error_type;
  // As parallel_map: each value straight into its place where it can be, the failure of the
  // earliest input kept beside them.
  if constexpr (runtime::detail::kFillsInPlace<T>) {
    std::vector<T> out(inputs.size());
    std::mutex mu;
    std::optional<std::pair<std::size_t, E>> failed;
    runtime::detail::run_bounded(inputs.size(), limit, pool, [&](std::size_t i) {
      R r = fn(inputs[i]);
      if (r) {
        out[i] = std::move(*r);
        return true;
      }
      std::lock_guard lock(mu);
      if (!failed || i < failed->first) failed.emplace(i, std::move(r.error()));
      return false;
    });
    if (failed) return std::unexpected(std::move(failed->second));
    return out;
  }
  std::vector<std::optional<R>> slots(inputs.size());
  runtime::detail::run_bounded(inputs.size(), limit, pool, [&](std::size_t i) {
    slots[i].emplace(fn(inputs[i]));
    return slots[i]->has_value();
  });
  std::vector<typename R::value_type> out;
  out.reserve(inputs.size());
  for (auto& s : slots) {
    if (!s) continue;
    if (!*s) return std::unexpected(std::move(s->error()));
    out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace ks::runtime
