// Our signed request bodies read by an independent reader: Debian's /usr/bin/python3 with the
// cryptography package (envelope_check.py) splits the body, verifies the signature over the
// bytes it rebuilds itself, and checks the key, the timestamp and the version. A missing
// interpreter or package fails the test.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "ks/api/wire.h"
#include "ks/model/secret_key.h"
#include "ks/model/signed.h"

namespace ks::api {
namespace {

// Writes the body to a temporary file, runs the script on it and returns the raw pclose status
// with the script's output, trailing newlines removed. Status 0 means that the script exited
// normally with code 0.
std::pair<int, std::string> run_check(WireFormat format, const base::Bytes& body,
                                      std::string_view kind, const model::PublicKey& key,
                                      std::int64_t timestamp, std::string_view version) {
  // The process id keeps parallel test processes apart. Within one process each call reuses the
  // name, which works because calls run one after another.
  const auto file = std::filesystem::temp_directory_path() /
                    ("ks_envelope_" + std::to_string(::getpid()) + ".body");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the interpreter opens the file.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  // The environment variable overrides the source directory compiled in, for a tree that has moved
  // since the build.
  const char* src = std::getenv("KS_SOURCE_DIR");
  const auto script =
      std::filesystem::path(src ? src : KS_SOURCE_DIR) / "libs/ks/api/envelope_check.py";
  // Error output is merged into the pipe, so a Python traceback or a missing package shows up in
  // the failure message.
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' " +
                          std::string(wire_format_header(format)) + " '" + file.string() + "' " +
                          std::string(kind) + " " + base::to_hex(key.view()) + " " +
                          std::to_string(timestamp) + " '" + std::string(version) + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // The pointer is released first so that the deleter does not close the pipe a second time.
  // Closing by hand is what yields the exit status, and it waits for the script, so the body file
  // can be removed afterwards.
  const int status = ::pclose(p.release());
  std::filesystem::remove(file);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return {status, out};
}

// Signs the request with a fresh key, has both encodings checked, then repeats the check on a
// changed body that must fail.
template <class T>
void expect_checked(const T& request, std::string_view kind, std::int64_t timestamp,
                    const std::string& description) {
  const auto secret = model::SecretKey::generate();
  const auto key = secret.public_key();
  // The clock is replaced by the given timestamp, so the script can be told the exact value to
  // expect.
  auto signed_request = model::sign(secret, key, request, [&] { return timestamp; });
  ASSERT_TRUE(signed_request.has_value());
  const SignedRequestEnvelope<T> envelope{std::move(*signed_request), "26.12.2"};
  for (auto format : {WireFormat::Bincode, WireFormat::Json}) {
    auto [status, out] =
        run_check(format, encode_envelope(format, envelope), kind, key, timestamp, "26.12.2");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, description) << wire_format_header(format);
  }
  // A signature over other bytes is refused, so the check above has teeth.
  SignedRequestEnvelope<T> tampered = envelope;
  // Changes the signed content but keeps the old signature. The script is told to expect timestamp
  // + 1, so the refusal comes from the signature and not from a timestamp mismatch.
  tampered.signed_request.timestamped_value.timestamp += 1;
  auto [status, out] =
      run_check(WireFormat::Bincode, encode_envelope(WireFormat::Bincode, tampered), kind, key,
                timestamp + 1, "26.12.2");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("FAILED: signature does not verify"), std::string::npos) << out;
}

TEST(EnvelopeCrossCheck, PythonVerifiesOurSignedBodies) {
  expect_checked(EmptyRequest{}, "EmptyRequest", 1765800000123, "EmptyRequest");
  // The extremes of the integers: the largest 64-bit unsigned version, 2^64 - 1, and a negative
  // timestamp.
  expect_checked(GetUpdatesRequestV2{18446744073709551615u}, "GetUpdatesRequestV2", -7,
                 "GetUpdatesRequestV2 since_metadata_version=18446744073709551615");
  // A quote, a control character and a two-byte UTF-8 letter: the first two need escaping in JSON,
  // and all must come back unchanged.
  expect_checked(GetPublicKeyRequest{"a\"b\x01\xc3\xa9"}, "GetPublicKeyRequest", 42,
                 "GetPublicKeyRequest username=a\"b\x01\xc3\xa9");
  GetDocumentRequest doc;
  // Distinct bytes, a0 to af, so that a swapped or reversed byte order shows in the printed id.
  for (std::size_t i = 0; i < 16; ++i) doc.id.bytes[i] = static_cast<std::uint8_t>(0xa0 + i);
  // The largest value is 31 * 7 = 217, so each byte fits and all differ.
  for (std::size_t i = 0; i < 32; ++i) doc.hmac[i] = static_cast<std::uint8_t>(i * 7);
  expect_checked(doc, "GetDocumentRequest", 1,
                 "GetDocumentRequest hmac=" + base::to_hex(doc.hmac) +
                     " id=a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace ks::api
