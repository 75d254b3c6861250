// The everyday preference commands through the bridge, against the fake service, the user's real
// data folder and registry hive: what a save writes, asks and reports in which order, what it leaves
// done when a later step fails, and a damaged file that no command overwrites.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop_shell/world_bridge.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/launch_at_sign_in.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/request.h"

namespace vuvo::desktop_shell {
namespace {

namespace sp = service_protocol;
using json = nlohmann::json;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::kind_of;

// The fake service gives this answer to get_everyday_behavior no matter what was configured before
// it. Its "maximumDesired":true is the value the save test later looks for under "applied" in the
// report.
const char* const kEveryday =
    R"({"everyday":{"autoReconnect":false,"error":null,"maximumDesired":true,"maximumLeakProtection":true},"ok":true,"version":1})";
// A well-formed id is the prefix plus 24 characters. "loc_short" in the refused sets below breaks
// that rule.
const std::string kLocation = "loc_" + std::string(24, 'A');
const std::string kOtherLocation = "loc_" + std::string(24, 'B');
const std::string kPort = "port_" + std::string(24, 'p');

// A file that cannot be opened gives nullopt, so a missing file differs from an empty one, which
// gives an empty string. Binary mode keeps the bytes as stored for exact comparison.
std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The service is not started by SetUp. A test calls serve() first when it needs answers, then
// save() or env.call(), and afterwards reads the three places a save can leave traces: the file,
// the registry value and the list of received operations.
class EverydayCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    ASSERT_TRUE(env.world.gateway);
    path = *desktop::everyday_preferences_path(env.world.state);
  }
  // The script is in place before the service starts, so no request can meet an unscripted
  // service. The parameter replaces only the answer to the configure step.
  void serve(FakeAnswer configure = FakeAnswer::reply(R"({"ok":true,"version":1})")) {
    FakeScript script;
    script.by_op["configure_everyday_behavior"] = {configure};
    script.by_op["get_everyday_behavior"] = {FakeAnswer::reply(kEveryday)};
    env.world.service.set_script(script);
    ASSERT_TRUE(env.world.service.start());
  }
  // A missing key, a missing value and a registry call that fails all come back as nullopt, so a
  // test that expects a value should also look at its data, as the sign-in test does.
  std::optional<platform::RegistryValue> run_value() {
    auto key = env.world.registry->open_key(platform::RegistryRoot::current_user, desktop::kRunKey,
                                            platform::RegistryView::native);
    if (!key || !*key) return std::nullopt;
    auto value = env.world.registry->query_value(**key, desktop::kRunValueName);
    return value ? *value : std::nullopt;
  }
  // A null startup_requested leaves the key out of the arguments altogether. That is how the tests
  // express a save that does not ask for the sign-in entry to change.
  Outcome save(const json& preferences, json startup_requested = nullptr) {
    json args{{"preferences", preferences}};
    if (!startup_requested.is_null()) args["startupRequested"] = startup_requested;
    return env.call("vpn_everyday_save", args);
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& frame : env.world.service.received()) out.push_back(frame.op);
    return out;
  }

  testing::WorldBridge env;
  std::filesystem::path path;
};

TEST_F(EverydayCommands, AnInvalidSetIsRefusedBeforeAnythingIsWrittenOrAsked) {
  serve();
  // Each row reads as the record but is refused as a set. Mode is compared exactly, so "udp" fails
  // while the save test below stores "UDP". One row names kLocation as both exit and entry.
  const json cases[] = {
      {{"mode", "udp"}},
      {{"mode", "Auto"}},
      {{"mode", ""}},
      {{"mode", "TCP"}, {"portId", kPort}},
      {{"mode", "Automatic"}, {"portId", kPort}},
      {{"mode", "WireGuard"}, {"entryLocationId", kLocation}},
      {{"mode", "Automatic"}, {"portId", kPort}, {"entryLocationId", kLocation}},
      {{"mode", "Automatic"}, {"locationId", kLocation}, {"entryLocationId", kLocation}},
      {{"locationId", "loc_short"}},
  };
  for (const json& preferences : cases) {
    SCOPED_TRACE(preferences.dump());
    // Startup is requested here on purpose: if the sign-in entry were handled before the set is
    // checked, the registry assertion below would show it.
    EXPECT_EQ(kind_of(save(preferences, true)), "invalid_preferences");
  }
  // A value that does not read as the record at all is the shell's refusal (a text, no kind).
  for (const json& preferences : {json{{"mode", "UDP"}, {"colour", "red"}}, json{{"autoConnect", "yes"}},
                                  json::array({true, true, true, true, nullptr, "UDP", nullptr, nullptr, 1})}) {
    // The three values are an unknown key, a text where a boolean belongs, and an array of nine
    // elements where the record has eight fields.
    SCOPED_TRACE(preferences.dump());
    const Outcome o = save(preferences);
    EXPECT_FALSE(o.ok);
    EXPECT_TRUE(json::parse(o.json).is_string()) << o.json;
  }
  // The service is running and would have answered, so an empty list of operations means it was
  // not asked, not that it was out of reach.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(run_value().has_value());
  EXPECT_TRUE(ops().empty());
}

