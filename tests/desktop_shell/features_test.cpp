// The latency scan, DNS, multi-hop and DNS filtering commands through the bridge, against the fake
// service and the fake account API: what reaches the service and in which order, what is stored, and
// how each failure reaches the page.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_session/everyday_runtime.h"
#include "desktop_shell/commands.h"
#include "desktop_state/dns_preferences.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/filter_intent.h"
#include "fixtures/faulty_state_files.h"
#include "fixtures/gateway_state.h"
#include "dns_filtering/dns_filtering.h"
#include "platform/random.h"

namespace vuvo::desktop_shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::ScriptedAnswer;
using Step = testing::FaultyStateFiles::Step;

const std::string kAccess(43, 'a');
const std::string kRefresh(43, 'r');
// The renewed tokens have the same 43 characters as the held ones but different letters, so the
// two pairs cannot be confused. They end in "-" and "_", the two characters that URL-safe base64
// adds to letters and digits.
const std::string kFreshAccess = std::string(42, 'b') + "-";
const std::string kFreshRefresh = std::string(42, 's') + "_";

// One letter gives one well-formed id, which lets a test search a request body for exactly the
// location it sent.
std::string loc(char c) { return "loc_" + std::string(24, c); }

std::string session_json() {
  return R"({"access_token":")" + kFreshAccess + R"(","refresh_token":")" + kFreshRefresh + R"(","expires_in":900})";
}

