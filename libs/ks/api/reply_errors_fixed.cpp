/*
 * Encoding and decoding of the two reply errors that carry data, each as a variant index followed
 * by whatever payload that variant needs. UpsertError nests a ValidationFailure, so its functions
 * hand over to the pair further down through the writer's and reader's generic write and read.
 * Both directions must agree on which variants have a payload and in what order it is laid out.
 */
#include "ks/api/reply_errors_fixed.h"

#include <set>
#include <utility>

namespace ks::api {

void fixed_encode(encoding::FixedWriter& w, const UpsertError& e) {
  w.write_variant(static_cast<std::size_t>(e.tag()));
  // Only Validation has a payload in the decoder below, so for other tags the index must be the
  // whole encoding.
  if (const auto* f = e.validation_failure()) w.write(*f);
}

encoding::FixedResult<UpsertError> fixed_decode(encoding::FixedReader& r,
                                                std::type_identity<UpsertError>) {
  // The bound is checked before the cast, so the tag is one of the declared variants.
  auto index = r.read_variant(EndpointErrorInfo<UpsertError>::kCount);
  if (!index) return std::unexpected(index.error());
  const auto tag = static_cast<UpsertErrorTag>(*index);
  if (tag != UpsertError::Validation) return UpsertError(tag);
  auto failure = r.read<ValidationFailure>();
  if (!failure) return std::unexpected(failure.error());
  return UpsertError::validation(std::move(*failure));
}

}  // namespace ks::api

namespace ks {

void fixed_encode(encoding::FixedWriter& w, const ValidationFailure& f) {
  w.write_variant(static_cast<std::size_t>(f.tag()));
  // Must hold for exactly the tags the decoder reads as sets, Cycle and PathConflict.
  if (f.has_id_set()) {
    w.write(f.ids());
    return;
  }
  w.write(f.id());
  // The link goes first, through id(), and its shared ancestor second, as the decoder reads them.
  if (f.tag() == ValidationFailure::SharedLink) w.write(f.shared_ancestor());
}

encoding::FixedResult<ValidationFailure> fixed_decode(encoding::FixedReader& r,
                                                      std::type_identity<ValidationFailure>) {
  auto index = r.read_variant(kValidationFailureCount);
  if (!index) return std::unexpected(index.error());
  const auto tag = static_cast<ValidationFailureTag>(*index);
  switch (tag) {
    case ValidationFailure::Cycle:
    case ValidationFailure::PathConflict: {
      auto ids = r.read<ValidationFailure::IdSet>();
      if (!ids) return std::unexpected(ids.error());
      // Both variants share one payload form, so the tag alone picks the factory.
      return tag == ValidationFailure::Cycle ? ValidationFailure::cycle(std::move(*ids))
                                             : ValidationFailure::path_conflict(std::move(*ids));
    }
    case ValidationFailure::SharedLink: {
      auto link = r.read_uuid();
      if (!link) return std::unexpected(link.error());
      auto ancestor = r.read_uuid();
      if (!ancestor) return std::unexpected(ancestor.error());
      return ValidationFailure::shared_link(*link, *ancestor);
    }
    // The remaining variants carry a single id. A new variant with another payload needs its own
    // case here and in fixed_encode, or it would be read as one id.
    default: {
      auto id = r.read_uuid();
      if (!id) return std::unexpected(id.error());
      return ValidationFailure::with_id(tag, *id);
    }
  }
}

}  // namespace ks
