/*
 * Pins down how the DNS choice is read from and written to its file in the state folder. The load
 * is lenient: text that breaks a rule answers the provider resolver and stays on disk, while a
 * failing file operation is a "storage" error. The save is strict and refuses an invalid choice
 * without touching the previous file. Tests plant text with put_file or save through the
 * fault-injecting layer faulty_, then read back through state(), which uses the same layer, so a
 * planted fault must be healed before the result is checked.
 */
#include "desktop_state/dns_preferences.h"

#include "desktop_state/state_test_support.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;
using desktop::kDnsPreferencesFile;

DnsConfiguration custom(std::string primary, std::optional<std::string> secondary = std::nullopt) {
  CustomDnsConfig c{*parse_ipv4(primary), std::nullopt};
  if (secondary) c.secondary = *parse_ipv4(*secondary);
  return {DnsMode::custom, c};
}

class DnsPreferences : public StateFolderTest {};

TEST_F(DnsPreferences, NoFileAnswersTheProviderResolverAndWritesNothing) {
  auto reply = desktop::dns_preferences_json(state());
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::dump(*reply), R"({"configuration":{"custom":null,"mode":"vuvo"},"enabled":true})");
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(DnsPreferences, FileEdgeTable) {
  const DnsConfiguration vuvo;
  // Refused rows expect the plain default, the same value as a valid provider file, since bad
  // content is no error here. The accepted custom rows show the leeway: the keys may come in
  // either order, secondary may be left out, and an array gives mode and custom by position.
  struct Case {
    const char* name;
    std::string text;
    DnsConfiguration want;
  } cases[] = {
      {"the provider form", R"({"mode":"vuvo","custom":null})", vuvo},
      {"custom, one server", R"({"mode":"custom","custom":{"primary":"9.9.9.9","secondary":null}})",
       custom("9.9.9.9")},
      {"custom, two servers", R"({"custom":{"secondary":"1.1.1.1","primary":"9.9.9.9"},"mode":"custom"})",
       custom("9.9.9.9", "1.1.1.1")},
      {"secondary key missing", R"({"mode":"custom","custom":{"primary":"9.9.9.9"}})", custom("9.9.9.9")},
      {"array form", R"(["custom",["9.9.9.9",null]])", custom("9.9.9.9")},
      {"enumeration object", R"({"mode":{"custom":null},"custom":{"primary":"9.9.9.9"}})", custom("9.9.9.9")},
      {"empty file", "", vuvo},
      {"not JSON", "mode=custom", vuvo},
      {"trailing text", R"({"mode":"vuvo"} x)", vuvo},
      {"private primary", R"({"mode":"custom","custom":{"primary":"10.0.0.1"}})", vuvo},
      {"equal servers", R"({"mode":"custom","custom":{"primary":"9.9.9.9","secondary":"9.9.9.9"}})", vuvo},
      {"vuvo with servers", R"({"mode":"vuvo","custom":{"primary":"9.9.9.9"}})", vuvo},
      {"custom without servers", R"({"mode":"custom","custom":null})", vuvo},
      {"a third key", R"({"mode":"vuvo","custom":null,"enabled":true})", vuvo},
      {"duplicate key", R"({"mode":"custom","mode":"custom","custom":{"primary":"9.9.9.9"}})", vuvo},
      {"mode with a capital", R"({"mode":"Custom","custom":{"primary":"9.9.9.9"}})", vuvo},
      {"leading zero", R"({"mode":"custom","custom":{"primary":"009.9.9.9"}})", vuvo},
      {"address as a number", R"({"mode":"custom","custom":{"primary":9}})", vuvo},
      {"array form missing custom", R"(["custom"])", vuvo},
      {"array form of three", R"(["vuvo",null,null])", vuvo},
      {"enumeration object with 1", R"({"mode":{"custom":1},"custom":{"primary":"9.9.9.9"}})", vuvo},
      {"enumeration object with {}", R"({"mode":{"custom":{}},"custom":{"primary":"9.9.9.9"}})", vuvo},
      {"enumeration object with two keys", R"({"mode":{"custom":null,"vuvo":null}})", vuvo},
      {"mode missing", R"({"custom":null})", vuvo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(file(kDnsPreferencesFile), c.text);
    auto got = desktop::load_dns_configuration(state());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(file_text(file(kDnsPreferencesFile)), c.text);  // a bad file is left for the next save
  }
}

TEST_F(DnsPreferences, Reads1024BytesAndIgnoresALargerFile) {
  const std::string text = R"({"mode":"custom","custom":{"primary":"9.9.9.9"}})";
  put_file(file(kDnsPreferencesFile), padded(text, 1024));
  EXPECT_EQ(*desktop::load_dns_configuration(state()), custom("9.9.9.9"));
  put_file(file(kDnsPreferencesFile), padded(text, 1025));
  EXPECT_EQ(*desktop::load_dns_configuration(state()), DnsConfiguration{});
  // One read for two loads: the file of 1025 bytes is turned away by its size and never read.
  EXPECT_EQ(faulty_.calls(Step::read), 1);
}

TEST_F(DnsPreferences, OnlyAnInputOutputFailureIsStorage) {
  put_file(file(kDnsPreferencesFile), R"({"mode":"vuvo","custom":null})");
  for (Step step : {Step::file_size, Step::read}) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_EQ(desktop::load_dns_configuration(state()).error().code, "storage");
    EXPECT_EQ(desktop::dns_preferences_json(state()).error().code, "storage");
    faulty_.heal();
  }
  // A folder standing where the file should be counts as an input/output failure, not as a missing
  // file, so the answer is not the default.
  fs::remove(file(kDnsPreferencesFile));
  fs::create_directories(file(kDnsPreferencesFile));
  EXPECT_EQ(desktop::load_dns_configuration(state()).error().code, "storage");
  desktop::StateFolder nowhere{faulty_, platform::AppDataFolder::for_user(""), random_};
  EXPECT_EQ(desktop::load_dns_configuration(nowhere).error().code, "storage");
}

