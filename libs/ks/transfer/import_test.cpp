/*
 * Runs planning and performing of imports against a temporary disk folder and a store, and
 * compares the outcome in plain text forms. Small helpers turn plan entries, actions and progress
 * reports into strings, so one comparison covers content, order and missing or extra items. The
 * planning tests check walking order, name matching, skip reasons and sizes; the performing ones
 * check observer events, the resulting tree, and the steps and files of the body store. Some go
 * through import_planned_with, whose batching argument sets the batch size and can make chosen
 * items fail.
 */
#include "ks/transfer/import.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <variant>

#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/document_content.h"
#include "ks/tree/validate.h"
#include "ks/model/err_test_support.h"
#include "ks/service/files_frame.h"
#include "ks/service/files_test_support.h"
#include "ks/transfer/transfer_test_support.h"

namespace ks::transfer {
namespace {

using service::testing::ServiceCore;
using test_support::tag_of;
using testing::DiskDir;
using testing::make_document;
using testing::make_folder;
using testing::tree_snapshot;
namespace act = import_action;
namespace kind = import_entry_kind;
namespace prog = import_progress;
namespace fs = std::filesystem;

// One entry of a plan in a form that reads well in a failure: path below the disk folder,
// folder or document, and the action without its id.
struct Seen {
  std::string path;
  bool folder;
  std::string action;
  // Lets whole vectors be compared, so a surplus, missing or misplaced entry fails the test just
  // as a wrong action does.
  bool operator==(const Seen&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Seen;
// without it a failure would print raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.path << (s.folder ? " folder " : " doc ") << s.action << "}";
}

std::string action_text(const ImportAction& a) {
  if (std::holds_alternative<act::Create>(a)) return "Create";
  if (std::holds_alternative<act::Update>(a)) return "Update";
  if (std::holds_alternative<act::Unchanged>(a)) return "Unchanged";
  // Skip is the one alternative left here. If the variant gained another, std::get would throw
  // until a branch is added for it above.
  return "Skip(" + base::debug_string(std::get<act::Skip>(a).reason) + ")";
}

std::vector<Seen> seen_of(const ImportPlan& plan, const fs::path& base) {
  std::vector<Seen> out;
  for (const auto& e : plan.entries) {
    // Works on the path's text alone, so it also serves missing items and links, and it keeps
    // "src/sub/.." as written where a resolving call would shorten it.
    std::string rel = e.disk_path.lexically_relative(base).native();
    // A source given as "src/sub/" keeps its trailing slash; dropping it lets the expected text be
    // "src/sub" for both spellings.
    if (rel.ends_with('/')) rel.pop_back();
    out.push_back({rel,
                   std::holds_alternative<kind::Folder>(e.kind), action_text(e.action)});
  }
  return out;
}

// What an observer was told, as text: "Total(3)", "Started(<rel>)", "Finished(<name>)".
struct Recorded {
  fs::path base;
  std::vector<std::string> events;
  // The returned function holds a pointer to this object, so the Recorded must stay in place and
  // outlive each import it observes.
  ImportObserver observer() {
    return [this](const ImportProgress& p) {
      if (const auto* t = std::get_if<prog::Total>(&p))
        events.push_back("Total(" + std::to_string(t->count) + ")");
      else if (const auto* s = std::get_if<prog::Started>(&p))
        events.push_back("Started(" + fs::path(s->path).lexically_relative(base).native() + ")");
      else
        events.push_back("Finished(" + std::get<prog::Finished>(p).file.name + ")");
    };
  }
};

// The key is made up on the spot because the length does not depend on it. The tests that use this
// check how a plan applies the figure; the figure itself is compared with real encrypted bodies in
// the EncryptedSizeOf test.
std::uint64_t encrypted_len(const std::string& content) {
  return *encrypted_size_of(model::new_aes_key(), testing::text_bytes(content));
}

// One disk folder holds importable files beside an example of each skip reason. Skipped items must
// appear in the plan too, at their sorted place, so the full list is compared.
TEST(PlanImport, WalksDepthFirstInByteOrderWithoutFollowingLinksOrHiddenEntries) {
  ServiceCore c;
  DiskDir d;
  d.file("src/b.md", "bee");
  d.file("src/a.md", "");
  d.file("src/.hidden", "x");
  d.file("src/.hfolder/inner.md", "x");
  d.file("src/sub/c.txt", "c");
  // The byte 0xff cannot occur in UTF-8, so the file is readable but its name is not acceptable.
  // The disk must allow arbitrary bytes in names.
  d.file("src/bad\xff", "z");
  d.link("src/link", "a.md");
  // Nothing writes to this pipe, so a planner that tried to read it would hang the test and not
  // merely fail it.
  ASSERT_EQ(::mkfifo(d.at("src/fifo").c_str(), 0600), 0);

  auto plan = plan_import(c.ks(), {d.at("src")}, c.root(), ExistingPolicy::Copy);
  ASSERT_TRUE(plan) << base::debug_string(plan.error());
  EXPECT_EQ(plan->dest, c.root());
  // The order is by bytes: "." comes before letters, so the dot names lead and "b.md" precedes
  // "bad". The hidden folder has an entry of its own, but inner.md has none, because a skipped
  // folder is not listed.
  const std::vector<Seen> want = {
      {"src", true, "Create"},
      {"src/.hfolder", true, "Skip(Hidden)"},
      {"src/.hidden", false, "Skip(Hidden)"},
      {"src/a.md", false, "Create"},
      {"src/b.md", false, "Create"},
      {"src/bad\xff", false, "Skip(Unreadable)"},
      {"src/fifo", false, "Skip(Unsupported)"},
      {"src/link", false, "Skip(Unsupported)"},
      {"src/sub", true, "Create"},
      {"src/sub/c.txt", false, "Create"},
  };
  EXPECT_EQ(seen_of(*plan, d.dir.path), want);

  // A path missing from the plan is reported as a failure and answered with zeros, so the
  // remaining checks still run. Asking for a folder's path would throw, since folders carry no
  // sizes.
  auto sizes = [&](const std::string& rel) {
    for (const auto& e : plan->entries)
      if (e.disk_path == d.at(rel)) return std::get<kind::Document>(e.kind);
    ADD_FAILURE() << rel;
    return kind::Document{};
  };
  // The 1000 is the allowance each new document is charged beyond its body. Even an empty file has
  // a stored body, so its encrypted size is encrypted_len("") and not 0.
  EXPECT_EQ(sizes("src/a.md"), (kind::Document{0, encrypted_len(""), encrypted_len("") + 1000}));
  EXPECT_EQ(sizes("src/b.md"),
            (kind::Document{3, encrypted_len("bee"), encrypted_len("bee") + 1000}));
  EXPECT_EQ(sizes("src/link"), (kind::Document{}));
  EXPECT_EQ(sizes("src/.hidden"), (kind::Document{}));
}

// Each name in the folder sets up one outcome of matching: same content, other content, empty on
// both sides, empty only in the tree, a name taken by the other type, and a name that differs only
// in case.
TEST(PlanImport, UpdateMatchesNamesExactlyAndComparesContentByHmac) {
  ServiceCore c;
  auto docs = make_folder(c.ks(), c.root(), "docs");
  auto same = make_document(c.ks(), docs.id, "same.md", "one");
  // Long enough that its stored body, even after 600 equal bytes compress well, is larger than
  // that of "new". The update therefore shrinks the document, and usage_increase has to stop at 0.
  auto changed = make_document(c.ks(), docs.id, "changed.md", std::string(600, 'q') + "old");
  auto never = make_document(c.ks(), docs.id, "never.md", "");
  auto blank = make_document(c.ks(), docs.id, "blank.md", "");
  // This document and the folder "filey" take names that the disk uses for the opposite type.
  // Neither may be matched, so both disk items are planned as Create.
  make_document(c.ks(), docs.id, "Folderish", "doc");
  make_folder(c.ks(), docs.id, "filey");
  auto sub = make_folder(c.ks(), docs.id, "sub");

  DiskDir d;
  d.file("docs/same.md", "one");
  // Same content as same.md under a name differing only in case, so a match that ignored case
  // would show up as Unchanged. The disk itself must tell the two names apart.
  d.file("docs/Same.md", "one");
  d.file("docs/changed.md", "new");
  d.file("docs/never.md", "");
  d.file("docs/blank.md", "x");
  d.file("docs/Folderish/in.md", "i");
  d.file("docs/filey", "f");
  d.file("docs/sub/deep.md", "d");

  auto plan = plan_import(c.ks(), {d.at("docs")}, c.root(), ExistingPolicy::Update);
  ASSERT_TRUE(plan) << base::debug_string(plan.error());
  // Capitals sort before small letters in byte order, which puts Folderish and Same.md ahead of
  // blank.md. The file in Folderish is new because its folder is.
  const std::vector<Seen> want = {
      {"docs", true, "Unchanged"},         {"docs/Folderish", true, "Create"},
      {"docs/Folderish/in.md", false, "Create"}, {"docs/Same.md", false, "Create"},
      {"docs/blank.md", false, "Update"},  {"docs/changed.md", false, "Update"},
      {"docs/filey", false, "Create"},     {"docs/never.md", false, "Unchanged"},
      {"docs/same.md", false, "Unchanged"}, {"docs/sub", true, "Unchanged"},
      {"docs/sub/deep.md", false, "Create"},
  };
  EXPECT_EQ(seen_of(*plan, d.dir.path), want);

  auto entry = [&](const std::string& rel) -> const ImportEntry& {
    for (const auto& e : plan->entries)
      if (e.disk_path == d.at(rel)) return e;
    ADD_FAILURE() << rel;
    return plan->entries.front();
  };
  // The list above leaves ids out, so the ids are checked here; a right action aimed at the wrong
  // file would otherwise pass.
  EXPECT_EQ(entry("docs").action, ImportAction(act::Unchanged{docs.id}));
  EXPECT_EQ(entry("docs/sub").action, ImportAction(act::Unchanged{sub.id}));
  EXPECT_EQ(entry("docs/same.md").action, ImportAction(act::Unchanged{same.id}));
  EXPECT_EQ(entry("docs/never.md").action, ImportAction(act::Unchanged{never.id}));
  EXPECT_EQ(entry("docs/blank.md").action, ImportAction(act::Update{blank.id}));
  EXPECT_EQ(entry("docs/changed.md").action, ImportAction(act::Update{changed.id}));
  // An unchanged document counts what is already stored and adds nothing; a document that
  // shrinks adds nothing either.
  auto same_file = service::get_file_by_id(c.ks(), same.id);
  EXPECT_EQ(std::get<kind::Document>(entry("docs/same.md").kind),
            (kind::Document{3, same_file->size_bytes - 1000, 0}));
  const auto shrunk = std::get<kind::Document>(entry("docs/changed.md").kind);
  EXPECT_EQ(shrunk.encrypted_size, encrypted_len("new"));
  EXPECT_EQ(shrunk.usage_increase, 0u);
  const auto grown = std::get<kind::Document>(entry("docs/blank.md").kind);
  // The empty document counts as 0 stored bytes, so the whole new body is added. The allowance is
  // not, because the document already exists.
  EXPECT_EQ(grown.usage_increase, encrypted_len("x"));

  // With Copy, the same names change nothing: everything readable is new.
  auto copy = plan_import(c.ks(), {d.at("docs")}, c.root(), ExistingPolicy::Copy);
  ASSERT_TRUE(copy);
  // Nothing in this disk folder is hidden or unreadable, so the check can hold for each entry,
  // folders included.
  for (const auto& e : copy->entries) EXPECT_EQ(action_text(e.action), "Create") << e.disk_path;
}

// Each case is planned with Copy against the same tree; planning changes nothing, so the cases
// cannot influence one another.
TEST(PlanImport, SourcesAndDestinationsAtTheEdges) {
  ServiceCore c;
  DiskDir d;
  d.file("src/sub/x.md", "x");
  auto doc = make_document(c.ks(), c.root(), "note.md", "n");

  struct Case {
    std::string what;
    std::vector<fs::path> sources;
    std::vector<Seen> want;
  };
  // The table's own initialisers create ".dot.md" and "ln", so both are on disk before the first
  // case runs. That disturbs no other case, as none uses the disk folder itself as a source.
  const std::vector<Case> cases = {
      {"no sources", {}, {}},
      {"a source inside another is met once, in the other's walk",
       {d.at("src/sub/x.md"), d.at("src")},
       {{"src", true, "Create"}, {"src/sub", true, "Create"}, {"src/sub/x.md", false, "Create"}}},
      {"the same source twice is planned twice",
       {d.at("src/sub"), d.at("src/sub/")},
       {{"src/sub", true, "Create"},
        {"src/sub/x.md", false, "Create"},
        {"src/sub", true, "Create"},
        {"src/sub/x.md", false, "Create"}}},
      {"a missing source", {d.at("gone.md")}, {{"gone.md", false, "Skip(Unreadable)"}}},
      {"a path without a final name is not listed",
       {d.at("src/sub/..")},
       {{"src/sub/..", true, "Skip(Unreadable)"}}},
      {"a hidden source is imported", {d.file(".dot.md", "h")}, {{".dot.md", false, "Create"}}},
      {"a link named as the source", {d.link("ln", d.at("src"))}, {{"ln", false, "Skip(Unsupported)"}}},
  };
  for (const auto& t : cases) {
    auto plan = plan_import(c.ks(), t.sources, c.root(), ExistingPolicy::Copy);
    ASSERT_TRUE(plan) << t.what;
    EXPECT_EQ(seen_of(*plan, d.dir.path), t.want) << t.what;
  }

  auto on_doc = plan_import(c.ks(), {d.at("src")}, doc.id, ExistingPolicy::Copy);
  ASSERT_FALSE(on_doc);
  const ValidationFailure* v = on_doc.error().kind().validation_failure();
  // Checked for null before use: the pointer is filled only if the error is of the validation
  // kind, and the next line reads through it.
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, ValidationFailure::non_folder_with_children(doc.id));
  EXPECT_EQ(on_doc.error().user_text(), "A document or a link was treated as a folder.");
  // A fresh random id names nothing in the tree, so the lookup's own error comes back and not the
  // validation one above.
  EXPECT_EQ(tag_of(plan_import(c.ks(), {d.at("src")}, base::Uuid::new_v4(),
                               ExistingPolicy::Copy)),
            KsErrTag::FileNonexistent);
}

// Covers an empty file, an empty folder, names with spaces and names and content outside ASCII,
// all of which must arrive unchanged, while the hidden file is left out without making the import
// fail.
TEST(ImportFiles, ReportsEveryItemAndBuildsTheTreeAsOnDisk) {
  ServiceCore c;
  DiskDir d;
  d.file("trip/notes.md", "# day one\n");
  d.file("trip/empty", "");
  d.file("trip/ünï cödé/日本.txt", "こんにちは");
  d.folder("trip/nothing here");
  d.file("trip/.cache", "hidden");

  Recorded r{d.dir.path};
  // Subscribed before the import starts, so that the events counted at the end include those of
  // the first file.
  auto rx = core::subscribe(c.ks().events);
  ASSERT_TRUE(import_files(c.ks(), {d.at("trip")}, c.root(), r.observer()));
  // Three folders and three documents make 6; .cache is not counted. "notes.md" comes before
  // "nothing here" because "e" sorts before "h", and the first byte of "ü" lies above ASCII, which
  // puts that folder last.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "Total(6)",
                          "Started(trip)", "Finished(trip)",
                          "Started(trip/empty)", "Finished(empty)",
                          "Started(trip/notes.md)", "Finished(notes.md)",
                          "Started(trip/nothing here)", "Finished(nothing here)",
                          "Started(trip/ünï cödé)", "Finished(ünï cödé)",
                          "Started(trip/ünï cödé/日本.txt)", "Finished(日本.txt)",
                      }));
  // Folders are shown with a trailing slash and no content, which tells the empty folder "nothing
  // here/" from the empty document "empty".
  EXPECT_EQ(tree_snapshot(c.ks(), "/trip"), (std::map<std::string, std::string>{
                                                {"empty", ""},
                                                {"nothing here/", ""},
                                                {"notes.md", "# day one\n"},
                                                {"ünï cödé/", ""},
                                                {"ünï cödé/日本.txt", "こんにちは"},
                                            }));
  // One MetadataChanged per new file, and a DocumentWritten after each document's.
  std::size_t meta = 0, docs = 0;
  for (const auto& e : service::testing::drain(rx)) {
    meta += std::holds_alternative<core::core_event::MetadataChanged>(e) ? 1 : 0;
    docs += std::holds_alternative<core::core_event::DocumentWritten>(e) ? 1 : 0;
  }
  // Six metadata changes stand for the three folders and three documents. The three writes include
  // the empty file's, so an empty document is given a body as well.
  EXPECT_EQ(meta, 6u);
  EXPECT_EQ(docs, 3u);
}

