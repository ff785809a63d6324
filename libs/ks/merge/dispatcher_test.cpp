#include "ks/merge/dispatcher.h"

#include <gtest/gtest.h>

#include <string>

namespace ks::merge {
namespace {

using model::DocumentKind;

std::optional<std::string> dispatch_merge(DocumentKind kind, const std::string& b,
                                          const std::string& l, const std::string& r) {
  auto out = merge_documents(kind, base::as_bytes(b), base::as_bytes(l), base::as_bytes(r));
  if (!out) return std::nullopt;
  return std::string(base::as_text(*out));
}

TEST(MergeDispatcher, OtherNeverMergesAndTextAlwaysDoes) {
  EXPECT_FALSE(dispatch_merge(DocumentKind::Other, "same", "same", "same"));
  EXPECT_EQ(dispatch_merge(DocumentKind::Text, "hello world", "hellO world", "hello World"),
            "hellO World");
  EXPECT_EQ(dispatch_merge(DocumentKind::Text, "", "", ""), "");
}

TEST(MergeDispatcher, TextRepairsIllFormedUtf8) {
  // Byte-identical versions holding invalid UTF-8 still pass through the repair.
  EXPECT_EQ(dispatch_merge(DocumentKind::Text, "a\xFF", "a\xFF", "a\xFF"), "a\xEF\xBF\xBD");
  // An incomplete two-byte sequence before '(' is one replacement character.
  EXPECT_EQ(dispatch_merge(DocumentKind::Text, "x", "\xC3(", "x"), "\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace ks::merge
