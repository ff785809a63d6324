/*
 * Scans the active log from its start with two nested cursors, one over the records and one over
 * the events in each Events record, keeping the offset of the latest match.
 */
#include "tallydb/find_record.h"

#include <variant>

#include "tallydb/frame.h"

namespace tallydb {

std::optional<std::uint64_t> find_last_write(const DbLog& log, std::uint64_t table_id,
                                             const std::function<bool(base::ByteView)>& writes) {
  auto size = log.file_size();
  if (!size) return std::nullopt;
  auto bytes = log.read_at(0, static_cast<std::size_t>(*size));
  if (!bytes) return std::nullopt;
  std::optional<std::uint64_t> found;
  FrameCursor records(*bytes);
  for (;;) {
    // Taken before the read, which moves the cursor past the record.
    const std::size_t at = records.position();
    auto entry = records.next_log_entry();
    if (!entry || !*entry) return found;
    const auto* ev = std::get_if<EventsEntry>(&**entry);
    if (!ev) continue;
    FrameCursor events(ev->payload);
    for (;;) {
      auto frame = events.next_frame();
      // A bad inner frame ends this record's events only; the outer scan goes on.
      if (!frame || !*frame) break;
      auto event = decode_exact<Event>(**frame);
      if (event && event->table_id == table_id && writes(event->payload)) found = at;
    }
  }
}

}  // namespace tallydb