// Each body is flushed before any is renamed into place, and the folder of bodies is synced once
// for the batch after every rename, not once a file.
TEST(ImportFiles, ABatchFlushesEachBodyRenamesThemAllAndSyncsTheirFolderOnce) {
  ServiceCore c;
  DiskDir d;
  // Six notes and their folder make seven entries. The single SyncDir expected below relies on all
  // of them fitting into one batch of the default size.
  for (int i = 0; i < 6; ++i)
    d.file("notes/n" + std::to_string(i) + ".md", "note " + std::to_string(i));
  std::mutex mu;
  std::vector<core::DurableStep> steps;
  c.blocking->core.docs.set_observer([&](core::DurableStep s, const std::string&) {
    // Guards the list in case the store reports steps from several threads at once; only the order
    // in which steps arrive here is compared.
    std::lock_guard lock(mu);
    steps.push_back(s);
  });
  ASSERT_TRUE(import_files(c.ks(), {d.at("notes")}, c.root(), {}));
  c.blocking->core.docs.set_observer({});
  auto count = [&](core::DurableStep s) { return std::count(steps.begin(), steps.end(), s); };
  EXPECT_EQ(count(core::DurableStep::SyncFile), 6);
  EXPECT_EQ(count(core::DurableStep::Rename), 6);
  EXPECT_EQ(count(core::DurableStep::SyncDir), 1);
  const auto first_rename = std::find(steps.begin(), steps.end(), core::DurableStep::Rename);
  // No flush may follow the first rename. Together with the count of six this means each body was
  // flushed before any body took its final name.
  EXPECT_EQ(std::count(first_rename, steps.end(), core::DurableStep::SyncFile), 0);
  ASSERT_FALSE(steps.empty());
  // Being the last step, the folder's sync comes after all six renames and so covers them all.
  EXPECT_EQ(steps.back(), core::DurableStep::SyncDir);
  EXPECT_EQ(tree_snapshot(c.ks(), "/notes").size(), 6u);
}

