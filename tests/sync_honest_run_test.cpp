// Random honest histories of three users through the built program: alice and bob with two
// devices each, carol with one. Each takes about 150 steps: a new document or folder, a write
// (a line appended, or a line replaced), a move, a rename, a deletion, a share (read or write),
// an accept of a pending share, a withdrawal, a share lowered to read-only, a re-share by a writer
// of someone else's file, a device going offline or coming back, and syncs in between. Then every
// device syncs until nothing changes any more, and:
//   - every device of a user shows the same tree with the same bytes, and every user who reads a
//     document reads the same bytes, but for a file a move handed from its owner's tree into
//     another's while it was shared (and what lay below it): a sharee who knew it under its
//     former owner cannot check the new owner's signature over that move, and keeps it as last
//     synced (a limit of what a device can prove, written where the pull judges records);
//   - every line a write put in (the program answered it) is in some document of some user,
//     unless a deletion took its document (or a folder it lay in, or a folder that folder lay
//     in, and so on up, or the link it was reached by)
//     or a document that held it (a copy the copy rule made, also one moved into a folder that
//     a device away since deleted), or an edit replaced it, or it
//     replaced a line another edit replaced too (the text merge keeps one of two edits of the
//     same words) or a line one of two such edits put there; lines written beside such an
//     edit, by its device or another, stay (the merge keeps the lines a dropped edit put in);
//   - no sync failed for good: one that fails is made again at once, and that one must work.
// With re-shares in, each seed also plays two scripted histories at random turns, which random
// steps alone reach only now and then: a writer of another user's file re-shares it with the
// third user, who accepts and edits it; and a writer's edit followed by the owner lowering them
// to read-only while one of the owner's devices is away. Both devices of the owner must show the
// edit in the same file, and the owner's own later edit beside it, with nothing held back. Each
// seed prints how often the two histories came about.
//
// The suite runs seeds 1-3 with 50 steps a user. KS_HONEST_RUN_SEEDS=a-b (or one number) runs
// those seeds in the test Seeds, with 150 steps a user; KS_HONEST_RUN_STEPS sets the steps for
// either. KS_HONEST_RUN_RESHARE=0 leaves the re-share and lower steps out, =1 puts them in.
// KS_HONEST_RUN_VERBOSE=1 prints every run's steps. A failure names its seed and the steps.
// KS_HONEST_RUN_TRACE=L7,L9 logs, after each step and sync, where the acting device shows those
// lines (path, and the ids of the folders above and of the document holding one);
// KS_HONEST_RUN_TREES=a0,c0 logs those devices' whole trees at the same points.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/debug.h"
#include "ks/service/paths.h"
#include "ks/service/documents.h"
#include "ks/service/share.h"
#include "support/cli_fixture.h"

namespace sync_honest_run_test {
namespace {

using base::Uuid;
using test_support::CliResult;
using test_support::CliSession;
using test_support::describe;

struct Seen {
  Uuid id;
  bool folder = false;
  std::string content;
  bool operator==(const Seen&) const = default;
};
using Tree = std::map<std::string, Seen>;

// What a device shows, read with a core of this process that is dropped before the program runs
// again; a document whose body this account may no longer read (a share withdrawn since the last
// sync) is left out.
struct Look {
  Tree tree;
  std::vector<std::pair<Uuid, std::string>> pending;  // id, name
};

Look look(const CliSession& s) {
  Look out;
  test_support::SessionCore c(s);
  auto paths = ks::service::list_paths_with_ids(c.core(), std::nullopt);
  EXPECT_TRUE(paths) << base::debug_string(paths.error());
  if (paths)
    for (const auto& [id, path] : *paths) {
      Seen f{id, path.ends_with("/"), {}};
      if (!f.folder) {
        auto body = ks::service::read_document(c.core(), id, false);
        if (!body) continue;
        f.content.assign(body->begin(), body->end());
      }
      out.tree.emplace(path, std::move(f));
    }
  auto pending = ks::service::get_pending_shares(c.core());
  EXPECT_TRUE(pending) << base::debug_string(pending.error());
  if (pending)
    for (const auto& f : *pending) out.pending.emplace_back(f.id, "");
  return out;
}

std::string tree_text(const Tree& t) {
  std::string out;
  for (const auto& [path, f] : t) {
    out += "  " + path + " " + f.id.to_string().substr(0, 8);
    if (!f.folder) {
      std::string c = f.content;
      std::replace(c.begin(), c.end(), '\n', ' ');
      out += " [" + c + "]";
    }
    out += "\n";
  }
  return out;
}

struct Device {
  std::string who;  // "a0", "b1", ...
  std::size_t user = 0;
  std::unique_ptr<CliSession> s;
  bool offline = false;
};

struct User {
  std::string name;
  std::vector<Device*> devices;
};

// A share some device gave: the file, the user it was given to, in which mode.
struct Grant {
  Uuid file;
  std::size_t by = 0;
  std::size_t to = 0;
  bool write = false;
  bool live = true;
  bool reshare = false;  // given by a writer of another user's file
};

bool env_flag(const char* name, bool fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::string(v) != "0";
}

// Whether a refused step is one a user could meet (a name taken, no permission, a file gone
// meanwhile): the step just does not happen. A crash or a sanitizer report is a fault.
bool plain_refusal(const CliResult& r) {
  if (r.status != 1) return false;
  for (const char* bad : {"AddressSanitizer", "runtime error", "panicked", "LeakSanitizer"})
    if (r.err.find(bad) != std::string::npos) return false;
  return true;
}

class HonestRun {
 public:
  HonestRun(std::uint64_t seed, std::vector<User>& users, std::vector<Device*> devices, bool reshare)
      : rng_(seed), users_(users), devices_(std::move(devices)), reshare_(reshare) {}

