// The automation build's update extras and their absence from the shipped program: the update source
// a test names in VUVO_TEST_UPDATE_SOURCE (its reader's rules, and the start that refuses a source it
// cannot read while the shipped program never looks), and the test-signed verifier and the package
// runner beside the automation build only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "automation/test_account_api.h"
#include "automation/test_update_source.h"
#include "desktop_shell/headless_env.h"
#include "fixtures/private_network/private_network.h"
#include "staging_installer/signed_release.h"

namespace {

namespace fs = std::filesystem;
using vuvo::automation::read_test_update_source;

constexpr const char* kRoot = R"({"signed":{"_type":"root"},"signatures":[]})";
// The parentheses matter: braces would choose the initializer list and give two characters instead
// of 64.
const std::string kDigest(64, 'a');

fs::path write_text(const fs::path& file, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the caller reads it. Opening truncates, so a test can write the same path again.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Escapes as well as quotes, so a whole JSON document such as kRoot can be carried inside another
// as a string.
std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

// The values as JSON text.
std::string source_json(const std::string& host, const std::string& port, const std::string& digest,
                        const std::string& ca, const std::string& extra = "", const std::string& root = quoted(kRoot)) {
  // The values go in unquoted and unchecked, which lets a caller give a port as text or a root as
  // an object. The extra part brings its own leading comma, because it follows the last key.
  return R"({"host":)" + host + R"(,"port":)" + port + R"(,"root":)" + root + R"(,"root_sha256":)" +
         digest + R"(,"ca_file":)" + ca + extra + "}";
}

TEST(TestUpdateSource, ReadsTheHostAndRootAndAlwaysConnectsToLoopback) {
  vuvo::testing::EmptyRoot dir;
  auto source = read_test_update_source(write_text(
      dir.path / "source.json", source_json(quoted("updates.vuvo.example"), "44321", quoted(kDigest), quoted("/tmp/ca.pem"))));
  ASSERT_TRUE(source) << source.error().message;
  // The name stays in the URL while the connection goes to the pinned address below, so the two
  // are checked separately.
  EXPECT_EQ(source->base_url, "https://updates.vuvo.example:44321");
  EXPECT_EQ(source->root_document, kRoot);
  EXPECT_EQ(source->root_sha256, kDigest);
  EXPECT_EQ(source->ca_file, "/tmp/ca.pem");
  EXPECT_EQ(source->pinned_address, "127.0.0.1") << "the name would go to the machine's resolver";
}

TEST(TestUpdateSource, ConnectsToTheAddressTheFileNamesInsteadOfLoopback) {
  vuvo::testing::EmptyRoot dir;
  // The address key is optional: without it the test above gets loopback, with it the given
  // address is passed on unchanged. The URL keeps its port even when that is 443.
  auto source = read_test_update_source(write_text(
      dir.path / "source.json", source_json(quoted("updates.rozi-vir.example"), "443", quoted(kDigest),
                                            quoted("/tmp/ca.pem"), R"(,"address":"185.66.0.60")")));
  ASSERT_TRUE(source) << source.error().message;
  EXPECT_EQ(source->base_url, "https://updates.rozi-vir.example:443");
  EXPECT_EQ(source->pinned_address, "185.66.0.60");
}

TEST(TestUpdateSource, RefusesAFileOutOfForm) {
  vuvo::testing::EmptyRoot dir;
  // Valid values shared by the rows, so that a row differs from an accepted file in the one thing
  // its label names.
  const std::string host = quoted("updates.vuvo.example"), digest = quoted(kDigest), ca = quoted("/tmp/ca.pem");
  struct Row {
    const char* what;
    std::string text;
  };
  // The rows sit close to the limits: ports 0 and 65536 lie just outside 1..65535, and a digest of
  // 63 letters is one short of 64. The repeated key carries a port inside that range, so it is the
  // repetition that must be noticed, which a JSON parser that keeps the last value would hide.
  const Row rows[] = {
      {"not JSON", "{"},
      {"array form", "[" + host + ",44321," + quoted(kRoot) + "," + digest + "," + ca + "]"},
      {"unknown key", source_json(host, "44321", digest, ca, R"(,"extra":1)")},
      {"repeated key", source_json(host, "44321", digest, ca, R"(,"port":1)")},
      {"missing key", R"({"host":"updates.vuvo.example","port":44321,"root":"{}","root_sha256":)" + digest + "}"},
      {"null host", source_json("null", "44321", digest, ca)},
      {"port 0", source_json(host, "0", digest, ca)},
      {"port above 65535", source_json(host, "65536", digest, ca)},
      {"port as text", source_json(host, quoted("44321"), digest, ca)},
      {"host with a path", source_json(quoted("updates.vuvo.example/x"), "44321", digest, ca)},
      {"host with a user", source_json(quoted("me@updates.vuvo.example"), "44321", digest, ca)},
      {"host with a port", source_json(quoted("updates.vuvo.example:1"), "44321", digest, ca)},
      {"empty host", source_json(quoted(""), "44321", digest, ca)},
      {"empty root", source_json(host, "44321", digest, ca, "", quoted(""))},
      {"root as an object", source_json(host, "44321", digest, ca, "", kRoot)},
      {"upper-case digest", source_json(host, "44321", quoted(std::string(64, 'A')), ca)},
      {"short digest", source_json(host, "44321", quoted(std::string(63, 'a')), ca)},
      {"relative authority", source_json(host, "44321", digest, quoted("ca.pem"))},
      {"address as a name", source_json(host, "44321", digest, ca, R"(,"address":"updates.vuvo.example")")},
      {"address as a number", source_json(host, "44321", digest, ca, R"(,"address":3112)")},
  };
  for (const Row& row : rows) {
    auto source = read_test_update_source(write_text(dir.path / "source.json", row.text));
    // Fatal, because error() may not be read on a result that holds a value. The row's text is
    // printed to show what was accepted.
    ASSERT_FALSE(source) << row.what << ": " << row.text;
    EXPECT_EQ(source.error().code, "test_update_source") << row.what;
  }
  // A file that cannot be opened is a refusal too, not an empty source.
  EXPECT_FALSE(read_test_update_source(dir.path / "missing.json"));
}

TEST(AutomationBuild, OnlyTheTestBuildTakesAnUpdateSourceFromTheEnvironment) {
  // Skipped, not failed, where the machine cannot provide the private network that the programs
  // are run in.
  if (const auto why = vuvo::testing::private_network_unavailable(); !why.empty()) GTEST_SKIP() << why;
  vuvo::testing::EmptyRoot home;
  const fs::path runtime = home.path / "run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  // Assignments in shell form, quoted because the paths vary. The update source must stay last:
  // the later runs cut the string at that name to replace it, and anything placed after it would
  // be lost with it.
  const std::string env = "XDG_RUNTIME_DIR='" + runtime.string() + "' XDG_DATA_HOME='" + (home.path / "data").string() +
                          "' VUVO_ROOT='" + home.path.string() + "' VUVO_TEST_UPDATE_SOURCE='" +
                          (home.path / "no-such-source.json").string() + "'";
  // The test build refuses to start over a source it cannot read rather than fall back to the
  // built-in host; the shipped program does not look at the variable and gets as far as the display.
  const auto test_build = vuvo::testing::run_without_display(VUVO_PRIVATE_NET_RUN, VUVO_AUTOMATION_PROGRAM, env);
  EXPECT_EQ(test_build.code, 101);
  // rfind with position 0 tests for a prefix, leaving the detail after it free. The comparison for
  // the shipped program is exact, so an extra line about the variable would fail it.
  EXPECT_EQ(test_build.err.rfind("failed to run ROZI VIR: test update source: ", 0), 0u) << test_build.err;
  const auto shipped = vuvo::testing::run_without_display(VUVO_PRIVATE_NET_RUN, VUVO_DESKTOP_PROGRAM, env);
  EXPECT_EQ(shipped.code, 101);
  EXPECT_EQ(shipped.err, "failed to run ROZI VIR: cannot open the display\n");
  // A readable source gets the test build to the display as well.
  const auto file = write_text(home.path / "source.json", source_json(quoted("updates.vuvo.example"), "44321",
                                                                     quoted(kDigest), quoted("/tmp/ca.pem")));
  // The same environment up to the update source, then a file that exists. Reaching the display
  // error means the start got past reading the source.
  const auto readable = vuvo::testing::run_without_display(
      VUVO_PRIVATE_NET_RUN, VUVO_AUTOMATION_PROGRAM,
      env.substr(0, env.find(" VUVO_TEST_UPDATE_SOURCE")) + " VUVO_TEST_UPDATE_SOURCE='" + file.string() + "'");
  EXPECT_EQ(readable.code, 101);
  EXPECT_EQ(readable.err, "failed to run ROZI VIR: cannot open the display\n");
  // Likewise the account API a test names: an unreadable one stops the test build's start.
  const auto no_api = vuvo::testing::run_without_display(
      VUVO_PRIVATE_NET_RUN, VUVO_AUTOMATION_PROGRAM,
      env.substr(0, env.find(" VUVO_TEST_UPDATE_SOURCE")) + " VUVO_TEST_ACCOUNT_API='" +
          (home.path / "no-such-api.json").string() + "'");
  EXPECT_EQ(no_api.code, 101);
  EXPECT_EQ(no_api.err.rfind("failed to run ROZI VIR: test account API: ", 0), 0u) << no_api.err;
}

// The verifier takes its file from the environment and answers by exit code; its output is
// discarded. The result is -1 when it did not exit normally, for instance when a signal ended it,
// so a crash cannot pass for the 0 of an accepted package.
int verify(const fs::path& verifier, const fs::path& package) {
  const std::string command = "VUVO_STAGING_VERIFY_FILE='" + package.string() + "' '" + verifier.string() +
                              "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Beside the test build lie the verifier of the test signing infrastructure and the runner; beside
// the shipped program the release verifier, which refuses what the test infrastructure signed.
TEST(AutomationBuild, ShipsTheTestSignedVerifierBesideTheTestBuildOnly) {
  const fs::path test_programs = fs::path(VUVO_AUTOMATION_PROGRAM).parent_path();
  const fs::path programs = fs::path(VUVO_DESKTOP_PROGRAM).parent_path();
  // Both builds use the same file name for their verifier, so in a shared directory one would
  // replace the other and the comparisons below could not both hold.
  ASSERT_NE(test_programs, programs);
  // Compared byte for byte, which ties each directory to its particular verifier and not just to a
  // file of the right name.
  EXPECT_EQ(vuvo::test::read_bytes(test_programs / "vuvo-staging-verify"),
            vuvo::test::read_bytes(VUVO_FIXTURE_VERIFIER));
  EXPECT_EQ(vuvo::test::read_bytes(programs / "vuvo-staging-verify"), vuvo::test::read_bytes(VUVO_RELEASE_VERIFIER));
  EXPECT_TRUE(fs::exists(test_programs / "vuvo-package-runner"));
  vuvo::testing::EmptyRoot dir;
  const auto package = vuvo::test::signed_package(dir.path, {});
  // Stops here if signing produced nothing, since the checks below need a real package.
  ASSERT_FALSE(package.empty());
  vuvo::test::write_bytes(dir.path / "package.exe", package);
  // Acceptance is checked first: it shows that the package is well formed and properly signed, so
  // the refusal that follows comes from whom the verifier trusts and not from a damaged file.
  EXPECT_EQ(verify(test_programs / "vuvo-staging-verify", dir.path / "package.exe"), 0);
  EXPECT_NE(verify(programs / "vuvo-staging-verify", dir.path / "package.exe"), 0)
      << "the shipped program would accept a package signed by the test infrastructure";
  // Neither the variable's name nor the test pins are in the shipped program.
  std::ifstream shipped(VUVO_DESKTOP_PROGRAM, std::ios::binary), test_build(VUVO_AUTOMATION_PROGRAM, std::ios::binary);
  // The whole program is read into memory as raw bytes, and the empty braces stand for the
  // end-of-stream iterator. A std::string can hold zero bytes, so the search does not stop at the
  // first one.
  const std::string shipped_bytes{std::istreambuf_iterator<char>(shipped), {}};
  const std::string test_bytes{std::istreambuf_iterator<char>(test_build), {}};
  // The two names come from the constants in the automation headers, so a renamed variable is
  // still the one searched for.
  for (const std::string& needle : {std::string(vuvo::automation::kTestUpdateSourceVariable),
                                   std::string(vuvo::automation::kTestAccountApiVariable),
                                   std::string(VUVO_FIXTURE_PIN_CODE)}) {
    EXPECT_NE(test_bytes.find(needle), std::string::npos) << needle << ": the check below would prove nothing";
    EXPECT_EQ(shipped_bytes.find(needle), std::string::npos) << needle << " is in the shipped program";
  }
}

}  // namespace
