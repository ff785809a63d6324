/*
 * Tests the drawing code from text to buffer and back, and the three-way merge built on it.
 * Helpers assemble SVG text in the writer's exact spelling, because most checks compare whole
 * strings byte for byte. The writer tests fix how numbers, paths and images come out; the reader
 * tests rely on that form for a round trip and then feed in content that must be refused. The
 * merge tests give base, local and remote texts and compare the result with the expected drawing,
 * first element by element, then with record groups, and last through the dispatcher.
 */
#include "ks/merge/drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/base64.h"
#include "ks/encoding/fixed.h"
#include "ks/merge/dispatcher.h"

namespace ks::merge {
namespace {

// The opening tag as the writer spells it; an empty buffer serialises to this plus the closing
// tag.
const std::string kOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\">";

// Puts the number into the last twelve digits, so uid(1) ends in 000000000001. The text is 36
// characters long and fits the buffer with its terminator.
std::string uid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A stroked path as the writer writes it: black, opacity 1, width 2.
std::string stroked(int n, const std::string& d, const std::string& rgba = "0,0,0,1") {
  // Attribute order and the mix of quote marks have to match the writer, and the path data passed
  // in must already be in its absolute, spaced form, or the byte comparisons fail.
  return "<path d=\"" + d + "\" stroke-width='2' stroke='rgba(" + rgba +
         ")' stroke-linecap='round' stroke-linejoin='round' fill='none' id='" + uid(n) + "'/>";
}

// Joins the parts with nothing between them, as the writer does. In expected texts the record
// groups therefore have to come after the paths.
std::string svg(const std::vector<std::string>& parts) {
  std::string out = kOpen;
  for (const auto& p : parts) out += p;
  return out + "</svg>";
}

// The blank between the two opening tags is part of the writer's form. The reader ignores it, but
// the round trip comparison does not.
std::string group(const std::string& name, const base::Bytes& record) {
  return "<g id=\"" + name + "\"> <g id=\"" + base::base64_encode(record) + "\"></g></g>";
}

// A refused merge fails the expectation and then yields an empty string, so the caller's own
// comparison reports a difference instead of reading an empty optional.
std::string merged(const std::string& base, const std::string& local, const std::string& remote) {
  auto m = merge_drawing_texts(base, local, remote);
  EXPECT_TRUE(m.has_value());
  return m.value_or("");
}

// The smallest path that is written at all. Its palette row has black as the light colour, which
// is why the writer tests expect 0,0,0.
DrawingPath two_point_path() {
  DrawingPath p;
  p.points = {PointGroup{{}, {}, {0, 0}}, PointGroup{{}, {}, {10, 5.5}}};
  p.stroke = PathStroke{drawing_palette()[3], 1, 2};
  return p;
}

// The digits must be the fewest that identify the value, without an exponent however small it is.
TEST(DrawingWriter, NumbersAreShortestPositional) {
  struct Case {
    double v;
    const char* text;
  };
  // The float 0.1 widened to double is a slightly different number, so it needs all the digits of
  // 0.10000000149011612. The same value passed as a float below needs only 0.1.
  const Case cases[] = {{static_cast<double>(0.1f), "0.10000000149011612"},
                        {1e-7, "0.0000001"},
                        {3.0, "3"},
                        {-0.0, "-0"},
                        {-2.5, "-2.5"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                        {std::numeric_limits<double>::infinity(), "inf"},
                        {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(drawing_number(c.v), c.text) << c.text;
  EXPECT_EQ(drawing_number(0.1f), "0.1");
}

TEST(DrawingWriter, PathsAsTheEditorWritesThem) {
  DrawingPath p = two_point_path();
  EXPECT_EQ(
      path_to_svg(p, "a'b&c<d"),
      "<path d=\"M0 0 L 10 5.5\" stroke-width='2' stroke='rgba(0,0,0,1)' "
      "stroke-linecap='round' stroke-linejoin='round' fill='none' id='a&apos;b&amp;c&lt;d'/>");
  // Closing adds a line back to the first point before the Z. This is the segment the reader folds
  // away again.
  p.closed = true;
  EXPECT_NE(path_to_svg(p, "x").find("d=\"M0 0 L 10 5.5 L 0 0 Z\""), std::string::npos);

  // Handles: both sides a cubic, one side a quadratic.
  DrawingPath c;
  // The first segment has an outgoing handle 1 2 and an incoming one 3 4, so it is a cubic. The
  // second has only the outgoing 6 7, so it is a quadratic.
  c.points = {PointGroup{{}, DrawPoint{1, 2}, {0, 0}},
              PointGroup{DrawPoint{3, 4}, DrawPoint{6, 7}, {5, 5}}, PointGroup{{}, {}, {8, 8}}};
  // Without a stroke the id is not written, and two blanks remain before the end of the tag.
  EXPECT_EQ(path_to_svg(c, "ignored"), "<path d=\"M0 0 C1 2 3 4 5 5 Q6 7 8 8\"  />");

  // Nothing for fewer than two points or a deleted path, stroke or not.
  DrawingPath one = two_point_path();
  one.points.pop_back();
  EXPECT_EQ(path_to_svg(one, "x"), "");
  DrawingPath gone = two_point_path();
  gone.deleted = true;
  EXPECT_EQ(path_to_svg(gone, "x"), "");
}

TEST(DrawingWriter, StrokeWidthScalesWithTheTransform) {
  struct Case {
    WeakTransform t;
    const char* width;
  };
  const Case cases[] = {{WeakTransform{}, "2"},
                        {WeakTransform{2, 0, 0, 2, 0, 0}, "4"},
                        {WeakTransform{0, -1, 1, 0, 0, 0}, "2"},
                        {WeakTransform{2, 0, 0, 1, 0, 0}, "3"}};
  for (const auto& c : cases) {
    DrawingPath p = two_point_path();
    p.transform = c.t;
    EXPECT_NE(path_to_svg(p, "x").find(std::string("stroke-width='") + c.width + "'"),
              std::string::npos)
        << c.width;
  }
}

// An image leaves no text among the elements; the call returns an empty string and adds a row to
// the table instead.
TEST(DrawingWriter, ImagesGoToTheTableWithTheirPositionAmongAllElements) {
  DrawingBuffer b;
  b.elements.put(*base::Uuid::parse(uid(1)), two_point_path());
  DrawingImage im;
  im.id = *base::Uuid::parse(uid(9));
  // The four numbers are edges, not a size: the row must show width 4 - 1 = 3 and height 8 - 2 =
  // 6.
  im.rect = {1, 2, 4, 8};
  b.elements.put(*base::Uuid::parse(uid(2)), im);
  WeakImages table;
  EXPECT_EQ(
      element_to_svg(b.elements.entries()[1].second, "", table, b.elements.entries()[1].first, 1),
      "");
  ASSERT_EQ(table.size(), 1u);
  const WeakImage& w = table.begin()->second;
  // The path ahead of the image counts as well, so the image is at 1 although it is the only one
  // in the table.
  EXPECT_EQ(w.z_index, 1u);
  EXPECT_EQ(w.width, 3);
  EXPECT_EQ(w.height, 6);
  EXPECT_EQ(w.x, 1);
  EXPECT_EQ(w.y, 2);
  // A deleted image must give neither text nor a table row.
  im.deleted = true;
  WeakImages none;
  EXPECT_EQ(element_to_svg(DrawingElement(im), "", none, im.id, 0), "");
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(serialize_drawing(DrawingBuffer{}), kOpen + "</svg>");
}

// Each case starts again from a copy of the same path and changes one thing, so a failure points
// at a single field.
TEST(DrawingEquality, WhatCountsAsAChange) {
  const DrawingPath a = two_point_path();
  DrawingPath b = a;
  b.fill = "red";
  // Changed together with the fill, and neither may make the paths differ.
  b.needs_redraw = false;
  EXPECT_TRUE(paths_equal(a, b)) << "fill and change marks do not count";
  b = a;
  b.stroke->color.dark = Rgb{1, 2, 3};
  EXPECT_FALSE(paths_equal(a, b)) << "the second colour counts";
  b = a;
  b.display = 1;
  EXPECT_FALSE(paths_equal(a, b));
  b = a;
  b.points[0].anchor.x = -0.0;
  EXPECT_TRUE(paths_equal(a, b)) << "+0 equals -0";
  b = a;
  b.points[1].anchor.y = std::nan("");
  // Compares the path with itself, which shows that equality goes by the numbers and has no
  // shortcut for the same object.
  EXPECT_FALSE(paths_equal(b, b)) << "NaN equals nothing";
  DrawingPath bare = a, bare2 = a;
  bare.stroke.reset();
  bare2.stroke.reset();
  // Two missing strokes are equal, while a missing one differs from a present one.
  EXPECT_TRUE(paths_equal(bare, bare2));
  EXPECT_FALSE(paths_equal(bare, a));
}

// Covers every part of the buffer in one text: strokes with UUID and other ids, an unstroked path,
// a closed path with both curve kinds, and the three record groups.
TEST(DrawingReader, WhatTheWriterWroteReadsBackTheSame) {
  WeakImages images;
  WeakImage im;
  im.id = *base::Uuid::parse(uid(50));
  im.width = 3;
  im.z_index = 2;
  images.emplace(*base::Uuid::parse(uid(5)), im);
  WeakPathPressures pressures{{*base::Uuid::parse(uid(1)), {0.5f, 0.25f}}};
  WeakViewportSettings vp;
  vp.left_locked = true;
  const std::string viewport = group("ks_viewport_settings", encoding::encode_fixed(vp));
  const std::string text =
      svg({stroked(1, "M0 0 L 10 5.5"),
           stroked(2, "M1 1 C2 2 3 3 4 4 Q5 5 6 6 L 1 1 Z", "218,21,21,0.5"),
           "<path d=\"M0 0 L 7 7\"  />",
           "<path d=\"M0.10000000149011612 0 L 3 3\" stroke-width='1.5' "
           "stroke='rgba(255,255,255,1)' stroke-linecap='round' "
           "stroke-linejoin='round' fill='none' id='not a uuid &amp; more'/>",
           group("ks_images", encoding::encode_weak_images(images)),
           group("ks_path_pressures", encoding::encode_weak_path_pressures(pressures)), viewport});
  DrawingBuffer b = parse_drawing(text);
  ASSERT_TRUE(b.complete) << b.problem;
  // Only the four paths are elements after reading; the image stays in its table.
  EXPECT_EQ(b.elements.size(), 4u);
  EXPECT_EQ(b.weak_images, images);
  EXPECT_EQ(b.weak_path_pressures, pressures);
  EXPECT_EQ(b.weak_viewport_settings, vp);
  EXPECT_TRUE(b.has_own_markers);
  // Byte for byte: the viewport stays, a white stroke stays white, quadratics and the close stay.
  EXPECT_EQ(serialize_drawing(b), text);
  // Reading the output once more must give the same keys, including the derived ones for the path
  // without an id and for the id that is no UUID.
  DrawingBuffer again = parse_drawing(serialize_drawing(b));
  ASSERT_TRUE(again.complete);
  ASSERT_EQ(again.elements.size(), b.elements.size());
  for (std::size_t i = 0; i < b.elements.size(); ++i) {
    EXPECT_EQ(again.elements.entries()[i].first, b.elements.entries()[i].first) << i;
    EXPECT_TRUE(paths_equal(std::get<DrawingPath>(again.elements.entries()[i].second),
                            std::get<DrawingPath>(b.elements.entries()[i].second)))
        << i;
  }

  // Other spellings of what the model holds: relative and H/V commands, hex colours, an upper
  // case id, an XML declaration, a close without the segment back.
  DrawingBuffer other = parse_drawing(
      "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\">\n"
      "  <path d=\"m 1,1 h 4 v 2 z\" stroke=\"#000\" stroke-width=\"2\" stroke-linecap=\"round\" "
      "stroke-linejoin=\"round\" fill=\"none\" id=\"" +
      std::string("00000000-0000-4000-8000-0000000000AB") + "\"/>\n</svg>\n");
  ASSERT_TRUE(other.complete) << other.problem;
  // The relative data becomes absolute: 1 + 4 = 5 across and 1 + 2 = 3 down, with the closing line
  // written out. The short hex colour gains an opacity of 1, and the id keeps its upper case
  // letters.
  EXPECT_EQ(serialize_drawing(other),
            svg({"<path d=\"M1 1 L 5 1 L 5 3 L 1 1 Z\" stroke-width='2' stroke='rgba(0,0,0,1)' "
                 "stroke-linecap='round' stroke-linejoin='round' fill='none' "
                 "id='00000000-0000-4000-8000-0000000000AB'/>"}));
  EXPECT_TRUE(parse_drawing("").complete);
  EXPECT_TRUE(parse_drawing(" \n").complete);
}

// Each text breaks one rule of the reader and is tried in all three positions of a merge, since
// one unreadable version must be enough to stop it.
TEST(DrawingReader, ContentTheModelDoesNotHoldRefusesTheMerge) {
  const std::string ok = svg({stroked(1, "M0 0 L 1 1")});
  struct Case {
    const char* what;
    std::string text;
  };
  // Encodes to valid base64 but is no valid record, so the refusal has to come from the record
  // decoder and not from the base64 step.
  base::Bytes not_images = {1, 2, 3};
  const std::vector<Case> cases = {
      {"not XML", "<svg xmlns=\"http://www.w3.org/2000/svg\"><path"},
      {"not SVG", "<html/>"},
      {"an attribute of the root", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\"></svg>"},
      {"a rectangle", svg({"<rect width=\"1\" height=\"1\"/>"})},
      {"an image", svg({"<image href=\"x.png\"/>"})},
      {"text", svg({"<text>hi</text>"})},
      {"a plain group", svg({"<g>" + stroked(1, "M0 0 L 1 1") + "</g>"})},
      {"a comment", svg({"<!-- note -->", stroked(1, "M0 0 L 1 1")})},
      {"a transform", svg({"<path d=\"M0 0 L 1 1\" transform=\"scale(2)\"/>"})},
      {"an arc", svg({stroked(1, "M0 0 A 1 1 0 0 0 2 2")})},
      {"two subpaths", svg({stroked(1, "M0 0 L 1 1 M 5 5 L 6 6")})},
      {"a close in the middle", svg({stroked(1, "M0 0 L 1 1 Z L 2 2")})},
      {"a lone move", svg({stroked(1, "M0 0")})},
      {"a gradient stroke", svg({"<path d=\"M0 0 L 1 1\" stroke='url(#g)' stroke-linecap='round' "
                                 "stroke-linejoin='round' fill='none' id='x'/>"})},
      {"a filled stroke",
       svg({"<path d=\"M0 0 L 1 1\" stroke='rgba(0,0,0,1)' "
            "stroke-linecap='round' stroke-linejoin='round' fill='red' id='x'/>"})},
      {"a fill on an unstroked path", svg({"<path d=\"M0 0 L 1 1\" fill=\"red\"/>"})},
      {"an id on an unstroked path", svg({"<path d=\"M0 0 L 1 1\" id=\"x\"/>"})},
      {"two paths of one id", svg({stroked(1, "M0 0 L 1 1"), stroked(1, "M0 0 L 2 2")})},
      {"bad base64", svg({"<g id=\"ks_images\"> <g id=\"@@@\"></g></g>"})},
      {"an image table that does not decode", svg({group("ks_images", not_images)})},
      {"pressures that do not decode", svg({group("ks_path_pressures", not_images)})},
      {"a record group with more in it",
       svg({"<g id=\"ks_images\"><g id=\"AAAAAAAAAAA=\"></g><g id=\"x\"></g></g>"})},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse_drawing(c.text).complete) << c.what;
    for (int side = 0; side < 3; ++side) {
      // Puts the bad text on one side and the good one on the other two. With the bad text as
      // local, base and remote are identical, and the merge must still give nothing.
      const std::string b = side == 0 ? c.text : ok, l = side == 1 ? c.text : ok,
                        r = side == 2 ? c.text : ok;
      EXPECT_FALSE(merge_drawing_texts(b, l, r).has_value()) << c.what << " side " << side;
      // The dispatcher has to pass the refusal on rather than fall back to one of the versions.
      EXPECT_FALSE(merge_documents(model::DocumentKind::Drawing, base::to_bytes(b),
                                   base::to_bytes(l), base::to_bytes(r))
                       .has_value())
          << c.what;
    }
  }
}

// Every path has its own id and end point, so both a wrong choice of version and a wrong position
// show up in the compared text.
TEST(DrawingMerge, EachSidesChangesByElement) {
  // Base: seven paths; local holds them at positions 0..6.
  std::vector<std::string> base_paths;
  for (int i = 0; i < 7; ++i)
    base_paths.push_back(stroked(i, "M0 0 L " + std::to_string(i) + " 1"));
  const std::string base = svg(base_paths);

  struct Case {
    const char* what;
    std::vector<std::string> local, remote, want;
  };
  // These three helpers take the list by value and return the changed copy, so base_paths stays
  // intact for the next case.
  auto with = [&](std::vector<std::string> v, int i, const std::string& p) {
    v[static_cast<std::size_t>(i)] = p;
    return v;
  };
  auto without = [&](std::vector<std::string> v, int i) {
    v.erase(v.begin() + i);
    return v;
  };
  auto inserted = [&](std::vector<std::string> v, int i, const std::string& p) {
    v.insert(v.begin() + i, p);
    return v;
  };
  // Differs from the base path 2 in its start only and keeps the black stroke. A merge by field
  // would combine it with the recoloured version; the expected result has this one whole.
  const std::string moved = stroked(2, "M5 5 L 2 1");
  const std::string recoloured = stroked(2, "M0 0 L 2 1", "218,21,21,1");
  const std::string changed4 = stroked(4, "M9 9 L 4 1");
  const std::string changed_local4 = stroked(4, "M0 0 L 4 4");
  const std::string n1 = stroked(100, "M1 1 L 2 2"), n2 = stroked(101, "M3 3 L 4 4");
  const std::string mine = stroked(200, "M7 7 L 8 8");
  // An added remote path follows the path it followed in remote. With one path added on both
  // sides, local's insertion at 3 shifts base path 6 from index 6 to 7, so remote's addition, at
  // index 7 in remote, is expected at 8.
  const std::vector<Case> cases = {
      {"remote moves a path that local recoloured", with(base_paths, 2, recoloured),
       with(base_paths, 2, moved), with(base_paths, 2, moved)},
      {"local deletes a path that remote changed: back at the end", without(base_paths, 4),
       with(base_paths, 4, changed4),
       [&] {
         // Local no longer has a position for this path, so remote's changed version goes to the
         // end and not back to index 4.
         auto v = without(base_paths, 4);
         v.push_back(changed4);
         return v;
       }()},
      {"local changes a path that remote deleted: gone", with(base_paths, 4, changed_local4),
       without(base_paths, 4), without(base_paths, 4)},
      {"remote adds two paths after the path at 5", base_paths,
       inserted(inserted(base_paths, 6, n1), 7, n2), inserted(inserted(base_paths, 6, n1), 7, n2)},
      {"remote adds ahead of every path", base_paths, inserted(base_paths, 0, n1),
       inserted(base_paths, 0, n1)},
      {"paths added on both sides all stay", inserted(base_paths, 3, mine),
       inserted(base_paths, 7, n1), inserted(inserted(base_paths, 3, mine), 8, n1)},
      {"what remote left alone keeps the local version", with(base_paths, 2, recoloured),
       with(base_paths, 4, changed4), with(with(base_paths, 2, recoloured), 4, changed4)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merged(base, svg(c.local), svg(c.remote)), svg(c.want)) << c.what;

  // Empty or blank base and remote leave local as it is.
  EXPECT_EQ(merged("", base, ""), base);
}

// Pressures and images are stored apart from the paths, so these cases check that the side records
// follow the same choices as the elements.
TEST(DrawingMerge, PressuresImagesAndPathsWithoutIds) {
  const base::Uuid p1 = *base::Uuid::parse(uid(1));
  auto pressures = [&](std::vector<float> v) {
    return group("ks_path_pressures", encoding::encode_weak_path_pressures({{p1, std::move(v)}}));
  };
  // Remote's change of a path brings its pressures; a remote deletion takes them away.
  EXPECT_EQ(merged(svg({stroked(1, "M0 0 L 1 1"), pressures({1})}),
                   svg({stroked(1, "M0 0 L 1 1"), pressures({1})}),
                   svg({stroked(1, "M0 0 L 2 2"), pressures({2})})),
            svg({stroked(1, "M0 0 L 2 2"), pressures({2})}));
  // Remote deleted the path that local changed. The deletion wins, and with its last entry gone
  // the pressure group disappears from the text too.
  EXPECT_EQ(merged(svg({stroked(1, "M0 0 L 1 1"), pressures({1})}),
                   svg({stroked(1, "M0 0 L 9 9"), pressures({1})}), svg({})),
            svg({}));

  // An image whose versions differ only in the third field is unchanged; any other field counts.
  WeakImage im;
  im.id = *base::Uuid::parse(uid(70));
  im.width = 2;
  auto images = [&](const WeakImage& i) {
    return group("ks_images", encoding::encode_weak_images({{*base::Uuid::parse(uid(7)), i}}));
  };
  // Three variants of one image, each with a single field changed: opacity, width and height.
  WeakImage faded = im, wider = im, local_im = im;
  faded.opacity = 0.5f;
  wider.width = 4;
  local_im.height = 9;
  // Opacity alone does not count as a remote change, so local's height of 9 stays and the new
  // opacity is not taken over.
  EXPECT_EQ(merged(svg({images(im)}), svg({images(local_im)}), svg({images(faded)})),
            svg({images(local_im)}));
  // A new width does count, and remote's record is then taken whole, which drops local's height.
  EXPECT_EQ(merged(svg({images(im)}), svg({images(local_im)}), svg({images(wider)})),
            svg({images(wider)}));
  // An image missing from remote is a deletion, even though local changed it.
  EXPECT_EQ(merged(svg({images(im)}), svg({images(local_im)}), svg({})), svg({}));

  // Unstroked paths have no id in the text: an unchanged one is still one path after a merge,
  // and a remote path with an id that is not a UUID keeps its id text.
  const std::string bare = "<path d=\"M0 0 L 7 7\"  />";
  const std::string named =
      "<path d=\"M0 0 L 1 1\" stroke-width='2' stroke='rgba(0,0,0,1)' stroke-linecap='round' "
      "stroke-linejoin='round' fill='none' id='stroke-one'/>";
  // Both sides add a path after the bare one. Remote's goes directly behind its predecessor, ahead
  // of local's.
  EXPECT_EQ(merged(svg({bare}), svg({bare, stroked(3, "M0 0 L 3 3")}), svg({bare, named})),
            svg({bare, named, stroked(3, "M0 0 L 3 3")}));
  // Identical bare paths are told apart by copy number. Remote has only the first, so the second
  // counts as deleted there and one remains.
  EXPECT_EQ(merged(svg({bare, bare}), svg({bare, bare}), svg({bare})), svg({bare}));
}

// An empty remote drawing deletes the base path, while the path that local added has no
// counterpart in base and stays.
TEST(DrawingMerge, TheDispatcherMergesDrawings) {
  const std::string base = svg({stroked(1, "M0 0 L 1 1")});
  auto out =
      merge_documents(model::DocumentKind::Drawing, base::to_bytes(base),
                      base::to_bytes(svg({stroked(1, "M0 0 L 1 1"), stroked(2, "M2 2 L 3 3")})),
                      base::to_bytes(svg({})));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(base::as_text(*out), svg({stroked(2, "M2 2 L 3 3")}));
}

}  // namespace
}  // namespace ks::merge
