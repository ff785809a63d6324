/*
 * Merges three versions of a drawing and writes drawings back as SVG text. The text merge parses
 * the versions into buffers, lets the buffer merge change local in place, first images and then
 * paths, and serializes local. The buffer merge compares remote with base by id, so what remote
 * left alone stays as local has it. The serializer walks the elements in document order: paths
 * become text at once, while images gather in one record map that is written as a group after
 * them.
 */
#include "ks/merge/drawing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/base64.h"
#include "ks/encoding/fixed.h"

namespace ks::merge {

namespace {

// A template so that a float is formatted as a float: 0.1f gives "0.1", while widened to double it
// would give "0.10000000149011612".
template <class F>
std::string drawing_format_number(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation has no exponent, so the longest results are tiny doubles such as 5e-324 with
  // over 300 zeros after the point; 512 characters hold them.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc{}) return "NaN";
  return std::string(buf, end);
}

// The id text between single quotes, kept well-formed: what an XML reader reads back as the
// same text.
std::string drawing_escape_attr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Going byte by byte is sound for UTF-8: the five escaped characters are ASCII and do not occur
  // inside a multi-byte sequence.
  for (char c : s) {
    switch (c) {
      case '\'':
        out += "&apos;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool drawing_points_equal(const std::optional<DrawPoint>& a, const std::optional<DrawPoint>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The presence test above leaves two cases: both absent, which is equal, or both present,
  // compared exactly.
  return !a || (a->x == b->x && a->y == b->y);
}

bool drawing_transforms_equal(const WeakTransform& a, const WeakTransform& b) {
  return a.sx == b.sx && a.kx == b.kx && a.ky == b.ky && a.sy == b.sy && a.tx == b.tx &&
         a.ty == b.ty;
}

// The record of an image, or of one that has nothing to compare the third field of.
bool drawing_images_equal(const WeakImage& a, const WeakImage& b) {
  return a.id == b.id && drawing_transforms_equal(a.transform, b.transform) && a.width == b.width &&
         a.height == b.height && a.x == b.x && a.y == b.y && a.z_index == b.z_index;
}

// Gives null both for a missing element and for one that is not a path, so the merge handles the
// two alike.
const DrawingPath* drawing_path_of(const DrawingElement* e) {
  return e ? std::get_if<DrawingPath>(e) : nullptr;
}

DrawingPath drawing_fresh_copy(const DrawingPath& p) {
  DrawingPath out = p;
  out.pending_transform.reset();
  out.transformed = false;
  out.opacity_changed = false;
  out.needs_redraw = true;
  return out;
}

// When the source has no text for the id, local's entry is left as it is; the serializer falls
// back to the id's own string form if there is none.
void drawing_take_id_text(DrawingBuffer& local, const DrawingBuffer& from, const base::Uuid& id) {
  if (const std::string* t = from.id_text(id)) local.set_id_text(id, *t);
}

std::string drawing_point_text(const DrawPoint& p) {
  return drawing_number(p.x) + " " + drawing_number(p.y);
}

// The start anchor is not written, since the SVG pen already stands there. Two handles give a
// cubic, one a quadratic, none a line: out (1,2), no in and anchor (3,4) give "Q1 2 3 4".
std::string drawing_segment(const PointGroup& from, const PointGroup& to) {
  if (from.out && to.in)
    return "C" + drawing_point_text(*from.out) + " " + drawing_point_text(*to.in) + " " +
           drawing_point_text(to.anchor);
  if (from.out) return "Q" + drawing_point_text(*from.out) + " " + drawing_point_text(to.anchor);
  if (to.in) return "Q" + drawing_point_text(*to.in) + " " + drawing_point_text(to.anchor);
  return "L " + drawing_point_text(to.anchor);
}

// The payload sits in an id attribute without escaping, which works because base64 text holds no
// quote, ampersand or angle bracket.
std::string drawing_special_group(std::string_view name, const base::Bytes& record) {
  return "<g id=\"" + std::string(name) + "\"> <g id=\"" + base::base64_encode(record) +
         "\"></g></g>";
}

}  // namespace

// A linear scan; the index holds only until the next insertion or removal.
std::optional<std::size_t> DrawingElements::position(const base::Uuid& id) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == id) return i;
  return std::nullopt;
}

// The pointer reaches into the vector, so adding or removing an element may invalidate it.
const DrawingElement* DrawingElements::find(const base::Uuid& id) const {
  auto at = position(id);
  return at ? &entries_[*at].second : nullptr;
}

void DrawingElements::put(const base::Uuid& id, DrawingElement e) {
  if (auto at = position(id)) {
    entries_[*at].second = std::move(e);
    return;
  }
  entries_.emplace_back(id, std::move(e));
}

// A position past the end appends. Duplicate ids are not checked here, so the caller must make
// sure the id is new, as the merge does.
void DrawingElements::insert_at(std::size_t pos, const base::Uuid& id, DrawingElement e) {
  pos = std::min(pos, entries_.size());
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(pos), {id, std::move(e)});
}

void DrawingElements::remove(const base::Uuid& id) {
  if (auto at = position(id)) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*at));
}