// Commands run on the fixture's runtime and their outcomes come back through futures, so a test
// can hold several commands in flight at once. The account API, the service and the state files
// are each scripted separately, which lets a test fail one of them while the others work.
class FeatureCommands : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    // make_root() leaves the path empty when no folder could be made. Stopping here keeps the
    // later steps from working on relative paths.
    ASSERT_FALSE(root_.empty());
    GatewayFixture::SetUp();
    // The context takes the client and the state pointer, so it is built after the base SetUp, and
    // the bridge after the context it refers to.
    context.emplace(CommandContext{runtime, {client, runtime.blocking()}, folder, &locks, nullptr, &everyday,
                                   state.get(), nullptr});
    // Work meant for the event loop runs at once on the thread that hands it over. No loop has to
    // be pumped, so the test thread can block on a future.
    bridge.emplace(*context, [](std::function<void()> work) { work(); });
  }
  void TearDown() override {
    // A renewal still held back by a script would keep its command waiting, so the stalls are
    // released before the base class shuts things down. This also covers a test that stopped early
    // at a failed assertion.
    api.server().release_stalls();
    GatewayFixture::TearDown();
    if (!root_.empty()) fs::remove_all(root_);
  }
  static fs::path make_root() {
    // mkdtemp writes the chosen name into its argument, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/vuvo-features-XXXXXX";
    return ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::path();
  }

  std::future<Outcome> start(const std::string& name, json args = json::object()) {
    // The promise is shared because it cannot be copied and has to outlive this function: the
    // outcome may arrive long after start() has returned.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    bridge->dispatch_command(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
    return future;
  }
  // A command that does not end within 30 seconds is recorded as a failure and gives an empty
  // Outcome, so the test goes on instead of hanging.
  Outcome call(const std::string& name, json args = json::object()) {
    auto future = start(name, std::move(args));
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not end";
      return {};
    }
    return future.get();
  }
  // Reduces an outcome to one comparable word: "resolved" for success, the kind of a command's own
  // rejection, or a text starting with "shell:" when the bridge refused the call. Parsing without
  // exceptions sends text that is not JSON down the "shell:" path too.
  static std::string kind(const Outcome& o) {
    if (o.ok) return "resolved";
    auto parsed = json::parse(o.json, nullptr, false);
    return parsed.is_object() ? parsed.value("kind", "?") : "shell: " + o.json;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& frame : fake.received()) out.push_back(frame.op);
    return out;
  }
  std::size_t count(const std::string& op) const {
    std::size_t n = 0;
    for (const auto& o : ops()) n += o == op;
    return n;
  }
  fs::path data_file(std::string_view name) const { return root_ / "data" / name; }
  std::optional<std::string> text_of(std::string_view name) const {
    std::ifstream in(data_file(name));
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void put(std::string_view name, const std::string& text) {
    // A test may place a file before any command has created the data folder, so the folder is
    // made here.
    fs::create_directories(data_file(name).parent_path());
    std::ofstream(data_file(name)) << text;
  }
  // An expired session whose renewal waits until the test releases the account API.
  void expired_session_with_stalled_renewal() {
    // A lifetime of zero means the token has already run out, so the next command that needs one
    // must renew it. The scripted answer is held back before its status line, which keeps that
    // command waiting inside the renewal.
    hold_session(kAccess, kRefresh, 0s);
    api.script("session/refresh", {.body = session_json(), .stall = ScriptedAnswer::Stall::before_status});
  }
  // Waits for a condition another thread brings about (a latch, not a pause).
  template <class F>
  static bool eventually(F condition) {
    // The limit is about 15 seconds, 3000 rounds of 5 ms, and the condition gets one last look
    // after the final sleep.
    for (int i = 0; i < 3000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return condition();
  }

  // The order of these members matters: each is built from those above it and destroyed before
  // them. The folder uses the root, the faulty files wrap the real ones, and the bridge goes away
  // before its context.
  fs::path root_ = make_root();
  std::unique_ptr<platform::StateFiles> real_files = platform::make_linux_state_files();
  testing::FaultyStateFiles files{*real_files};
  platform::SystemRandom random;
  desktop::StateFolder folder{files, platform::AppDataFolder::at(root_ / "data"), random};
  desktop_session::EverydayRuntime everyday{locks.preferences_lock};
  std::optional<CommandContext> context;
  std::optional<CommandBridge> bridge;
};

// ---- latency scan

TEST_F(FeatureCommands, ScanStartOvertakenWhileItWaitsForItsTokenSendsNothing) {
  ASSERT_TRUE(fake.start());
  for (const std::string overtaker : {"vpn_fastest_cancel", "vpn_fastest_start"}) {
    SCOPED_TRACE(overtaker);
    // Both rounds use the same fake service, so what the first one received must not count in the
    // second.
    fake.forget_received();
    expired_session_with_stalled_renewal();
    // The list of account requests keeps growing over the rounds, so the arrival of this round's
    // renewal is seen as an increase over this number and not as a fixed count.
    const std::size_t renewals = api.requests_to("session/refresh").size();
    auto first = start("vpn_fastest_start", {{"locationIds", {loc('a')}}});
    // The first start is inside its session renewal; the other command overtakes it there.
    ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() > renewals; }));
    auto second = start(overtaker, {{"locationIds", {loc('b')}}});
    // A cancel gets to the service while the renewal is still held, so its arrival can be awaited
    // here. An overtaking start needs a token itself and could not be seen at the service before
    // the release.
    if (overtaker == "vpn_fastest_cancel") {
      ASSERT_TRUE(eventually([&] { return count("cancel_fastest_server_test") == 1; }));
    }
    api.server().release_stalls();
    ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
    // The overtaken start does get its token after the release, but must notice that it is no
    // longer the current scan and end as "cancelled" instead of sending.
    EXPECT_EQ(kind(first.get()), "cancelled");
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(kind(second.get()), "resolved");
    const auto sent = fake.received();
    std::size_t starts = 0;
    for (const auto& frame : sent) {
      if (frame.op != "start_fastest_server_test") continue;
      ++starts;
      EXPECT_EQ(frame.body.find(loc('a')), std::string::npos) << "the overtaken start reached the service";
    }
    // With a second start as the overtaker exactly one request is expected, the one for location
    // b. With a cancel there must be none, since a start arriving after it would leave a scan
    // running that the user had ended.
    EXPECT_EQ(starts, overtaker == "vpn_fastest_start" ? 1u : 0u);
  }
}