  std::string log;
  std::vector<std::string> faults;
  std::vector<std::string> failed_once;
  // How often the histories of a writer's re-share edited by its sharee, and of an edit under a
  // grant lowered while an owner's device was away, came about: by the random steps, and by the
  // scripted episodes (scheduled, and reached with every device of the owner showing the edit).
  struct Counts {
    int reshare_edits = 0;
    int lowered_edits = 0;
    int reshare_episodes = 0;
    int reshare_reached = 0;
    int lowered_episodes = 0;
    int lowered_reached = 0;
  } counts;

  void step(Device& d) {
    const int kind = roll(0, 99);
    Look seen = look(*d.s);
    observe(seen.tree);
    std::vector<std::string> docs, folders{"/"}, any;
    for (const auto& [path, f] : seen.tree) {
      if (path == "/") continue;
      any.push_back(path);
      (f.folder ? folders : docs).push_back(path);
    }
    if (kind < 12) {
      // A new document with a first line, or a folder.
      const std::string at = pick(folders);
      if (chance(0.4)) {
        exec(d, {"new", at + "f" + std::to_string(roll(1, 4)) + "/"});
      } else {
        const std::string token = next_token();
        const std::string path = at + "n" + std::to_string(roll(1, 6)) + ".md";
        if (seen.tree.contains(path)) return;
        if (exec(d, {"write", path}, token + "\n")) wrote(d, path, token, seen.tree);
      }
    } else if (kind < 40) {
      if (docs.empty()) return;
      const std::string path = pick(docs);
      const Seen& f = seen.tree.at(path);
      std::vector<std::string> lines;
      std::istringstream in(f.content);
      for (std::string l; std::getline(in, l);) lines.push_back(l);
      const std::string token = next_token();
      std::optional<std::string> replaced;
      if (!lines.empty() && chance(0.35)) {
        const std::size_t at = static_cast<std::size_t>(roll(0, static_cast<int>(lines.size()) - 1));
        replaced = lines[at];
        lines[at] = token;
      } else {
        lines.push_back(token);
      }
      std::string body;
      for (const auto& l : lines) body += l + "\n";
      if (exec(d, {"write", path}, body, replaced ? *replaced + "->" + token : "+" + token)) {
        writes_.push_back({token, f.id, d.who, replaced});
        if (replaced) ++edits_of_[*replaced];
        if (reshared_to(d.user, f.id)) ++counts.reshare_edits;
      }
    } else if (kind < 50) {
      if (any.empty()) return;
      // The folders a move puts a document in: a deletion of one of them by a device that has
      // not seen the move yet takes the document too, and the next look may come too late.
      const std::string from = pick(any);
      const std::string into = pick(folders);
      const std::set<Uuid> handed = handed_over(d, seen.tree, from, into);
      if (exec(d, {"move", from, into})) {
        handed_over_.insert(handed.begin(), handed.end());
        observe(look(*d.s).tree);
      }
    } else if (kind < 57) {
      if (any.empty()) return;
      const std::string path = pick(any);
      const bool folder = path.ends_with("/");
      exec(d, {"rename", path,
               folder ? "f" + std::to_string(roll(1, 4)) : "n" + std::to_string(roll(1, 6)) + ".md"});
    } else if (kind < 62) {
      if (any.empty()) return;
      const std::string path = pick(any);
      const Uuid id = seen.tree.at(path).id;
      if (exec(d, {"delete", "--force", path})) {
        deleted_.insert(id);
        note(d, "  deleted " + id.to_string().substr(0, 8));
        // The lines it held go with it, wherever they were written first (a copy the copy rule
        // made holds lines written into another document).
        for (const auto& [p, f] : seen.tree) {
          if (p != path && !(path.ends_with("/") && p.starts_with(path))) continue;
          // A folder below goes too, with what others put in it that this device has not seen
          // yet: a document there is known only to those who saw it.
          if (f.folder) deleted_.insert(f.id);
          std::istringstream in(f.content);
          for (std::string l; std::getline(in, l);) deleted_lines_.insert(l);
        }
      }
    } else if (kind < 72) {
      if (any.empty()) return;
      const std::string path = pick(any);
      const std::size_t to = other_user(d.user);
      const bool write = chance(0.6);
      std::vector<std::string> args{"share", "new", path, users_[to].name};
      if (!write) args.push_back("--read-only");
      if (exec(d, args)) grants_.push_back({seen.tree.at(path).id, d.user, to, write, true});
    } else if (kind < 80) {
      if (seen.pending.empty()) return;
      const auto& p = pick(seen.pending);
      exec(d, {"share", "accept", p.first.to_string(), pick(folders)});
    } else if (kind < 86) {
      std::vector<Grant*> mine = live_grants_by(d.user);
      if (mine.empty()) return;
      Grant* g = pick(mine);
      const std::string path = path_of(seen.tree, g->file);
      if (path.empty()) return;
      if (exec(d, {"share", "remove", path, users_[g->to].name})) g->live = false;
    } else if (kind < 90) {
      if (!reshare_) return;
      std::vector<Grant*> mine = live_grants_by(d.user);
      std::erase_if(mine, [](Grant* g) { return !g->write; });
      if (mine.empty()) return;
      Grant* g = pick(mine);
      const std::string path = path_of(seen.tree, g->file);
      if (path.empty()) return;
      if (exec(d, {"share", "new", path, users_[g->to].name, "--read-only"})) {
        g->write = false;
        if (wrote_under(g->to, g->file) && owner_away(d.user)) ++counts.lowered_edits;
      }
    } else if (kind < 94) {
      if (!reshare_) return;
      // A writer of another user's file gives it to the third user.
      std::vector<Grant*> held;
      for (auto& g : grants_)
        if (g.live && g.write && g.to == d.user) held.push_back(&g);
      if (held.empty()) return;
      Grant* g = pick(held);
      const std::string path = path_of(seen.tree, g->file);
      if (path.empty()) return;
      std::size_t third = 0;
      while (third == g->by || third == d.user) ++third;
      const bool write = chance(0.5);
      std::vector<std::string> args{"share", "new", path, users_[third].name};
      if (!write) args.push_back("--read-only");
      if (exec(d, args)) grants_.push_back({g->file, d.user, third, write, true, true});
    } else {
      d.offline = !d.offline;
      note(d, d.offline ? "offline" : "online");
    }
    trace(d);
    if (!d.offline && chance(0.35)) sync(d);
  }

