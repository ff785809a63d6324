// Our JSON texts read by an independent reader: Debian's /usr/bin/python3 and its json module
// (json_crosscheck.py). A missing interpreter fails the test.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/base64.h"
#include "ks/api/json.h"
#include "ks/api/messages.h"

namespace ks::encoding {
namespace {

struct Cases {
  std::filesystem::path dir;
  // Numbers the cases; `add` increments it once per call, so the files of one case share a stem
  // and no two cases collide.
  int next = 0;

  Cases() {
    // The process id keeps test processes that run at the same time out of each other's files. Ids
    // get reused, so whatever an earlier run left under the same name is cleared before the
    // directory is made.
    dir = std::filesystem::temp_directory_path() /
          ("ks_json_crosscheck_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Cases() { std::filesystem::remove_all(dir); }

  // `equals`: a Python expression of the value; `holds`: a predicate over it, `v` ("" for none).
  template <class T>
  void add(const T& v, const std::string& equals = "", const std::string& holds = "") {
    char name[16];
    std::snprintf(name, sizeof name, "%04d", next++);
    // Each stream is a temporary that is flushed and closed at the end of its statement, so the
    // files are complete before `run` starts the interpreter.
    std::ofstream(dir / (std::string(name) + ".compact"), std::ios::binary) << to_json(v);
    std::ofstream(dir / (std::string(name) + ".pretty"), std::ios::binary) << to_json_pretty(v);
    if (!equals.empty()) std::ofstream(dir / (std::string(name) + ".equals")) << equals;
    if (!holds.empty()) std::ofstream(dir / (std::string(name) + ".holds")) << holds;
  }
};

std::pair<int, std::string> run(const std::filesystem::path& dir) {
  const char* src = std::getenv("KS_SOURCE_DIR");
  std::filesystem::path script =
      std::filesystem::path(src ? src : KS_SOURCE_DIR) / "libs/ks/api/json_crosscheck.py";
  // Standard error is merged into the pipe so that a Python traceback ends up in `out` and shows
  // in the failure message.
  std::string cmd = "/usr/bin/python3 '" + script.string() + "' '" + dir.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), &::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p.get())) out.append(buf, n);
  // `release` gives up ownership first, otherwise the deleter would close the pipe a second time.
  // The result is a wait status rather than an exit code: a script that exits with 1 yields 256 on
  // Linux.
  return {::pclose(p.release()), out};
}

TEST(JsonCrossCheck, PythonReadsOurTextsAsTheSameValues) {
  Cases cases;

  std::vector<std::string> chars;
  // The count-and-character constructor makes a string of length one even for c = 0, where a C
  // string would come out empty.
  for (int c = 0; c < 128; ++c) chars.emplace_back(1, static_cast<char>(c));
  chars.emplace_back("\xc3\xa9\xe2\x9c\x93\xf0\x9f\x98\x80 \"quoted\" back\\slash /");
  // The expression is unescaped twice, by C++ and then by Python: four backslashes here are two in
  // the file and one in the value.
  cases.add(
      chars,
      "[chr(c) for c in range(128)] + ['\\u00e9\\u2713\\U0001F600 \"quoted\" back\\\\slash /']");

  auto key = *model::PublicKey::parse(*base::base64_decode(
      "BHm+Zn753LusVaBilc6HCwcCm/zbLc4o2VnygVsW+BeYSDradyajxGVdpPv8DhEIqP0XtEimhVQZnEfQj/sQ1Lg="));
  const auto id = *base::Uuid::parse("00112233-4455-6677-8899-aabbccddeeff");
  model::MetaV2 meta;
  meta.id = id;
  meta.parent = id;
  meta.file_type = model::file_type::Link{id};
  meta.owner = key;
  // The largest 64-bit value, 2**64 - 1; a reader going through a double would round it up to
  // 2**64.
  meta.doc_size = 18446744073709551615u;
  meta.doc_hmac = model::Hmac{};
  meta.user_access_keys.push_back(
      model::UserAccessInfo{model::UserAccessMode::Write, key, key, {{1, 255}, {0}}, true});
  meta.attachment_of = model::AttachmentAccessInfo{id, {{}, {}}};
  // The minimum is written as a subtraction because 9223372036854775808 does not fit a signed
  // 64-bit literal.
  model::SignedMeta signed_meta{{model::Meta{meta}, -9223372036854775807 - 1}, {0, 1, 2}, key};
  cases.add(signed_meta, "",
            "v['timestamped_value']['timestamp'] == -2**63 and "
            "b64(v['public_key'], validate=True)[0] == 4 and "
            "len(b64(v['public_key'], validate=True)) == 65 and "
            "v['timestamped_value']['value']['V2']['doc_size'] == 2**64 - 1 and "
            "v['timestamped_value']['value']['V2']['doc_hmac'] == [0] * 32 and "
            "v['timestamped_value']['value']['V2']['file_type'] == "
            "{'Link': {'target': '00112233-4455-6677-8899-aabbccddeeff'}} and "
            "v['signature'] == [0, 1, 2]");
  cases.add(api::FileDiff{std::nullopt, signed_meta});

  api::DebugInfo info;
  info.ks_id = id;
  info.name = "n\tm";
  info.is_syncing = true;
  cases.add(info);
  cases.add(api::DebugInfo{});
  cases.add(api::GetUsageResponse{{{id, 1}, {id, 2}}, 3});
  cases.add(api::CancelSubscriptionResponse{});
  cases.add(ValidationFailure::shared_link(id, id));
  cases.add(api::UpsertError::validation(ValidationFailure::path_conflict({id})));

  auto doc = from_json_text<JsonValue>(
      R"({"z":[],"a":{},"n":[1,-2,0.5,100.0,0.001234,true,false,null,{"deep":[[[]]]}],"s":"\u0000"})");
  // Stops the test before the empty optional is dereferenced; the destructor of `cases` still
  // removes the directory.
  ASSERT_TRUE(doc);
  cases.add(*doc,
            "{'z': [], 'a': {}, 'n': [1, -2, 0.5, 100.0, 0.001234, True, False, None, "
            "{'deep': [[[]]]}], 's': '\\x00'}");

  auto [status, out] = run(cases.dir);
  EXPECT_EQ(status, 0) << out;
  // Both streams share `out`, so anything printed ahead of "ok " fails the test even when the
  // status is 0.
  EXPECT_TRUE(out.starts_with("ok ")) << out;
}

}  // namespace
}  // namespace ks::encoding