TEST_F(EverydayCommands, SaveWritesTheSetAsReceivedHandsTheServiceItsTwoSettingsAndReportsAfterwards) {
  serve();
  // The array form, as the file's reader takes it too.
  const json preferences = json::array({false, true, false, true, kLocation, "UDP", kPort, nullptr});
  const Outcome o = save(preferences);
  ASSERT_TRUE(o.ok) << o.json;
  // The text is compared whole, which fixes the field order of the file and shows that unset
  // fields are written as null. Given as an array, the values land in that same order: the sixth
  // element becomes "mode".
  EXPECT_EQ(file_text(path),
            R"({"launchOnStartup":false,"autoConnect":true,"autoReconnect":false,"maximumLeakProtection":true,)"
            R"("locationId":")" + kLocation + R"(","mode":"UDP","portId":")" + kPort + R"(","entryLocationId":null})");
  // The configure request comes first and the state is read back after it, so "applied" in the
  // report is the service's own answer rather than an echo of the saved set.
  EXPECT_EQ(ops(), (std::vector<std::string>{"configure_everyday_behavior", "get_everyday_behavior"}));
  auto sent = sp::decode_request_frame(env.world.service.received()[0].body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request, (sp::ServiceRequest{sp::ConfigureEverydayBehavior{false, true}}));
  const json report = json::parse(o.json);
  EXPECT_EQ(report["preferences"]["portId"], kPort);
  EXPECT_EQ(report["preferences"]["autoConnect"], true);
  EXPECT_EQ(report["applied"]["maximumDesired"], true);
  EXPECT_EQ(report["serviceAvailable"], true);
  // Checked on the raw text because parsing would lose the key order. The 11 characters are the
  // brace, the quoted word and the colon; the report starts with "applied", unlike the file, which
  // starts with "launchOnStartup".
  EXPECT_EQ(o.json.substr(0, 11), R"({"applied":)");
  // The same report as the read command gives.
  const Outcome got = env.call("vpn_everyday_get");
  ASSERT_TRUE(got.ok) << got.json;
  EXPECT_EQ(got.json, o.json);
}