  // A writer of another user's file re-shares it with the third user, who accepts and edits
  // it; the owner's devices, which knew the file before, sync: each must show the edit in the
  // same file, and so must the owner's own later edit, with nothing held back.
  void reshare_episode(std::size_t owner) {
    ++counts.reshare_episodes;
    const std::size_t writer = other_user(owner);
    const std::size_t third = 3 - owner - writer;
    Device& o = *users_[owner].devices[0];
    Device& o2 = *users_[owner].devices[1];
    Device& w = *pick(users_[writer].devices);
    Device& t = *pick(users_[third].devices);
    note(o, "episode: a writer's re-share edited by its sharee");
    for (Device* d : {&o, &o2, &w, &t}) wake(*d);
    const std::string path = "/r" + std::to_string(++episodes_) + ".md";
    const std::string first = next_token();
    if (!must(o, {"write", path}, first + "\n")) return;
    const auto id = id_at(o, path);
    if (!id) return episode_fault("no " + path + " on " + o.who);
    writes_.push_back({first, *id, o.who, std::nullopt});
    if (!must(o, {"share", "new", path, users_[writer].name})) return;
    grants_.push_back({*id, owner, writer, true, true, false});
    if (!sync(o) || !sync(o2) || !sync(w)) return;
    if (!must(w, {"share", "accept", id->to_string(), "/"})) return;
    const std::string at_w = path_of(look(*w.s).tree, *id);
    if (at_w.empty()) return episode_fault(w.who + " shows no accepted " + path);
    if (!must(w, {"share", "new", at_w, users_[third].name})) return;
    grants_.push_back({*id, writer, third, true, true, true});
    if (!sync(w) || !sync(t)) return;
    if (!must(t, {"share", "accept", id->to_string(), "/"})) return;
    const std::string at_t = path_of(look(*t.s).tree, *id);
    if (at_t.empty()) return episode_fault(t.who + " shows no accepted " + path);
    const std::string edit = next_token();
    if (!must(t, {"write", at_t, "--append"}, edit + "\n")) return;
    writes_.push_back({edit, *id, t.who, std::nullopt});
    ++counts.reshare_edits;
    if (!sync(t)) return;
    if (!owner_shows(o, o2, *id, {first, edit})) return;
    ++counts.reshare_reached;
  }

