/*
 * Builds the core's broadcast channel and feeds it: each helper wraps its arguments in one event
 * type and passes it to queue_event, the single place that sends.
 */
#include "ks/core/events.h"


namespace ks::core {

EventSender create_event_channel() {
  auto [tx, rx] = runtime::channel<CoreEvent>(kEventCapacity);
  // `rx` ends here, leaving the channel without receivers. The move is explicit because a
  // structured binding is not moved implicitly on return.
  return std::move(tx);
}

void queue_event(const EventSender& events, const CoreEvent& event) {
  (void)events.send(event);
}

void meta_changed(const EventSender& events, Actor actor) {
  queue_event(events, core::core_event::MetadataChanged{std::move(actor)});
}

void doc_written(const EventSender& events, const base::Uuid& id, Actor actor) {
  queue_event(events, core::core_event::DocumentWritten{id, std::move(actor)});
}

void sync_progress(const EventSender& events, SyncIncrement increment) {
  queue_event(events, core::core_event::Sync{std::move(increment)});
}

void status_updated(const EventSender& events) {
  queue_event(events, core::core_event::StatusUpdated{});
}

void pending_shares_changed(const EventSender& events) {
  queue_event(events, core::core_event::PendingSharesChanged{});
}

void user_signed_in(const EventSender& events) {
  queue_event(events, core::core_event::UserSignedIn{});
}

EventReceiver subscribe(const EventSender& events) {
  return events.subscribe();
}

}  // namespace ks::core