TEST_F(EverydayCommands, TheSignInEntryIsTouchedOnlyWhenTheSaveAsksForIt) {
  serve();
  // The path is quoted in the expected value so that a folder name with spaces would still read as
  // one program path before the argument.
  const std::string command = "\"" + env.world.installed.string() + "\" --autostart";
  struct Case {
    const char* name;
    bool launch;
    json requested;
    bool run_value_after;
  };
  // The rows share one registry and build on each other, so their order matters. The third row
  // writes the value, the fourth turns the preference off without asking and leaves the value
  // there, the fifth removes it, and the sixth finds nothing to remove and still succeeds.
  const Case cases[] = {
      {"on, not requested", true, nullptr, false},
      {"on, requested false", true, false, false},
      {"on, requested", true, true, true},
      {"off, not requested", false, nullptr, true},
      {"off, requested", false, true, false},
      {"off again with no value left", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = save({{"launchOnStartup", c.launch}}, c.requested);
    ASSERT_TRUE(o.ok) << o.json;
    EXPECT_EQ(json::parse(*file_text(path))["launchOnStartup"], c.launch) << "the file follows the set";
    EXPECT_EQ(run_value().has_value(), c.run_value_after);
    if (c.run_value_after) {
      EXPECT_EQ(run_value()->data, platform::registry_string(command).data);
    }
    // The report shows the registry, not the preference.
    EXPECT_EQ(json::parse(o.json)["startup"]["enabled"], c.run_value_after);
  }
}

TEST_F(EverydayCommands, AFailureAfterTheWriteLeavesTheNewSetStoredAndIsReported) {
  struct Case {
    const char* name;
    bool installed_copy;
    bool approval_off;
    bool service_running;
    FakeAnswer configure;
    const char* kind;
    std::vector<std::string> ops;
  };
  const FakeAnswer fine = FakeAnswer::reply(R"({"ok":true,"version":1})");
  // The last column shows how far the save came. The first two rows have a running service yet an
  // empty list, so a failing startup step ends the save before the service is asked. In the last
  // two rows the configure request arrives, and no read follows its failure.
  const Case cases[] = {
      {"not the installed copy", false, false, true, fine, "startup_requires_installed_path", {}},
      {"switched off in the session's start-up settings", true, true, true, fine, "startup_disabled_in_windows", {}},
      {"service stopped", true, false, false, fine, "service_unavailable", {}},
      {"service closes without a reply", true, false, true, FakeAnswer::close_without_reply(), "service_unavailable",
       {"configure_everyday_behavior"}},
      {"service refuses", true, false, true, FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})"),
       "settings_not_applied", {"configure_everyday_behavior"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WorldBridge fresh;  // each case starts from nothing stored
    // What differs between the cases is the path of the running program: either the installed one
    // or a copy elsewhere, for which the startup step refuses.
    fresh.world.running = c.installed_copy ? std::optional(fresh.world.installed)
                                           : std::optional(fresh.world.service.root() / "elsewhere/varu-ziziver-uzuvo1.exe");
    if (c.approval_off) {
      // The length 4 is given explicitly because the data holds zero bytes; without it the string
      // would end after its first byte.
      ASSERT_TRUE(fresh.world.registry->set_value(platform::RegistryRoot::current_user, desktop::kStartupApprovedKey,
                                                  platform::RegistryView::native, desktop::kRunValueName,
                                                  {platform::kRegBinary, std::string("\x03\0\0\0", 4)}));
    }
    FakeScript script;
    script.by_op["configure_everyday_behavior"] = {c.configure};
    fresh.world.service.set_script(script);
    if (c.service_running) {
      ASSERT_TRUE(fresh.world.service.start());
    }
    const json preferences{{"launchOnStartup", true}, {"maximumLeakProtection", true}};
    const Outcome o = fresh.call("vpn_everyday_save", {{"preferences", preferences}, {"startupRequested", true}});
    EXPECT_EQ(kind_of(o), c.kind);
    const auto stored = file_text(*desktop::everyday_preferences_path(fresh.world.state));
    // The file is written before the startup and service steps, and a later failure does not roll
    // it back, so the new set must be found in all five cases.
    ASSERT_TRUE(stored.has_value()) << "nothing was written before the failing step";
    EXPECT_EQ(json::parse(*stored)["launchOnStartup"], true);
    EXPECT_EQ(json::parse(*stored)["maximumLeakProtection"], true);
    std::vector<std::string> seen;
    for (const auto& frame : fresh.world.service.received()) seen.push_back(frame.op);
    EXPECT_EQ(seen, c.ops);
    if (!c.service_running) {
      // The read command still answers, without the service's part.
      const Outcome got = fresh.call("vpn_everyday_get");
      ASSERT_TRUE(got.ok) << got.json;
      EXPECT_EQ(json::parse(got.json)["serviceAvailable"], false);
      EXPECT_EQ(json::parse(got.json)["applied"], nullptr);
      EXPECT_EQ(json::parse(got.json)["preferences"]["launchOnStartup"], true);
    }
  }
}

TEST_F(EverydayCommands, ADamagedFileFailsBothCommandsWithStorageAndIsLeftAsItIs) {
  serve();
  // Nothing has been saved yet in this test, so the folder may not exist, and opening the file for
  // writing would fail without it.
  std::filesystem::create_directories(path.parent_path());
  // The three texts fail at different depths: JSON cut off in the middle, a complete record with a
  // mode that is not accepted, and a key the record does not have.
  for (const std::string damaged : {"{\"autoConnect\":tru", R"({"mode":"udp"})", R"({"unknown":1})"}) {
    SCOPED_TRACE(damaged);
    {
      // The stream is a temporary, so it is flushed and closed at the end of the statement, before
      // either command reads the file.
      std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    }
    EXPECT_EQ(kind_of(env.call("vpn_everyday_get")), "storage");
    // The new set is valid by itself. The save fails because it also reads the stored file, and it
    // does so before touching the file, the registry or the service.
    EXPECT_EQ(kind_of(save({{"autoConnect", true}}, true)), "storage");
    EXPECT_EQ(file_text(path), damaged);
  }
  EXPECT_TRUE(ops().empty());
  EXPECT_FALSE(run_value().has_value());
}

}  // namespace
}  // namespace vuvo::desktop_shell
