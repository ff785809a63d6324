// Reading a drawing's SVG text into a DrawingBuffer. Only the forms the writer produces are
// read; anything else marks the buffer incomplete (see drawing.h).
#include <pugixml.hpp>

#include <charconv>
#include <cstring>
#include <map>
#include <set>

#include "base/base64.h"
#include "ks/encoding/fixed.h"
#include "ks/merge/drawing.h"

namespace ks::merge {

namespace {

// The one attribute value accepted on the root element. It is compared exactly, so even a trailing
// slash refuses the drawing.
constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";

// State for one pass over one text; parse_drawing makes a fresh one each time. The methods that
// take a node either store what they read and return true, or record a reason through refuse and
// return false, at which point reading stops.
struct DrawingReader {
  // Belongs to the caller and is filled element by element, so after a refusal it can still hold
  // what was read before the problem. Check complete before using the rest.
  DrawingBuffer& out;
  std::set<base::Uuid> seen_ids;
  // How many unstroked paths with the same rewritten text were met so far; the count goes into the
  // id, which keeps identical copies apart.
  std::map<std::string, int> unnamed_seen;
  std::set<std::string> special_seen;

  // Only the first reason is kept, because complete is already false on a later call. The constant
  // false result lets callers refuse and return in one statement.
  bool refuse(std::string why) {
    if (out.complete) {
      out.complete = false;
      out.problem = std::move(why);
    }
    return false;
  }

  // Checks that nothing outside the list is present, not that the listed names are there, so a
  // caller that needs an attribute must test its value itself. An unlisted attribute has no place
  // in the buffer and would be lost on writing.
  bool only_attributes(const pugi::xml_node& n, std::initializer_list<std::string_view> allowed) {
    for (const auto& a : n.attributes()) {
      bool ok = false;
      for (auto name : allowed) ok = ok || name == a.name();
      if (!ok) return refuse(std::string("attribute ") + a.name() + " of " + n.name());
    }
    return true;
  }

  // Reads a group whose single child is an empty group carrying a base64 record as its id. The
  // name is marked as seen before decoding, so a repeated group refuses instead of overwriting the
  // first record.
  bool special_group(const pugi::xml_node& g, const std::string& name) {
    if (!only_attributes(g, {"id"})) return false;
    if (!special_seen.insert(name).second) return refuse("two " + name + " groups");
    pugi::xml_node inner;
    for (const auto& c : g.children()) {
      // Text, a comment or a second child element is refused here. Whitespace alone makes no node
      // under the parse flags used, so the blank between the two group tags passes.
      if (c.type() != pugi::node_element || inner) return refuse("content in " + name);
      inner = c;
    }
    if (!inner || std::strcmp(inner.name(), "g") != 0 || inner.first_child())
      return refuse("the " + name + " group holds no record");
    if (!only_attributes(inner, {"id"})) return false;
    const std::string text = inner.attribute("id").value();
    auto bytes = base::base64_decode(text);
    if (!bytes) return refuse("Failed to decode base64");
    if (name == "ks_images") {
      auto v = encoding::decode_fixed<WeakImages>(*bytes);
      if (!v) return refuse("the image table does not decode");
      out.weak_images = std::move(*v);
    } else if (name == "ks_path_pressures") {
      auto v = encoding::decode_fixed<WeakPathPressures>(*bytes);
      if (!v) return refuse("the pen pressures do not decode");
      out.weak_path_pressures = std::move(*v);
    } else {
      // Unlike the two tables above, settings that do not decode are no refusal: defaults take
      // their place, and the base64 text is kept as it was read in both cases.
      auto v = encoding::decode_fixed<WeakViewportSettings>(*bytes);
      out.weak_viewport_settings = v ? *v : WeakViewportSettings{};
      out.viewport_text = text;
    }
    return true;
  }

