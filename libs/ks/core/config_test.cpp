/*
 * Checks how a client's configuration is put together, from the choice of data directory to the
 * JSON text. The directory rule is tested through find_data_dir with hand-made DataDirEnv values,
 * so those cases don't depend on the process environment. client_config reads the real
 * environment, so its test sets KESTRELLE_PATH around the call.
 */
#include "ks/core/config.h"

#include <gtest/gtest.h>

namespace ks::core {
namespace {

TEST(DataDir, KestrellePathWinsElseHomeThenDotKestrelleThenClientName) {
  // The byte 0xFF never occurs in valid UTF-8, so this path fails the is_utf8 check and the home
  // directory is used.
  const std::string bad_utf8 = "/tmp/\xff";
  const struct {
    std::string_view name;
    DataDirEnv env;
    std::string client;
    std::optional<std::string> expected;
  } cases[] = {
      {"path for cli", {"/srv/ks", "/home/u"}, "cli", "/srv/ks"},
      {"same path for drive", {"/srv/ks", "/home/u"}, "drive", "/srv/ks"},
      {"empty path counts as unset", {"", "/home/u"}, "cli", "/home/u/.kestrelle/cli"},
      {"empty path and no home", {"", std::nullopt}, "cli", std::nullopt},
      {"no path", {std::nullopt, "/home/u"}, "cli", "/home/u/.kestrelle/cli"},
      {"home ends in a slash", {std::nullopt, "/"}, "drive", "/.kestrelle/drive"},
      {"path not UTF-8 is ignored", {bad_utf8, "/home/u"}, "cli", "/home/u/.kestrelle/cli"},
      {"home not UTF-8 is made lossy",
       {std::nullopt, "/home/\xff"},
       "cli",
       "/home/\xEF\xBF\xBD/.kestrelle/cli"},
      {"no location", {std::nullopt, std::nullopt}, "cli", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_data_dir(c.client, c.env), c.expected) << c.name;
}

TEST(ConfigTest, CommandLineConfigurationAndBaseline) {
  ::setenv("KESTRELLE_PATH", "/tmp/ks-config-test", 1);
  // The variable must be set before this call, which reads it through data_dir; the path is then
  // held in the config, so unsetting it before the checks does no harm.
  Config c = client_config("cli");
  ::unsetenv("KESTRELLE_PATH");
  EXPECT_EQ(c.client_name, "cli");
  EXPECT_EQ(c.writeable_path, "/tmp/ks-config-test");
  EXPECT_TRUE(c.logs && c.colored_logs && c.list_attachments);
  EXPECT_FALSE(c.background_work || c.stdout_logs || c.lock_budget || c.read_only);
  EXPECT_EQ(c.client_type, ClientType::Cli);
  EXPECT_EQ(c.build_info, std::nullopt);
  EXPECT_EQ(c.ks_version, "26.12.2");
  ASSERT_TRUE(c.ks_commit);
  // The fallback for a build outside a checkout has 40 digits too.
  EXPECT_EQ(c.ks_commit->size(), 40u);
  ASSERT_TRUE(c.os_version);
  EXPECT_TRUE(c.os_version->starts_with("Linux ")) << *c.os_version;
}

TEST(ConfigTest, JsonOfTheBaselineHasFourteenKeysInOrder) {
  Config c;
  // The default commit changes with each build, so a fixed one keeps the expected text stable.
  c.ks_commit = "0123456789abcdef0123456789abcdef01234567";
  // Comparing the whole text pins key order, indentation, null for an empty optional and the enum
  // written by name.
  EXPECT_EQ(config_json(c),
            "{\n"
            "  \"client_name\": \"\",\n"
            "  \"build_info\": null,\n"
            "  \"os_version\": null,\n"
            "  \"ks_version\": \"26.12.2\",\n"
            "  \"ks_commit\": \"0123456789abcdef0123456789abcdef01234567\",\n"
            "  \"writeable_path\": \"\",\n"
            "  \"background_work\": false,\n"
            "  \"logs\": false,\n"
            "  \"stdout_logs\": false,\n"
            "  \"colored_logs\": false,\n"
            "  \"client_type\": \"Unknown\",\n"
            "  \"lock_budget\": false,\n"
            "  \"read_only\": false,\n"
            "  \"list_attachments\": false\n"
            "}");
}

TEST(ConfigTest, BuildTripleIsArchitectureFamilyAndSystem) {
#if defined(__x86_64__) && defined(__linux__)
  EXPECT_EQ(build_triple(), "x86_64.unix.linux");
#else
  // Elsewhere the processor or system may be "unknown"; only the middle part is the same
  // everywhere.
  EXPECT_NE(build_triple().find(".unix."), std::string::npos);
#endif
}

}  // namespace
}  // namespace ks::core
