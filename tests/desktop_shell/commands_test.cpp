// The command bridge without a display: the table of names, the shell's own rejections, the
// synchronous commands answered in place, the asynchronous ones answered later on the event-loop
// thread, and commands whose parts are not built refusing with a kind of their own.
#include "desktop_shell/commands.h"


#include "desktop_state/dns_preferences.h"
#include "desktop_state/filter_intent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_shell/headless_env.h"

namespace vuvo::desktop_shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The event loop of these tests: work handed to "main" is queued and run by pump().
struct Loop {
  std::mutex mutex;
  std::vector<std::function<void()>> queue;
  CommandBridge::ToMain to_main() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(work));
    };
  }
  void pump() {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex);
      batch.swap(queue);
    }
    for (auto& w : batch) w();
  }
};

struct Call {
  std::optional<Outcome> outcome;
  std::thread::id thread;
};

// Dispatches and pumps the loop until the outcome arrives (at most 10 s).
Outcome call(CommandBridge& bridge, Loop& loop, std::string_view name, const json& args) {
  Call c;
  bridge.dispatch_command(name, args, [&c](Outcome o) {
    c.outcome = std::move(o);
    c.thread = std::this_thread::get_id();
  });
  for (int i = 0; !c.outcome && i < 1000; ++i) {
    loop.pump();
    if (!c.outcome) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(c.outcome.has_value()) << name;
  EXPECT_EQ(c.thread, std::this_thread::get_id()) << name << " answered off the event-loop thread";
  return c.outcome.value_or(Outcome{});
}

// The names the page calls, read out of its sources (every call is `invoke('name'...)`).
std::set<std::string> names_the_page_invokes() {
  namespace fs = std::filesystem;
  const std::regex call(R"(invoke\('([A-Za-z_]+)')");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(VUVO_UI_SOURCES) / "src")) {
    if (entry.path().extension() != ".js" || entry.path().string().find("/generated/") != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::ostringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    for (auto it = std::sregex_iterator(source.begin(), source.end(), call); it != std::sregex_iterator(); ++it)
      names.insert((*it)[1].str());
  }
  return names;
}

// The table against its one caller: every command the page calls is in it under that exact name, and
// the only name the page never calls is vpn_reload (the program's own session reload).
TEST(CommandTable, HoldsEveryNameThePageCallsAndTheSevenSynchronousOnes) {
  const std::set<std::string_view> expected_sync{
      "vpn_dns_preferences",    "vpn_filter_preferences", "vpn_filter_capability",    "update_get_state",
      "update_current_version", "update_guard_status",    "update_disable_protection"};
  std::set<std::string> names;
  std::set<std::string_view> sync;
  for (const auto& spec : command_table()) {
    names.insert(std::string(spec.name));
    if (spec.mode == Mode::sync) sync.insert(spec.name);
  }
  EXPECT_EQ(command_table().size(), 37u);
  EXPECT_EQ(names.size(), 37u) << "a name is repeated";
  EXPECT_EQ(sync, expected_sync);
  const auto called = names_the_page_invokes();
  ASSERT_GT(called.size(), 30u) << "the page's calls were not found in " << VUVO_UI_SOURCES;
  std::set<std::string> missing, uncalled;
  std::set_difference(called.begin(), called.end(), names.begin(), names.end(), std::inserter(missing, missing.end()));
  std::set_difference(names.begin(), names.end(), called.begin(), called.end(), std::inserter(uncalled, uncalled.end()));
  EXPECT_EQ(missing, std::set<std::string>{}) << "the page calls commands the table lacks";
  EXPECT_EQ(uncalled, std::set<std::string>{"vpn_reload"});
}

// Every name of the table reaches the dispatcher's own handling: none is refused as unknown, and with
// the arguments it needs none is refused by the shell's argument check.
TEST(CommandBridgeTest, DispatchesEveryNameOfTheTable) {
  testing::EmptyRoot root;
  Loop loop;
  testing::HeadlessBridge env(root.path, loop.to_main());
  const json sample_args = {{"vuvoKey", "k"},
                            {"locationId", "loc_x"},
                            {"mode", "Automatic"},
                            {"enabled", true},
                            {"intervalMinutes", 15},
                            {"locationIds", json::array({"loc_a"})},
                            {"configuration", json::object()},
                            {"preferences", json::object()},
                            {"categories", json::object()},
                            {"revision", 1},
                            {"channel", "stable"},
                            {"expectedTarget", "t"}};
  for (const auto& spec : command_table()) {
    const Outcome o = call(env.bridge, loop, spec.name, sample_args);
    if (o.ok) continue;
    const json err = json::parse(o.json);
    // A body's rejection: a CommandError, or an UpdateCommandError for the update commands.
    EXPECT_TRUE(err.is_object() && (err.contains("kind") || (err.contains("environment") && err.contains("error"))))
        << spec.name << " was refused by the shell: " << o.json;
  }
}

