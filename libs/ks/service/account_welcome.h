#pragma once
// The first documents of a new account: the last step of account creation when it is asked for.
// Which of the four sets a user gets is a fixed function of the stored (lower-cased) username,
// so retrying the creation, or typing the name in another case, gives the same set: variant 0
// gets none, 1 and 2 a "welcome.md" in the root (a writing guide or a cheat sheet), 3 a
// "samples" folder of four documents (todo, journal, PDF, drawing) and a "welcome.md" about them.
// When anything was written, a sync follows, so the documents reach the server at once.
//
// This is the one place account creation reaches into documents and sync.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/uuid.h"
#include "ks/model/errors.h"

namespace ks::core {
struct Ks;
}

namespace ks::service {

// 0 to 3: the two lowest bits of SipHash-1-3 (both keys zero) over the name's UTF-8 bytes and
// one byte 0xFF. Variant 0 gets no documents.
std::uint8_t welcome_variant(std::string_view username);

// SipHash-1-3 with a 128-bit key given as two little-endian halves.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// Runs after the account, its root and the keychain are committed; every file it makes is signed
// with the keychain's account. The first failing call's error ends it; nothing is rolled back.
Result<void> write_welcome_documents(const core::Ks& core, const std::string& username,
                                     const base::Uuid& root_id);

}  // namespace ks::service