TEST_F(FeatureCommands, ScanCancelRightAfterAStartNeverReachesTheServiceBeforeIt) {
  ASSERT_TRUE(fake.start());
  // The session is valid for an hour, so no renewal slows the start down and the two commands run
  // as close together as they can.
  hold_session(kAccess, kRefresh, 3600s);
  // Which of the two outcomes below occurs depends on thread timing, so the pair is repeated to
  // give both a chance.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fake.forget_received();
    // Dispatched back to back, as the page does: the bridge starts commands in dispatch order.
    auto scan = start("vpn_fastest_start", {{"locationIds", {loc('a')}}});
    auto cancel = start("vpn_fastest_cancel");
    ASSERT_EQ(scan.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(cancel.wait_for(30s), std::future_status::ready);
    const std::string scan_kind = kind(scan.get());
    EXPECT_EQ(kind(cancel.get()), "resolved");
    const auto sent = ops();
    // Two histories are allowed. Either the cancel wins before the start is sent, and the service
    // sees the cancel alone, or the start is sent first and the cancel follows it. A cancel
    // followed by a start fails both branches.
    if (scan_kind == "cancelled") {
      EXPECT_EQ(sent, std::vector<std::string>{"cancel_fastest_server_test"});
    } else {
      EXPECT_EQ(scan_kind, "resolved");
      EXPECT_EQ(sent, (std::vector<std::string>{"start_fastest_server_test", "cancel_fastest_server_test"}));
    }
  }
}

TEST_F(FeatureCommands, ScanListsAreCheckedAfterTheTokenAndSentAsGiven) {
  ASSERT_TRUE(fake.start());
  std::vector<std::string> eight;
  // The letters run from a to h, which makes eight ids, the longest list accepted here. Adding one
  // more gives the refused list of nine.
  for (char c = 'a'; c < 'i'; ++c) eight.push_back(loc(c));
  std::vector<std::string> nine = eight;
  nine.push_back(loc('z'));
  const std::pair<std::string, std::vector<std::string>> refused[] = {
      {"empty", {}},
      {"nine", nine},
      {"repeated", {loc('a'), loc('b'), loc('a')}},
      {"23 characters", {"loc_" + std::string(23, 'a')}},
  };
  api.script("session/refresh", {.body = session_json()});
  for (const auto& [name, ids] : refused) {
    SCOPED_TRACE(name);
    hold_session(kAccess, kRefresh, 0s);  // expired: the command renews before it checks
    const std::size_t renewals = api.requests_to("session/refresh").size();
    fake.forget_received();
    EXPECT_EQ(kind(call("vpn_fastest_start", {{"locationIds", ids}})), "invalid_response");
    // One renewal is made even though the list is bad, which shows that the token comes first and
    // the list is checked after it.
    EXPECT_EQ(api.requests_to("session/refresh").size(), renewals + 1);
    EXPECT_EQ(count("start_fastest_server_test"), 0u);
  }
  // Descending order is used so that a list sorted on its way to the service would be noticed. The
  // session renewed in the last round is still valid, so this call sends a single request.
  std::vector<std::string> reversed(eight.rbegin(), eight.rend());
  fake.forget_received();
  EXPECT_EQ(kind(call("vpn_fastest_start", {{"locationIds", reversed}})), "resolved");
  const auto sent = fake.received();
  ASSERT_EQ(sent.size(), 1u);
  // Each search begins where the previous id was found, so the loop passes only if the ids stand
  // in the body in the order given.
  std::size_t at = 0;
  for (const auto& id : reversed) {
    const auto found = sent[0].body.find(id, at);
    ASSERT_NE(found, std::string::npos) << id;
    at = found;
  }
}