  // A user edits a shared folder's document while a writer of it; the owner lowers them to
  // read-only while the owner's other device is away since before the share. Both of the
  // owner's devices must end with the edit, and with the owner's later edit beside it.
  void lowered_episode(std::size_t owner) {
    ++counts.lowered_episodes;
    const std::size_t writer = other_user(owner);
    const bool second_away = chance(0.5);
    Device& o = *users_[owner].devices[second_away ? 0 : 1];
    Device& away = *users_[owner].devices[second_away ? 1 : 0];
    Device& w = *pick(users_[writer].devices);
    note(o, "episode: an edit under a grant lowered while " + away.who + " was away");
    for (Device* d : {&o, &away, &w}) wake(*d);
    const std::string dir = "/g" + std::to_string(++episodes_) + "/";
    const std::string first = next_token();
    if (!must(o, {"write", dir + "x.md"}, first + "\n")) return;
    const auto dir_id = id_at(o, dir);
    const auto id = id_at(o, dir + "x.md");
    if (!dir_id || !id) return episode_fault("no " + dir + "x.md on " + o.who);
    writes_.push_back({first, *id, o.who, std::nullopt});
    if (!sync(o) || !sync(away)) return;
    away.offline = true;
    note(away, "offline");
    if (!must(o, {"share", "new", dir, users_[writer].name})) return;
    grants_.push_back({*dir_id, owner, writer, true, true, false});
    const std::size_t grant = grants_.size() - 1;
    if (!sync(o) || !sync(w)) return;
    if (!must(w, {"share", "accept", dir_id->to_string(), "/"})) return;
    const std::string at_w = path_of(look(*w.s).tree, *id);
    if (at_w.empty()) return episode_fault(w.who + " shows no accepted " + dir + "x.md");
    const std::string edit = next_token();
    if (!must(w, {"write", at_w, "--append"}, edit + "\n")) return;
    writes_.push_back({edit, *id, w.who, std::nullopt});
    if (!sync(w) || !sync(o)) return;
    if (!must(o, {"share", "new", dir, users_[writer].name, "--read-only"})) return;
    grants_[grant].write = false;
    ++counts.lowered_edits;
    if (!sync(o)) return;
    away.offline = false;
    note(away, "online");
    if (!owner_shows(away, o, *id, {first, edit})) return;
    ++counts.lowered_reached;
  }

  // A sync that must work, made once more at once when it fails.
  bool sync(Device& d) {
    auto r = d.s->run({"sync"});
    note(d, "sync" + std::string(r.status == 0 ? "" : " FAILED: " + r.err));
    last_sync_err_ = r.err;
    trace(d);
    if (r.status == 0) return true;
    failed_once.push_back(d.who + ": " + r.err);
    auto again = d.s->run({"sync"});
    note(d, "sync again" + std::string(again.status == 0 ? "" : " FAILED: " + again.err));
    last_sync_err_ = again.err;
    if (again.status == 0) return true;
    faults.push_back(d.who + ": sync failed twice: " + describe(again));
    return false;
  }

  // The folders each file was seen in, folders too: a folder moved into another one takes
  // along what is put in it later, also by a device that never saw that move.
  void observe(const Tree& t) {
    for (const auto& [path, f] : t) {
      if (path == "/") continue;
      // A line can move on into another document (a copy the copy rule made), which then goes
      // the way of its own folders: a deletion made by a device away since before that copy
      // came into the folder takes it, with lines the deleting device never saw.
      if (!f.folder) {
        std::istringstream in(f.content);
        for (std::string l; std::getline(in, l);) held_in_[l].insert(f.id);
      }
      auto& above = ancestors_[f.id];
      for (std::size_t at = path.find('/', 1); at != std::string::npos && at + 1 < path.size();
           at = path.find('/', at + 1))
        if (auto it = t.find(path.substr(0, at + 1)); it != t.end()) above.insert(it->second.id);
    }
  }

  // Whether a deletion took `doc`, or a folder it was seen in, or a folder one of those was seen
  // in, and so on up.
  bool deleted_with_a_folder(const Uuid& doc) { return seen_below_one_of(doc, deleted_); }

  // Whether a move handed `doc`, or a folder it was seen in (and so on up), from its owner's tree
  // into another's while it was shared.
  bool handed_over_while_shared(const Uuid& doc) { return seen_below_one_of(doc, handed_over_); }

  bool seen_below_one_of(const Uuid& doc, const std::set<Uuid>& marked) {
    std::set<Uuid> passed{doc};
    std::vector<Uuid> next{doc};
    while (!next.empty()) {
      const Uuid at = next.back();
      next.pop_back();
      if (marked.contains(at)) return true;
      for (const auto& a : ancestors_[at])
        if (passed.insert(a).second) next.push_back(a);
    }
    return false;
  }