const std::string* DrawingBuffer::id_text(const base::Uuid& id) const {
  auto it = id_texts.find(id);
  return it == id_texts.end() ? nullptr : &it->second;
}

void DrawingBuffer::set_id_text(const base::Uuid& id, std::string text) {
  id_texts.insert_or_assign(id, std::move(text));
}

const std::array<ColorPair, 16>& drawing_palette() {
  static const std::array<ColorPair, 16> rows = [] {
    // The casts keep the low eight bits of each shift: 0xFF9500 becomes r 255, g 149, b 0.
    auto c = [](std::uint32_t v) {
      return Rgb{static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                 static_cast<std::uint8_t>(v)};
    };
    const std::uint32_t t[16][2] = {
        {0xF4FA41, 0xF4FA41}, {0x41C2FA, 0x41C2FA}, {0xFE6EAF, 0xFE6EAF}, {0x000000, 0xFFFFFF},
        {0xDA1515, 0xAE2121}, {0xFF9500, 0xFF9F0A}, {0xFFCC00, 0xFFD60A}, {0x2A8831, 0x38B041},
        {0x008080, 0x009393}, {0x55BEF0, 0x5AC8F5}, {0x3E82E6, 0x3674CF}, {0x4B0082, 0x40006E},
        {0x800080, 0x930093}, {0x8B4513, 0x653511}, {0xAF52DE, 0xBF5AF2}, {0xFF69B4, 0xFF78BE}};
    std::array<ColorPair, 16> out;
    for (int i = 0; i < 16; ++i) out[i] = ColorPair{c(t[i][0]), c(t[i][1])};
    return out;
  }();
  return rows;
}

std::string drawing_number(double v) {
  return drawing_format_number(v);
}
std::string drawing_number(float v) {
  return drawing_format_number(v);
}

bool stroke_colours_equal(const ColorPair& a, const ColorPair& b) {
  return a == b;
}

// Points are compared in order and exactly, so the same curve stored in reverse counts as changed.
// The redraw state is left out, as it says nothing about the document.
bool paths_equal(const DrawingPath& a, const DrawingPath& b) {
  if (a.closed != b.closed) return false;
  if (a.points.size() != b.points.size()) return false;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    const PointGroup& p = a.points[i];
    const PointGroup& q = b.points[i];
    if (!(p.anchor.x == q.anchor.x && p.anchor.y == q.anchor.y)) return false;
    if (!drawing_points_equal(p.in, q.in) || !drawing_points_equal(p.out, q.out)) return false;
  }
  if (a.display != b.display) return false;
  if (!drawing_transforms_equal(a.transform, b.transform)) return false;
  if (a.deleted != b.deleted) return false;
  if (!a.stroke && !b.stroke) return true;
  if (!a.stroke || !b.stroke) return false;
  return a.stroke->opacity == b.stroke->opacity && a.stroke->width == b.stroke->width &&
         stroke_colours_equal(a.stroke->color, b.stroke->color);
}

std::string path_to_svg(const DrawingPath& path, std::string_view id_text) {
  if (path.deleted) return {};
  std::string attrs = " ";
  if (path.stroke) {
    const WeakTransform& t = path.transform;
    auto len = [](float x, float y) {
      return static_cast<float>(std::sqrt(static_cast<double>(x) * x + static_cast<double>(y) * y));
    };
    // The lengths of the transformed unit x and y vectors are the scales along the two axes, and
    // the stroke width takes their mean. With sx 2, sy 4 and no skew, m is 3 and a width of 3 is
    // written as 9.
    const float a = len(t.sx, t.ky);
    const float b = len(t.kx, t.sy);
    const float m = (a + b) * 0.5f;
    const float width = path.stroke->width * m;
    const Rgb& c = path.stroke->color.light;
    attrs = "stroke-width='" + drawing_number(width) + "' stroke='rgba(" + std::to_string(c.r) +
            "," + std::to_string(c.g) + "," + std::to_string(c.b) + "," +
            drawing_number(path.stroke->opacity) +
            ")' stroke-linecap='round' stroke-linejoin='round' fill='none' id='" +
            drawing_escape_attr(id_text) + "'";
  }
  const std::size_t n = path.points.size();
  // A single point has no segment to draw.
  if (n < 2) return {};
  std::string out = "<path d=\"M" + drawing_point_text(path.points[0].anchor) + " ";
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (i) out += ' ';
    out += drawing_segment(path.points[i], path.points[i + 1]);
  }
  // The closing segment uses the last point's out handle and the first point's in handle, so a
  // curved closure survives; Z alone would draw a straight line. Points (0,0) and (1,1) without
  // handles give "M0 0 L 1 1 L 0 0 Z".
  if (path.closed) {
    out += ' ';
    out += drawing_segment(path.points[n - 1], path.points[0]);
    out += " Z";
  }
  out += "\" ";
  out += attrs;
  out += "/>";
  return out;
}