// How a failure of each kind reaches the page, command by command.
TEST_F(FeatureCommands, FailuresReachThePageAsTheirCodes) {
  // A valid session keeps the account API out of this test, so each failure below comes from the
  // service or from the blocking pool.
  hold_session(kAccess, kRefresh, 3600s);
  // The arguments are well formed throughout, so no command is turned away by its own checks
  // before it meets the failure being tested.
  const std::pair<std::string, json> commands[] = {
      {"vpn_fastest_start", {{"locationIds", {loc('a')}}}},
      {"vpn_fastest_state", json::object()},
      {"vpn_fastest_cancel", json::object()},
      {"vpn_dns_save", {{"configuration", {{"mode", "vuvo"}, {"custom", nullptr}}}}},
      {"vpn_dns_test", json::object()},
      {"vpn_multihop_capability", json::object()},
      {"vpn_multihop_configure", {{"entryLocationId", loc('e')}}},
      {"vpn_filter_load", json::object()},
      {"vpn_filter_update", {{"categories", {{"ads", true}, {"tracking", false}, {"malware", false},
                                             {"gambling", false}, {"adult_content", false}, {"social_media", false}}},
                             {"revision", 3}}},
      {"vpn_filter_state", json::object()},
  };
  // The filter commands report a stopped service as "transient", while the others name it as
  // "service_unavailable".
  auto expected_for_stopped = [](const std::string& name) {
    return name.starts_with("vpn_filter_") ? "transient" : "service_unavailable";
  };
  // The service refusing: a result, not a failure.
  ASSERT_TRUE(fake.start());
  fake.answer_everything(FakeAnswer::reply(R"({"ok":false,"version":1,"error":"operation_busy"})"));
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    const Outcome o = call(name, args);
    EXPECT_EQ(kind(o), "resolved") << o.json;
    // The capability command does not pass the error on. It turns a refusal into an answer that
    // says the feature is not available, as the multi-hop test below shows.
    if (name != "vpn_multihop_capability") {
      EXPECT_EQ(json::parse(o.json)["error"], "operation_busy");
    }
  }
  // No service.
  ASSERT_TRUE(fake.stop());
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind(call(name, args)), expected_for_stopped(name));
  }
  // The blocking task cannot run: "transient" everywhere.
  runtime.blocking().shutdown();
  // This pass has to come last: once the pool is shut down the whole list expects "transient", so
  // neither of the earlier passes could follow it.
  for (const auto& [name, args] : commands) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind(call(name, args)), "transient");
  }
}

// ---- DNS

