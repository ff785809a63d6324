/*
 * Hashes the username to a variant, creates that variant's files and, when there were any, ends
 * with a sync. Each document takes the same path: its file is created, its content function is
 * called, and the bytes are written under the new file's id. The first error is returned at once,
 * which skips the remaining files and the sync.
 */
#include "ks/service/account_welcome.h"

#include <bit>
#include <cstring>

#include <ctime>
#include <functional>
#include <utility>

#include "ks/core/ks.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/diag/logging.h"
#include "ks/service/welcome_contents.h"

namespace ks::service {
namespace {

constexpr std::string_view kTarget = "vo_ra::service::account";

// The four words of hash state. Sums wrap modulo 2^64, and later lines of a round use the results
// of earlier ones, so their order is part of the hash.
struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  // Mixes in one message word with a single round, the "1" of SipHash-1-3. The word enters v3
  // before the round and v0 after it.
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Builds the number by shifts, so neither host byte order nor alignment matters: bytes 01 02 give
// 0x0201. n must be at most 8, and 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.compress(load_le(p + i, 8));
  // A final block is always mixed in, even when no bytes are left. It holds the 0 to 7 remaining
  // bytes and, in its top byte, the length modulo 256. For "alice" plus 0xFF the loop does not
  // run; six bytes and the length 6 share this block.
  s.compress(load_le(p + i, n - i) | (std::uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// For "alice" the hash is 200341070530370144, a multiple of 4, so the variant is 0. A change to
// the hash or the added byte would give existing names other sets.
std::uint8_t welcome_variant(std::string_view username) {
  std::string bytes(username);
  bytes.push_back('\xff');
  return static_cast<std::uint8_t>(siphash13(0, 0, bytes) & 3);
}

namespace {

std::string welcome_local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char out[16];
  // The text is eight characters, which fit with the terminator; strftime returns the length
  // without it.
  return std::string(out, std::strftime(out, sizeof out, "%y-%m-%d", &local));
}

Result<base::Uuid> welcome_file(const core::Ks& core, std::string_view name, const base::Uuid& parent,
                                model::FileType type) {
  auto f = create_file(core, name, parent, std::move(type));
  if (!f) return std::unexpected(std::move(f.error()));
  return f->id;
}

Result<void> welcome_document(const core::Ks& core, std::string_view name, const base::Uuid& parent,
                              const std::function<std::string()>& content) {
  auto id = welcome_file(core, name, parent, model::file_type::Document{});
  if (!id) return std::unexpected(std::move(id.error()));
  // Contents that name the date are made after their file, as the date of the write.
  return write_document(core, *id, base::to_bytes(content()));
}

}  // namespace

Result<void> write_welcome_documents(const core::Ks& core, const std::string& username,
                                     const base::Uuid& root_id) {
  const unsigned variant = welcome_variant(username);
  KS_LOG(diag::Level::Debug, kTarget, "welcome documents", diag::field("variant", variant));
  if (variant == 0) return {};
  if (variant == 1 || variant == 2) {
    auto w = welcome_document(core, "welcome.md", root_id,
                              variant == 1 ? &welcome_writing_guide : &welcome_cheat_sheet);
    if (!w) return w;
  } else {
    auto samples = welcome_file(core, "samples", root_id, model::file_type::Folder{});
    if (!samples) return std::unexpected(std::move(samples.error()));
    const std::pair<std::string_view, std::function<std::string()>> files[] = {
        {"todo.md", &welcome_todo},
        {"journal.md", [] { return welcome_journal(welcome_local_date()); }},
        {"bitcoin.pdf", [] { return welcome_pdf(); }},
        {"drawing.svg", [] { return welcome_drawing(); }},
    };
    for (const auto& [name, content] : files)
      if (auto w = welcome_document(core, name, *samples, content); !w) return w;
    // Written last, so the page about the samples appears only once all four exist.
    if (auto w = welcome_document(core, "welcome.md", root_id, &welcome_samples_page); !w) return w;
  }
  return core.sync();
}

}  // namespace ks::service