std::string element_to_svg(const DrawingElement& e, std::string_view id_text, WeakImages& images,
                           const base::Uuid& key, std::uint64_t position) {
  if (const auto* p = std::get_if<DrawingPath>(&e)) return path_to_svg(*p, id_text);
  if (const auto* im = std::get_if<DrawingImage>(&e)) {
    if (im->deleted) return {};
    WeakImage w;
    w.id = im->id;
    w.transform = im->transform;
    w.opacity = im->opacity;
    // The record stores a corner and a size instead of four edges: left 10 and right 110 become x
    // 10 and width 100.
    w.width = im->rect.right - im->rect.left;
    w.height = im->rect.bottom - im->rect.top;
    w.x = im->rect.left;
    w.y = im->rect.top;
    w.z_index = position;
    images.insert_or_assign(key, w);
  }
  return {};
}

std::string serialize_drawing(const DrawingBuffer& buffer) {
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\">";
  WeakImages images;
  std::uint64_t position = 0;
  for (const auto& [id, e] : buffer.elements.entries()) {
    const std::string* text = buffer.id_text(id);
    const std::string id_text = text ? *text : id.to_string();
    // The position advances for every element, even one that yields no text, so an image's z_index
    // is its index among all elements.
    out += element_to_svg(e, id_text, images, id, position++);
  }
  // Records held in the buffer replace those just built from elements of the same id, so an image
  // record the merge took from remote is the one written.
  for (const auto& [id, image] : buffer.weak_images) images.insert_or_assign(id, image);
  if (!images.empty())
    out += drawing_special_group("ks_images", encoding::encode_weak_images(images));
  if (!buffer.weak_path_pressures.empty())
    out += drawing_special_group("ks_path_pressures",
                                 encoding::encode_weak_path_pressures(buffer.weak_path_pressures));
  // The viewport is the editor's own: written back as the document had it.
  if (buffer.viewport_text)
    out += "<g id=\"ks_viewport_settings\"> <g id=\"" + drawing_escape_attr(*buffer.viewport_text) +
           "\"></g></g>";
  out += "</svg>";
  return out;
}

void drawing_merge(DrawingBuffer& local, const DrawingBuffer& base, const DrawingBuffer& remote) {
  // Images the base has: remote's change or deletion holds.
  for (const auto& [id, image] : base.weak_images) {
    auto r = remote.weak_images.find(id);
    // Remote's deletion wins even over a local edit. The record and the element both go, or the
    // serializer could build the record again from the element.
    if (r == remote.weak_images.end()) {
      local.weak_images.erase(id);
      local.elements.remove(id);
    } else if (!drawing_images_equal(r->second, image)) {
      local.weak_images.insert_or_assign(id, r->second);
    }
  }
  // Images remote added.
  for (const auto& [id, image] : remote.weak_images)
    if (!base.weak_images.contains(id)) local.weak_images.insert_or_assign(id, image);

  // Paths the base has.
  for (const auto& [id, e] : base.elements.entries()) {
    const DrawingPath* b = drawing_path_of(&e);
    if (!b) continue;
    const DrawingPath* r = drawing_path_of(remote.elements.find(id));
    // Remote deleted the path or holds something else under its id. Pressures are keyed by the
    // path's id, so they leave with it.
    if (!r) {
      local.elements.remove(id);
      local.weak_path_pressures.erase(id);
      continue;
    }
    if (paths_equal(*r, *b)) continue;
    // A path local still holds is replaced in its place in the drawing order; one that local
    // deleted comes back at the end.
    local.elements.put(id, drawing_fresh_copy(*r));
    drawing_take_id_text(local, remote, id);
    if (auto p = remote.weak_path_pressures.find(id); p != remote.weak_path_pressures.end())
      local.weak_path_pressures.insert_or_assign(id, p->second);
  }

  // Paths remote added, after the nearest preceding path of the base that local still holds.
  std::size_t at = 0;
  // Base paths serve as anchors. With base A B, local A B X and remote A N B, meeting A sets the
  // position to 1 and N lands there, giving A N B X. Additions before the first anchor go to the
  // front.
  for (const auto& [id, e] : remote.elements.entries()) {
    const DrawingPath* r = drawing_path_of(&e);
    if (!r) continue;
    if (base.elements.find(id)) {
      if (auto i = local.elements.position(id)) at = *i + 1;
      continue;
    }
    if (local.elements.find(id)) continue;
    // Stepping past the new path keeps a run of added paths in remote's order.
    local.elements.insert_at(at++, id, drawing_fresh_copy(*r));
    drawing_take_id_text(local, remote, id);
    if (auto p = remote.weak_path_pressures.find(id); p != remote.weak_path_pressures.end())
      local.weak_path_pressures.insert_or_assign(id, p->second);
  }
}

std::optional<std::string> merge_drawing_texts(std::string_view base, std::string_view local,
                                               std::string_view remote) {
  DrawingBuffer b = parse_drawing(base);
  if (!b.complete) return std::nullopt;
  DrawingBuffer r = parse_drawing(remote);
  if (!r.complete) return std::nullopt;
  DrawingBuffer l = parse_drawing(local);
  if (!l.complete) return std::nullopt;
  // Local is the target, so its own additions and its viewport survive without being copied.
  drawing_merge(l, b, r);
  return serialize_drawing(l);
}

}  // namespace ks::merge