  // The file at `from` and what `seen` shows below it, when moving it into `into` hands it to
  // another owner while it, or something below it, is shared: none otherwise.
  std::set<Uuid> handed_over(const Device& d, const Tree& seen, const std::string& from,
                             const std::string& into) {
    std::set<Uuid> out;
    try {
      test_support::SessionCore c(*d.s);
      const ks::tree::File file = c.file(from);
      if (file.owner == c.file(into).owner) return out;
      bool shared = !file.shares.empty();
      for (const auto& [path, f] : seen) {
        if (!path.starts_with(from)) continue;
        out.insert(f.id);
        if (!shared && path != from) shared = !c.file(path).shares.empty();
      }
      if (!shared) out.clear();
    } catch (const std::exception&) {
      out.clear();  // the move is refused, or the look raced a change: nothing handed over
    }
    return out;
  }

  // Whether `line`, or a line it replaced (and so on back), was replaced by two edits.
  bool forked(std::string line) {
    std::set<std::string> passed;
    for (;;) {
      if (edits_of_[line] > 1) return true;
      auto it = replaced_by_edit_.find(line);
      if (it == replaced_by_edit_.end() || !passed.insert(line).second) return false;
      line = it->second;
    }
  }

  // Every acknowledged line is in one of `trees`, unless something excuses it.
  void expect_nothing_lost(const std::vector<const Tree*>& trees) {
    for (const auto& w : writes_) {
      if (w.replaced) replaced_by_edit_[w.token] = *w.replaced;
    }
    std::set<std::string> found;
    for (const Tree* t : trees)
      for (const auto& [path, f] : *t) {
        std::istringstream in(f.content);
        for (std::string l; std::getline(in, l);) found.insert(l);
      }
    for (const auto& w : writes_) {
      if (found.contains(w.token)) continue;
      if (edits_of_.contains(w.token)) continue;                 // an edit replaced it
      // Two edits of one line, or an edit of what one of two edits of a line put there: from a
      // base older than both, the later edit is an edit of that same line.
      if (w.replaced && forked(*w.replaced)) continue;
      if (deleted_lines_.contains(w.token)) continue;            // a deletion took it
      if (deleted_with_a_folder(w.doc)) continue;
      bool held_in_deleted = false;
      for (const auto& holder : held_in_[w.token])
        held_in_deleted = held_in_deleted || deleted_with_a_folder(holder);
      if (held_in_deleted) continue;
      std::string where;
      for (std::size_t k = 0; k < trees.size(); ++k)
        for (const auto& [path, f] : *trees[k])
          if (f.id == w.doc) {
            std::string c = f.content;
            std::replace(c.begin(), c.end(), '\n', ' ');
            where += "\n  device " + std::to_string(k) + " shows it at " + path + " [" + c + "]";
          }
      faults.push_back("line " + w.token + " written by " + w.who + " into " +
                       w.doc.to_string().substr(0, 8) + " is lost" + where);
    }
  }

 private:
  struct Write {
    std::string token;
    Uuid doc;
    std::string who;
    std::optional<std::string> replaced;
  };

  std::mt19937_64 rng_;
  std::vector<User>& users_;
  std::vector<Device*> devices_;
  bool reshare_;
  int next_ = 0;
  std::vector<Write> writes_;
  std::map<std::string, int> edits_of_;
  std::map<std::string, std::string> replaced_by_edit_;  // a write's line: the line it replaced
  std::set<std::string> deleted_lines_;
  std::map<std::string, std::set<Uuid>> held_in_;  // a line: the documents it was seen in
  std::set<Uuid> deleted_;
  std::set<Uuid> handed_over_;  // files a move handed to another owner while they were shared
  std::map<Uuid, std::set<Uuid>> ancestors_;
  std::vector<Grant> grants_;
  int episodes_ = 0;
  std::string last_sync_err_;

  int roll(int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<std::size_t>(roll(0, static_cast<int>(v.size()) - 1))];
  }
  std::size_t other_user(std::size_t me) {
    std::size_t to = static_cast<std::size_t>(roll(0, static_cast<int>(users_.size()) - 2));
    return to >= me ? to + 1 : to;
  }
  std::string next_token() { return "L" + std::to_string(++next_); }
  void note(const Device& d, const std::string& s) { log += d.who + ": " + s + "\n"; }