// Body by body: written, flushed, renamed into place, its folder synced, and only then reported
// finished. And every body of a batch is written before the first of that batch is flushed, so
// the flushes find the data on its way: with more bodies than are stored at once, a store that
// flushes each body as it writes it flushes one before it writes a later one. In one batch and
// in several, whose bodies are written while the batch before goes into the tree.
TEST(ImportPlanned, EveryBodyOfABatchIsWrittenBeforeItsFirstFlushAndEachIsDurableBeforeItIsReported) {
  // The folder and 20 notes make 21 entries: one batch at 256, and batches of 6, 6, 6 and 3 at
  // six.
  for (const std::size_t batch_size : {std::size_t{256}, std::size_t{6}}) {
    SCOPED_TRACE(batch_size);
    ServiceCore c;
    DiskDir d;
    constexpr std::size_t kNotes = 20;
    for (std::size_t i = 0; i < kNotes; ++i)
      d.file("notes/n" + std::to_string(i) + ".md", "note " + std::to_string(i));
    std::mutex mu;
    struct Step {
      std::string what;  // a store step's name, or "Finished"
      std::string path;  // the store's path, or the finished file's id
    };
    std::vector<Step> steps;
    // Store steps and Finished reports go into the same list under the same lock, so positions in
    // it can be compared as an order across both sources.
    c.blocking->core.docs.set_observer([&](core::DurableStep s, const std::string& path) {
      std::lock_guard lock(mu);
      // The step's value is used as an index into its names, which needs the enum to count up from
      // 0 in the order of that array.
      steps.push_back({std::string(enum_names(s)[static_cast<std::size_t>(s)]), path});
    });
    ImportObserver observer = [&](const ImportProgress& p) {
      const auto* f = std::get_if<prog::Finished>(&p);
      // Folders have no body and so no store steps to compare with; only documents are recorded as
      // finished.
      if (!f || model::is_folder(f->file.file_type)) return;
      std::lock_guard lock(mu);
      steps.push_back({"Finished", f->file.id.to_string()});
    };
    auto plan = plan_import(c.ks(), {d.at("notes")}, c.root(), ExistingPolicy::Copy);
    ASSERT_TRUE(plan);
    detail::ImportBatching batching;
    batching.max_entries = batch_size;
    ASSERT_TRUE(detail::import_planned_with(c.ks(), *plan, observer, batching));
    c.blocking->core.docs.set_observer({});

    // An absent step gets the list's size, a position later than any real one. An empty path
    // matches any path.
    const auto first = [&](const std::string& what, const std::string& path, std::size_t from) {
      for (std::size_t i = from; i < steps.size(); ++i)
        if (steps[i].what == what && (path.empty() || steps[i].path == path)) return i;
      return steps.size();
    };
    // Each batch's bodies go into place before one sync of their folder: the batch of a body
    // is the sync after its rename. Its latest write and its earliest flush.
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> batches;
    std::size_t written = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].what != "WriteFile") continue;
      ++written;
      // The pending name is the final one plus a dot, a 36-character uuid and ".pending", so 37 +
      // 8 = 45 characters are cut from its end.
      const std::string pending = steps[i].path;
      // "{documents}/{id}-{hmac}.{uuid}.pending"
      const std::string final_path = pending.substr(0, pending.size() - 37 - 8);
      // The file name begins with the document's id, whose text form has 36 characters. It
      // connects the store's steps with the Finished report, which is recorded under the id.
      const std::string id = fs::path(final_path).filename().native().substr(0, 36);
      const std::size_t flushed = first("SyncFile", pending, 0);
      const std::size_t renamed = first("Rename", final_path, 0);
      ASSERT_LT(renamed, steps.size()) << final_path;
      // Searched from the rename onward, because the same folder is also synced for earlier
      // batches and one of those syncs would be found first.
      const std::size_t synced = first("SyncDir", fs::path(final_path).parent_path(), renamed);
      const std::size_t reported = first("Finished", id, 0);
      ASSERT_LT(reported, steps.size()) << id;
      // Looks past the first flush of this same file; finding nothing gives the list's size.
      EXPECT_EQ(first("SyncFile", pending, flushed + 1), steps.size()) << "flushed twice";
      EXPECT_LT(i, flushed) << pending;
      EXPECT_LT(flushed, renamed) << pending;
      EXPECT_LT(synced, reported) << "reported before its folder was synced: " << id;
      // Bodies of one batch share the position of their sync, which serves as the key. The first
      // body creates the record and later ones widen it, keeping the latest write and the earliest
      // flush.
      auto [at, fresh] = batches.try_emplace(synced, i, flushed);
      if (!fresh) {
        at->second.first = std::max(at->second.first, i);
        at->second.second = std::min(at->second.second, flushed);
      }
    }
    EXPECT_EQ(written, kNotes);
    // Counts the distinct syncs, so it also confirms that the batch size took effect: one for 21
    // entries in a batch of 256, four when they are taken in sixes.
    EXPECT_EQ(batches.size(), batch_size >= kNotes + 1 ? 1u : 4u);
    for (const auto& [synced, b] : batches)
      EXPECT_LT(b.first, b.second) << "a body written after its batch's first flush";
    EXPECT_EQ(tree_snapshot(c.ks(), "/notes").size(), kNotes);
  }
}

