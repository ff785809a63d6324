#pragma once
// Fixed-width forms of the errors a server reply carries: the endpoint error enumerations, the
// upsert rejection with its tree-rule failure, and the failure itself. These types belong to
// the API and model modules, so they take part through the free coding functions of
// ks/encoding/fixed.h; include this header wherever replies are decoded.
#include <concepts>
#include <cstddef>
#include <type_traits>

#include "ks/api/endpoint_errors.h"
#include "ks/encoding/fixed.h"
#include "ks/model/validation_failure.h"

namespace ks::api {

// An endpoint error without data: a 4-byte index below its variant count.
template <class E>
concept PlainEndpointError = std::is_enum_v<E> && requires {
  { EndpointErrorInfo<E>::kCount } -> std::convertible_to<std::size_t>;
};

template <PlainEndpointError E>
void fixed_encode(encoding::FixedWriter& w, const E& e) {
  w.write_variant(static_cast<std::size_t>(e));
}

template <PlainEndpointError E>
encoding::FixedResult<E> fixed_decode(encoding::FixedReader& r, std::type_identity<E>) {
  auto index = r.read_variant(EndpointErrorInfo<E>::kCount);
  if (!index) return std::unexpected(index.error());
  return static_cast<E>(*index);
}

// The index, then for Validation the failure.
void fixed_encode(encoding::FixedWriter& w, const UpsertError& e);
encoding::FixedResult<UpsertError> fixed_decode(encoding::FixedReader& r,
                                                std::type_identity<UpsertError>);

}  // namespace ks::api

namespace ks {

// The 4-byte variant index, then the payload without names: one id, a set of ids (Cycle,
// PathConflict), or the named ids in order (SharedLink: link, then shared_ancestor).
void fixed_encode(encoding::FixedWriter& w, const ValidationFailure& f);
encoding::FixedResult<ValidationFailure> fixed_decode(encoding::FixedReader& r,
                                                      std::type_identity<ValidationFailure>);

}  // namespace ks
