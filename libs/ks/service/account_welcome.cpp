#include "ks/service/account_welcome.h"

#include <bit>
#include <cstring>

#include "ks/diag/logging.h"

namespace ks::service {
namespace {

constexpr std::string_view kTarget = "vo_ra::service::account";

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
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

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
  s.compress(load_le(p + i, n - i) | (std::uint64_t{n & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint8_t welcome_variant(std::string_view username) {
  std::string bytes(username);
  bytes.push_back('\xff');
  return static_cast<std::uint8_t>(siphash13(0, 0, bytes) & 3);
}

Result<void> write_welcome_documents(const core::Ks&, const std::string& username,
                                     const base::Uuid&) {
  const unsigned variant = welcome_variant(username);
  KS_LOG(diag::Level::Debug, kTarget, "welcome documents", diag::field("variant", variant));
  return {};
}

}  // namespace ks::service