// The number is added to the whole name, after the extension, and numbers already in use are
// passed over.
TEST(ImportFiles, ATakenNameGetsTheNextFreeNumberAndAFolderKeepsItsContents) {
  ServiceCore c;
  DiskDir d;
  auto note = d.file("a.md", "v1");
  d.file("docs/in.md", "inside");
  make_document(c.ks(), c.root(), "a.md-2", "taken");
  // The first import takes "a.md", the second "a.md-1", and the third must pass the "a.md-2" made
  // beforehand and take "a.md-3".
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(import_files(c.ks(), {note}, c.root(), {}));
  // The second import makes a new folder "docs-1". That folder starts empty, so in.md keeps its
  // name there.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(import_files(c.ks(), {d.at("docs")}, c.root(), {}));
  EXPECT_EQ(tree_snapshot(c.ks(), "/"), (std::map<std::string, std::string>{
                                             {"a.md", "v1"},
                                             {"a.md-1", "v1"},
                                             {"a.md-2", "taken"},
                                             {"a.md-3", "v1"},
                                             {"docs/", ""},
                                             {"docs/in.md", "inside"},
                                             {"docs-1/", ""},
                                             {"docs-1/in.md", "inside"},
                                         }));
}

// Every body file in the data directory's store, and whether any pending write is left.
std::vector<std::string> stored_bodies(const ServiceCore& c, bool* pending_left) {
  std::vector<std::string> out;
  *pending_left = false;
  const fs::path docs = c.dir.path / "documents";
  // A store whose folder does not exist holds no bodies, so the answer is an empty list with no
  // pending write.
  if (!fs::exists(docs)) return out;
  for (const auto& e : fs::directory_iterator(docs)) {
    const std::string n = e.path().filename().native();
    if (n.ends_with(".pending")) *pending_left = true;
    else out.push_back(n);
  }
  // Directory order is not defined; sorting lets a caller compare the result with a sorted list of
  // expected names.
  std::sort(out.begin(), out.end());
  return out;
}

