/*
 * Checks the text form of core events and the rules of the broadcast channel that carries them.
 * Events enter through helpers such as doc_written and status_updated and come out of receivers
 * made by subscribe, which see only what is sent after they subscribed. Copies of the sender feed
 * one channel, and a receiver that falls behind by more than the capacity is told how many events
 * it lost. The last test runs in a child process because it turns on trace logging.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/debug.h"
#include "ks/core/events.h"
#include "ks/core/logging_init.h"
#include "ks/diag/logging_test_support.h"

namespace ks::core {
namespace {

// Repeats one byte over the whole id, which keeps the expected text easy to write: id(0x11) prints
// as nothing but ones.
base::Uuid id(std::uint8_t b) {
  std::array<std::uint8_t, 16> bytes{};
  bytes.fill(b);
  return base::Uuid::from_bytes(bytes);
}

TEST(CoreEvent, DebugForms) {
  // Optional payloads must show as None or Some(...), while a document id, which is not optional,
  // stands without a wrapper. Nested events keep both names, as in Sync(SyncStarted).
  const std::pair<CoreEvent, std::string> cases[] = {
      {core::core_event::MetadataChanged{core::actor::User{}}, "MetadataChanged(User(None))"},
      {core::core_event::MetadataChanged{core::actor::Sync{}}, "MetadataChanged(Sync)"},
      {core::core_event::DocumentWritten{id(0x11), core::actor::User{id(0x22)}},
       "DocumentWritten(11111111-1111-1111-1111-111111111111, "
       "User(Some(22222222-2222-2222-2222-222222222222)))"},
      {core::core_event::IpcChangesApplied{}, "IpcChangesApplied"},
      {core::core_event::PendingSharesChanged{}, "PendingSharesChanged"},
      {core::core_event::Sync{core::sync_increment::SyncStarted{}}, "Sync(SyncStarted)"},
      {core::core_event::Sync{core::sync_increment::PullingDocument{id(0xab), true}},
       "Sync(PullingDocument(abababab-abab-abab-abab-abababababab, true))"},
      {core::core_event::Sync{core::sync_increment::PushingDocument{id(0), false}},
       "Sync(PushingDocument(00000000-0000-0000-0000-000000000000, false))"},
      {core::core_event::Sync{core::sync_increment::SyncFinished{}}, "Sync(SyncFinished(None))"},
      {core::core_event::Sync{
           core::sync_increment::SyncFinished{KsErrKind(KsErrKind::ServerUnreachable)}},
       "Sync(SyncFinished(Some(ServerUnreachable)))"},
      {core::core_event::StatusUpdated{}, "StatusUpdated"},
      {core::core_event::UserSignedIn{}, "UserSignedIn"},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(base::debug_string(ev), want);
}

TEST(EventBus, LagReportAt16385) {
  auto events = create_event_channel();
  EXPECT_EQ(events.capacity(), 16384u);
  EXPECT_EQ(events.slots_in_use(), 0u) << "nothing is allocated before the first event";
  auto rx = subscribe(events);
  // One send more than the 16384 slots, numbered 0 to 16384, so the last send overwrites event 0
  // and no other.
  for (std::uint32_t i = 0; i < 16385; ++i) {
    std::array<std::uint8_t, 16> b{};
    // The number is spread over two bytes, low byte first, which gives each event its own id: 300
    // becomes 44 and 1.
    b[0] = static_cast<std::uint8_t>(i & 0xff);
    b[1] = static_cast<std::uint8_t>(i >> 8);
    doc_written(events, base::Uuid::from_bytes(b), core::actor::Sync{});
    // Slots are taken as events arrive: after numbers 0, 1 and 2 there are three in use, not the
    // full capacity.
    if (i == 2) {
      EXPECT_EQ(events.slots_in_use(), 3u);
    }
  }
  EXPECT_EQ(events.slots_in_use(), 16384u) << "the ring never grows past its capacity";
  // The loss comes out before any event, as an error holding the count: 16385 sent less 16384 kept
  // is 1.
  auto lag = rx.recv();
  ASSERT_FALSE(lag.has_value());
  EXPECT_EQ(lag.error(), runtime::RecvError::lagged(1));
  // Then the second-oldest of the events not read: number 1.
  auto next = rx.recv();
  ASSERT_TRUE(next.has_value());
  const auto* w = std::get_if<core::core_event::DocumentWritten>(&*next);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->id.bytes[0], 1);
  EXPECT_EQ(w->id.bytes[1], 0);
}

TEST(EventBus, ReceiversSeeWhatFollowsTheirSubscription) {
  auto events = create_event_channel();
  auto copy = events;      // every clone of the core shares the sender
  status_updated(events);  // nobody listens: lost
  auto a = subscribe(events);
  user_signed_in(copy);
  // Joins after UserSignedIn was sent, so its first event is PendingSharesChanged, while a
  // receives both.
  auto b = subscribe(copy);
  pending_shares_changed(events);
  sync_progress(events, core::sync_increment::SyncStarted{});

  EXPECT_EQ(a.recv().value(), CoreEvent(core::core_event::UserSignedIn{}));
  EXPECT_EQ(a.recv().value(), CoreEvent(core::core_event::PendingSharesChanged{}));
  EXPECT_EQ(a.recv().value(),
            CoreEvent(core::core_event::Sync{core::sync_increment::SyncStarted{}}));
  EXPECT_EQ(b.recv().value(), CoreEvent(core::core_event::PendingSharesChanged{}));
  EXPECT_EQ(b.recv().value(),
            CoreEvent(core::core_event::Sync{core::sync_increment::SyncStarted{}}));
  EXPECT_TRUE(a.try_recv().error().is_empty());
  EXPECT_TRUE(b.try_recv().error().is_empty());

  status_updated(events);
  EXPECT_EQ(a.recv().value(), CoreEvent(core::core_event::StatusUpdated{}));
  EXPECT_TRUE(a.try_recv().error().is_empty()) << "exactly one StatusUpdated";
}

// With nobody subscribed a send is a no-op: no line in the log even at trace, no slot taken, and
// a receiver that subscribes later never sees the event.
TEST(EventBus, AnEventNobodyReceivesIsDroppedQuietly) {
  const auto dir = diag::testing::temp_dir();
  // The child keeps the logging set up here out of the test process. Exit codes 3, 4 and 5 tell
  // which step failed, and _Exit ends the child at once without running the exit handlers it
  // shares with the parent.
  auto r = diag::testing::in_child([&] {
    LoggingConfig cfg;
    cfg.writeable_path = dir.string();
    cfg.logs = true;
    if (!init_logging(cfg, LoggingEnv{"trace", std::nullopt})) std::_Exit(3);
    auto events = create_event_channel();
    meta_changed(events, core::actor::User{});
    status_updated(events);
    if (events.slots_in_use() != 0) std::_Exit(4);
    auto late = subscribe(events);
    if (!late.try_recv().error().is_empty()) std::_Exit(5);
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const auto log = diag::testing::read_file(dir / "kestrelle.log");
  EXPECT_EQ(log.find("MetadataChanged"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ks::core
