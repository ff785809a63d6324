#pragma once
// JSON forms of the leaf types of the model and the API, which are not plain records:
//   PublicKey            standard base64 with padding of the 65-byte point; 33-, 64- and 65-byte
//                        points are read
//   AESEncrypted<T>      value and nonce; a `_t` member holding null is accepted and never written
//   ValidationFailure    an object of one member named as the failure (never a bare name)
//   endpoint errors      by name; UpsertError's Validation carries its failure
//   ServerErrorReply     by name; Endpoint carries the route's endpoint error
//   ReplyResult          {"Ok": data} (null for a route without data) or {"Err": error reply}
// and the enumeration names used in the texts of readers (FileType, Meta, PaymentPlatformV2).
#include <string_view>

#include "ks/api/endpoint_errors.h"
#include "ks/api/messages.h"
#include "ks/api/messages_reply.h"
#include "ks/encoding/json_core.h"
#include "ks/model/file_type.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/model/symkey.h"
#include "ks/model/validation_failure.h"

namespace ks::encoding {

template <>
struct JsonEnumName<model::FileType> {
  static constexpr std::string_view value = "FileType";
};
template <>
struct JsonEnumName<model::Meta> {
  static constexpr std::string_view value = "Meta";
};
template <>
struct JsonEnumName<api::PaymentPlatformV2> {
  static constexpr std::string_view value = "PaymentPlatformV2";
};

template <>
struct JsonCodec<model::PublicKey> {
  static void write(JsonWriter& w, const model::PublicKey& key);
  static JsonResult<model::PublicKey> read(JsonReader& r);
};

namespace json_detail {

// AESEncrypted as its JSON form sees it: the plaintext type's marker is a third field.
struct AesEncryptedForm {
  base::Bytes value;
  base::Bytes nonce;
  JsonTypeMarker _t;

  static constexpr std::string_view kName = "AESEncrypted";
  static constexpr auto fields() {
    return std::tuple{base::field("value", &AesEncryptedForm::value),
                      base::field("nonce", &AesEncryptedForm::nonce),
                      base::field("_t", &AesEncryptedForm::_t)};
  }
};

}  // namespace json_detail

template <class T>
struct JsonCodec<model::AESEncrypted<T>> {
  static void write(JsonWriter& w, const model::AESEncrypted<T>& v) {
    w.begin_object();
    w.write_key("value");
    w.write_bytes(v.value);
    w.write_key("nonce");
    w.write_bytes(v.nonce);
    w.end_object();
  }
  static JsonResult<model::AESEncrypted<T>> read(JsonReader& r) {
    auto form = r.read_record<json_detail::AesEncryptedForm>("struct AESEncrypted");
    if (!form) return std::unexpected(std::move(form.error()));
    return model::AESEncrypted<T>{std::move(form->value), std::move(form->nonce)};
  }
};

template <>
struct JsonCodec<ValidationFailure> {
  static void write(JsonWriter& w, const ValidationFailure& f);
  static JsonResult<ValidationFailure> read(JsonReader& r);
};

// An endpoint error enumeration without data, named by EndpointErrorInfo.
template <class E>
concept JsonPlainEndpointError = std::is_enum_v<E> && requires {
  { api::EndpointErrorInfo<E>::kCount } -> std::convertible_to<std::size_t>;
};

template <JsonPlainEndpointError E>
struct JsonCodec<E> {
  static void write(JsonWriter& w, const E& e) {
    w.write_unit_variant(api::EndpointErrorInfo<E>::kNames[static_cast<std::size_t>(e)]);
  }
  static JsonResult<E> read(JsonReader& r) {
    static const auto kVariants = [] {
      std::array<JsonVariantInfo, api::EndpointErrorInfo<E>::kCount> out{};
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {api::EndpointErrorInfo<E>::kNames[i], json_detail::VariantKind::Unit};
      }
      return out;
    }();
    return r.read_enum<E>(kVariants,
                          [](std::size_t i) -> JsonResult<E> { return static_cast<E>(i); });
  }
};

template <>
struct JsonCodec<api::UpsertError> {
  static void write(JsonWriter& w, const api::UpsertError& e);
  static JsonResult<api::UpsertError> read(JsonReader& r);
};

template <class E>
struct JsonCodec<api::ServerErrorReply<E>> {
  static void write(JsonWriter& w, const api::ServerErrorReply<E>& r) {
    const auto name = api::kServerErrorReplyNames[static_cast<std::size_t>(r.tag())];
    if (const E* e = r.endpoint_error()) {
      w.begin_variant(name);
      w.write(*e);
      w.end_variant();
    } else {
      w.write_unit_variant(name);
    }
  }
  static JsonResult<api::ServerErrorReply<E>> read(JsonReader& r) {
    static const auto kVariants = [] {
      std::array<JsonVariantInfo, api::kServerErrorReplyCount> out{};
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = {api::kServerErrorReplyNames[i],
                  i == 0 ? json_detail::VariantKind::Newtype : json_detail::VariantKind::Unit};
      }
      return out;
    }();
    using Reply = api::ServerErrorReply<E>;
    return r.read_enum<Reply>(kVariants, [&](std::size_t i) -> JsonResult<Reply> {
      if (i != 0) return Reply(static_cast<api::ServerErrorReplyTag>(i));
      auto e = r.read<E>();
      if (!e) return std::unexpected(std::move(e.error()));
      return Reply::endpoint(std::move(*e));
    });
  }
};

// A reply body: both variants carry data, so only the object form reads.
template <class R, class E>
struct JsonCodec<api::ReplyResult<R, E>> {
  static void write(JsonWriter& w, const api::ReplyResult<R, E>& reply) {
    if (reply) {
      w.begin_variant("Ok");
      w.write(*reply);
    } else {
      w.begin_variant("Err");
      w.write(reply.error());
    }
    w.end_variant();
  }
  static JsonResult<api::ReplyResult<R, E>> read(JsonReader& r) {
    static constexpr std::array<JsonVariantInfo, 2> kVariants = {
        JsonVariantInfo{"Ok", json_detail::VariantKind::Newtype},
        JsonVariantInfo{"Err", json_detail::VariantKind::Newtype}};
    using Reply = api::ReplyResult<R, E>;
    return r.read_enum<Reply>(kVariants, [&](std::size_t i) -> JsonResult<Reply> {
      if (i == 0) {
        auto ok = r.read<R>();
        if (!ok) return std::unexpected(std::move(ok.error()));
        return Reply(std::move(*ok));
      }
      auto err = r.read<api::ServerErrorReply<E>>();
      if (!err) return std::unexpected(std::move(err.error()));
      return Reply(std::unexpect, std::move(*err));
    });
  }
};

}  // namespace ks::encoding