// Checks the clean-up from both sides: the refused item must be missing from the tree, and the
// body written for it must be missing from the store.
TEST(ImportFiles, AnItemRefusedAfterItsBodyWasStoredLeavesNeitherMetadataNorBody) {
  ServiceCore c;
  DiskDir d;
  d.file("in/ok.md", "fine");
  // Longer than a tree name may be (the disk takes up to 255 bytes): refused when staged, after
  // the body was written to the store.
  const std::string long_name(240, 'n');
  d.file("in/" + long_name, "refused");
  d.file("in/zz.md", "after");

  auto r = import_files(c.ks(), {d.at("in")}, c.root(), {});
  ASSERT_FALSE(r);
  const ImportFailure* f = r.error().kind().import_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paths, std::vector<fs::path>{d.at("in/" + long_name)});
  // The folder, ok.md, the long name and zz.md make 4, so the total counts the items that
  // succeeded as well.
  EXPECT_EQ(f->total, 4u);
  EXPECT_EQ(r.error().user_text(), long_name + " couldn't be imported");

  // The long name of n's sorts before both "ok.md" and "zz.md", so these two are imported after
  // the refused item and show that its failure does not stop the import.
  EXPECT_EQ(tree_snapshot(c.ks(), "/in"),
            (std::map<std::string, std::string>{{"ok.md", "fine"}, {"zz.md", "after"}}));
  // Exactly the bodies that metadata names are stored, and every document names one.
  bool pending_left = true;
  // Starts from true, so the check that follows passes only if the helper really cleared the flag.
  const auto bodies = stored_bodies(c, &pending_left);
  EXPECT_FALSE(pending_left);
  std::vector<std::string> named;
  {
    auto tx = core::ro_transaction(c.ks());
    for (const auto& id : tx->table<core::kLocalMetadata>().keys()) {
      const model::Meta& m = tree::meta_of(*tx->table<core::kLocalMetadata>().get(id));
      if (!model::is_document(model::meta_file_type(m))) continue;
      ASSERT_TRUE(model::meta_doc_hmac(m)) << "a document without content";
      // Builds the expected file name from the id and the recorded HMAC. A body without metadata
      // would be surplus in one list and a document without its body surplus in the other, so the
      // comparison below catches both.
      named.push_back(core::doc_file_name(id, *model::meta_doc_hmac(m)));
    }
  }
  std::sort(named.begin(), named.end());
  EXPECT_EQ(bodies, named);
}

