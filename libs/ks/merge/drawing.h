#pragma once
// Drawings: SVG documents of the drawing editor, one `path` element per stroke, plus the
// editor's own records (images, pen pressures, viewport) as base64 in groups with reserved ids.
//
//   auto base = parse_drawing(b), remote = parse_drawing(r), local = parse_drawing(l);
//   if (base.complete && remote.complete && local.complete) {
//     drawing_merge(local, base, remote);
//     std::string text = serialize_drawing(local);
//   }
//
// The reader models only what the writer writes back. A document holding anything else (other
// elements, groups, attributes, comments, path commands the model has no form for, records that
// do not decode, two elements of one id) parses with `complete` false, and nothing merges it:
// writing such a buffer back would drop what it does not hold.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/uuid.h"
#include "ks/encoding/fixed_drawing.h"

namespace ks::merge {

using encoding::WeakImage;
using encoding::WeakImages;
using encoding::WeakPathPressures;
using encoding::WeakTransform;
using encoding::WeakViewportSettings;

struct DrawPoint {
  double x = 0;
  double y = 0;
  bool operator==(const DrawPoint&) const = default;
};

// One point of a curve with the control handles of the segments that end and start at it.
struct PointGroup {
  std::optional<DrawPoint> in;
  std::optional<DrawPoint> out;
  DrawPoint anchor;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// A stroke colour for the light and the dark appearance; documents hold the light one.
struct ColorPair {
  Rgb light;
  Rgb dark;
  bool operator==(const ColorPair&) const = default;
};

struct PathStroke {
  ColorPair color;
  float opacity = 1;
  float width = 1;
};

struct DrawingPath {
  std::vector<PointGroup> points;  // document coordinates
  bool closed = false;
  WeakTransform transform;  // scales the stroke width on output
  std::optional<PathStroke> stroke;
  std::uint8_t display = 0;
  bool deleted = false;
  std::string fill;  // as the document had it; never written, never compared
  // What the editor redraws from; fresh on every read and on every path the merge copies in.
  std::optional<WeakTransform> pending_transform;
  bool transformed = false;
  bool opacity_changed = false;
  bool needs_redraw = true;
};

struct DrawingImage {
  WeakTransform transform;
  encoding::WeakRect rect;
  base::Uuid id;
  float opacity = 1;
  bool deleted = false;
};

struct DrawingText {};

using DrawingElement = std::variant<DrawingPath, DrawingImage, DrawingText>;

// Elements in document order, looked up by id.
class DrawingElements {
 public:
  const std::vector<std::pair<base::Uuid, DrawingElement>>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  std::optional<std::size_t> position(const base::Uuid& id) const;
  const DrawingElement* find(const base::Uuid& id) const;
  // Replaces in place when the id is there, else appends.
  void put(const base::Uuid& id, DrawingElement e);
  void insert_at(std::size_t pos, const base::Uuid& id, DrawingElement e);
  void remove(const base::Uuid& id);

 private:
  std::vector<std::pair<base::Uuid, DrawingElement>> entries_;
};

struct DrawingBuffer {
  DrawingElements elements;
  WeakImages weak_images;
  WeakPathPressures weak_path_pressures;
  // The id text each element had in the document, written back as it was.
  std::map<base::Uuid, std::string> id_texts;
  WeakViewportSettings weak_viewport_settings;
  // The viewport record's base64 text as the document had it; written back unchanged.
  std::optional<std::string> viewport_text;
  bool has_own_markers = false;
  // False when the document holds something the buffer does not (see the top of this file), or
  // is not a readable SVG document at all; `problem` then says what.
  bool complete = true;
  std::string problem;

  const std::string* id_text(const base::Uuid& id) const;
  void set_id_text(const base::Uuid& id, std::string text);
};

// The editor's 16 stroke colours: three highlighters, then the pens.
const std::array<ColorPair, 16>& drawing_palette();

// Text and whitespace-only text are an empty drawing.
DrawingBuffer parse_drawing(std::string_view text);

// Merges base and remote into local, element by element: what remote changed or deleted takes
// remote's version, what it left alone keeps local's, paths remote added land after the nearest
// preceding path local still holds. Local's viewport stays.
void drawing_merge(DrawingBuffer& local, const DrawingBuffer& base, const DrawingBuffer& remote);

std::string serialize_drawing(const DrawingBuffer& buffer);

// The element writers. `path_to_svg` gives nothing for a deleted path or one of fewer than two
// points; `element_to_svg` puts a live image's record into `images` and gives nothing.
std::string path_to_svg(const DrawingPath& path, std::string_view id_text);
std::string element_to_svg(const DrawingElement& e, std::string_view id_text, WeakImages& images,
                           const base::Uuid& key, std::uint64_t position);
bool paths_equal(const DrawingPath& a, const DrawingPath& b);
bool stroke_colours_equal(const ColorPair& a, const ColorPair& b);

// Shortest positional decimal that reads back to the same value ("NaN", "inf", "-inf").
std::string drawing_number(double v);
std::string drawing_number(float v);

// The three-way merge of drawing texts, or nothing when a version is not complete.
std::optional<std::string> merge_drawing_texts(std::string_view base, std::string_view local,
                                               std::string_view remote);

}  // namespace ks::merge
