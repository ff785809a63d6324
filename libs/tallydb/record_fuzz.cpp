// Feeds arbitrary bytes to the log reader the way a catch-up does: records, their events and
// the table payloads inside them. Nothing may crash, and no length read from the input may size
// an allocation beyond what the input holds (run with -malloc_limit_mb to catch that).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/uuid.h"
#include "tallydb/frame.h"
#include "tallydb/views/list.h"
#include "tallydb/views/lookup.h"
#include "tallydb/views/single.h"

namespace {

struct Record {
  std::uint64_t n = 0;
  std::string text;
  std::optional<std::array<std::uint8_t, 32>> mac;
  std::vector<base::Uuid> ids;
  static constexpr std::string_view kName = "Record";
  static constexpr auto fields() {
    return std::tuple{base::field("n", &Record::n), base::field("text", &Record::text),
                      base::field("mac", &Record::mac), base::field("ids", &Record::ids)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tallydb::SingleTable<Record> single;
  tallydb::LookupTable<base::Uuid, Record> lookup;
  tallydb::ListTable<std::int64_t> list;
  tallydb::TableView* tables[] = {&single, &lookup, &list};

  tallydb::FrameCursor records(base::ByteView(data, size));
  for (;;) {
    auto entry = records.next_log_entry();
    if (!entry || !*entry) break;
    auto* ev = std::get_if<tallydb::EventsEntry>(&**entry);
    if (ev == nullptr) continue;
    tallydb::FrameCursor events(ev->payload);
    for (;;) {
      auto frame = events.next_frame();
      if (!frame || !*frame) break;
      auto event = tallydb::decode_exact<tallydb::Event>(**frame);
      if (!event) continue;
      (void)tables[event->table_id % 3]->apply(event->last_modified.value_or(ev->seq_no),
                                               event->payload);
    }
  }
  return 0;
}
