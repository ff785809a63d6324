// `kestrelle search` end to end: the built program over an account made against the local
// server, with documents written through a core of the same data directory.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/cli_fixture.h"

namespace {

using test_support::CliSession;
using test_support::describe;

// Writes document contents through a core of the session's data directory, closed before the
// program runs.
void write_search_documents(const CliSession& s,
                            const std::vector<std::pair<std::string, std::string>>& docs) {
  test_support::SessionCore c(s);
  for (const auto& [path, text] : docs) {
    c.create_at_path(path);
    c.write(path, text);
  }
}

class CliSearchTest : public test_support::CliTest {};

TEST_F(CliSearchTest, PathsThenContentWithExcerpts) {
  auto s = signed_in();
  write_search_documents(
      *s, {{"/notes/meeting.md", "Agenda\nThe meeting starts at ten.\r\nBring the meeting notes."},
           {"/notes/todo.md", "call Bob about the MEETING"},
           {"/work/plan.md", "nothing to see"},
           {"/work/meeting-minutes.txt", "meeting, but not Markdown"}});
  auto r = s->run({"search", "Meeting"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.err, "");
  // Path search is case-sensitive for "Meeting" and finds nothing; content search folds case.
  EXPECT_EQ(r.out,
            "Files\n"
            "  no matches\n"
            "\n"
            "Content\n"
            "  /notes/meeting.md\n"
            "    \u2026agenda the meeting starts at ten.  bring the meeting\u2026\n"
            "    \u2026the meeting starts at ten.  bring the meeting notes.\u2026\n"
            "  /notes/todo.md\n"
            "    \u2026call bob about the meeting\u2026\n");

  r = s->run({"search", "meeting"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(
      r.out.starts_with("Files\n  /notes/meeting.md\n  /work/meeting-minutes.txt\n\nContent\n"))
      << r.out;

  // Colours when asked for, in the terminal library's escapes; NO_COLOR wins.
  r = s->run({"search", "todo"}, {.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", std::nullopt}}});
  EXPECT_EQ(r.out,
            "\x1b[1;4mFiles\x1b[0m\n"
            "  \x1b[32m/notes/todo.md\x1b[0m\n"
            "\n"
            "\x1b[1;4mContent\x1b[0m\n"
            "  \x1b[1;34m/notes/todo.md\x1b[0m\n")
      << describe(r);
  r = s->run({"search", "todo"}, {.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}});
  EXPECT_EQ(r.out, "Files\n  /notes/todo.md\n\nContent\n  /notes/todo.md\n");
  r = s->run({"search", "about"}, {.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", std::nullopt}}});
  EXPECT_NE(r.out.find("\u2026call bob \x1b[4mabout\x1b[0m the meeting\u2026\n"), std::string::npos)
      << r.out;
}

TEST_F(CliSearchTest, NoResultsSpacesOnlyAndTheLimits) {
  auto s = signed_in();
  std::vector<std::pair<std::string, std::string>> docs;
  for (int i = 1; i <= 12; ++i)
    docs.emplace_back("/log/day" + std::to_string(i) + ".md",
                      "tick tock tick tock tick tock tick tock tick");
  write_search_documents(*s, docs);

  auto r = s->run({"search", "zzzq"});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_EQ(r.out, "Files\n  no matches\n\nContent\n  no matches\n");

  // Only spaces: the empty pattern lists files, the empty query finds no content.
  r = s->run({"search", "   "});
  EXPECT_EQ(r.status, 0) << describe(r);
  EXPECT_TRUE(r.out.ends_with("\n\nContent\n  no matches\n")) << r.out;
  const auto files = r.out.substr(0, r.out.find("\n\nContent"));
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 10) << files;  // heading + 10 at most

  // Ten documents of twelve, three excerpts of five matches each.
  r = s->run({"search", "tick"});
  EXPECT_EQ(r.status, 0) << describe(r);
  const auto content = r.out.substr(r.out.find("Content\n"));
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1 + 10 * (1 + 3)) << content;
}

TEST_F(CliSearchTest, WithoutAnAccountTheCoreSaysSo) {
  CliSession fresh(server().base_url());
  auto r = fresh.run({"search", "notes"});
  EXPECT_EQ(r.status, 1) << describe(r);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "You need an account to do that\n");
}

}  // namespace