  // Where `d` shows the traced lines, when KS_HONEST_RUN_TRACE names some.
  void trace(const Device& d) {
    static const std::vector<std::string> tokens = [] {
      std::vector<std::string> out;
      const char* v = std::getenv("KS_HONEST_RUN_TRACE");
      std::istringstream in(v ? v : "");
      for (std::string t; std::getline(in, t, ',');)
        if (!t.empty()) out.push_back(t);
      return out;
    }();
    if (tokens.empty()) return;
    std::string where;
    const Tree tree = look(*d.s).tree;
    for (const auto& [path, f] : tree)
      for (const auto& t : tokens)
        if (!f.folder && ("\n" + f.content).find("\n" + t + "\n") != std::string::npos) {
          where += " " + t + "@" + path + "(";
          for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
            if (auto it = tree.find(path.substr(0, at + 1)); it != tree.end())
              where += it->second.id.to_string().substr(0, 8) + "/";
          where += f.id.to_string().substr(0, 8) + ")";
        }
    if (!where.empty()) note(d, "  trace:" + where);
    if (const char* v = std::getenv("KS_HONEST_RUN_TREES"); v && std::string(v).find(d.who) != std::string::npos)
      note(d, "  tree:\n" + tree_text(tree));
  }

  // Whether `user` holds `file` (or a folder above it) by a writer's re-share.
  bool reshared_to(std::size_t user, const Uuid& file) {
    for (const auto& g : grants_)
      if (g.live && g.reshare && g.to == user &&
          (g.file == file || ancestors_[file].contains(g.file)))
        return true;
    return false;
  }
  // Whether `user` wrote into `file` or a document under it.
  bool wrote_under(std::size_t user, const Uuid& file) {
    for (const auto& w : writes_)
      if (w.who[0] == static_cast<char>('a' + user) &&
          (w.doc == file || ancestors_[w.doc].contains(file)))
        return true;
    return false;
  }
  bool owner_away(std::size_t user) {
    for (const Device* d : users_[user].devices)
      if (d->offline) return true;
    return false;
  }
  void wake(Device& d) {
    if (!d.offline) return;
    d.offline = false;
    note(d, "online");
  }
  void episode_fault(const std::string& what) { faults.push_back("episode: " + what); }
  // An episode's step, which must be done.
  bool must(Device& d, const std::vector<std::string>& args, const std::string& input = "") {
    if (exec(d, args, input)) return true;
    if (faults.empty()) episode_fault(d.who + " was refused a step of the episode");
    return false;
  }
  static std::optional<Uuid> id_at(const Device& d, const std::string& path) {
    test_support::SessionCore c(*d.s);
    auto f = ks::service::get_by_path(c.core(), path);
    if (!f) return std::nullopt;
    return f->id;
  }
  // Both devices of the owner sync and show `lines` in `id`; then the first appends a line of its
  // own, and after a sync of each both show it in `id` too, with no copy of it elsewhere and no
  // change held back.
  bool owner_shows(Device& a, Device& b, const Uuid& id, std::vector<std::string> lines) {
    if (!sync(a) || !sync(b)) return false;
    if (!shows(a, id, lines) || !shows(b, id, lines)) return false;
    const std::string own = next_token();
    const std::string at = path_of(look(*a.s).tree, id);
    if (!must(a, {"write", at, "--append"}, own + "\n")) return false;
    writes_.push_back({own, id, a.who, std::nullopt});
    lines.push_back(own);
    for (Device* d : {&a, &b, &a}) {
      if (!sync(*d)) return false;
      if (last_sync_err_.find("held back") != std::string::npos) {
        episode_fault(d->who + " holds a change back: " + last_sync_err_);
        return false;
      }
    }
    return shows(a, id, lines) && shows(b, id, lines);
  }
  bool shows(const Device& d, const Uuid& id, const std::vector<std::string>& lines) {
    const Tree t = look(*d.s).tree;
    const std::string path = path_of(t, id);
    if (path.empty()) {
      episode_fault(d.who + " shows no " + id.to_string().substr(0, 8) + ":\n" + tree_text(t));
      return false;
    }
    std::set<std::string> in;
    std::istringstream body(t.at(path).content);
    for (std::string l; std::getline(body, l);) in.insert(l);
    for (const auto& l : lines)
      if (!in.contains(l)) {
        episode_fault(d.who + " shows " + path + " without " + l + ":\n" + tree_text(t));
        return false;
      }
    for (const auto& [p, f] : t)
      if (f.id != id && p.find(" copy") != std::string::npos &&
          std::any_of(lines.begin(), lines.end(),
                      [&](const std::string& l) { return f.content.find(l + "\n") != std::string::npos; })) {
        episode_fault(d.who + " shows a line of " + path + " in " + p + ":\n" + tree_text(t));
        return false;
      }
    return true;
  }

  std::vector<Grant*> live_grants_by(std::size_t user) {
    std::vector<Grant*> out;
    for (auto& g : grants_)
      if (g.live && g.by == user) out.push_back(&g);
    return out;
  }
  static std::string path_of(const Tree& t, const Uuid& id) {
    for (const auto& [path, f] : t)
      if (f.id == id) return path;
    return "";
  }