TEST_F(FeatureCommands, DnsSaveSendsOnlyValidChoicesAndStoresWhatTheServiceTook) {
  ASSERT_TRUE(fake.start());
  auto custom = [](json primary, json secondary) {
    return json{{"mode", "custom"}, {"custom", {{"primary", primary}, {"secondary", secondary}}}};
  };
  struct Case {
    const char* name;
    json configuration;
    bool valid;
  };
  const Case cases[] = {
      {"provider", {{"mode", "vuvo"}, {"custom", nullptr}}, true},
      {"provider with a pair", {{"mode", "vuvo"}, {"custom", {{"primary", "1.1.1.1"}, {"secondary", nullptr}}}}, false},
      {"custom without a pair", {{"mode", "custom"}, {"custom", nullptr}}, false},
      {"public pair", custom("1.1.1.1", "9.9.9.9"), true},
      {"public primary alone", custom("1.1.1.1", nullptr), true},
      {"secondary equal", custom("1.1.1.1", "1.1.1.1"), false},
      {"private secondary", custom("1.1.1.1", "192.168.1.1"), false},
      {"10/8", custom("10.0.0.1", nullptr), false},
      {"192.168/16", custom("192.168.1.1", nullptr), false},
      {"shared 100.64/10", custom("100.64.0.1", nullptr), false},
      {"documentation 192.0.2", custom("192.0.2.1", nullptr), false},
      {"documentation 198.51.100", custom("198.51.100.1", nullptr), false},
      {"documentation 203.0.113", custom("203.0.113.1", nullptr), false},
      {"loopback", custom("127.0.0.1", nullptr), false},
      {"link-local", custom("169.254.1.1", nullptr), false},
      {"multicast", custom("224.0.0.1", nullptr), false},
      {"zero", custom("0.0.0.0", nullptr), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous valid case would make the check for no file fail in the next
    // invalid one.
    fs::remove(data_file(desktop::kDnsPreferencesFile));
    fake.forget_received();
    const Outcome o = call("vpn_dns_save", {{"configuration", c.configuration}});
    if (!c.valid) {
      EXPECT_EQ(kind(o), "invalid_dns");
      EXPECT_TRUE(fake.received().empty());
      EXPECT_FALSE(fs::exists(data_file(desktop::kDnsPreferencesFile)));
      continue;
    }
    EXPECT_EQ(kind(o), "resolved");
    EXPECT_EQ(ops(), std::vector<std::string>{"set_dns_configuration"});
    const auto stored = text_of(desktop::kDnsPreferencesFile);
    ASSERT_TRUE(stored);
    // Parsed values are compared, so the order of the keys in the file plays no part.
    EXPECT_EQ(json::parse(*stored), c.configuration);
  }
  // Not a configuration at all: refused before anything runs.
  fake.forget_received();
  // The first six characters are the prefix that kind() gives to refusals by the bridge itself, so
  // the exact wording after it is left open.
  EXPECT_EQ(kind(call("vpn_dns_save", {{"configuration", {{"mode", "other"}}}})).substr(0, 6), "shell:");
  EXPECT_TRUE(fake.received().empty());
}

TEST_F(FeatureCommands, DnsSaveRefusedOrUnwrittenKeepsTheStoredChoice) {
  ASSERT_TRUE(fake.start());
  const std::string old_text = R"({"mode":"vuvo","custom":null})";
  put(desktop::kDnsPreferencesFile, old_text);
  const json wanted = {{"mode", "custom"}, {"custom", {{"primary", "1.1.1.1"}, {"secondary", nullptr}}}};
  FakeScript script;
  // The refusal is scripted for a single exchange. The first save uses it up, and the second one
  // is accepted, which is needed to reach the failing write.
  script.by_op["set_dns_configuration"] = {
      FakeAnswer::reply(R"({"ok":false,"version":1,"error":"disconnect_required"})", 1)};
  fake.set_script(script);
  const Outcome refused = call("vpn_dns_save", {{"configuration", wanted}});
  // A refusal by the service resolves with its error inside, so success of the command alone does
  // not mean that the choice was stored.
  EXPECT_EQ(kind(refused), "resolved");
  EXPECT_EQ(json::parse(refused.json)["error"], "disconnect_required");
  EXPECT_EQ(text_of(desktop::kDnsPreferencesFile), old_text);
  // Taken by the service, then the write fails: "storage", the old file intact.
  files.fail_at(Step::rename);
  EXPECT_EQ(kind(call("vpn_dns_save", {{"configuration", wanted}})), "storage");
  // One request was refused and one taken. The second count proves that the service had already
  // accepted the new choice when the write failed, so the file and the service now differ.
  EXPECT_EQ(count("set_dns_configuration"), 2u);
  EXPECT_EQ(text_of(desktop::kDnsPreferencesFile), old_text);
  // The DNS test is a plain exchange; the service's refusal resolves.
  script.by_op["test_dns"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"protected_connection_required"})")};
  fake.set_script(script);
  const Outcome test = call("vpn_dns_test");
  EXPECT_EQ(kind(test), "resolved");
  EXPECT_EQ(json::parse(test.json)["error"], "protected_connection_required");
}

