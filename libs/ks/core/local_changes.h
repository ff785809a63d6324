#pragma once
// What this process's commits did to the local-changes table (CoreV5.local_metadata), kept so
// that a reader who knew the table at one point can follow it to the next by the keys each
// commit touched instead of reading every key again: the status's list of local changes is as
// long as the account is unsynced, and it is asked after every change.
//
// Each entry names the table's last change before and after its commit (tallydb's
// last_modified), so a reader follows the entries only while they chain from where it stands;
// anything else that moved the table (another process's records read back, a reopen) breaks the
// chain, as does a commit that cleared the table or failed, and the reader reads the whole table
// as before. Written under the database's write lock, read under its read lock or the write lock.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "base/uuid.h"

namespace ks::core {

class LocalChangeJournal {
 public:
  // The table's last change before and after a commit that moved it, and the keys it inserted
  // or removed (nothing when any key may have changed).
  void note(std::uint64_t before, std::uint64_t after, std::optional<std::vector<base::Uuid>> keys);

  // The keys touched since the table stood at `modified` (its last_modified then), up to where it
  // stands at `now`, with repeats; nothing when the entries kept do not lead from one to the other.
  std::optional<std::vector<base::Uuid>> touched_between(std::uint64_t modified,
                                                         std::uint64_t now) const;

  // At most this many keys are kept; a reader further behind reads the whole table.
  static constexpr std::size_t kKeptKeys = 1u << 16;

 private:
  struct Entry {
    std::uint64_t before = 0, after = 0;
    std::optional<std::vector<base::Uuid>> keys;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  std::size_t kept_keys_ = 0;
};

}  // namespace ks::core
