#include "ks/core/local_changes.h"

#include <algorithm>
#include <iterator>

namespace ks::core {

void LocalChangeJournal::note(std::uint64_t before, std::uint64_t after,
                              std::optional<std::vector<base::Uuid>> keys) {
  std::lock_guard lock(mu_);
  if (keys && keys->size() > kKeptKeys) keys.reset();
  // An entry that names no keys is a break no reader follows past: what lies before it is not
  // asked again.
  if (!keys) {
    entries_.clear();
    kept_keys_ = 0;
  }
  kept_keys_ += keys ? keys->size() : 0;
  entries_.push_back(Entry{before, after, std::move(keys)});
  while (kept_keys_ > kKeptKeys && entries_.size() > 1) {
    kept_keys_ -= entries_.front().keys ? entries_.front().keys->size() : 0;
    entries_.pop_front();
  }
}

std::optional<std::vector<base::Uuid>> LocalChangeJournal::touched_between(
    std::uint64_t modified, std::uint64_t now) const {
  std::vector<base::Uuid> out;
  if (modified == now) return out;
  std::lock_guard lock(mu_);
  // The last entry that starts there: a table read back from the log's start passes its
  // changes again.
  const auto from = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const Entry& e) { return e.before == modified; });
  if (from == entries_.rend()) return std::nullopt;
  auto it = std::prev(from.base());
  std::uint64_t at = modified;
  for (; it != entries_.end(); ++it) {
    if (it->before != at || !it->keys) return std::nullopt;
    out.insert(out.end(), it->keys->begin(), it->keys->end());
    at = it->after;
    if (at == now) return out;
  }
  return std::nullopt;
}

}  // namespace ks::core