TEST_F(FeatureCommands, DnsSaveHoldsTheConnectionLockFromRequestToFile) {
  ASSERT_TRUE(fake.start());
  // A connect holds the lock: the save waits before it asks the service.
  auto held = runtime.block_on(
      [](desktop_runtime::DesktopLocks& l) -> desktop_runtime::Task<std::optional<desktop_runtime::AsyncLockGuard>> {
        // The guard is moved out of the coroutine into the result, so the lock stays held on the
        // test's side after the task itself has ended.
        auto guard = co_await l.connection_lock.lock();
        co_return std::optional<desktop_runtime::AsyncLockGuard>(std::move(guard));
      }(locks));
  ASSERT_TRUE(held.has_value() && held->has_value());
  auto save = start("vpn_dns_save", {{"configuration", {{"mode", "vuvo"}, {"custom", nullptr}}}});
  // The save must still be waiting after 300 ms, and the count below shows that it waits before
  // its request, not after it.
  EXPECT_EQ(save.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(count("set_dns_configuration"), 0u);
  (*held)->unlock();
  ASSERT_EQ(save.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(kind(save.get()), "resolved");
  EXPECT_EQ(count("set_dns_configuration"), 1u);
  // And the save holds it until its file is written: a task taking the lock after it finds the file.
  FakeScript script;
  FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"version":1})");
  // The delayed answer keeps the save between its request and its write long enough for the second
  // task to ask for the lock in that gap.
  slow.delay = 300ms;
  script.by_op["set_dns_configuration"] = {slow};
  fake.set_script(script);
  // The first save has already written this file. If it stayed, the existence check at the end
  // would succeed without proving anything.
  fs::remove(data_file(desktop::kDnsPreferencesFile));
  const json custom = {{"mode", "custom"}, {"custom", {{"primary", "1.1.1.1"}, {"secondary", nullptr}}}};
  auto second = start("vpn_dns_save", {{"configuration", custom}});
  // Waiting for the second request makes sure that the save already holds the lock; otherwise the
  // task below could take it first and find no file.
  ASSERT_TRUE(eventually([&] { return count("set_dns_configuration") == 2; }));
  // The path is passed by value as a parameter, so it lives in the coroutine's own frame rather
  // than in a capture of the temporary lambda.
  auto seen = runtime.block_on([](desktop_runtime::DesktopLocks& l, fs::path file) -> desktop_runtime::Task<bool> {
    auto g = co_await l.connection_lock.lock();
    co_return fs::exists(file);
  }(locks, data_file(desktop::kDnsPreferencesFile)));
  ASSERT_TRUE(seen.has_value());
  EXPECT_TRUE(*seen) << "the lock was free before the file was written";
  EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
}

// ---- multi-hop

