/*
 * Checks the base64 codec against fixed vectors, a table of refused texts, and the results of
 * Python and the base64 command. The comparison tests write their input to a file in the test temp
 * directory, hand its path to a child process through run, and compare the captured output with
 * the codec's. They therefore need a POSIX shell, /usr/bin/python3 and a base64 command. The
 * random generators have fixed seeds, so each run sees the same data.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

// Returns the whole standard output of a shell command. A non-zero exit status marks the calling
// test as failed but does not stop it. If the pipe cannot be opened the result is just empty, and
// the caller's own comparison has to notice.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << cmd;
  return out;
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, padded, unpadded;
  };
  // Lengths 0 to 6 reach each tail size (0, 1 or 2 bytes after the last full group) at least
  // twice.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.padded);
    EXPECT_EQ(base64_encode(as_bytes(c.plain), kBase64StandardNoPad), c.unpadded);
    // An expected equals a plain value only if it holds one, so a decode error fails this
    // comparison too.
    EXPECT_EQ(base64_decode(c.padded), to_bytes(c.plain)) << c.padded;
    EXPECT_EQ(base64_decode(c.unpadded, kBase64StandardNoPad), to_bytes(c.plain)) << c.unpadded;
  }
}

TEST(Base64, AlphabetsDifferOnlyInTheLastTwoSymbols) {
  // These 24 bits split into the indexes 62, 63, 62, 63, so the text consists only of symbols on
  // which the alphabets differ.
  const Bytes b = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64_encode(b), "+/+/");
  EXPECT_EQ(base64_encode(b, kBase64UrlSafe), "-_-_");
  EXPECT_EQ(base64_decode("-_-_", kBase64UrlSafe), b);
  EXPECT_EQ(base64_decode("-_-_").error(), "Invalid symbol 45, offset 0.");
  EXPECT_EQ(base64_decode("+/+/", kBase64UrlSafe).error(), "Invalid symbol 43, offset 0.");
  // 0xff gives index 63, then its last two bits followed by four zeros, 48, which is 'w'.
  EXPECT_EQ(base64_encode(Bytes{0xff}, kBase64UrlSafe), "_w==");
  EXPECT_EQ(base64_encode(Bytes{0xff}, kBase64UrlSafeNoPad), "_w");
}

TEST(Base64, RejectsEveryNonCanonicalText) {
  struct Case {
    std::string_view text;
    Base64Options opts;
    std::string_view error;
  };
  // Some rows also pin the order of the checks. "Z=g=" must report the stray "=" although only one
  // symbol precedes it, and "Z===" must report the length although its padding is wrong as well.
  const Case cases[] = {
      {"Zm9v!", kBase64Standard, "Invalid symbol 33, offset 4."},
      {"Zm 9v", kBase64Standard, "Invalid symbol 32, offset 2."},
      {"Zm9v\n", kBase64Standard, "Invalid symbol 10, offset 4."},
      {"Zg=\xff", kBase64Standard, "Invalid symbol 255, offset 3."},
      {"Zg=a", kBase64Standard, "Invalid symbol 61, offset 2."},
      {"Z=g=", kBase64Standard, "Invalid symbol 61, offset 1."},
      {"Zm9v=Zm9v", kBase64Standard, "Invalid symbol 61, offset 4."},
      {"Z", kBase64Standard, "Invalid input length: 1"},
      {"Z===", kBase64Standard, "Invalid input length: 1"},
      {"Zm9vY", kBase64Standard, "Invalid input length: 5"},
      {"Zm9vY", kBase64StandardNoPad, "Invalid input length: 5"},
      {"Zg", kBase64Standard, "Invalid padding"},
      {"Zg=", kBase64Standard, "Invalid padding"},
      {"Zg===", kBase64Standard, "Invalid padding"},
      {"Zm8", kBase64Standard, "Invalid padding"},
      {"Zm8==", kBase64Standard, "Invalid padding"},
      {"Zm9v=", kBase64Standard, "Invalid padding"},
      {"Zm9v====", kBase64Standard, "Invalid padding"},
      {"=", kBase64Standard, "Invalid padding"},
      {"Zg==", kBase64StandardNoPad, "Invalid padding"},
      {"Zm8=", kBase64UrlSafeNoPad, "Invalid padding"},
      // Same bytes as "Zg==" / "Zm8=" but with the spare bits set.
      {"Zh==", kBase64Standard, "Invalid last symbol 104, offset 1."},
      {"Zm9=", kBase64Standard, "Invalid last symbol 57, offset 2."},
      {"Zh", kBase64StandardNoPad, "Invalid last symbol 104, offset 1."},
      {"Zm9vYh==", kBase64Standard, "Invalid last symbol 104, offset 5."},
      {"AB==", kBase64Standard, "Invalid last symbol 66, offset 1."},
      {"AAB=", kBase64Standard, "Invalid last symbol 66, offset 2."},
      {"__", kBase64UrlSafeNoPad, "Invalid last symbol 95, offset 1."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text, c.opts);
    // Has to stop the test on failure, since calling error() on a result that holds a value is
    // undefined.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(Base64, EveryLastSymbolOfAShortTailHasOneCanonicalSpelling) {
  // Of the 64 symbols in a 2-symbol tail only the 4 with zero spare bits decode, and each of
  // them re-encodes to the same text.
  const std::string_view abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int accepted = 0;
  for (char c : abc) {
    // Only the second symbol varies. Its low four bits are the spare ones, so the indexes 0, 16,
    // 32 and 48 pass: A, Q, g and w.
    std::string t = std::string("Q") + c + "==";
    auto r = base64_decode(t);
    if (!r) continue;
    ++accepted;
    EXPECT_EQ(base64_encode(*r), t);
  }
  EXPECT_EQ(accepted, 4);
}

TEST(Base64, AgreesWithPythonAndCoreutils) {
  std::mt19937 rng(20261215);
  const std::string dir = ::testing::TempDir();
  // The small lengths cover the empty input and each remainder modulo 3; the larger ones run
  // through many full groups.
  for (int len : {0, 1, 2, 3, 4, 5, 31, 32, 33, 65, 100, 1000}) {
    Bytes data(static_cast<std::size_t>(len));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string path = dir + "/b64_input_" + std::to_string(len);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child process opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));

    const std::string py =
        run("/usr/bin/python3 -c \"import base64,sys; d=open(sys.argv[1],'rb').read(); "
            "s=base64.b64encode(d).decode(); u=base64.urlsafe_b64encode(d).decode(); "
            "print(s); print(s.rstrip('=')); print(u); print(u.rstrip('='))\" " +
            path);
    // Must follow the order in which the script prints its four variants. Each print ends with a
    // newline, so length 0 yields four empty lines.
    const std::string expected = base64_encode(data) + "\n" +
                                 base64_encode(data, kBase64StandardNoPad) + "\n" +
                                 base64_encode(data, kBase64UrlSafe) + "\n" +
                                 base64_encode(data, kBase64UrlSafeNoPad) + "\n";
    EXPECT_EQ(py, expected) << len;

    // With -w0 the command writes no line breaks and no final newline, so its output can go
    // straight to the strict decoder, which refuses a newline.
    std::string core = run("base64 -w0 " + path);
    EXPECT_EQ(core, base64_encode(data)) << len;
    EXPECT_EQ(base64_decode(core), data) << len;
  }
}

// Over random short texts: whatever we accept re-encodes to exactly the same text (one spelling
// per byte string), decodes as Python decodes it, and nothing Python refuses gets through.
TEST(Base64, AcceptsOnlyCanonicalTextsOnRandomInput) {
  std::mt19937 rng(99);
  // A small pool makes valid texts likely enough by chance. A, Q, g and w have zero low bits and
  // so can stand before "==", while '-' and '_' are outside the standard alphabet.
  const std::string_view pool = "AQgw+/-_=Zz9";
  std::vector<std::string> texts;
  std::string lines;
  for (int i = 0; i < 4000; ++i) {
    std::string t(rng() % 10, 'A');
    for (auto& c : t) c = pool[rng() % pool.size()];
    texts.push_back(t);
    // One line per text: the script answers each with one line, "refused" included, so its output
    // can be matched to texts by position.
    lines += (t.empty() ? std::string("<empty>") : t) + "\n";
  }
  const std::string path = ::testing::TempDir() + "/b64_texts.txt";
  std::ofstream(path) << lines;
  const std::string py =
      run("/usr/bin/python3 -c \"\n"
          "import base64, binascii, sys\n"
          "for line in open(sys.argv[1]):\n"
          "    t = line.strip()\n"
          "    t = '' if t == '<empty>' else t\n"
          "    try:\n"
          "        print(base64.b64decode(t, validate=True).hex())\n"
          "    except binascii.Error:\n"
          "        print('refused')\n"
          "\" " +
          path);
  std::istringstream expected(py);
  int accepted = 0;
  for (const auto& t : texts) {
    std::string want;
    // Read before looking at the decoder's verdict, so that both sequences stay in step when a
    // refused text is skipped.
    ASSERT_TRUE(std::getline(expected, want));
    auto r = base64_decode(t);
    // A refusal is not compared with Python, which lets some non-canonical texts through, such as
    // "Zh==".
    if (!r) continue;
    ++accepted;
    EXPECT_EQ(base64_encode(*r), t);
    // Where Python refused the text, want is "refused", which no hex string equals, so accepting
    // such a text fails here.
    EXPECT_EQ(to_hex(*r), want) << t;
  }
  // Without a floor, a decoder that refused everything would pass the loop above.
  EXPECT_GT(accepted, 50);
}

}  // namespace
}  // namespace base
