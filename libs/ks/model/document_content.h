#pragma once
// A document's plain content to its stored form and back. The stored form is an AESEncrypted
// record under the file key whose plaintext is one zlib stream of the whole content (framed as
// an 8-byte little-endian length and the bytes); the HMAC-SHA256 of the plain content under the
// same key names the version.
//
//   auto [body, hmac] = *encrypt_document(key, content);
//   auto back = decrypt_checked_document(key, body, hmac);   // content, or the reason it is not
//
// Nothing records the compression level: every body is a zlib stream and reads the same way.
// Pure functions; any thread, any number at once.
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/digest.h"
#include "ks/model/errors.h"
#include "ks/model/symkey.h"

namespace ks::model {

using EncryptedDocument = AESEncrypted<base::Bytes>;

struct EncryptedDocumentWithHmac {
  EncryptedDocument body;
  Hmac hmac{};
};

// HMAC-SHA256 of the plain content keyed with the file key.
Hmac document_hmac(const AesKey& key, base::ByteView content);

// A fresh nonce every call: the same content twice gives two bodies with one HMAC.
Result<EncryptedDocumentWithHmac> encrypt_document(const AesKey& key, base::ByteView content);

// Crypto(Decryption) when the body does not authenticate under the key; Unexpected when its
// plaintext is not a framed byte string or not a zlib stream. The HMAC is not looked at: use
// decrypt_checked_document wherever the expected HMAC is known.
Result<base::Bytes> decrypt_document(const AesKey& key, const EncryptedDocument& body);

// decrypt_document, then the content's HMAC compared in constant time with `expected`:
// Crypto(HmacVerification) when they differ. A body that authenticates under the file key can
// still be the wrong version (another version of the same file, filed under this name); only the
// HMAC ties it to the metadata.
Result<base::Bytes> decrypt_checked_document(const AesKey& key, const EncryptedDocument& body,
                                             const Hmac& expected);

// What the stored value of an encrypted document adds to its compressed content: the 8-byte
// length that frames it and the cipher's tag. Encryption keeps the length otherwise, so a body's
// size is known once its content is compressed.
inline constexpr std::size_t kEncryptedValueOverhead = 8 + kAesTagSize;

// One zlib stream of the whole content, at the level compression_level chooses. Each thread
// keeps its encoders and resets them between contents: setting up an encoder costs more than
// compressing a small note.
Result<base::Bytes> deflate_document(base::ByteView content);
// The content of the zlib stream at the front of `stream` (what follows its end is not read);
// Unexpected "unexpected compression error: ..." for anything else (a raw deflate stream without
// the zlib header, a stream cut short, a bad checksum).
Result<base::Bytes> inflate_document(base::ByteView stream);

// True when the two HMACs are equal; takes the same time whatever bytes differ.
bool hmac_equal(const Hmac& a, const Hmac& b);
// Whether two documents' HMACs name the same body: both absent, or both there and equal.
bool same_hmac(const std::optional<Hmac>& a, const std::optional<Hmac>& b);

}  // namespace ks::model