TEST(CommandBridgeTest, ShellRejectionsAreJsonStringsWithoutKind) {
  struct Case {
    const char* name;
    json args;
    const char* mentions;
  };
  const std::vector<Case> cases{
      {"vpn_nonexistent", json::object(), "vpn_nonexistent"},
      {"VPN_FILTER_CAPABILITY", json::object(), "VPN_FILTER_CAPABILITY"},  // letter case counts
      {"vpn_filter_capabilit", json::object(), "vpn_filter_capabilit"},
      {"vpn_connect", {{"mode", "Automatic"}}, "locationId"},                     // missing required key
      {"vpn_connect", {{"locationId", nullptr}, {"mode", "UDP"}}, "locationId"},  // null required key
      {"vpn_connect", {{"locationId", 7}, {"mode", "UDP"}}, "locationId"},        // wrong type
      {"vpn_configure_rotation",
       {{"enabled", "yes"}, {"intervalMinutes", 15}, {"locationIds", json::array()}},
       "enabled"},
      {"vpn_fastest_start", {{"locationIds", json::array({"loc_a", 3})}}, "locationIds"},
      {"vpn_throughput_start", {{"locationIds", json::array()}, {"denyOuter", "no"}}, "denyOuter"},
      {"update_download", {{"channel", "stable"}}, "expectedTarget"},
      {"vpn_login", json::array(), "vpn_login"},  // arguments that are not an object
  };
  testing::EmptyRoot root;
  Loop loop;
  testing::HeadlessBridge env(root.path, loop.to_main());
  for (const auto& c : cases) {
    const Outcome o = call(env.bridge, loop, c.name, c.args);
    EXPECT_FALSE(o.ok) << c.name;
    const json err = json::parse(o.json);
    ASSERT_TRUE(err.is_string()) << c.name << ": " << o.json;
    EXPECT_NE(err.get<std::string>().find(c.mentions), std::string::npos) << err;
  }
}

TEST(CommandBridgeTest, OptionalArgumentsMayBeNullOrAbsent) {
  const std::vector<std::pair<const char*, json>> cases{
      {"vpn_connect", {{"locationId", "loc_a"}, {"mode", "UDP"}}},
      {"vpn_connect", {{"locationId", "loc_a"}, {"mode", "UDP"}, {"portId", nullptr}}},
      {"vpn_multihop_configure", json::object()},
      {"vpn_multihop_configure", {{"entryLocationId", nullptr}}},
      {"vpn_everyday_save", {{"preferences", json::object()}}},
      {"vpn_everyday_save", {{"preferences", json::object()}, {"startupRequested", nullptr}}},
      {"vpn_throughput_start", {{"locationIds", json::array({"loc_a", "loc_b"})}}},
      {"vpn_throughput_start", {{"locationIds", json::array({"loc_a", "loc_b"})}, {"denyOuter", nullptr}}},
  };
  for (const auto& [name, args] : cases) {
    const auto refusal = check_arguments(*find_command(name), args);
    EXPECT_FALSE(refusal.has_value()) << name << " " << args << ": " << refusal.value_or("");
  }
}