  // Path data: one subpath of move, lines, cubic and quadratic curves, closed only at its end.
  bool path_data(std::string_view d, DrawingPath& p) {
    // Read position shared by the lambdas below; each moves it past what it has consumed.
    std::size_t i = 0;
    auto skip = [&] {
      while (i < d.size() &&
             (d[i] == ' ' || d[i] == ',' || d[i] == '\t' || d[i] == '\n' || d[i] == '\r'))
        ++i;
    };
    // Finds the end of the number by hand and converts exactly that slice, so numbers may touch:
    // "10-5" gives 10 and then -5, and "1.5.5" gives 1.5 and then .5.
    auto number = [&](float& v) {
      skip();
      if (i >= d.size()) return false;
      std::size_t start = i;
      if (d[i] == '+') ++start, ++i;
      if (i < d.size() && d[i] == '-') ++i;
      bool digits = false;
      while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, digits = true;
      if (i < d.size() && d[i] == '.') {
        ++i;
        while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i, digits = true;
      }
      if (!digits) return false;
      // The exponent is taken only when a digit follows it. Otherwise the letter stays unread and
      // the main loop meets it as a command, which it refuses.
      if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
        std::size_t e = i + 1;
        if (e < d.size() && (d[e] == '+' || d[e] == '-')) ++e;
        if (e < d.size() && d[e] >= '0' && d[e] <= '9') {
          i = e;
          while (i < d.size() && d[i] >= '0' && d[i] <= '9') ++i;
        }
      }
      // A number outside the range of float comes back as an error here, so it refuses the path
      // instead of becoming infinity or zero.
      auto [ptr, ec] = std::from_chars(d.data() + start, d.data() + i, v);
      return ec == std::errc{} && ptr == d.data() + i;
    };
    // The current point, from which relative commands count. It changes only after a whole segment
    // is read, so every control point of a relative curve counts from the curve's start: from 10
    // 10, "c 1 1 2 2 3 3" gives 11 11, 12 12 and 13 13.
    float cx = 0, cy = 0;
    char cmd = 0;
    bool moved = false;
    bool closed = false;
    auto point = [&](bool rel, DrawPoint& pt) {
      float x, y;
      if (!number(x) || !number(y)) return false;
      if (rel) x += cx, y += cy;
      pt = DrawPoint{x, y};
      return true;
    };
    // The move's own point is stored only when the first segment arrives. A lone move therefore
    // leaves no points and is refused at the end.
    auto start_if_needed = [&] {
      if (p.points.empty()) p.points.push_back(PointGroup{{}, {}, DrawPoint{cx, cy}});
    };
    while (true) {
      skip();
      if (i >= d.size()) break;
      if (closed) return refuse("path data after a close");
      const char c = d[i];
      // A letter starts a new command; anything else leaves cmd as it was, so further numbers
      // repeat the last command.
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
        cmd = c;
        ++i;
      } else if (!cmd) {
        return refuse("path data without a command");
      } else if (cmd == 'M' || cmd == 'm') {
        cmd = cmd == 'M' ? 'L' : 'l';  // pairs after a move are lines
      }
      // Lower case letters follow the upper case ones in ASCII, so this comparison picks out the
      // relative commands.
      const bool rel = cmd >= 'a';
      switch (cmd) {
        case 'M':
        case 'm': {
          // All points share one list with no break in it, so a second move could not be
          // represented.
          if (moved) return refuse("a second subpath");
          DrawPoint pt;
          if (!point(rel, pt)) return refuse("bad path data");
          cx = static_cast<float>(pt.x), cy = static_cast<float>(pt.y);
          moved = true;
          break;
        }
        case 'L':
        case 'l':
        case 'H':
        case 'h':
        case 'V':
        case 'v': {
          if (!moved) return refuse("path data without a move");
          DrawPoint pt;
          if (cmd == 'L' || cmd == 'l') {
            if (!point(rel, pt)) return refuse("bad path data");
          } else {
            float v;
            if (!number(v)) return refuse("bad path data");
            const bool h = cmd == 'H' || cmd == 'h';
            // The axis that is not given keeps its current value: "m 1,1 h 4 v 2" goes from 1 1 to
            // 5 1 and then 5 3.
            pt = h ? DrawPoint{rel ? v + cx : v, cy} : DrawPoint{cx, rel ? v + cy : v};
          }
          start_if_needed();
          p.points.push_back(PointGroup{{}, {}, pt});
          cx = static_cast<float>(pt.x), cy = static_cast<float>(pt.y);
          break;
        }
        case 'C':
        case 'c': {
          if (!moved) return refuse("path data without a move");
          DrawPoint c1, c2, e;
          if (!point(rel, c1) || !point(rel, c2) || !point(rel, e)) return refuse("bad path data");
          start_if_needed();
          // The first control point belongs to the point already stored, the second to the new
          // one. Having both handles is what marks a segment as cubic.
          p.points.back().out = c1;
          p.points.push_back(PointGroup{c2, {}, e});
          cx = static_cast<float>(e.x), cy = static_cast<float>(e.y);
          break;
        }
        case 'Q':
        case 'q': {
          if (!moved) return refuse("path data without a move");
          DrawPoint c1, e;
          if (!point(rel, c1) || !point(rel, e)) return refuse("bad path data");
          start_if_needed();
          // A quadratic has one control point, stored as the outgoing handle, and the new point
          // gets no incoming one. Filling both would turn it into a cubic on writing.
          p.points.back().out = c1;
          p.points.push_back(PointGroup{{}, {}, e});
          cx = static_cast<float>(e.x), cy = static_cast<float>(e.y);
          break;
        }
        case 'Z':
        case 'z':
          if (p.points.size() < 2) return refuse("a close without segments");
          closed = true;
          break;
        default:
          return refuse(std::string("path command ") + cmd);
      }
    }
    if (p.points.size() < 2) return refuse("a path without segments");
    if (closed) {
      p.closed = true;
      // A final segment back to the start is the closing segment itself.
      const PointGroup last = p.points.back();
      // For example "M1 1 C2 2 3 3 4 4 Q5 5 6 6 L 1 1 Z" collects four points and keeps three. A
      // curved closing segment hands its incoming handle to the first point. The size test leaves
      // a path of two equal points alone, so at least two points remain.
      if (p.points.size() > 2 && last.anchor == p.points.front().anchor && !last.out) {
        p.points.front().in = last.in;
        p.points.pop_back();
      }
    }
    return true;
  }