// Batches of new files: one item that fails after its body was stored fails alone (and what
// lies in a folder that failed fails with it); the items before and after it are stored, named
// by valid metadata, and the failed item's body is gone. In one batch, and in batches of two,
// each one's bodies stored while the batch before goes into the tree.
TEST(ImportPlanned, AFailureInsideABatchTakesBackOnlyWhatFailed) {
  for (const std::size_t batch_size : {std::size_t{100}, std::size_t{2}}) {
  SCOPED_TRACE(batch_size);
  ServiceCore c;
  DiskDir d;
  for (const char* n : {"a.md", "b.md", "c.md", "f.md"}) d.file(std::string("src/") + n, n);
  d.file("src/d/e.md", "e");
  auto plan = plan_import(c.ks(), {d.at("src")}, c.root(), ExistingPolicy::Copy);
  ASSERT_TRUE(plan);

  detail::ImportBatching batching;
  batching.max_entries = batch_size;
  std::vector<std::string> staged;
  // Called before an entry is staged; returning an error makes that entry fail as if staging had.
  // It also notes the names, which shows which entries got that far.
  batching.before_stage = [&](const ImportEntry& e) -> Result<void> {
    const std::string n = e.disk_path.filename().native();
    staged.push_back(n);
    // One document and one folder are refused. The folder's failure must take d/e.md with it,
    // while c.md must fail alone.
    if (n == "c.md" || n == "d") return fail(KsErrKind::unexpected("injected"));
    return {};
  };
  Recorded r{d.dir.path};
  auto done = detail::import_planned_with(c.ks(), *plan, r.observer(), batching);
  ASSERT_FALSE(done);
  const ImportFailure* f = done.error().kind().import_failure();
  ASSERT_NE(f, nullptr);
  // Listed in walking order. d/e.md is among them although the hook never saw it, because the
  // folder it belongs in was not created.
  EXPECT_EQ(f->paths, (std::vector<fs::path>{d.at("src/c.md"), d.at("src/d"), d.at("src/d/e.md")}));
  EXPECT_EQ(f->total, 7u);
  // Every entry whose folder was there reached the staging step.
  EXPECT_EQ(staged, (std::vector<std::string>{"src", "a.md", "b.md", "c.md", "d", "f.md"}));
  // A failed item is reported as started and not as finished, so the observer sees all seven
  // starts but only four finishes.
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "Total(7)",
                          "Started(src)", "Finished(src)",
                          "Started(src/a.md)", "Finished(a.md)",
                          "Started(src/b.md)", "Finished(b.md)",
                          "Started(src/c.md)",
                          "Started(src/d)",
                          "Started(src/d/e.md)",
                          "Started(src/f.md)", "Finished(f.md)",
                      }));
  EXPECT_EQ(tree_snapshot(c.ks(), "/src"),
            (std::map<std::string, std::string>{{"a.md", "a.md"}, {"b.md", "b.md"}, {"f.md", "f.md"}}));

  bool pending_left = true;
  const auto bodies = stored_bodies(c, &pending_left);
  EXPECT_FALSE(pending_left);
  // The bodies of a.md, b.md and f.md. Those of c.md and d/e.md must be gone, even if they were
  // written before the failure.
  EXPECT_EQ(bodies.size(), 3u);
  auto tx = core::ro_transaction(c.ks());
  auto view = service::local_view(tx.db());
  auto pk = c.ks().keychain.cached_public_key();
  ASSERT_TRUE(pk);
  // Beyond the expected names, the tree as a whole must still validate after part of a batch was
  // taken back.
  EXPECT_TRUE(tree::validate(view, *pk));
  }
}