TEST_F(DnsPreferences, SaveWritesCompactTextAndRefusesAnInvalidChoice) {
  const auto path = file(kDnsPreferencesFile);
  ASSERT_TRUE(desktop::save_dns_configuration(path, DnsConfiguration{}, faulty_));
  EXPECT_EQ(file_text(path), R"({"mode":"vuvo","custom":null})");
  EXPECT_EQ(file_text(path)->size(), 29u);
  ASSERT_TRUE(desktop::save_dns_configuration(path, custom("9.9.9.9", "1.1.1.1"), faulty_));
  EXPECT_EQ(file_text(path), R"({"mode":"custom","custom":{"primary":"9.9.9.9","secondary":"1.1.1.1"}})");
  EXPECT_FALSE(fs::exists(file("dns-preferences.beta.pending")));
  // The reply sorts its keys by name, so custom comes before mode, while the file keeps mode
  // first.
  EXPECT_EQ(
      json::dump(*desktop::dns_preferences_json(state())),
      R"({"configuration":{"custom":{"primary":"9.9.9.9","secondary":"1.1.1.1"},"mode":"custom"},"enabled":true})");

  // These choices break one rule each: servers given in provider mode, a private address, and a
  // secondary equal to the primary. The load at the end shows that the two-server file survived
  // them.
  DnsConfiguration vuvo_with_servers = custom("9.9.9.9");
  vuvo_with_servers.mode = DnsMode::vuvo;
  for (const auto& bad : {vuvo_with_servers, custom("10.0.0.1"), custom("9.9.9.9", "9.9.9.9")}) {
    EXPECT_EQ(desktop::save_dns_configuration(path, bad, faulty_).error().code, "invalid_input");
  }
  EXPECT_EQ(desktop::load_dns_configuration(state()).value(), custom("9.9.9.9", "1.1.1.1"));
}

TEST_F(DnsPreferences, AFailedSaveLeavesThePreviousFile) {
  const auto path = file(kDnsPreferencesFile);
  // The earlier file has to hold a custom server: a damaged or replaced file would load as the
  // default, so only another value can show that it survived.
  ASSERT_TRUE(desktop::save_dns_configuration(path, custom("9.9.9.9"), faulty_));
  for (Step step : kSaveSteps) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_FALSE(desktop::save_dns_configuration(path, DnsConfiguration{}, faulty_));
    faulty_.heal();
    EXPECT_EQ(*desktop::load_dns_configuration(state()), custom("9.9.9.9"));
  }
  // One flush comes from the first save and three from failed saves that got that far; the loads
  // add none.
  EXPECT_EQ(faulty_.calls(Step::flush), 1 + 3);
}

}  // namespace
}  // namespace vuvo::testing
