/*
 * Writes and reads the JSON of the leaf types that need more than a list of fields: public keys,
 * validation failures and upsert errors. A read of an enumeration goes through read_enum, which
 * matches the name against a table of variants and hands the matching index to a callback; the
 * callback casts the index to the tag and reads that variant's data. The tables are therefore in
 * the order of the tags' values. UpsertError nests the other codec: its Validation variant holds a
 * whole ValidationFailure, and an error from the inner read is passed up unchanged.
 */
#include "ks/api/json_model.h"

#include <array>

#include "base/base64.h"

namespace ks::encoding {

void JsonCodec<model::PublicKey>::write(JsonWriter& w, const model::PublicKey& key) {
  w.write_string(base::base64_encode(key.view(), base::kBase64Standard));
}

// Reads the text, decodes the base64, checks the length and only then parses the point. The
// message given to read_text is what a reader sees when the value is not a text, for example the
// number 7.
JsonResult<model::PublicKey> JsonCodec<model::PublicKey>::read(JsonReader& r) {
  auto text =
      r.read_text("a bytestring of either 33 (compressed), 64 (raw), or 65 bytes in length");
  if (!text) return std::unexpected(std::move(text.error()));
  // These errors arise after the text has been read and have no position of their own, so place
  // adds the reader's. Ten bytes in base64 are 16 characters, 18 with the quotes, and the error is
  // reported at column 18.
  auto fail = [&](std::string message) {
    JsonError e = JsonReader::custom(std::move(message));
    r.place(e);
    return std::unexpected(std::move(e));
  };
  auto bytes = base::base64_decode(*text, base::kBase64Standard);
  if (!bytes) return fail(bytes.error());
  // Checked before parsing so that a wrong length and a wrong point get different messages: 10
  // bytes fail here, 65 zero bytes fail in parse.
  if (bytes->size() != 33 && bytes->size() != 64 && bytes->size() != 65) {
    return fail("Invalid input length");
  }
  auto key = model::PublicKey::parse(*bytes);
  if (!key) return fail("Invalid public key");
  return *key;
}

namespace {

using Tag = ValidationFailureTag;
using json_detail::VariantKind;

// The named fields of the three failures that have them.
struct DuplicateLinkForm {
  base::Uuid target;
  static constexpr std::string_view kName = "DuplicateLink";
  static constexpr auto fields() {
    return std::tuple{base::field("target", &DuplicateLinkForm::target)};
  }
};
struct SharedLinkForm {
  base::Uuid link;
  base::Uuid shared_ancestor;
  static constexpr std::string_view kName = "SharedLink";
  static constexpr auto fields() {
    // The order of the fields counts: it is the order of writing and also of the array form, where
    // the link comes first and the ancestor second.
    return std::tuple{base::field("link", &SharedLinkForm::link),
                      base::field("shared_ancestor", &SharedLinkForm::shared_ancestor)};
  }
};
struct DuplicateAttachmentsFolderForm {
  base::Uuid document;
  static constexpr std::string_view kName = "DuplicateAttachmentsFolder";
  static constexpr auto fields() {
    return std::tuple{base::field("document", &DuplicateAttachmentsFolderForm::document)};
  }
};

// The kind decides how a bare name is refused: "SharedLink" is told that a struct variant was
// expected, "Orphan" a newtype variant. It has to agree with what the read callback takes for the
// same tag.
VariantKind failure_kind(Tag tag) {
  switch (tag) {
    case Tag::DuplicateLink:
    case Tag::SharedLink:
    case Tag::DuplicateAttachmentsFolder:
      return VariantKind::Struct;
    default:
      return VariantKind::Newtype;
  }
}

const std::array<JsonVariantInfo, kValidationFailureCount>& failure_variants() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const auto kVariants = [] {
    std::array<JsonVariantInfo, kValidationFailureCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Relies on the tags being numbered from 0 without gaps up to the count; the read callback
      // makes the same cast from index to tag.
      const auto tag = static_cast<Tag>(i);
      out[i] = {validation_failure_name(tag), failure_kind(tag)};
    }
    return out;
  }();
  return kVariants;
}

}  // namespace

