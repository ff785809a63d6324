/*
 * Runs a table of names through document_kind_from_name, with dotless, dot-ended, many-dotted,
 * upper-case and empty names among them, then checks how a kind prints.
 */
#include "ks/model/document_kind.h"

#include <gtest/gtest.h>

#include "base/debug.h"

namespace ks::model {
namespace {

TEST(DocumentKind, FromTheExtensionAfterTheLastDot) {
  const struct {
    const char* name;
    DocumentKind kind;
  } cases[] = {
      {"notes.md", DocumentKind::Text},
      {".txt", DocumentKind::Text},
      {"a.svg.txt", DocumentKind::Text},
      {"md", DocumentKind::Text},
      {"notes.MD", DocumentKind::Other},
      {"README", DocumentKind::Other},
      {"file.", DocumentKind::Other},
      {"notes.markdown", DocumentKind::Other},
      {"archive.tar.json", DocumentKind::Json},
      {"chat", DocumentKind::Chat},
      {"talk.chat", DocumentKind::Chat},
      {"a.svg", DocumentKind::Drawing},
      {"", DocumentKind::Other},
  };
  // The quotes in the failure message keep the empty name visible.
  for (const auto& c : cases)
    EXPECT_EQ(document_kind_from_name(c.name), c.kind) << '"' << c.name << '"';
  // Names in enum_names stand in enumerator order, so Drawing, value 1, has the second entry.
  EXPECT_EQ(base::debug_string(DocumentKind::Drawing), "Drawing");
}

}  // namespace
}  // namespace ks::model