// Every batch after the first is judged near its own files over the tree the batch before left,
// which that batch validated: no digest of the whole tree is taken for it. A write by anything
// else between two batches withdraws that: the next batch is judged over a tree it must
// recognise, and one it does not know (written without validation) is judged whole.
TEST(ImportPlanned, BatchesAreJudgedNearUnlessSomethingElseWroteBetween) {
  ServiceCore c;
  DiskDir d;
  for (const char* top : {"one", "two"})
    for (int i = 0; i < 20; ++i)
      d.file(std::string(top) + "/n" + std::to_string(i) + ".md", std::to_string(i));
  detail::ImportBatching batching;
  batching.max_entries = 4;  // 21 entries a folder: six batches
  auto pk = c.ks().keychain.cached_public_key();
  ASSERT_TRUE(pk);

  auto plan = plan_import(c.ks(), {d.at("one")}, c.root(), ExistingPolicy::Copy);
  ASSERT_TRUE(plan);
  const auto before_one = tree::validation_counts();
  ASSERT_TRUE(detail::import_planned_with(c.ks(), *plan, {}, batching));
  const auto after_one = tree::validation_counts();
  // The first batch may need a look at the whole tree. The other five follow a batch that
  // validated what it left, so they must be judged near.
  EXPECT_LE(after_one.whole - before_one.whole, 1u);
  EXPECT_GE(after_one.near - before_one.near, 5u);

  // A file put straight into the table halfway through the second import.
  const auto extra = c.fx.add(c.root(), "extra", model::file_type::Folder{});
  bool stored = false;
  const ImportObserver between = [&](const ImportProgress& p) {
    const auto* f = std::get_if<prog::Finished>(&p);
    // In byte order the files run n0, n1, n10, n11, n12, so with the folder first, n12.md falls in
    // the second batch of four and further batches follow the write. The flag keeps the write to a
    // single time.
    if (!f || f->file.name != "n12.md" || stored) return;
    stored = true;
    c.store({extra});
  };
  plan = plan_import(c.ks(), {d.at("two")}, c.root(), ExistingPolicy::Copy);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(detail::import_planned_with(c.ks(), *plan, between, batching));
  const auto after_two = tree::validation_counts();
  ASSERT_TRUE(stored);
  // Exactly one of the six batches is judged whole. The remaining five include the first of this
  // import, which therefore recognises the tree the import before it left.
  EXPECT_EQ(after_two.whole - after_one.whole, 1u) << "the batch after the write";
  EXPECT_GE(after_two.near - after_one.near, 5u);

  for (const char* top : {"/one", "/two"}) {
    const auto files = tree_snapshot(c.ks(), top);
    // The twenty files of each folder must all be there, whichever way their batch was judged.
    EXPECT_EQ(files.size(), 20u) << top;
    EXPECT_EQ(files.at("n13.md"), "13") << top;
  }
  auto tx = core::ro_transaction(c.ks());
  auto view = service::local_view(tx.db());
  EXPECT_TRUE(tree::validate(view, *pk));
  // The file stored in between has to survive: the batches after it must build on the table as
  // they find it and not on the tree they remember.
  EXPECT_TRUE(view.maybe_find(extra));
}

TEST(EncryptedSizeOf, IsTheLengthOfTheStoredBodyWithoutEncryptingAnything) {
  std::string long_text;
  while (long_text.size() < 200000) long_text += "notes about the garden, ";
  // Filled below with i * 7919 % 251, which starts 0, 138, 25 and, as 251 is prime, passes through
  // all 251 values before it repeats. It differs from the text above in using bytes of nearly
  // every value.
  std::string binary(5000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
  // The empty string gives the smallest body, the long repeated text one far shorter than its
  // content.
  for (const std::string& content : {std::string(), std::string("short"), long_text, binary}) {
    const auto key = model::new_aes_key();
    // Encrypts for real, only to have a body whose length the computed one must equal.
    auto body = model::encrypt_document(key, testing::text_bytes(content));
    ASSERT_TRUE(body);
    EXPECT_EQ(*encrypted_size_of(key, testing::text_bytes(content)), body->body.value.size())
        << content.size();
  }
}

TEST(ImportFiles, FailuresOfPlanningAndOfPerformingAreListedAndCounted) {
  ServiceCore c;
  DiskDir d;
  d.file("box/good.md", "g");
  // Two names that differ only in an invalid last byte. The failure must list both with their raw
  // bytes, so they stay apart even though they look the same when shown.
  d.file("box/bad\xfe", "1");
  d.file("box/bad\xff", "2");
  d.file("box/.secret", "hidden, never listed");
  // Its target is an ordinary readable file, yet the link itself counts as a failed item.
  d.link("box/ln", d.at("box/good.md"));
  d.file("box/sub/deep.md", "d");

  Recorded r{d.dir.path};
  auto res = import_files(c.ks(), {d.at("box")}, c.root(), r.observer());
  ASSERT_FALSE(res);
  const ImportFailure* f = res.error().kind().import_failure();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->paths,
            (std::vector<fs::path>{d.at("box/bad\xfe"), d.at("box/bad\xff"), d.at("box/ln")}));
  // The folder, good.md, the two bad names, the link, sub and deep.md. The hidden file is neither
  // a failure nor part of the total.
  EXPECT_EQ(f->total, 7u);
  // The raw byte cannot be shown as text, so the message has the replacement character U+FFFD in
  // its place.
  EXPECT_EQ(res.error().user_text(), "3 of 7 files couldn't be imported, including bad\uFFFD");
  // The observer hears of the four items that will be performed: box, good.md, sub and deep.md.
  // The failure's total of 7 also counts the three that planning had already skipped.
  EXPECT_EQ(r.events.front(), "Total(4)");
  EXPECT_EQ(tree_snapshot(c.ks(), "/box"),
            (std::map<std::string, std::string>{
                {"good.md", "g"}, {"sub/", ""}, {"sub/deep.md", "d"}}));

  // A source that does not exist: nothing reported but the total, one path, total 1.
  Recorded none{d.dir.path};
  // Planned as a single unreadable entry, so there is nothing to perform: the observer still gets
  // its total, and the call fails.
  auto missing = import_files(c.ks(), {d.at("nothing")}, c.root(), none.observer());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().user_text(), "nothing couldn't be imported");
  EXPECT_EQ(missing.error().kind().import_failure()->total, 1u);
  EXPECT_EQ(none.events, std::vector<std::string>{"Total(0)"});
}