void JsonCodec<ValidationFailure>::write(JsonWriter& w, const ValidationFailure& f) {
  w.begin_variant(validation_failure_name(f.tag()));
  switch (f.tag()) {
    // These two hold a set of ids and are written as an array, even for a single id.
    case Tag::Cycle:
    case Tag::PathConflict:
      w.write(f.ids());
      break;
    case Tag::DuplicateLink:
      w.write(DuplicateLinkForm{f.id()});
      break;
    case Tag::SharedLink:
      w.write(SharedLinkForm{f.id(), f.shared_ancestor()});
      break;
    case Tag::DuplicateAttachmentsFolder:
      w.write(DuplicateAttachmentsFolderForm{f.id()});
      break;
    // Every other failure is about one file and writes its id directly, as in {"Orphan":"<id>"}.
    default:
      w.write(f.id());
      break;
  }
  w.end_variant();
}

JsonResult<ValidationFailure> JsonCodec<ValidationFailure>::read(JsonReader& r) {
  return r.read_enum<ValidationFailure>(
      failure_variants(), [&](std::size_t index) -> JsonResult<ValidationFailure> {
        const auto tag = static_cast<Tag>(index);
        switch (tag) {
          case Tag::Cycle:
          case Tag::PathConflict: {
            auto ids = r.read<ValidationFailure::IdSet>();
            if (!ids) return std::unexpected(std::move(ids.error()));
            // Both tags share the reading of the set, so the tag has to pick the constructor here.
            return tag == Tag::Cycle ? ValidationFailure::cycle(std::move(*ids))
                                     : ValidationFailure::path_conflict(std::move(*ids));
          }
          case Tag::DuplicateLink: {
            // The text names the variant in errors, such as a wrong count of elements in the array
            // form.
            auto form =
                r.read_record<DuplicateLinkForm>("struct variant ValidationFailure::DuplicateLink");
            if (!form) return std::unexpected(std::move(form.error()));
            return ValidationFailure::duplicate_link(form->target);
          }
          case Tag::SharedLink: {
            auto form =
                r.read_record<SharedLinkForm>("struct variant ValidationFailure::SharedLink");
            if (!form) return std::unexpected(std::move(form.error()));
            return ValidationFailure::shared_link(form->link, form->shared_ancestor);
          }
          case Tag::DuplicateAttachmentsFolder: {
            auto form = r.read_record<DuplicateAttachmentsFolderForm>(
                "struct variant ValidationFailure::DuplicateAttachmentsFolder");
            if (!form) return std::unexpected(std::move(form.error()));
            return ValidationFailure::duplicate_attachments_folder(form->document);
          }
          default: {
            auto id = r.read<base::Uuid>();
            if (!id) return std::unexpected(std::move(id.error()));
            // The tag is passed on, so one branch serves all the failures with a single id.
            return ValidationFailure::with_id(tag, *id);
          }
        }
      });
}

void JsonCodec<api::UpsertError>::write(JsonWriter& w, const api::UpsertError& e) {
  const auto name =
      api::EndpointErrorInfo<api::UpsertError>::kNames[static_cast<std::size_t>(e.tag())];
  // The presence of a failure, not the tag, chooses between the object form and the bare name.
  if (const ValidationFailure* f = e.validation_failure()) {
    w.begin_variant(name);
    w.write(*f);
    w.end_variant();
  } else {
    w.write_unit_variant(name);
  }
}

JsonResult<api::UpsertError> JsonCodec<api::UpsertError>::read(JsonReader& r) {
  using Info = api::EndpointErrorInfo<api::UpsertError>;
  static const auto kVariants = [] {
    std::array<JsonVariantInfo, Info::kCount> out{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      // Validation alone carries data; the other names are read bare or as an object holding null.
      const bool data = static_cast<api::UpsertErrorTag>(i) == api::UpsertError::Validation;
      out[i] = {Info::kNames[i], data ? VariantKind::Newtype : VariantKind::Unit};
    }
    return out;
  }();
  return r.read_enum<api::UpsertError>(kVariants,
                                       [&](std::size_t i) -> JsonResult<api::UpsertError> {
                                         const auto tag = static_cast<api::UpsertErrorTag>(i);
                                         // A unit variant has no more input to take here;
                                         // Validation goes on to read its failure from the same
                                         // reader.
                                         if (tag != api::UpsertError::Validation)
                                           return api::UpsertError(tag);
                                         auto f = r.read<ValidationFailure>();
                                         if (!f) return std::unexpected(std::move(f.error()));
                                         return api::UpsertError::validation(std::move(*f));
                                       });
}

}  // namespace ks::encoding
