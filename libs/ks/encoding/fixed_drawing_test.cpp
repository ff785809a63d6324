/*
 * Pins the drawing records to exact bytes and checks that decoding reverses encoding. Literal hex
 * fixes field order and widths, which a round trip alone would miss if writer and reader changed
 * together. The size formulas are held against the bytes really written, and damaged input against
 * the exact error text. Where floats may be NaN, re-encoded bytes are compared instead of values.
 */
#include "ks/encoding/fixed_drawing.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"

#include <bit>
#include <cmath>
#include <limits>

#include "ks/encoding/fixed_test_random.h"
#include "ks/model/key_test_support.h"

namespace ks::encoding {
namespace {

using ks::model::test_support::uuid_of;

using base::Bytes;

using base::test_support::hex;


TEST(FixedDrawing, IdentityTransformIsSixFloats) {
  EXPECT_EQ(base::to_hex(encode_fixed(WeakTransform{})),
            "0000803f"
            "00000000"
            "00000000"
            "0000803f"
            "00000000"
            "00000000");
}

// 108 is the 8-byte count, a 24-byte key (8-byte length plus 16) and the 76-byte image. Key and
// image id differ, so swapping them would change the bytes.
TEST(FixedDrawing, ImageTableWithOneImageIs108Bytes) {
  WeakImage image;
  image.id = uuid_of(0x20);
  image.opacity = 1;
  image.width = 2;
  image.height = 0.5f;
  image.x = -1;
  image.y = 0;
  image.z_index = 3;
  WeakImages table{{uuid_of(0x10), image}};
  Bytes bytes = encode_weak_images(table);
  ASSERT_EQ(bytes.size(), 108u);
  // Fails if the precomputed size is too small and the buffer has to grow, which the size check
  // alone would not show.
  EXPECT_EQ(bytes.capacity(), bytes.size());
  EXPECT_EQ(base::to_hex(bytes),
            base::to_hex(hex("0100000000000000"
                             "1000000000000000 101112131415161718191a1b1c1d1e1f"
                             "1000000000000000 202122232425262728292a2b2c2d2e2f"
                             "0000803f 00000000 00000000 0000803f 00000000 00000000"
                             "0000803f 00000040 0000003f 000080bf 00000000"
                             "0300000000000000")));
  auto back = decode_fixed<WeakImages>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, table);

