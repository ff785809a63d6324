#pragma once
// For tests only: the kind of a core error, or of a result expected to have failed.
#include <gtest/gtest.h>

#include "ks/model/errors.h"

namespace ks::test_support {

inline KsErrTag tag_of(const KsErr& e) {
  return e.kind().tag();
}

// A result that succeeded fails the test and reads Unexpected.
template <class R>
KsErrTag tag_of(const R& r) {
  EXPECT_FALSE(r);
  return r ? KsErrTag::Unexpected : r.error().kind().tag();
}

}  // namespace ks::test_support