  // Runs one step's command: true when the program did it. A refusal a user could meet is no
  // fault; anything else is.
  // A write is logged with the line it puts in: "+L7" appended, "L3->L7" in place of another.
  bool exec(Device& d, const std::vector<std::string>& args, const std::string& input = "",
            std::string what = "") {
    auto r = d.s->run(args, {.input = input});
    std::string line;
    for (const auto& a : args) line += a + " ";
    if (what.empty() && args[0] == "write" && !input.empty()) {
      const std::size_t from = input.find_last_of('\n', input.size() - 2);
      what = "+" + input.substr(from == std::string::npos ? 0 : from + 1);
      what.pop_back();
    }
    if (!what.empty()) line += what + " ";
    note(d, line + (r.status == 0 ? "" : "-> refused: " + r.err.substr(0, r.err.find('\n'))));
    if (r.status == 0) return true;
    if (!plain_refusal(r)) faults.push_back(d.who + ": " + line + describe(r));
    return false;
  }

  // A new document's first line, and the folders it was made in: a deletion of one of them by
  // a device that never saw the document takes it too.
  void wrote(Device& d, const std::string& path, const std::string& token, const Tree& folders) {
    test_support::SessionCore c(*d.s);
    auto f = ks::service::get_by_path(c.core(), path);
    if (!f) return;
    writes_.push_back({token, f->id, d.who, std::nullopt});
    auto& above = ancestors_[f->id];
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      if (auto it = folders.find(path.substr(0, at + 1)); it != folders.end())
        above.insert(it->second.id);
  }
};

std::vector<std::uint64_t> seeds_from_env() {
  std::vector<std::uint64_t> out;
  const char* v = std::getenv("KS_HONEST_RUN_SEEDS");
  if (!v || !*v) return out;
  std::string s(v);
  const auto dash = s.find('-');
  const std::uint64_t from = std::stoull(s.substr(0, dash));
  const std::uint64_t to = dash == std::string::npos ? from : std::stoull(s.substr(dash + 1));
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class SyncHonestRun : public test_support::CliTest {
 protected:
  // `steps` per user unless KS_HONEST_RUN_STEPS says otherwise.
  static void run_seed(std::uint64_t seed, int default_steps) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const char* steps_env = std::getenv("KS_HONEST_RUN_STEPS");
    const int steps = steps_env && *steps_env ? std::atoi(steps_env) : default_steps;
    const bool reshare = env_flag("KS_HONEST_RUN_RESHARE", kReshareByDefault);

    std::vector<User> users(3);
    std::vector<std::unique_ptr<Device>> owned;
    const std::vector<int> counts{2, 2, 1};
    for (std::size_t u = 0; u < users.size(); ++u) {
      users[u].name = test_support::empty_welcome_username();
      for (int i = 0; i < counts[u]; ++i) {
        auto d = std::make_unique<Device>();
        d->who = std::string(1, static_cast<char>('a' + u)) + std::to_string(i);
        d->user = u;
        if (i == 0) {
          d->s = signed_in(users[u].name);
        } else {
          d->s = std::make_unique<CliSession>(server().base_url());
          auto key = users[u].devices[0]->s->run({"account", "export"});
          ASSERT_EQ(key.status, 0) << describe(key);
          auto imported = d->s->run({"account", "import"}, {.input = key.out});
          ASSERT_EQ(imported.status, 0) << describe(imported);
          auto first = d->s->run({"sync"});
          ASSERT_EQ(first.status, 0) << describe(first);
        }
        users[u].devices.push_back(d.get());
        owned.push_back(std::move(d));
      }
    }
    std::vector<Device*> all;
    for (auto& d : owned) all.push_back(d.get());
    HonestRun run(seed, users, all, reshare);
    std::mt19937_64 turns(seed * 7919 + 1);

    // With re-shares in, each seed has one scripted history of a writer's re-share edited by its
    // sharee and one of an edit under a grant lowered while an owner's device was away, each at a
    // random turn and with a random owner of two devices.
    const int turns_in_all = steps * static_cast<int>(users.size());
    std::mt19937_64 plan(seed * 104729 + 3);
    auto some_turn = [&] {
      return std::uniform_int_distribution<int>(1, std::max(1, turns_in_all * 4 / 5))(plan);
    };
    auto some_owner = [&] { return std::uniform_int_distribution<std::size_t>(0, 1)(plan); };
    const int reshare_at = reshare ? some_turn() : -1;
    const std::size_t reshare_owner = some_owner();
    const int lowered_at = reshare ? some_turn() : -1;
    const std::size_t lowered_owner = some_owner();

    // Steps of the users in a random interleaving, each on one of its devices.
    std::vector<int> left(users.size(), steps);
    for (int total = turns_in_all; total > 0; --total) {
      const int turn = turns_in_all - total + 1;
      if (turn == reshare_at) run.reshare_episode(reshare_owner);
      if (run.faults.empty() && turn == lowered_at) run.lowered_episode(lowered_owner);
      if (!run.faults.empty()) break;
      std::vector<std::size_t> ready;
      for (std::size_t u = 0; u < users.size(); ++u)
        if (left[u] > 0) ready.push_back(u);
      const std::size_t u = ready[std::uniform_int_distribution<std::size_t>(0, ready.size() - 1)(turns)];
      --left[u];
      auto& devs = users[u].devices;
      Device& d = *devs[std::uniform_int_distribution<std::size_t>(0, devs.size() - 1)(turns)];
      run.step(d);
      if (!run.faults.empty()) break;
    }

    // Everyone online; rounds of syncs until two rounds leave every device as it was.
    std::vector<Tree> last;
    bool quiet = false;
    for (int round = 0; round < 10 && run.faults.empty() && !quiet; ++round) {
      std::vector<Tree> now;
      for (Device* d : all) {
        d->offline = false;
        run.sync(*d);
      }
      for (Device* d : all) now.push_back(look(*d->s).tree);
      quiet = now == last;
      last = std::move(now);
    }
    if (run.faults.empty() && !quiet) run.faults.push_back("the syncs never became quiet");

    if (run.faults.empty()) {
      std::size_t i = 0;
      std::vector<const Tree*> trees;
      for (std::size_t u = 0; u < users.size(); ++u) {
        const Tree& first = last[i];
        for (std::size_t k = 0; k < users[u].devices.size(); ++k, ++i) {
          trees.push_back(&last[i]);
          if (last[i] != first)
            run.faults.push_back(users[u].devices[k]->who + " differs from " +
                                 users[u].devices[0]->who + ":\n" + tree_text(first) + "vs\n" +
                                 tree_text(last[i]));
        }
      }
      // A document every user who reads it sees with the same bytes.
      std::map<Uuid, std::pair<std::string, std::string>> seen_as;  // id: first device, content
      for (std::size_t k = 0; k < all.size(); ++k)
        for (const auto& [path, f] : last[k]) {
          if (f.folder) continue;
          auto [it, fresh] = seen_as.try_emplace(f.id, all[k]->who, f.content);
          if (!fresh && it->second.second != f.content && !run.handed_over_while_shared(f.id)) {
            std::string theirs = it->second.second;
            std::replace(theirs.begin(), theirs.end(), '\n', ' ');
            run.faults.push_back(all[k]->who + " shows " + path + " (" +
                                 f.id.to_string().substr(0, 8) + ") otherwise than " +
                                 it->second.first + " [" + theirs + "]:\n" + tree_text(last[k]));
          }
        }
      run.expect_nothing_lost(trees);
    }
    std::string report;
    for (const auto& f : run.faults) report += f + "\n";
    if (!run.failed_once.empty()) {
      report += "syncs that failed once:\n";
      for (const auto& f : run.failed_once) report += "  " + f + "\n";
    }
    EXPECT_TRUE(run.faults.empty()) << "seed " << seed << ":\n" << report << "steps:\n" << run.log;
    const auto& n = run.counts;
    EXPECT_EQ(n.reshare_reached, n.reshare_episodes) << "seed " << seed;
    EXPECT_EQ(n.lowered_reached, n.lowered_episodes) << "seed " << seed;
    std::cout << "seed " << seed << " " << steps << " steps a user: "
              << (run.faults.empty() ? "held" : "FAILED") << "; re-share edited by its sharee: "
              << n.reshare_reached << "/" << n.reshare_episodes << " scripted, "
              << n.reshare_edits << " edits in all; edit under a lowered grant: "
              << n.lowered_reached << "/" << n.lowered_episodes << " scripted, "
              << n.lowered_edits << " in all\n"
              << std::flush;
    if (env_flag("KS_HONEST_RUN_VERBOSE", false))
      std::cout << "seed " << seed << ":\n" << report << "steps:\n" << run.log;
  }

  // Re-shares and lowered grants are in unless KS_HONEST_RUN_RESHARE=0.
  static constexpr bool kReshareByDefault = true;
};

// Each program run costs a process with its sanitizers: the suite's seeds take 50 steps a user,
// which keeps each of them near a minute.
TEST_F(SyncHonestRun, Seed1) { run_seed(1, 50); }
TEST_F(SyncHonestRun, Seed2) { run_seed(2, 50); }
TEST_F(SyncHonestRun, Seed3) { run_seed(3, 50); }

TEST_F(SyncHonestRun, Seeds) {
  const auto seeds = seeds_from_env();
  if (seeds.empty()) GTEST_SKIP() << "KS_HONEST_RUN_SEEDS names no seeds";
  for (auto seed : seeds) run_seed(seed, 150);
}

}  // namespace
}  // namespace sync_honest_run_test
