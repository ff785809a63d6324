#include "ks/search/content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/utf8.h"
#include "ks/service/documents.h"
#include "ks/service/files_test_support.h"
#include "ks/service/paths.h"

namespace ks::search {
namespace {

using service::testing::ServiceCore;

struct ContentCore {
  ServiceCore c;
  base::Uuid put(const std::string& path, std::string_view text) {
    auto f = service::create_at_path(c.ks(), path);
    EXPECT_TRUE(f) << path;
    if (!f) return {};
    if (model::is_document(f->file_type)) {
      EXPECT_TRUE(service::write_document(c.ks(), f->id, base::as_bytes(text))) << path;
    }
    return f->id;
  }
};

std::vector<std::string> names(const ContentSearcher& s) {
  std::vector<std::string> out;
  for (const auto& r : s.results) out.push_back(r.parent + "|" + r.name);
  return out;
}

TEST(ContentSearch, RanksByWhereTheQueryStandsAndSkipsWhatIsNotSearched) {
  ContentCore t;
  t.put("/d.md", "a meeting, and later some notes");                  // words in the text
  t.put("/meeting/e.md", "notes");                                    // a word in a folder only
  t.put("/notes about meeting.md", "nothing here");                   // words in the name
  t.put("/b.md", "Our MEETING NOTES are here; meeting notes again");  // the query in the text
  t.put("/x/Meeting Notes.md", "x");                                  // the query in the name
  t.put("/f.md", "meeting only");                                     // a word missing
  t.put("/G.MD", "meeting notes");                          // capital extension: not Markdown
  t.put("/h.txt", "meeting notes");                         // another extension
  t.put("/meeting notes/", "");                             // a folder
  t.put("/bad.md", std::string("\xFF meeting notes", 15));  // not UTF-8

  auto s = search::search_content(*t.c.blocking);
  EXPECT_EQ(s.documents.size(), 6u);  // the .md documents that read as UTF-8
  update_content_query(s, "  Meeting NOTES \t");
  EXPECT_EQ(s.query, "meeting notes");
  EXPECT_EQ(names(s),
            (std::vector<std::string>{"/x|Meeting Notes.md", "/|b.md", "/|notes about meeting.md",
                                      "/meeting|e.md", "/|d.md"}));
  // Whole-query matches first, then word matches outside them: a word inside the phrase is no
  // second match, yet it counts as found.
  update_content_query(s, "meeting notes");
  ASSERT_EQ(s.results.size(), 5u);
  const auto& b = s.results[1].content_matches;
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[0].exact && b[1].exact);
  EXPECT_EQ(b[0].start, 4u);  // offsets into the lowercased text
  for (const auto& r : s.results) EXPECT_TRUE(r.fuzzy_positions.empty() && !r.is_folder);

