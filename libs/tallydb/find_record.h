#pragma once
// Finding the record that last wrote a value: for reports of damage, which name the offset in
// the log where the damaged bytes lie. It reads the whole active log again, so it is for the
// rare path only.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/bytes.h"
#include "tallydb/log.h"

namespace tallydb {

// The offset in the active log of the last Events record holding an event of table `table_id`
// whose payload `writes` accepts; nothing when none does or the log cannot be read. Reading
// stops at the first record that does not decode.
std::optional<std::uint64_t> find_last_write(const DbLog& log, std::uint64_t table_id,
                                             const std::function<bool(base::ByteView)>& writes);

}  // namespace tallydb