  // Accepts seven characters or four, counting the leading sign. The colour is written only once
  // every digit has proved valid.
  static bool drawing_hex(std::string_view s, Rgb& c) {
    auto nib = [](char ch) -> int {
      if (ch >= '0' && ch <= '9') return ch - '0';
      if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
      if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
      return -1;
    };
    if (s.size() != 7 && s.size() != 4) return false;
    std::uint8_t v[3];
    for (int k = 0; k < 3; ++k) {
      int hi, lo;
      if (s.size() == 7) {
        hi = nib(s[1 + 2 * k]), lo = nib(s[2 + 2 * k]);
      } else {
        // A short form digit stands for itself twice: f becomes 15 * 16 + 15 = 255, and 8 becomes
        // 136.
        hi = lo = nib(s[1 + k]);
      }
      if (hi < 0 || lo < 0) return false;
      v[k] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    c = Rgb{v[0], v[1], v[2]};
    return true;
  }

  // "rgba(r,g,b,a)", "rgb(r,g,b)" or "#rrggbb"/"#rgb"; the alpha is the opacity.
  static bool drawing_colour(std::string_view s, Rgb& c, float& alpha) {
    alpha = 1;
    if (!s.empty() && s[0] == '#') return drawing_hex(s, c);
    const bool a = s.starts_with("rgba(");
    if (!a && !s.starts_with("rgb(")) return false;
    if (!s.ends_with(")")) return false;
    // Cuts off the prefix and the closing bracket: five characters and one for rgba, four and one
    // for rgb.
    std::string_view body = s.substr(a ? 5 : 4, s.size() - (a ? 6 : 5));
    float v[4] = {0, 0, 0, 1};
    const int want = a ? 4 : 3;
    for (int k = 0; k < want; ++k) {
      while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v[k]);
      if (ec != std::errc{}) return false;
      body.remove_prefix(static_cast<std::size_t>(ptr - body.data()));
      while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
      if (k + 1 < want) {
        if (body.empty() || body.front() != ',') return false;
        body.remove_prefix(1);
      }
    }
    if (!body.empty()) return false;
    // Channels must be whole numbers from 0 to 255. The range is tested before the cast to int,
    // and the negated form also turns away NaN, which fails every comparison.
    for (int k = 0; k < 3; ++k)
      if (!(v[k] >= 0 && v[k] <= 255 && v[k] == static_cast<float>(static_cast<int>(v[k]))))
        return false;
    c = Rgb{static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]),
            static_cast<std::uint8_t>(v[2])};
    alpha = v[3];
    return true;
  }

  // The element id: the id text as a UUID; another text stands for itself; a path without an
  // id is known by what it draws (and which copy of that it is), so that the same unchanged
  // path is one element in every version of the drawing.
  static base::Uuid drawing_derived_id(std::string_view kind, std::string_view text) {
    // Fills each half of the id with a 64-bit hash of kind and text, using a different start value
    // per half. Bytes are taken from the low end by shifting, so the id is the same on any
    // machine.
    std::array<std::uint8_t, 16> b{};
    for (int half = 0; half < 2; ++half) {
      std::uint64_t h = half ? 0x84222325cbf29ce4ULL : 0xcbf29ce484222325ULL;
      for (char ch : kind) h = (h ^ static_cast<std::uint8_t>(ch)) * 0x100000001b3ULL;
      for (char ch : text) h = (h ^ static_cast<std::uint8_t>(ch)) * 0x100000001b3ULL;
      for (int k = 0; k < 8; ++k) b[half * 8 + k] = static_cast<std::uint8_t>(h >> (8 * k));
    }
    return base::Uuid::from_bytes(b);
  }

  // Reads both kinds of path. A stroked one must carry the exact cap, join and fill values the
  // model implies; an unstroked one may have only its data and a stroke of "none".
  bool path(const pugi::xml_node& n) {
    if (n.first_child()) return refuse("content in a path");
    const pugi::xml_attribute stroke_attr = n.attribute("stroke");
    const bool stroked = stroke_attr && std::string_view(stroke_attr.value()) != "none";
    if (stroked) {
      if (!only_attributes(n, {"d", "id", "stroke", "stroke-width", "stroke-linecap",
                               "stroke-linejoin", "fill"}))
        return false;
      // A missing attribute reads as an empty string and is refused too, which matters because the
      // SVG defaults are a butt cap, a miter join and a black fill.
      if (std::string_view(n.attribute("stroke-linecap").value()) != "round" ||
          std::string_view(n.attribute("stroke-linejoin").value()) != "round" ||
          std::string_view(n.attribute("fill").value()) != "none")
        return refuse("a stroke the drawing model has no form for");
    } else if (!only_attributes(n, {"d", "stroke"})) {
      return false;
    }
    DrawingPath p;
    if (!path_data(n.attribute("d").value(), p)) return false;
    if (stroked) {
      Rgb c;
      float alpha = 1;
      if (!drawing_colour(stroke_attr.value(), c, alpha)) return refuse("a stroke colour");
      float width = 1;
      if (auto w = n.attribute("stroke-width")) {
        std::string_view t = w.value();
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), width);
        // The whole value has to be a number, so "2px" is refused.
        if (ec != std::errc{} || ptr != t.data() + t.size()) return refuse("a stroke width");
      }
      // A colour of the palette's light side takes its row; any other colour stands for both
      // sides, so the document keeps the colour it was drawn in.
      ColorPair pair{c, c};
      for (const auto& row : drawing_palette())
        if (row.light == c) {
          pair = row;
          break;
        }
      p.stroke = PathStroke{pair, alpha, width};
    }
    p.fill = n.attribute("fill").value();

    base::Uuid id;
    const std::string id_text = n.attribute("id").value();
    if (stroked) {
      if (auto u = base::Uuid::parse(id_text)) {
        id = *u;
      } else {
        id = drawing_derived_id("id", id_text);
      }
    } else {
      // The path is written back first, so the id depends on the shape and not its spelling: "M0 0
      // h 7" and "M0 0 L 7 0" count as the same drawing. The first copy is hashed as path0, the
      // next as path1.
      const std::string drawn = path_to_svg(p, "");
      const int copy = unnamed_seen[drawn]++;
      id = drawing_derived_id("path" + std::to_string(copy), drawn);
    }
    if (!seen_ids.insert(id).second) return refuse("two elements with one id");
    // The original text is kept beside the key, since a derived key cannot be turned back into it
    // and a UUID may have been spelled in upper case.
    if (stroked) out.set_id_text(id, id_text);
    out.elements.put(id, std::move(p));
    return true;
  }

  bool node(const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return refuse("text or markup between the elements");
    const std::string_view name = n.name();
    if (name == "path") return path(n);
    if (name == "g") {
      const std::string id = n.attribute("id").value();
      if (id == "ks_images" || id == "ks_path_pressures" || id == "ks_viewport_settings")
        return special_group(n, id);
      return refuse("a group");
    }
    return refuse("an element " + std::string(name));
  }
};

}  // namespace