  // The same query again changes nothing; white space alone finds nothing.
  const auto before = s.results;
  update_content_query(s, "MEETING NOTES ");
  EXPECT_EQ(s.results, before);
  for (const char* q : {"", "   ", "\t\n\xE3\x80\x80"}) {
    update_content_query(s, q);
    EXPECT_TRUE(s.results.empty()) << q;
  }
}

TEST(ContentSearch, OneWordInThePathAndTheOtherInTheText) {
  ContentCore t;
  t.put("/garden/plan.md", "Tomatoes by the fence");
  t.put("/kitchen/plan.md", "tomatoes in the pot");
  t.put("/garden/other.md", "roses");
  auto s = search::search_content(*t.c.blocking);
  update_content_query(s, "garden tomatoes");
  EXPECT_EQ(names(s), (std::vector<std::string>{"/garden|plan.md"}));
  ASSERT_EQ(s.results[0].path_matches.size(), 1u);
  EXPECT_EQ(s.results[0].path_matches[0].start, 1u);
}

TEST(ContentSearch, ExcerptsCutAtWhiteSpaceAndNeverInsideACharacter) {
  ContentCore t;
  // The match starts 100 characters in, with white space 30 characters before it.
  std::string text = std::string(69, 'a') + " " + std::string(30, 'b') + "needle" +
                     std::string(20, 'c') + " " + std::string(30, 'd');
  const auto id = t.put("/long.md", text);
  const auto start_id = t.put("/start.md", "needle and a short tail");
  // Greek and combining marks where the 40-character window would end: no white space in reach,
  // so the window is cut by count, and the cut must keep "e" and its accent together.
  std::string accented = "needle";
  for (int i = 0; i < 39; ++i) accented += "\xCE\xB1";  // α, two bytes each
  accented +=
      "e\xCC\x81"
      "zzz";  // é as e + U+0301: characters 45, 46
  const auto accented_id = t.put("/accented.md", accented);
  auto s = search::search_content(*t.c.blocking);
  update_content_query(s, "needle");

  auto find = [&](const base::Uuid& want) -> const SearchResult& {
    for (const auto& r : s.results)
      if (r.id == want) return r;
    ADD_FAILURE() << "missing";
    return s.results.front();
  };
  {
    const auto& r = find(id);
    ASSERT_EQ(r.content_matches.size(), 1u);
    auto ex = match_content(s, id, r.content_matches[0], 40);
    ASSERT_TRUE(ex);
    const auto [pre, hit, post] = *ex;
    EXPECT_EQ(pre, std::string(30, 'b'));  // just after the space
    EXPECT_EQ(hit, "needle");
    EXPECT_EQ(post, std::string(20, 'c'));  // ends at the last space in reach
  }
  {
    const auto& r = find(start_id);
    auto ex = match_content(s, start_id, r.content_matches[0], 40);
    ASSERT_TRUE(ex);
    EXPECT_EQ(std::get<0>(*ex), "");
    EXPECT_EQ(std::get<2>(*ex), " and a short tail");  // the text ends within reach
  }
  {
    const auto& r = find(accented_id);
    // 40 characters after the match end between "e" and its accent: the accent comes along.
    auto ex = match_content(s, accented_id, r.content_matches[0], 40);
    ASSERT_TRUE(ex);
    const std::string post(std::get<2>(*ex));
    EXPECT_TRUE(base::is_utf8(post));
    EXPECT_TRUE(
        post.ends_with("\xCE\xB1"
                       "e\xCC\x81"))
        << post;
    // 39 end before the "e"; counted in characters, never inside a two-byte one.
    auto ex39 = match_content(s, accented_id, r.content_matches[0], 39);
    ASSERT_TRUE(ex39);
    EXPECT_EQ(std::string(std::get<2>(*ex39)).size(), 39u * 2);
  }
  SearchMatch m{0, 6, true};
  EXPECT_FALSE(match_content(s, base::Uuid::new_v4(), m, 40));
}

// A match that ends or begins inside a grapheme cluster shows the cluster whole, and the text
// around it starts and ends at cluster boundaries too.
TEST(ContentSearch, ExcerptsKeepClustersWholeAtTheMatchsEdges) {
  ContentCore t;
  const std::string acute = "\xCC\x81";  // U+0301, combining acute accent
  const auto id = t.put("/cafe.md", "un cafe" + acute + " au lait\r\nbien");
  auto s = search::search_content(*t.c.blocking);
  const struct {
    const char* query;
    std::size_t context;
    std::string before, hit, after;
  } cases[] = {
      // "cafe" ends between the "e" and its accent: the accent belongs to the match.
      {"cafe", 40, "un ", "cafe" + acute, " au lait\r\nbien"},
      // The accent alone begins inside the cluster: its "e" comes with it.
      {"\xCC\x81", 40, "un caf", "e" + acute, " au lait\r\nbien"},
      // A window cut before the last white space in reach, the "\n" of "\r\n", keeps the pair.
      {"au", 7, "cafe" + acute + " ", "au", " lait\r\n"},
  };
  for (const auto& c : cases) {
    update_content_query(s, c.query);
    ASSERT_EQ(s.results.size(), 1u) << c.query;
    ASSERT_FALSE(s.results[0].content_matches.empty()) << c.query;
    auto ex = match_content(s, id, s.results[0].content_matches[0], c.context);
    ASSERT_TRUE(ex) << c.query;
    EXPECT_EQ(std::string(std::get<0>(*ex)), c.before) << c.query;
    EXPECT_EQ(std::string(std::get<1>(*ex)), c.hit) << c.query;
    EXPECT_EQ(std::string(std::get<2>(*ex)), c.after) << c.query;
  }
}

TEST(ContentSearch, MarkdownFilterAndLowercasing) {
  std::vector<tree::File> files(4);
  files[0].name = "a.md";
  files[0].file_type = model::file_type::Document{};
  files[1].name = "b.MD";
  files[1].file_type = model::file_type::Document{};
  files[2].name = "c.md";
  files[2].file_type = model::file_type::Folder{};
  files[3].name = "d.md.txt";
  files[3].file_type = model::file_type::Document{};
  const auto kept = keep_markdown_documents(files);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].name, "a.md");
  // Full mapping: "İ" grows to two code points, a final sigma stays final.
  EXPECT_EQ(lowercase_text("\xC4\xB0STANBUL \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
            "i\xCC\x87stanbul \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
}

}  // namespace
}  // namespace ks::search