TEST_F(FeatureCommands, MultihopCapabilityTakesKnownAndEntryAsTheyCome) {
  ASSERT_TRUE(fake.start());
  struct Case {
    std::string reply;
    json expected;
  };
  // "available" needs both an accepted reply and the experiment flag: the third reply carries the
  // flag but is refused, so it gives false. "known" is copied even from that refused reply, and a
  // missing entry becomes null.
  const Case cases[] = {
      {R"({"ok":true,"version":1,"multihop_experiment":true,"multihop_selection_known":true,"multihop_entry_location":")" +
           loc('e') + "\"}",
       {{"available", true}, {"known", true}, {"entry_location_id", loc('e')}}},
      {R"({"ok":true,"version":1,"multihop_experiment":true,"multihop_selection_known":false})",
       {{"available", true}, {"known", false}, {"entry_location_id", nullptr}}},
      {R"({"ok":false,"version":1,"error":"operation_busy","multihop_experiment":true,"multihop_selection_known":true})",
       {{"available", false}, {"known", true}, {"entry_location_id", nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeScript script;
    script.by_op["get_backend_capabilities"] = {FakeAnswer::reply(c.reply)};
    fake.set_script(script);
    const Outcome o = call("vpn_multihop_capability");
    ASSERT_EQ(kind(o), "resolved");
    EXPECT_EQ(json::parse(o.json), c.expected);
  }
}

TEST_F(FeatureCommands, MultihopConfigureMirrorsTheServicesChoiceIntoThePreferences) {
  ASSERT_TRUE(fake.start());
  // The file is written directly, without a command, so each step starts from a known set whatever
  // the previous step left behind.
  auto stored_prefs = [&](desktop::Preferences p) {
    put(desktop::kEverydayPreferencesFile, desktop::preferences_json_text(p));
  };
  auto entry_stored = [&]() -> std::optional<std::string> {
    auto p = desktop::load_everyday_preferences(folder);
    // A file that fails to load gives the word "unreadable", so it cannot pass for a set that has
    // no entry.
    return p ? p->entryLocationId : std::optional<std::string>("unreadable");
  };
  desktop::Preferences prefs;
  prefs.locationId = loc('x');
  prefs.entryLocationId = loc('e');
  stored_prefs(prefs);
  // Null turns it off, absent likewise.
  for (const json& args : {json{{"entryLocationId", nullptr}}, json::object()}) {
    // The first round clears the stored entry, so it is put back before the second; otherwise the
    // absent argument would have nothing to turn off.
    stored_prefs(prefs);
    EXPECT_EQ(kind(call("vpn_multihop_configure", args)), "resolved");
    EXPECT_EQ(entry_stored(), std::nullopt);
  }
  // A malformed id never reaches the service.
  fake.forget_received();
  EXPECT_EQ(kind(call("vpn_multihop_configure", {{"entryLocationId", "loc_" + std::string(23, 'a')}})),
            "invalid_response");
  EXPECT_TRUE(fake.received().empty());
  // The service busy: resolves, preferences untouched.
  stored_prefs(prefs);
  FakeScript script;
  // The busy answer serves one request, so the same call with location f is accepted when it is
  // repeated below.
  script.by_op["configure_multi_hop"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"operation_busy"})", 1)};
  fake.set_script(script);
  const Outcome busy = call("vpn_multihop_configure", {{"entryLocationId", loc('f')}});
  EXPECT_EQ(json::parse(busy.json)["error"], "operation_busy");
  // The entry is still e and not the requested f: the preferences follow what the service
  // accepted, not what the page asked for.
  EXPECT_EQ(entry_stored(), loc('e'));
  // Taken by the service.
  EXPECT_EQ(kind(call("vpn_multihop_configure", {{"entryLocationId", loc('f')}})), "resolved");
  EXPECT_EQ(entry_stored(), loc('f'));
  // Taken by the service but impossible with the stored mode: the preferences keep the old entry.
  prefs.mode = "UDP";
  // The stored entry is cleared so that the set is valid before the call. Adding g to the UDP mode
  // is what makes it impossible.
  prefs.entryLocationId = std::nullopt;
  stored_prefs(prefs);
  EXPECT_EQ(kind(call("vpn_multihop_configure", {{"entryLocationId", loc('g')}})), "invalid_preferences");
  // The three requests since the list was cleared are the busy one, the accepted f and this g. The
  // malformed id added none, and the last one shows that the service is asked before the
  // preferences are checked.
  EXPECT_EQ(count("configure_multi_hop"), 3u);
  EXPECT_EQ(entry_stored(), std::nullopt);
  // An entry equal to the exit location.
  prefs.mode = "Automatic";
  stored_prefs(prefs);
  // The stored exit location is x, so asking for x as the entry too is refused even though the
  // mode now allows an entry.
  EXPECT_EQ(kind(call("vpn_multihop_configure", {{"entryLocationId", loc('x')}})), "invalid_preferences");
  // A damaged preferences file: "storage", and the file left as it was.
  put(desktop::kEverydayPreferencesFile, "{");
  EXPECT_EQ(kind(call("vpn_multihop_configure", {{"entryLocationId", loc('g')}})), "storage");
  EXPECT_EQ(text_of(desktop::kEverydayPreferencesFile), "{");
}

// ---- DNS filtering

json categories_json(bool ads) {
  // The full set of six categories is sent each time, with ads as the one switch that the tests
  // change.
  return {{"ads", ads}, {"tracking", false}, {"malware", false}, {"gambling", false}, {"adult_content", false},
          {"social_media", false}};
}

TEST_F(FeatureCommands, FilterCommandsGiveWayToCustomResolversAndKeepTheIntentFile) {
  ASSERT_TRUE(fake.start());
  // The user's own resolvers: load and update refused without the account API or the service.
  put(desktop::kDnsPreferencesFile, R"({"mode":"custom","custom":{"primary":"1.1.1.1","secondary":null}})");
  // The session has expired and a renewal is ready, so a command that went on past the resolver
  // check would leave a request in the account API's list, which must stay empty.
  hold_session(kAccess, kRefresh, 0s);
  api.script("session/refresh", {.body = session_json()});
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"vpn_filter_load", json::object()},
           {"vpn_filter_update", {{"categories", categories_json(true)}, {"revision", 3}}}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kind(call(name, args)), "custom_dns_filters_unavailable");
  }
  EXPECT_TRUE(fake.received().empty());
  EXPECT_TRUE(api.requests().empty());
  EXPECT_EQ(kind(call("vpn_filter_state")), "resolved") << "the state still answers";
  // With the file gone the DNS choice is back to the default, which no longer stands in the way of
  // the filter commands.
  fs::remove(data_file(desktop::kDnsPreferencesFile));

  // No intent file: the load creates it before it sends.
  fake.forget_received();
  EXPECT_EQ(kind(call("vpn_filter_load")), "resolved");
  const auto created = desktop::load_filter_intent(folder);
  ASSERT_TRUE(created);
  std::vector<std::string> loads;
  for (const auto& frame : fake.received())
    if (frame.op == "load_dns_filter_profile") loads.push_back(frame.body);
  ASSERT_EQ(loads.size(), 1u);
  // The id in the request is the same one the file now holds, so the service and later loads refer
  // to one installation.
  EXPECT_NE(loads[0].find(created->installation_id), std::string::npos);

  // Revision 0: pending is stored, the request fails its check and nothing is sent.
  fake.forget_received();
  EXPECT_EQ(kind(call("vpn_filter_update", {{"categories", categories_json(true)}, {"revision", 0}})), "transient");
  EXPECT_TRUE(fake.received().empty());
  // The choice is stored as pending before the request is built, so it survives a request that is
  // never sent.
  EXPECT_EQ(desktop::load_filter_intent(folder)->pending, (Categories{.ads = true}));
  // A revision that is not an unsigned integer is refused before anything runs.
  EXPECT_EQ(kind(call("vpn_filter_update", {{"categories", categories_json(true)}, {"revision", -1}})).substr(0, 6),
            "shell:");

  // The service reports the pending categories applied: the intent takes them and pending clears.
  const std::string profile = "profile_" + std::string(32, '1');
  // The snapshot agrees with the pending choice in its categories, and its profile and revision 4
  // are new to the intent file, so their later appearance there can only come from this reply.
  Snapshot snapshot;
  snapshot.status = vuvo::Status::pending;
  snapshot.applied = Categories{.ads = true};
  snapshot.profile_id = profile;
  snapshot.revision = 4;
  auto reply_with = [](const Snapshot& s) {
    // The namespace is spelled out because plain json in this file means the nlohmann type.
    return R"({"ok":true,"version":1,"filtering":)" + vuvo::json::dump(snapshot_to_record(s)) + "}";
  };
  FakeScript script;
  // Two answers are queued for one exchange each. They differ only in status, first pending and
  // then applied, so the change in the file between the two calls below is due to the status
  // alone.
  script.by_op["get_dns_filter_state"] = {FakeAnswer::reply(reply_with(snapshot), 1)};
  snapshot.status = vuvo::Status::applied;
  script.by_op["get_dns_filter_state"].push_back(FakeAnswer::reply(reply_with(snapshot), 1));
  fake.set_script(script);
  // The whole text is kept, so even a rewrite with other contents in fields not checked below
  // would be noticed after the first call.
  const std::string before = *text_of(desktop::kFilterIntentFile);
  EXPECT_EQ(kind(call("vpn_filter_state")), "resolved");
  EXPECT_EQ(text_of(desktop::kFilterIntentFile), before) << "not applied: the file is left alone";
  EXPECT_EQ(kind(call("vpn_filter_state")), "resolved");
  const auto reconciled = desktop::load_filter_intent(folder);
  ASSERT_TRUE(reconciled);
  // The applied answer moves ads from pending to the settled categories and brings the profile and
  // the revision with it. Pending is cleared because the service reports the same categories that
  // were waiting.
  EXPECT_EQ(reconciled->profile_id, profile);
  EXPECT_EQ(reconciled->revision, 4u);
  EXPECT_EQ(reconciled->categories, (Categories{.ads = true}));
  EXPECT_EQ(reconciled->pending, std::nullopt);
}

}  // namespace
}  // namespace vuvo::desktop_shell
