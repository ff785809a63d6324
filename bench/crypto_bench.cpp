// Speed of the key operations next to `openssl speed` measured in the same run.
//
// Signing and verifying: secp256k1 ECDSA through libsecp256k1 (our sign of a root metadata
// record includes its fixed-width encoding and SHA-256). OpenSSL's speed tool has no secp256k1,
// so its nearest figure, ECDSA over P-256, is the peer. AES-256-GCM: our aes_encrypt of content
// (encoding, fresh nonce, seal) and the bare seal, against `openssl speed -evp aes-256-gcm` at
// the same buffer size. Ratios above 1 mean we are faster.
//
// A plain timed program: run it, read the table. `openssl` must be on PATH.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "ks/model/aes_gcm.h"
#include "ks/model/meta_builders.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 1.0;

// Operations per second of fn, run for about kSeconds.
template <class Fn>
double per_second(Fn&& fn) {
  std::uint64_t n = 0;
  auto start = Clock::now();
  auto deadline = start + std::chrono::duration<double>(kSeconds);
  auto now = start;
  while (now < deadline) {
    for (int i = 0; i < 16; ++i) fn();
    n += 16;
    now = Clock::now();
  }
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

std::string run(const std::string& cmd) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((cmd + " 2>/dev/null").c_str(), "r"), &::pclose);
  std::string out;
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  return out;
}

// The last value of the machine-readable line that starts with `prefix`, split at ':'.
std::optional<std::vector<std::string>> mr_line(const std::string& out, const std::string& prefix) {
  std::size_t pos = out.find("\n" + prefix);
  if (pos == std::string::npos) return std::nullopt;
  std::size_t end = out.find('\n', pos + 1);
  std::string line = out.substr(pos + 1, end - pos - 1);
  std::vector<std::string> parts;
  std::size_t s = 0;
  for (std::size_t c; (c = line.find(':', s)) != std::string::npos; s = c + 1) {
    parts.push_back(line.substr(s, c - s));
  }
  parts.push_back(line.substr(s));
  return parts;
}

std::optional<std::pair<double, double>> openssl_ecdsa_p256() {
  auto out = "\n" + run("openssl speed -seconds 1 -elapsed -mr ecdsap256");
  auto f = mr_line(out, "+F4:");  // +F4:index:bits:sign/s:verify/s
  if (!f || f->size() < 5) return std::nullopt;
  return std::pair{std::stod((*f)[3]), std::stod((*f)[4])};
}

std::optional<double> openssl_gcm(std::size_t bytes) {
  auto out = "\n" + run(fmt::format(
                        "openssl speed -seconds 1 -elapsed -mr -evp aes-256-gcm -bytes {}", bytes));
  auto f = mr_line(out, "+F:");  // +F:index:name:bytes/s
  if (!f || f->size() < 4) return std::nullopt;
  return std::stod((*f)[3]);
}

void row(const std::string& what, double ours, std::optional<double> peer, const char* unit) {
  if (peer && *peer > 0) {
    fmt::print("{:<34} {:>14.1f} {:<6} {:>14.1f} {:<6} ratio {:.2f}\n", what, ours, unit, *peer,
               unit, ours / *peer);
  } else {
    fmt::print("{:<34} {:>14.1f} {:<6} {:>14} {:<6} ratio -\n", what, ours, unit, "n/a", "");
  }
}

}  // namespace

int main() {
  using namespace ks::model;
  fmt::print("{:<34} {:>21} {:>21}\n", "operation", "kestrelle", "openssl speed");

  Account acc{"bench", "https://bench", SecretKey::generate()};
  PublicKey pk = account_public_key(acc);
  Meta root = *new_root_meta(acc);
  Sha256 digest = sha256(base::as_bytes("kestrelle"));
  auto signed_root = *sign_file_metadata_with_account(root, acc);

  auto peer_ecdsa = openssl_ecdsa_p256();
  std::optional<double> peer_sign, peer_verify;
  if (peer_ecdsa) {
    peer_sign = peer_ecdsa->first;
    peer_verify = peer_ecdsa->second;
  }
  row("sign digest (secp256k1 vs P-256)",
      per_second([&] { (void)sign_digest(acc.private_key, digest); }), peer_sign, "op/s");
  row("sign metadata record", per_second([&] { (void)sign(acc.private_key, pk, root, get_time); }),
      peer_sign, "op/s");
  auto sig = *sign_digest(acc.private_key, digest);
  row("verify digest (secp256k1 vs P-256)",
      per_second([&] { (void)verify_digest(pk, sig, digest); }), peer_verify, "op/s");
  row("verify metadata record", per_second([&] { (void)verify(signed_root); }), peer_verify,
      "op/s");

  AesKey key = new_aes_key();
  AesNonce nonce = new_aes_nonce();
  for (std::size_t size : {std::size_t{16}, std::size_t{1024}, std::size_t{1} << 20}) {
    base::Bytes content(size, 0x5a);
    auto peer = openssl_gcm(size);
    std::optional<double> peer_mb;
    if (peer) peer_mb = *peer / 1e6;
    std::string label = size >= (1u << 20) ? "1 MiB" : size >= 1024 ? "1 KiB" : "16 B";
    double seal = per_second([&] { (void)aes_gcm_seal(key, nonce, content); }) * size / 1e6;
    row("AES-256-GCM seal " + label, seal, peer_mb, "MB/s");
    double enc = per_second([&] { (void)aes_encrypt(key, content); }) * size / 1e6;
    row("aes_encrypt content " + label, enc, peer_mb, "MB/s");
  }
  return 0;
}