  EXPECT_EQ(base::to_hex(encode_weak_images({})), "0000000000000000");
}

TEST(FixedDrawing, PressureTableSizes) {
  WeakPathPressures one{{uuid_of(1), {0.25f, 0.5f, 1.0f}}};
  Bytes bytes = encode_weak_path_pressures(one);
  EXPECT_EQ(bytes.size(), 52u);
  EXPECT_EQ(bytes.capacity(), bytes.size());
  // The tail is the 8-byte float count and three 4-byte floats.
  EXPECT_EQ(base::to_hex(base::ByteView(bytes).last(20)),
            "0300000000000000"
            "0000803e0000003f0000803f");
  EXPECT_EQ(encode_weak_path_pressures({{uuid_of(1), {}}}).size(), 8u + 32);

  WeakPathPressures three{{uuid_of(1), {}}, {uuid_of(2), {1, 2}}, {uuid_of(3), {1}}};
  // Per entry 32 bytes of key and count, plus 4 per float: 32 + 0, 32 + 8, 32 + 4.
  EXPECT_EQ(weak_path_pressures_fixed_size(three), 8u + 32 + 40 + 36);
  EXPECT_EQ(encode_weak_path_pressures(three).size(), weak_path_pressures_fixed_size(three));
}

TEST(FixedDrawing, FloatsOfAnyBitPatternSurvive) {
  const std::vector<float> odd = {std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(),
                                  std::bit_cast<float>(0x7fc00001u),
                                  std::bit_cast<float>(0xff800001u),
                                  -0.0f,
                                  std::numeric_limits<float>::denorm_min()};
  WeakPathPressures table{{uuid_of(9), odd}};
  Bytes bytes = encode_weak_path_pressures(table);
  auto back = decode_fixed<WeakPathPressures>(bytes);
  ASSERT_TRUE(back.has_value());
  // NaN never equals itself and -0.0 equals 0.0, so comparing the tables would fail on the first
  // and miss a lost sign on the second.
  EXPECT_EQ(base::to_hex(encode_weak_path_pressures(*back)), base::to_hex(bytes));
}

TEST(FixedDrawing, TablesInAnyOrderAndTruncatedOnesFail) {
  // Entries written out of key order read all the same.
  Bytes reversed = hex("0200000000000000");
  // The count of 2 is already in the buffer; each writer appends one entry after it, key 2 before
  // key 1.
  for (std::uint8_t k : {2, 1}) {
    FixedWriter w(reversed);
    w.write(uuid_of(k));
    w.write(std::vector<float>{static_cast<float>(k)});
  }
  auto table = decode_fixed<WeakPathPressures>(reversed);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(*table, (WeakPathPressures{{uuid_of(1), {1}}, {uuid_of(2), {2}}}));

  WeakImages images{{uuid_of(1), WeakImage{}}, {uuid_of(2), WeakImage{}}};
  Bytes full = encode_weak_images(images);
  struct Cut {
    std::size_t keep;
    std::string text;
  };
  // The full table is 8 + 2 * 100 = 208 bytes. Keeping 197 ends inside the last y, at offsets 196
  // to 199. Keeping 21 leaves 5 of the key's 16 bytes, and only there does a block read fail,
  // hence the empty description.
  const std::vector<Cut> cuts = {
      {full.size() - 1, "io error: unexpected end of file"},      // inside the last z_index
      {full.size() - 8 - 3, "io error: unexpected end of file"},  // inside a float
      {8 + 4, "io error: unexpected end of file"},                // inside a key's length
      {8 + 8 + 5, "io error: "},                                  // inside a key's 16 bytes
      {3, "io error: unexpected end of file"},                    // inside the count
  };
  for (const auto& c : cuts) {
    auto r = decode_fixed<WeakImages>(base::ByteView(full).first(c.keep));
    ASSERT_FALSE(r.has_value()) << c.keep;
    EXPECT_EQ(r.error().text(), c.text) << c.keep;
  }
  Bytes bad_key = full;
  // Low byte of the first key's length, 16 before. Enough bytes follow for a block of 15, so the
  // UUID length rule rejects it, not the end of input.
  bad_key[8] = 15;
  auto r = decode_fixed<WeakImages>(bad_key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "UUID parsing failed: invalid length: expected 16 bytes, found 15");
}

TEST(FixedDrawing, ViewportSettingsAndRandomTablesRoundTrip) {
  WeakViewportSettings none;
  // 30 bytes: each absent optional takes only its tag, around the 24-byte transform, then one byte
  // per lock flag.
  EXPECT_EQ(base::to_hex(encode_fixed(none)),
            "00"
            "0000803f"
            "00000000"
            "00000000"
            "0000803f"
            "00000000"
            "00000000"
            "00"
            "00000000");
  testing::RandomValues rnd(5);
  for (int i = 0; i < 50; ++i) {
    auto images = rnd.make<WeakImages>();
    Bytes a = encode_weak_images(images);
    EXPECT_EQ(a.size(), weak_images_fixed_size(images));
    auto back = decode_fixed<WeakImages>(a);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(base::to_hex(encode_weak_images(*back)), base::to_hex(a));

    auto settings = rnd.make<WeakViewportSettings>();
    Bytes s = encode_fixed(settings);
    auto settings_back = decode_fixed<WeakViewportSettings>(s);
    ASSERT_TRUE(settings_back.has_value());
    EXPECT_EQ(base::to_hex(encode_fixed(*settings_back)), base::to_hex(s));
  }
}

}  // namespace
}  // namespace ks::encoding
