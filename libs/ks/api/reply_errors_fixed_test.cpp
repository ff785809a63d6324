/*
 * Byte-level tests for the fixed-width reply errors: handwritten hex input is decoded and compared
 * with expected values or exact error texts, and encoded values are decoded again. The hex strings
 * spell indexes in little-endian order, so "0a000000" is 10. id_bytes and cat assemble the inputs
 * that contain ids.
 */
#include "ks/api/reply_errors_fixed.h"

#include <gtest/gtest.h>

#include "base/hex_test_support.h"
#include "ks/model/key_test_support.h"

namespace ks::encoding {
namespace {

using ks::model::test_support::uuid_of;

using base::Bytes;

using base::test_support::hex;


// The id in its encoded form, 24 bytes long, as the position check for SharedLink below shows.
Bytes id_bytes(std::uint8_t first) {
  return encode_fixed(uuid_of(first));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(FixedReplyErrors, ValidationFailuresReadTheirPayloads) {
  // Index 0 is Orphan, followed by its single id.
  auto orphan = decode_fixed<ValidationFailure>(cat({hex("00000000"), id_bytes(1)}));
  ASSERT_TRUE(orphan.has_value());
  EXPECT_EQ(*orphan, ValidationFailure::orphan(uuid_of(1)));

  // SharedLink takes exactly two ids; what follows is not read.
  Bytes shared = cat({hex("08000000"), id_bytes(1), id_bytes(2), hex("ffff")});
  // An explicit reader is used here because the test needs its position afterwards.
  FixedReader r(shared);
  auto link = r.read<ValidationFailure>();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, ValidationFailure::shared_link(uuid_of(1), uuid_of(2)));
  // The 4-byte index plus two ids of 24 bytes gives 52; the input has 54 bytes, so the trailing
  // ffff stays unread.
  EXPECT_EQ(r.position(), 4u + 48);

  // Index 1 is Cycle, then an 8-byte count of 3 and the ids 5, 1, 5. The result equals the set {1,
  // 5}: a repeated id collapses and the order on the wire does not matter.
  auto cycle = decode_fixed<ValidationFailure>(
      cat({hex("01000000 0300000000000000"), id_bytes(5), id_bytes(1), id_bytes(5)}));
  ASSERT_TRUE(cycle.has_value());
  EXPECT_EQ(*cycle, ValidationFailure::cycle({uuid_of(1), uuid_of(5)}));

  // Hex 10 is 16, one past the last valid index, so the error concerns the index and not the id
  // after it.
  auto bad = decode_fixed<ValidationFailure>(cat({hex("10000000"), id_bytes(1)}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid value: integer `16`, expected variant index 0 <= i < 16");
}

TEST(FixedReplyErrors, EveryValidationFailureRoundTrips) {
  std::vector<ValidationFailure> all;
  // Walking the indexes up to the count brings a newly added variant into the test. Tags outside
  // the three special branches are built with with_id.
  for (std::size_t i = 0; i < kValidationFailureCount; ++i) {
    auto tag = static_cast<ValidationFailureTag>(i);
    if (tag == ValidationFailure::Cycle) {
      all.push_back(ValidationFailure::cycle({uuid_of(1), uuid_of(2)}));
    } else if (tag == ValidationFailure::PathConflict) {
      // The empty set covers a payload with a count of zero.
      all.push_back(ValidationFailure::path_conflict({}));
    } else if (tag == ValidationFailure::SharedLink) {
      all.push_back(ValidationFailure::shared_link(uuid_of(3), uuid_of(4)));
    } else {
      all.push_back(ValidationFailure::with_id(tag, uuid_of(static_cast<std::uint8_t>(i))));
    }
  }
  for (const auto& f : all) {
    Bytes bytes = encode_fixed(f);
    // The first byte of a little-endian index holds the whole tag, as the tags stay below 256.
    EXPECT_EQ(bytes[0], static_cast<std::uint8_t>(f.tag()));
    auto back = decode_fixed<ValidationFailure>(bytes);
    ASSERT_TRUE(back.has_value()) << base::debug_string(f);
    EXPECT_EQ(*back, f);
  }
}

TEST(FixedReplyErrors, EndpointErrorIndexesAreChecked) {
  auto ok = decode_fixed<api::UserNotFoundError>(hex("00000000"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, api::UserNotFoundError::UserNotFound);

  struct Case {
    // std::function gives decoders for different error types one common type, so they fit in a
    // single table.
    std::function<std::optional<std::string>(base::ByteView)> decode;
    std::string input;
    std::string text;
  };
  // The type_identity argument only carries E into the lambda. The returned decoder yields nullopt
  // when decoding succeeds, which the loop below reports as a failure.
  auto fails = []<class E>(std::type_identity<E>) {
    return [](base::ByteView b) -> std::optional<std::string> {
      auto r = decode_fixed<E>(b);
      if (r) return std::nullopt;
      return r.error().text();
    };
  };
  // Most inputs use the variant count itself, the first index out of range. "0a00" ends after two
  // of the four index bytes, giving an end-of-file error. In the last case the outer index 10 is
  // valid, and the nested failure index 16 is the one refused.
  const std::vector<Case> cases = {
      {fails(std::type_identity<api::UserNotFoundError>{}), "01000000",
       "invalid value: integer `1`, expected variant index 0 <= i < 1"},
      {fails(std::type_identity<api::UpsertError>{}), "0b000000",
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {fails(std::type_identity<api::GetDocumentError>{}), "03000000",
       "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {fails(std::type_identity<api::CancelSubscriptionError>{}), "07000000",
       "invalid value: integer `7`, expected variant index 0 <= i < 7"},
      {fails(std::type_identity<api::NewSubAccountError>{}), "0a00",
       "io error: unexpected end of file"},
      {fails(std::type_identity<api::UpsertError>{}), "0a000000 10000000",
       "invalid value: integer `16`, expected variant index 0 <= i < 16"},
  };
  for (const auto& c : cases) {
    auto text = c.decode(hex(c.input));
    ASSERT_TRUE(text.has_value()) << c.input;
    EXPECT_EQ(*text, c.text) << c.input;
  }

  // Outer index 10 is Validation, the last of the eleven variants; the inner index 0 is Orphan.
  auto validation = decode_fixed<api::UpsertError>(cat({hex("0a000000 00000000"), id_bytes(7)}));
  ASSERT_TRUE(validation.has_value());
  EXPECT_EQ(*validation, api::UpsertError::validation(ValidationFailure::orphan(uuid_of(7))));
  // Index 9 lies just below Validation and has no payload, so four bytes are a complete value.
  auto plain = decode_fixed<api::UpsertError>(hex("09000000"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, api::UpsertError::UsageIsOverDataCap);
  // Comparing with the literal bytes fixes the layout itself, which a round trip alone would not
  // do.
  EXPECT_EQ(base::to_hex(encode_fixed(*validation)),
            base::to_hex(cat({hex("0a000000 00000000"), id_bytes(7)})));
}

}  // namespace
}  // namespace ks::encoding
