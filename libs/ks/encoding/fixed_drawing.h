#pragma once
// The records a drawing carries inside its own text, as base64 of their fixed-width bytes: the
// image table, the pen-pressure table and the viewport settings. Their byte layouts are fixed
// here; what the values mean is the drawing model's.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/bytes.h"
#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/encoding/fixed.h"

namespace ks::encoding {

// An affine transform: (x, y) -> (sx*x + kx*y + tx, ky*x + sy*y + ty). Six floats, 24 bytes.
struct WeakTransform {
  float sx = 1;
  float kx = 0;
  float ky = 0;
  float sy = 1;
  float tx = 0;
  float ty = 0;

  static constexpr std::string_view kName = "WeakTransform";
  static constexpr auto fields() {
    return std::tuple{base::field("sx", &WeakTransform::sx), base::field("kx", &WeakTransform::kx),
                      base::field("ky", &WeakTransform::ky), base::field("sy", &WeakTransform::sy),
                      base::field("tx", &WeakTransform::tx), base::field("ty", &WeakTransform::ty)};
  }
  bool operator==(const WeakTransform&) const = default;
};

// One image placed in a drawing; 76 bytes.
struct WeakImage {
  base::Uuid id;
  WeakTransform transform;
  float opacity = 0;
  float width = 0;
  float height = 0;
  float x = 0;
  float y = 0;
  std::uint64_t z_index = 0;

  static constexpr std::string_view kName = "WeakImage";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &WeakImage::id),
                      base::field("transform", &WeakImage::transform),
                      base::field("opacity", &WeakImage::opacity),
                      base::field("width", &WeakImage::width),
                      base::field("height", &WeakImage::height),
                      base::field("x", &WeakImage::x),
                      base::field("y", &WeakImage::y),
                      base::field("z_index", &WeakImage::z_index)};
  }
  bool operator==(const WeakImage&) const = default;
};

struct WeakRect {
  float left = 0;
  float top = 0;
  float right = 0;
  float bottom = 0;

  static constexpr std::string_view kName = "WeakRect";
  static constexpr auto fields() {
    return std::tuple{base::field("left", &WeakRect::left), base::field("top", &WeakRect::top),
                      base::field("right", &WeakRect::right),
                      base::field("bottom", &WeakRect::bottom)};
  }
  bool operator==(const WeakRect&) const = default;
};

// The editor's viewport; the default is what a drawing without the record has.
struct WeakViewportSettings {
  std::optional<WeakRect> bounded_rect;
  WeakTransform master_transform;
  std::optional<WeakTransform> viewport_transform;
  bool left_locked = false;
  bool right_locked = false;
  bool bottom_locked = false;
  bool top_locked = false;

  static constexpr std::string_view kName = "WeakViewportSettings";
  static constexpr auto fields() {
    return std::tuple{base::field("bounded_rect", &WeakViewportSettings::bounded_rect),
                      base::field("master_transform", &WeakViewportSettings::master_transform),
                      base::field("viewport_transform", &WeakViewportSettings::viewport_transform),
                      base::field("left_locked", &WeakViewportSettings::left_locked),
                      base::field("right_locked", &WeakViewportSettings::right_locked),
                      base::field("bottom_locked", &WeakViewportSettings::bottom_locked),
                      base::field("top_locked", &WeakViewportSettings::top_locked)};
  }
  bool operator==(const WeakViewportSettings&) const = default;
};

// Element id to image. Readers take the entries in any order.
using WeakImages = std::map<base::Uuid, WeakImage>;
// Path element id to the path's pen pressures.
using WeakPathPressures = std::map<base::Uuid, std::vector<float>>;

inline constexpr std::size_t kWeakImageEntrySize = 24 + 76;

// The exact encoded sizes, known before writing.
inline std::size_t weak_images_fixed_size(const WeakImages& images) {
  return 8 + kWeakImageEntrySize * images.size();
}
inline std::size_t weak_path_pressures_fixed_size(const WeakPathPressures& pressures) {
  std::size_t n = 8;
  for (const auto& [id, values] : pressures) n += 32 + 4 * values.size();
  return n;
}

// Both write into one buffer of the exact size.
base::Bytes encode_weak_images(const WeakImages& images);
base::Bytes encode_weak_path_pressures(const WeakPathPressures& pressures);

}  // namespace ks::encoding
