/*
 * Serializes the two drawing tables through a FixedWriter, reserving the size computed from the
 * table first so that no append has to reallocate.
 */
#include "ks/encoding/fixed_drawing.h"

namespace ks::encoding {

base::Bytes encode_weak_images(const WeakImages& images) {
  base::Bytes out;
  FixedWriter w(out);
  w.reserve(weak_images_fixed_size(images));
  w.write(images);
  return out;
}

base::Bytes encode_weak_path_pressures(const WeakPathPressures& pressures) {
  base::Bytes out;
  FixedWriter w(out);
  w.reserve(weak_path_pressures_fixed_size(pressures));
  w.write(pressures);
  return out;
}

}  // namespace ks::encoding