TEST(ImportPlanned, PerformsOnlyWhatThePlanSaysWhereItSays) {
  ServiceCore c;
  DiskDir d;
  auto kept = make_folder(c.ks(), c.root(), "kept");
  auto gone = make_document(c.ks(), c.root(), "gone.md", "old");
  // The id stays at hand after the deletion, so the plan can ask to update a document that no
  // longer exists.
  ASSERT_TRUE(service::delete_file(c.ks(), gone.id));
  const fs::path keep_dir = d.file("keep/in.md", "k").parent_path();
  const fs::path skip_dir = d.file("skip/a.md", "a").parent_path();
  d.file("skip/deeper/b.md", "b");
  d.file("upd.md", "new");
  d.file("removed.md", "r");

  // Written by hand to combine what the planner would not produce in one go: an excluded folder
  // whose entries are not excluded, an update of a deleted document, and an unchanged item with no
  // file on disk.
  ImportPlan plan{
      {
          {kind::Folder{}, keep_dir, false, act::Unchanged{kept.id}},
          {kind::Document{}, keep_dir / "in.md", false, act::Create{}},
          {kind::Folder{}, skip_dir, true, act::Create{}},
          {kind::Document{}, skip_dir / "a.md", false, act::Create{}},
          {kind::Folder{}, skip_dir / "deeper", false, act::Create{}},
          {kind::Document{}, skip_dir / "deeper" / "b.md", false, act::Create{}},
          {kind::Document{}, d.at("upd.md"), false, act::Update{gone.id}},
          {kind::Document{}, d.at("removed.md"), false, act::Create{}},
          {kind::Document{}, d.at("never.md"), false, act::Unchanged{gone.id}},
      },
      c.root()};
  // Removed only now, after the plan names it, so reading it fails while the plan is performed.
  fs::remove(d.at("removed.md"));
  Recorded r{d.dir.path};
  auto res = import_planned(c.ks(), plan, r.observer());
  ASSERT_FALSE(res);
  const ImportFailure* f = res.error().kind().import_failure();
  ASSERT_NE(f, nullptr);
  // The excluded folder takes what is inside it along; an update of a deleted document and a
  // file removed since planning fail on their own.
  EXPECT_EQ(f->paths, (std::vector<fs::path>{skip_dir / "a.md", skip_dir / "deeper",
                                             skip_dir / "deeper" / "b.md", d.at("upd.md"),
                                             d.at("removed.md")}));
  // Nine entries less the excluded folder and the two unchanged ones leave 6. Items inside the
  // excluded folder still count, because they are not excluded themselves.
  EXPECT_EQ(f->total, 6u);
  EXPECT_EQ(r.events, (std::vector<std::string>{
                          "Total(6)", "Started(keep/in.md)", "Finished(in.md)",
                          "Started(skip/a.md)", "Started(skip/deeper)",
                          "Started(skip/deeper/b.md)", "Started(upd.md)", "Started(removed.md)"}));
  // The disk folder is called "keep" and the tree folder "kept": the id in the plan decides where
  // in.md goes, not the folder's name.
  EXPECT_EQ(tree_snapshot(c.ks(), "/kept"), (std::map<std::string, std::string>{{"in.md", "k"}}));

  Recorded empty{d.dir.path};
  // A plan without entries succeeds, and the observer is still told its total.
  EXPECT_TRUE(import_planned(c.ks(), ImportPlan{{}, c.root()}, empty.observer()));
  EXPECT_EQ(empty.events, std::vector<std::string>{"Total(0)"});
}

TEST(ImportFiles, UpdatePolicyImportsOnlyWhatChanged) {
  ServiceCore c;
  DiskDir d;
  d.file("n/a.md", "a");
  d.file("n/b.md", "b");
  // Nothing in the tree matches yet, so under Update this first import creates the folder and both
  // documents.
  ASSERT_TRUE(import_files(c.ks(), {d.at("n")}, c.root(), {}, ExistingPolicy::Update));
  Recorded again{d.dir.path};
  ASSERT_TRUE(import_files(c.ks(), {d.at("n")}, c.root(), again.observer(), ExistingPolicy::Update));
  // Everything now matches with equal content. Unchanged items are neither counted nor reported,
  // and the call succeeds with nothing to do.
  EXPECT_EQ(again.events, std::vector<std::string>{"Total(0)"});
  d.file("n/b.md", "b, edited");
  d.file("n/c.md", "c");
  Recorded changed{d.dir.path};
  ASSERT_TRUE(
      import_files(c.ks(), {d.at("n")}, c.root(), changed.observer(), ExistingPolicy::Update));
  // The total of 2 leaves out the folder and a.md, both unchanged. The new c.md still lands in the
  // existing folder, though that folder is not reported.
  EXPECT_EQ(changed.events,
            (std::vector<std::string>{"Total(2)", "Started(n/b.md)", "Finished(b.md)",
                                      "Started(n/c.md)", "Finished(c.md)"}));
  // The edited text is in "b.md" itself, with no "b.md-1" beside it: the update wrote into the
  // existing document.
  EXPECT_EQ(tree_snapshot(c.ks(), "/n"),
            (std::map<std::string, std::string>{{"a.md", "a"}, {"b.md", "b, edited"}, {"c.md", "c"}}));
}

}  // namespace
}  // namespace ks::transfer
