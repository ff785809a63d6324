#pragma once
// The core's event bus: one broadcast channel of CoreEvent values per core. Senders never wait
// and never fail; an event sent while nobody is subscribed is simply not delivered (a command
// that opens the core for one lookup has no subscriber, and that is no fault). A receiver that
// falls more than kEventCapacity events behind is told how many it missed.
//
//   EventSender events = create_event_channel();   // held by the core handle
//   EventReceiver rx = subscribe(events);
//   doc_written(events, id, actor::User{});
//   auto ev = rx.recv();                          // CoreEvent, or Lagged(n) / Closed
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/errors.h"
#include "ks/runtime/broadcast.h"

namespace ks::core {

inline constexpr std::string_view kEventsTarget = "vo_ra::service::events";
inline constexpr std::size_t kEventCapacity = 16384;

// Who made a change.
namespace actor {
// Through the services on the user's behalf; the id is the caller's and opaque to the core.
struct User {
  std::optional<base::Uuid> id;
  static constexpr std::string_view kName = "User";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("id", &User::id)}; }
  bool operator==(const User&) const = default;
};
struct Sync {
  static constexpr std::string_view kName = "Sync";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Sync&) const = default;
};
}  // namespace actor
using Actor = std::variant<core::actor::User, core::actor::Sync>;

// One step of a synchronisation.
namespace sync_increment {
struct SyncStarted {
  static constexpr std::string_view kName = "SyncStarted";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const SyncStarted&) const = default;
};
// `started`: the transfer of the body began (true) or ended (false).
struct PullingDocument {
  base::Uuid id;
  bool started = false;
  static constexpr std::string_view kName = "PullingDocument";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("id", &PullingDocument::id),
                      base::field("started", &PullingDocument::started)};
  }
  bool operator==(const PullingDocument&) const = default;
};
struct PushingDocument {
  base::Uuid id;
  bool started = false;
  static constexpr std::string_view kName = "PushingDocument";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("id", &PushingDocument::id),
                      base::field("started", &PushingDocument::started)};
  }
  bool operator==(const PushingDocument&) const = default;
};
// The kind of the error that ended the sync; absent when it succeeded.
struct SyncFinished {
  std::optional<KsErrKind> error;
  static constexpr std::string_view kName = "SyncFinished";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &SyncFinished::error)}; }
  bool operator==(const SyncFinished&) const = default;
};
}  // namespace sync_increment
using SyncIncrement =
    std::variant<core::sync_increment::SyncStarted, core::sync_increment::PullingDocument,
                 core::sync_increment::PushingDocument, core::sync_increment::SyncFinished>;

namespace core_event {
struct MetadataChanged {
  Actor actor;
  static constexpr std::string_view kName = "MetadataChanged";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("actor", &MetadataChanged::actor)};
  }
  bool operator==(const MetadataChanged&) const = default;
};
struct DocumentWritten {
  base::Uuid id;
  Actor actor;
  static constexpr std::string_view kName = "DocumentWritten";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("id", &DocumentWritten::id),
                      base::field("actor", &DocumentWritten::actor)};
  }
  bool operator==(const DocumentWritten&) const = default;
};
// A write transaction took in changes another process committed to the same data directory.
struct IpcChangesApplied {
  static constexpr std::string_view kName = "IpcChangesApplied";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const IpcChangesApplied&) const = default;
};
struct PendingSharesChanged {
  static constexpr std::string_view kName = "PendingSharesChanged";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const PendingSharesChanged&) const = default;
};
struct Sync {
  SyncIncrement increment;
  static constexpr std::string_view kName = "Sync";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("increment", &Sync::increment)}; }
  bool operator==(const Sync&) const = default;
};
struct StatusUpdated {
  static constexpr std::string_view kName = "StatusUpdated";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const StatusUpdated&) const = default;
};
struct UserSignedIn {
  static constexpr std::string_view kName = "UserSignedIn";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const UserSignedIn&) const = default;
};
}  // namespace core_event
// The order of the alternatives is the order of the status subscriber's rules.
using CoreEvent = std::variant<core::core_event::MetadataChanged, core::core_event::DocumentWritten,
                               core::core_event::IpcChangesApplied,
                               core::core_event::PendingSharesChanged, core::core_event::Sync,
                               core::core_event::StatusUpdated, core::core_event::UserSignedIn>;

using EventSender = runtime::Sender<CoreEvent>;
using EventReceiver = runtime::Receiver<CoreEvent>;

// A channel of kEventCapacity slots without receivers (the one made with it is dropped at once).
// The slots are allocated as events first fill them.
EventSender create_event_channel();

// Sends a copy of the event to every receiver subscribed now; with none, does nothing.
void queue_event(const EventSender& events, const CoreEvent& event);

void meta_changed(const EventSender& events, Actor actor);
void doc_written(const EventSender& events, const base::Uuid& id, Actor actor);
void sync_progress(const EventSender& events, SyncIncrement increment);
void status_updated(const EventSender& events);
void pending_shares_changed(const EventSender& events);
void user_signed_in(const EventSender& events);

// A receiver of every event sent from now on.
EventReceiver subscribe(const EventSender& events);

}  // namespace ks::core
