#include "ks/model/document_content.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/debug.h"
#include "ks/diag/panic.h"
#include "ks/model/compression.h"

namespace ks::model {

namespace {

// The codec's failure as the diagnostic form of an I/O error of kind InvalidInput (inflate) or
// Other (deflate), which is how the texts of this error have always read.
enum class IoKind : std::uint8_t { InvalidInput, UnexpectedEof, Other };
constexpr auto enum_names(IoKind) {
  return std::array<std::string_view, 3>{"InvalidInput", "UnexpectedEof", "Other"};
}

struct CodecError {
  IoKind kind;
  std::string message;
  bool debug_fmt(base::Formatter& f) const {
    return f.debug_struct("Custom").field("kind", kind).field("error", message).finish();
  }
};

std::unexpected<KsErr> compression_error(IoKind kind, const z_stream& zs, int code) {
  std::string message = zs.msg ? std::string(zs.msg) : std::string(zError(code));
  return fail(KsErrKind::unexpected("unexpected compression error: " +
                                    base::debug_string(CodecError{kind, std::move(message)})));
}

// Output grows in steps of this size; a body's length on disk says nothing trusted about the
// length of its content.
constexpr std::size_t kZlibChunk = 64 * 1024;

}  // namespace

Hmac document_hmac(const AesKey& key, base::ByteView content) {
  auto mac = hmac_sha256(base::ByteView(key.data(), key.size()), {content});
  // The library refuses only when it cannot allocate its context.
  if (!mac) runtime::fatal("HMAC-SHA256 of a document could not be computed");
  return *mac;
}

bool hmac_equal(const Hmac& a, const Hmac& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_hmac(const std::optional<Hmac>& a, const std::optional<Hmac>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || hmac_equal(*a, *b);
}

namespace {

// A deflate encoder at one level, set up once per thread and reset for every content.
class DeflateState {
 public:
  explicit DeflateState(int level) { init_rc_ = deflateInit(&zs_, level); }
  ~DeflateState() {
    if (init_rc_ == Z_OK) deflateEnd(&zs_);
  }
  DeflateState(const DeflateState&) = delete;
  DeflateState& operator=(const DeflateState&) = delete;

  int init_rc() const { return init_rc_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  int init_rc_ = Z_STREAM_ERROR;
};

// The levels compression_level chooses from; another level gets an encoder of its own per call.
DeflateState* thread_encoder(int level) {
  thread_local DeflateState stored(0);
  thread_local DeflateState compressed(6);
  if (level == 0) return &stored;
  if (level == 6) return &compressed;
  return nullptr;
}

}  // namespace

Result<base::Bytes> deflate_document(base::ByteView content) {
  const int level = compression_level(content);
  std::optional<DeflateState> own;
  DeflateState* state = thread_encoder(level);
  if (state == nullptr) state = &own.emplace(level);
  z_stream& zs = state->stream();
  if (state->init_rc() != Z_OK) return compression_error(IoKind::Other, zs, state->init_rc());
  if (int rc = deflateReset(&zs); rc != Z_OK) return compression_error(IoKind::Other, zs, rc);
  base::Bytes out;
  // The whole stream fits in the bound, so a small content is one call with one allocation; a
  // content beyond what zlib counts in one go goes in slices and grows the output as it must.
  const std::size_t bound =
      content.size() < (1u << 30) ? deflateBound(&zs, static_cast<uLong>(content.size())) : kZlibChunk;
  zs.next_in = const_cast<Bytef*>(content.data());
  zs.avail_in = 0;
  std::size_t remaining = content.size();
  int rc = Z_OK;
  for (;;) {
    const uInt slice = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
    if (zs.avail_in == 0) {
      zs.avail_in = slice;
      remaining -= slice;
    }
    const int flush = remaining == 0 ? Z_FINISH : Z_NO_FLUSH;
    const std::size_t before = out.size();
    const std::size_t step = before == 0 ? std::max(bound, std::size_t{64}) : kZlibChunk;
    out.resize(before + step);
    zs.next_out = out.data() + before;
    zs.avail_out = static_cast<uInt>(step);
    rc = deflate(&zs, flush);
    out.resize(before + (step - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return compression_error(IoKind::Other, zs, rc);
  }
  return out;
}

Result<base::Bytes> inflate_document(base::ByteView stream) {
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) return compression_error(IoKind::InvalidInput, zs, rc);
  base::Bytes out;
  zs.next_in = const_cast<Bytef*>(stream.data());
  std::size_t remaining = stream.size();
  for (;;) {
    if (zs.avail_in == 0 && remaining > 0) {
      const uInt slice = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      zs.avail_in = slice;
      remaining -= slice;
    }
    const std::size_t before = out.size();
    out.resize(before + kZlibChunk);
    zs.next_out = out.data() + before;
    zs.avail_out = static_cast<uInt>(kZlibChunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(before + (kZlibChunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && remaining == 0) {
      // The input ended before the stream did.
      inflateEnd(&zs);
      return fail(KsErrKind::unexpected(
          "unexpected compression error: " +
          base::debug_string(CodecError{IoKind::UnexpectedEof, "unexpected end of file"})));
    }
    if (rc == Z_BUF_ERROR) continue;
    auto err = compression_error(IoKind::InvalidInput, zs, rc);
    inflateEnd(&zs);
    return err;
  }
  inflateEnd(&zs);
  return out;
}

Result<EncryptedDocumentWithHmac> encrypt_document(const AesKey& key, base::ByteView content) {
  EncryptedDocumentWithHmac out;
  out.hmac = document_hmac(key, content);
  auto compressed = deflate_document(content);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  auto body = aes_encrypt(key, *compressed);
  if (!body) return std::unexpected(std::move(body.error()));
  out.body = std::move(*body);
  return out;
}

Result<base::Bytes> decrypt_document(const AesKey& key, const EncryptedDocument& body) {
  auto compressed = aes_decrypt(key, body);
  if (!compressed) return std::unexpected(std::move(compressed.error()));
  return inflate_document(*compressed);
}

Result<base::Bytes> decrypt_checked_document(const AesKey& key, const EncryptedDocument& body,
                                             const Hmac& expected) {
  auto content = decrypt_document(key, body);
  if (!content) return content;
  if (!hmac_equal(document_hmac(key, *content), expected))
    return fail(KsErrKind::crypto(CryptoError::HmacVerification));
  return content;
}

}  // namespace ks::model
