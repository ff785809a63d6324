// Two devices of one account against a local server that loses files: whatever the server lost,
// a sync ends in a valid tree on every device, and nothing written here and not pushed is lost.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/service/documents.h"
#include "ks/service/files_frame.h"
#include "ks/tree/edits.h"
#include "ks/tree/validate.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "support/sync_devices.h"

namespace sync_prune_test {
namespace {

namespace svc = ks::service;
using base::Uuid;
using test_support::AccountDevices;
using test_support::attach;
using test_support::SeenTree;
using test_support::SyncDevice;
using test_support::TestServer;
using test_support::lose;
using test_support::make;
using test_support::paths_of;
using test_support::write;

// The paths of the documents that read `content`.
std::vector<std::string> holding(const SeenTree& t, const std::string& content) {
  std::vector<std::string> out;
  for (const auto& [p, f] : t)
    if (f.document && f.content == content) out.push_back(p);
  return out;
}

std::string shown(const SeenTree& t) {
  std::string out;
  for (const auto& [p, f] : t) out += p + (f.document ? " = " + f.content : "") + "\n";
  return out;
}

void converge(SyncDevice& a, SyncDevice& b) {
  for (int round = 0; round < 2; ++round) {
    b.sync_ok();
    a.sync_ok();
  }
  EXPECT_EQ(shown(a.tree()), shown(b.tree()));
}

TEST(SyncPrune, AFolderLostWithoutItsChildrenLeavesAValidTreeOnBothDevices) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid dir = make(a, "/dir/");
  make(a, "/dir/sub/");
  const Uuid g = make(a, "/dir/sub/g.md", "g");
  make(a, "/dir/h.md", "h");
  make(a, "/keep.md", "keep");
  a.sync_ok();
  b.sync_ok();
  write(b, g, "g edited on b");

  lose(server, {dir});
  converge(a, b);
  const SeenTree t = a.tree();
  EXPECT_EQ(holding(t, "g edited on b").size(), 1u) << shown(t);
  EXPECT_EQ(holding(t, "h").size(), 1u) << shown(t);
  EXPECT_TRUE(t.contains("/keep.md")) << shown(t);
  EXPECT_FALSE(t.contains("/dir/")) << shown(t);
}

TEST(SyncPrune, AnUnpushedEditOfALostDocumentIsKeptAsACopy) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/notes/");
  const Uuid x = make(a, "/notes/x.md", "x");
  const Uuid y = make(a, "/notes/y.md", "y");
  const Uuid top = make(a, "/top.md", "top");
  a.sync_ok();
  b.sync_ok();
  write(b, x, "x edited on b");
  write(b, top, "top edited on b");

  // x and top were edited here and not pushed; y was not.
  lose(server, {x, y, top});
  converge(a, b);
  const SeenTree t = a.tree();
  const auto xs = holding(t, "x edited on b");
  ASSERT_EQ(xs.size(), 1u) << shown(t);
  EXPECT_TRUE(xs[0].starts_with("/notes/x")) << "kept in the nearest writable folder: " << xs[0];
  EXPECT_EQ(holding(t, "top edited on b").size(), 1u) << shown(t);
  EXPECT_TRUE(holding(t, "y").empty()) << shown(t);
}

TEST(SyncPrune, ARescuedDocumentKeepsItsAttachmentsFolder) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  const Uuid lost = make(a, "/lost/");
  a.sync_ok();
  b.sync_ok();
  const Uuid doc = make(b, "/lost/doc.md", "only b has this");
  const Uuid folder = attach(b, doc);

  lose(server, {lost});
  converge(a, b);
  for (SyncDevice* d : {&a, &b}) {
    auto f = svc::get_attachments_folder(*d->core, doc);
    ASSERT_TRUE(f) << base::debug_string(f.error());
    ASSERT_TRUE(*f) << "the attachments folder went with the rescued document";
    EXPECT_EQ((*f)->id, folder);
    EXPECT_EQ((*f)->parent, a.root());
  }
  EXPECT_EQ(holding(a.tree(), "only b has this").size(), 1u) << shown(a.tree());
}

// b made an attachments folder for a synced document, and a document in it; the server then lost
// the document. When b had edited it too, the folder goes with the copy that keeps the edit, as
// the copy's own; else the document goes and what was made in the folder goes under the root.
TEST(SyncPrune, AttachmentsMadeHereOfALostDocumentAreKept) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited here" : "not edited here");
    TestServer server;
    AccountDevices devices(server, 2);
    auto& a = devices.at(0);
    auto& b = devices.at(1);
    const Uuid notes = make(a, "/notes/");
    const Uuid doc = make(a, "/notes/doc.md", "synced");
    a.sync_ok();
    b.sync_ok();
    if (edited) write(b, doc, "b's edit");
    const Uuid folder = attach(b, doc);
    auto inside = svc::create_file(*b.core, "photo.png", folder, ks::model::file_type::Document{});
    ASSERT_TRUE(inside) << base::debug_string(inside.error());
    write(b, inside->id, "pixels");

    lose(server, {doc});
    converge(a, b);
    const SeenTree t = a.tree();
    EXPECT_TRUE(holding(t, "synced").empty()) << shown(t);
    if (!edited) {
      EXPECT_EQ(paths_of(t), (std::set<std::string>{"/", "/notes/", "/photo.png"})) << shown(t);
      EXPECT_EQ(holding(t, "pixels"), std::vector<std::string>{"/photo.png"}) << shown(t);
      continue;
    }
    // Listings leave attachments folders out; the copy and what it holds are asked for by id.
    EXPECT_EQ(paths_of(t), (std::set<std::string>{"/", "/notes/", "/notes/doc copy.md"}))
        << shown(t);
    ASSERT_EQ(holding(t, "b's edit"), std::vector<std::string>{"/notes/doc copy.md"}) << shown(t);
    const Uuid copy = t.at("/notes/doc copy.md").id;
    for (SyncDevice* d : {&a, &b}) {
      auto f = svc::get_attachments_folder(*d->core, copy);
      ASSERT_TRUE(f) << base::debug_string(f.error());
      ASSERT_TRUE(*f) << "the attachments folder went with the copy";
      EXPECT_EQ((*f)->id, folder);
      EXPECT_EQ((*f)->parent, notes);
      EXPECT_EQ((*f)->name, "doc copy-attachments");
      auto photo = svc::get_file_by_id(*d->core, inside->id);
      ASSERT_TRUE(photo) << base::debug_string(photo.error());
      EXPECT_EQ(photo->parent, folder);
      auto body = svc::read_document(*d->core, inside->id, false);
      ASSERT_TRUE(body) << base::debug_string(body.error());
      EXPECT_EQ(std::string(body->begin(), body->end()), "pixels");
    }
  }
}

TEST(SyncPrune, ALostRootIsAnErrorThatChangesNothing) {
  TestServer server;
  AccountDevices devices(server, 2);
  auto& a = devices.at(0);
  auto& b = devices.at(1);
  make(a, "/x.md", "x");
  a.sync_ok();
  b.sync_ok();
  make(b, "/new.md", "new");
  const auto tables = a.tables();

  lose(server, {a.root()});
  for (SyncDevice* d : {&a, &b}) {
    auto r = d->core->sync();
    ASSERT_FALSE(r);
    EXPECT_NE(base::debug_string(r.error()).find("root folder"), std::string::npos)
        << base::debug_string(r.error());
  }
  EXPECT_EQ(a.tables(), tables) << "nothing of the tree is pruned";
  EXPECT_EQ(b.tree().at("/new.md").content, "new");
}

}  // namespace
}  // namespace sync_prune_test