TEST(CommandBridgeTest, SynchronousCommandsAnswerBeforeDispatchReturns) {
  testing::EmptyRoot root;
  Loop loop;
  testing::HeadlessBridge env(root.path, loop.to_main());
  struct Case {
    const char* name;
    bool ok;
    const char* json;
  };
  // With no service at all and nothing stored yet: the capability is fixed, the version is the
  // program's own, the DNS choice and the filter intent are their defaults, and the commands whose
  // parts are not built here refuse rather than invent an answer; the release of the update guard
  // without a service is refused with its own rejection.
  const std::vector<Case> cases{
      {"vpn_filter_capability", true, R"({"enabled":true,"native_renewal":true})"},
      {"update_current_version", true, R"("0.2.7")"},
      {"vpn_dns_preferences", true, R"({"configuration":{"custom":null,"mode":"vuvo"},"enabled":true})"},
      {"vpn_filter_preferences", true,
       R"({"categories":{"adult_content":false,"ads":false,"gambling":false,"malware":false,"social_media":false,"tracking":false},"pending":false,"profile_id":null,"revision":null})"},
      {"update_get_state", false, R"({"kind":"not_available"})"},
      {"update_guard_status", false, R"({"kind":"not_available"})"},
      {"update_disable_protection", false,
       R"({"environment":"production","error":{"category":"update_guard_unavailable","message":"The service is unavailable. Protection remains active; use the documented administrator repair.","retryable":true,"stage":"installer"}})"},
  };
  for (const auto& c : cases) {
    std::optional<Outcome> got;
    env.bridge.dispatch_command(c.name, json::object(), [&](Outcome o) { got = std::move(o); });
    ASSERT_TRUE(got.has_value()) << c.name << " did not answer in place";
    EXPECT_EQ(got->ok, c.ok) << c.name;
    EXPECT_EQ(json::parse(got->json), json::parse(c.json)) << c.name;
  }
}

TEST(CommandBridgeTest, StoredPreferencesAreReadBackAndAnUnreadableFolderIsRejectedWithTheReadersKind) {
  testing::EmptyRoot root;
  Loop loop;
  testing::HeadlessBridge env(root.path, loop.to_main());
  auto sync_call = [&](std::string_view name) {
    std::optional<Outcome> got;
    env.bridge.dispatch_command(name, json::object(), [&](Outcome o) { got = std::move(o); });
    return got.value();
  };
  DnsConfiguration custom;
  custom.mode = DnsMode::custom;
  custom.custom = CustomDnsConfig{*parse_ipv4("9.9.9.9"), *parse_ipv4("1.1.1.1")};
  ASSERT_TRUE(desktop::save_dns_configuration(*desktop::dns_preferences_path(env.state), custom, *env.state_files)
                  .has_value());
  Categories wanted{};
  wanted.malware = true;
  ASSERT_TRUE(desktop::store_pending_filter_categories(env.state, wanted).has_value());

  Outcome dns = sync_call("vpn_dns_preferences");
  ASSERT_TRUE(dns.ok) << dns.json;
  EXPECT_EQ(json::parse(dns.json),
            json::parse(R"({"configuration":{"custom":{"primary":"9.9.9.9","secondary":"1.1.1.1"},"mode":"custom"},"enabled":true})"));
  Outcome filter = sync_call("vpn_filter_preferences");
  ASSERT_TRUE(filter.ok) << filter.json;
  EXPECT_EQ(json::parse(filter.json)["pending"], true);
  EXPECT_EQ(json::parse(filter.json)["categories"]["malware"], true);

  // A folder stands where each file was: neither reader can read it, and the page learns the reader's
  // kind.
  for (auto path : {*desktop::dns_preferences_path(env.state), *desktop::filter_intent_path(env.state)}) {
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  for (std::string_view name : {"vpn_dns_preferences", "vpn_filter_preferences"}) {
    Outcome o = sync_call(name);
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(json::parse(o.json), json::parse(R"({"kind":"storage"})")) << name;
  }
}

TEST(CommandBridgeTest, AsynchronousCommandsAnswerLaterOnTheEventLoop) {
  testing::EmptyRoot root;
  Loop loop;
  testing::HeadlessBridge env(root.path, loop.to_main());
  std::optional<Outcome> got;
  env.bridge.dispatch_command("vpn_connection_state", json::object(), [&](Outcome o) { got = std::move(o); });
  EXPECT_FALSE(got.has_value()) << "an asynchronous command answered inside the dispatcher";
  // Without a service the exchange fails: "service_unavailable"; the readiness probe answers "unavailable".
  const Outcome state = call(env.bridge, loop, "vpn_connection_state", json::object());
  EXPECT_FALSE(state.ok);
  EXPECT_EQ(json::parse(state.json), json::parse(R"({"kind":"service_unavailable"})"));
  const Outcome status = call(env.bridge, loop, "vpn_service_status", json::object());
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.json, R"("unavailable")");
  const Outcome later = call(env.bridge, loop, "vpn_logout", json::object());
  EXPECT_EQ(json::parse(later.json), json::parse(R"({"kind":"not_available"})"));
  for (int i = 0; !got && i < 500; ++i) {
    loop.pump();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(got.has_value());
}

}  // namespace
}  // namespace vuvo::desktop_shell