DrawingBuffer parse_drawing(std::string_view text) {
  DrawingBuffer out;
  // A plain text search made before parsing, so the flag is set even for a drawing that is refused
  // later.
  out.has_own_markers = text.find("ks_viewport_settings") != std::string_view::npos ||
                        text.find("ks_master_transform") != std::string_view::npos;
  // Blank text counts as a complete drawing without elements, not as a malformed one.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  pugi::xml_document doc;
  // By default pugixml drops comments, processing instructions and doctypes without a word. Asking
  // for them as nodes lets the reader refuse them rather than lose them.
  const unsigned flags = pugi::parse_default | pugi::parse_comments | pugi::parse_pi |
                         pugi::parse_doctype | pugi::parse_declaration;
  auto parsed = doc.load_buffer(text.data(), text.size(), flags, pugi::encoding_utf8);
  DrawingReader reader{out, {}, {}, {}};
  if (!parsed) {
    reader.refuse(std::string("not an SVG document: ") + parsed.description());
    return out;
  }
  pugi::xml_node root;
  // Exactly one root element may stand here; an XML declaration is skipped, and anything else
  // beside the root refuses.
  for (const auto& n : doc.children()) {
    if (n.type() == pugi::node_declaration) continue;
    if (n.type() != pugi::node_element || root) {
      reader.refuse("markup outside the drawing");
      return out;
    }
    root = n;
  }
  if (!root || std::string_view(root.name()) != "svg") {
    reader.refuse("not an SVG document");
    return out;
  }
  for (const auto& a : root.attributes())
    if (std::string_view(a.name()) != "xmlns" || a.value() != kSvgNamespace) {
      reader.refuse(std::string("attribute ") + a.name() + " of svg");
      return out;
    }
  for (const auto& n : root.children())
    if (!reader.node(n)) return out;
  return out;
}

}  // namespace ks::merge
