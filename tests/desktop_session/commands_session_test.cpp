// The connection and account commands over the session flows' world: overlapping intents ordered
// by the generation (latched in the account API's renewal, never by sleeping), the sign-out's steps
// and what they leave, and the rotation settings' request check.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "desktop_session/flows_fixture.h"
#include "desktop_shell/commands.h"
#include "fixtures/tls/tls_server.h"

namespace vuvo::desktop_session {
namespace {

using json = nlohmann::json;
using desktop_shell::Outcome;

class CommandsTest : public SessionFlowsTest {
 protected:
  // The base set-up runs first, because the context is filled with state and pointers taken from
  // the base fixture. The context does not own what those pointers refer to.
  void SetUp() override {
    SessionFlowsTest::SetUp();
    // Answers 200 to each request, so the tests judge the filter calls by what the server
    // recorded.
    filter.server.on([](const httplib::Request&, httplib::Response& response) { response.status = 200; });
    context.state.emplace(flows->state);
    context.locks = &locks;
    context.process = &process;
    context.everyday = &everyday;
    context.gateway = gw;
    context.events = &events;
    context.flows = flows.get();
    context.dns_filter_api.host = "filter.vuvo-dns.net";
    context.dns_filter_api.port = filter.server.port();
    // The connection goes to loopback while the host name stays the public one, and the CA file
    // lets the test server's certificate be verified under that name.
    context.dns_filter_api.pinned_address = "127.0.0.1";
    context.dns_filter_api.ca_file = filter.ca_file;
  }
  // Runs the command body directly, without the bridge and its strand. The last test goes through
  // the bridge instead.
  Task<Outcome> command(const std::string& name, json args = json::object()) {
    return desktop_shell::command_bodies().async_bodies.at(name)(context, std::move(args));
  }
  // Returns a value, so it cannot use ASSERT, which needs a void function. A failed join is
  // reported and an empty Outcome stands in for the result.
  Outcome call(const std::string& name, json args = json::object()) {
    auto joined = runtime.block_on(command(name, std::move(args)));
    EXPECT_TRUE(joined.has_value());
    return joined ? *joined : Outcome{};
  }
  // An empty string means either success or a failure whose JSON is not an object, so it does not
  // prove success by itself. An object without the field gives "?".
  static std::string kind(const Outcome& o) {
    const json parsed = json::parse(o.json);
    return o.ok || !parsed.is_object() ? "" : parsed.value("kind", "?");
  }
  json connect_args(const std::string& mode = "WireGuard") {
    return {{"locationId", kLocation}, {"mode", mode}, {"portId", nullptr}};
  }

  testing::TlsHost filter{"filter.vuvo-dns.net"};
  desktop_shell::CommandContext context{runtime, {client, runtime.blocking()}, std::nullopt};
};

TEST_F(CommandsTest, DisconnectDuringTheConnectsTokenRenewalWinsAndTheConnectIsCancelled) {
  // With 0s left the connect has to renew the token first, and the stalled answer below parks it
  // there for as long as the test needs.
  hold_session(kAccess1, kRefresh1, 0s);
  script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
  script({{"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"disconnect", {FakeAnswer::reply(phase("disconnecting"))}}});
  auto connect = runtime.spawn(command("vpn_connect", connect_args()));
  // Once the renewal request has arrived, the connect is known to be under way and waiting. A
  // disconnect sent earlier might simply run before it and show nothing about overlap.
  ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == 1; }));
  const Outcome disconnected = call("vpn_disconnect");
  ASSERT_TRUE(disconnected.ok) << disconnected.json;
  EXPECT_EQ(json::parse(disconnected.json)["state"], "disconnecting");
  EXPECT_TRUE(everyday.user_disconnected.load());
  EXPECT_FALSE(process.session_owner_armed.load());
  // Released only after the disconnect has finished, so the connect wakes to a generation that has
  // moved on.
  api.server().release_stalls();
  auto outcome = connect.join();
  // The task itself is joined normally. The cancellation is the command's own outcome, not a
  // dropped task.
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(kind(*outcome), "cancelled");
  // The overtaken connect must stop before it reaches the service, otherwise the tunnel would come
  // up after the user had asked for it to go down.
  EXPECT_EQ(count_op("connect"), 0u);
  EXPECT_EQ(count_op("disconnect"), 1u);
  EXPECT_EQ(gw->connection_generation.load(), 3u) << "connect once, disconnect twice";
}

TEST_F(CommandsTest, AConnectDuringTheRetrysTokenRenewalCancelsTheRetry) {
  hold_session(kAccess1, kRefresh1, 0s);
  script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
  script({{"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"retry_rotation", {FakeAnswer::reply(phase("switching"))}}});
  auto retry = runtime.spawn(command("vpn_retry_rotation"));
  ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == 1; }));
  auto connect = runtime.spawn(command("vpn_connect", connect_args()));
  // The retry accounts for one step of the generation and the connect for the other. Waiting for 2
  // makes sure the connect has registered before the retry's renewal is let go.
  ASSERT_TRUE(eventually([&] { return gw->connection_generation.load() == 2; }));
  api.server().release_stalls();
  auto retried = retry.join();
  auto connected = connect.join();
  ASSERT_TRUE(retried && connected);
  EXPECT_EQ(kind(*retried), "cancelled");
  EXPECT_TRUE(connected->ok) << connected->json;
  // The retry was overtaken while renewing, so it never reaches the service, although an answer to
  // it is scripted.
  EXPECT_EQ(count_op("retry_rotation"), 0u);
  EXPECT_EQ(count_op("connect"), 1u);
  EXPECT_FALSE(everyday.user_disconnected.load());
}

TEST_F(CommandsTest, ConnectionCommandsMapEachFailureTheWayThePageReadsIt) {
  hold_session();
  // A refusal of the service resolves, with its code in the reply.
  script({{"connect", {FakeAnswer::reply(kBusy)}}, {"renew_access_token", {FakeAnswer::reply(
                                                        R"({"error":"no_active_connection","ok":false,"version":1})")}}});
  const Outcome refused = call("vpn_connect", connect_args());
  // The exchange with the service worked, so the command succeeds and the page has to look at the
  // error field to see the refusal.
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(json::parse(refused.json)["error"], "operation_busy");
  // A refusal still carries the full reply of 20 fields, not just the error code.
  EXPECT_EQ(json::parse(refused.json).size(), 20u);
  EXPECT_EQ(kind(call("vpn_connect", connect_args("automatic"))), "unsupported_mode");
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  EXPECT_EQ(kind(call("vpn_renew_service_access")), "transient") << "no connection: ok false";
  // The API renewal comes before the question to the service, so a failed command can still have
  // replaced the stored refresh token. The failure must not be read as "nothing changed".
  EXPECT_EQ(store.stored(), kRefresh2) << "the session was renewed all the same";
  // The service gone: the exchange fails.
  ASSERT_TRUE(fake.stop());
  EXPECT_EQ(kind(call("vpn_disconnect")), "service_unavailable");
}

TEST_F(CommandsTest, RotationSettingsAreCheckedBeforeAnythingIsSent) {
  // Builds n distinct ids of 28 characters: "loc_", 23 times 'A' and a letter that counts up. For
  // n = 2 the last letters are 'a' and 'b'.
  auto ids = [](int n) {
    json list = json::array();
    for (int i = 0; i < n; ++i) list.push_back("loc_" + std::string(23, 'A') + static_cast<char>('a' + i));
    return list;
  };
  struct Case {
    const char* name;
    json args;
    // Whether the request should reach the service. It is also the expected value of ok.
    bool sent;
  };
  // The rows fix the limits: 15, 30, 45 and 60 minutes pass and 20 does not. An enabled rotation
  // passes with 2, 3 or 10 ids and fails with 1 or with a repeated one. A disabled one may have an
  // empty list, but eleven ids are refused even then.
  const Case cases[] = {
      {"off, empty list", {{"enabled", false}, {"intervalMinutes", 15}, {"locationIds", json::array()}}, true},
      {"30", {{"enabled", true}, {"intervalMinutes", 30}, {"locationIds", ids(2)}}, true},
      {"45", {{"enabled", true}, {"intervalMinutes", 45}, {"locationIds", ids(10)}}, true},
      {"60", {{"enabled", true}, {"intervalMinutes", 60}, {"locationIds", ids(3)}}, true},
      {"20 minutes", {{"enabled", true}, {"intervalMinutes", 20}, {"locationIds", ids(2)}}, false},
      {"one id enabled", {{"enabled", true}, {"intervalMinutes", 15}, {"locationIds", ids(1)}}, false},
      {"eleven ids", {{"enabled", false}, {"intervalMinutes", 15}, {"locationIds", ids(11)}}, false},
      {"an id twice",
       {{"enabled", true}, {"intervalMinutes", 15}, {"locationIds", {ids(1)[0], ids(1)[0]}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the record, so that the count below belongs to this row alone.
    fake.forget_received();
    const Outcome o = call("vpn_configure_rotation", c.args);
    EXPECT_EQ(o.ok, c.sent) << o.json;
    EXPECT_EQ(count_op("configure_rotation"), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(kind(o), "invalid_response");
    }
  }
  // A fraction is refused with a plain JSON string instead of an object with a kind. kind() would
  // give "" for it, so the JSON is checked directly.
  const Outcome fraction = call("vpn_configure_rotation", {{"enabled", false}, {"intervalMinutes", 15.5},
                                                           {"locationIds", json::array()}});
  EXPECT_FALSE(fraction.ok);
  EXPECT_TRUE(json::parse(fraction.json).is_string()) << "the bridge's own refusal of the argument";
}

TEST_F(CommandsTest, SignOutRevokesTheFilterTokenDeletesTheStoredTokenThenEndsTheServerSession) {
  hold_session();
  // Armed by hand, so that finding it false afterwards shows that the sign-out disarmed it.
  process.session_owner_armed = true;
  api.script("session", {.status = 401});
  const Outcome o = call("vpn_logout");
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(o.json, R"({"server_revoked":true})") << "a 401 on DELETE: the server no longer knows it";
  EXPECT_FALSE(store.stored().has_value());
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(process.session_owner_armed.load());
  EXPECT_TRUE(everyday.user_disconnected.load());
  const auto deleted = api.requests_to("session");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0].method, "DELETE");
  // Both outgoing requests carry the access token of the session being ended, so that token has to
  // remain available until they are built, whatever is cleared locally.
  EXPECT_EQ(deleted[0].header("Authorization"), "Bearer " + kAccess1);
  const auto revoked = filter.server.requests();
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].method, "POST");
  EXPECT_EQ(revoked[0].path, "/api/v1/profile/revoke-dns-token");
  EXPECT_EQ(revoked[0].header("Authorization"), "Bearer " + kAccess1);
  EXPECT_EQ(revoked[0].header("X-Vuvo-Installation-ID").size(), 64u) << "a fresh intent's identifier";

  // Signed out already: nothing goes out, and the answer is not revoked.
  EXPECT_EQ(call("vpn_logout").json, R"({"server_revoked":false})");
  // The counts are still 1 from the first sign-out, so the second one sent nothing to either
  // server.
  EXPECT_EQ(api.requests_to("session").size(), 1u);
  EXPECT_EQ(filter.server.requests().size(), 1u);
}

TEST_F(CommandsTest, SignOutStepsThatFail) {
  // The stored token cannot be deleted: "storage", and the session in memory is still held.
  hold_session();
  // Deleting the stored token comes before the session in memory is dropped and before the DELETE
  // goes out. If this step fails, the command stops there and the user can sign out again, instead
  // of seeming signed out while a later start could still restore the session.
  store.fail_remove = true;
  EXPECT_EQ(kind(call("vpn_logout")), "storage");
  EXPECT_TRUE(has_session());
  EXPECT_TRUE(api.requests_to("session").empty());

  // No way to the API (the service refuses the control address): signed out locally, not revoked.
  store.fail_remove = false;
  // The refusal concerns only the way to the API. The local steps do not depend on it, so the
  // sign-out still succeeds and just reports that the server side was not ended.
  script({{"get_guarded_control_address", {FakeAnswer::reply(kBusy)}}});
  const Outcome o = call("vpn_logout");
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(o.json, R"({"server_revoked":false})");
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(store.stored().has_value());

  // A server that answers 500: not revoked either.
  hold_session();
  script({});
  // Unlike the 401 in the test before, a 500 says nothing about whether the session still exists
  // on the server, so it does not count as revoked.
  api.script("session", {.status = 500});
  EXPECT_EQ(call("vpn_logout").json, R"({"server_revoked":false})");
  // And after the sign-out, a reload finds no session to renew.
  EXPECT_EQ(kind(call("vpn_reload")), "rejected");
}

// The blocks of secret storage released since the last reset, each seen after its wipe.
std::mutex released_mutex;
// Guarded by released_mutex, because secrets can be released on the runtime's threads as well as
// on the test's own.
std::vector<std::pair<const void*, bool>> released_blocks;  // address, every byte zero
// The bytes are read during the call, while the block still exists. Afterwards the pointer serves
// only as a value to compare and must not be dereferenced.
void note_release(const void* p, std::size_t n) {
  const auto* bytes = static_cast<const unsigned char*>(p);
  const bool zero = std::all_of(bytes, bytes + n, [](unsigned char b) { return b == 0; });
  std::lock_guard lock(released_mutex);
  released_blocks.emplace_back(p, zero);
}

// The account read last keeps the access token it was read with; every way the session ends takes
// that copy with it, wiped.
TEST_F(CommandsTest, EveryEndOfTheSessionWipesTheCataloguesCopyOfTheToken) {
  struct Case {
    const char* name;
    const char* command;
    bool expire;  // the session is stale first, so the command renews it
    ScriptedAnswer refresh;
    ScriptedAnswer account;
  };
  const ScriptedAnswer account_ok{.body = R"({"account":{"username":"u","status":"active"}})"};
  // The rows end the session in different ways: by signing out, by a renewal refused with 401, and
  // by a renewal that succeeds but whose new token is then refused with 401 on the account read.
  const Case cases[] = {
      {"sign-out", "vpn_logout", false, {.status = 500}, account_ok},
      {"refused renewal", "vpn_reload", true, {.status = 401}, account_ok},
      {"refused restore", "vpn_restore", true, {.status = 401}, account_ok},
      {"restore whose new session is refused", "vpn_restore", true, {.body = session_json(kAccess2, kRefresh2)},
       {.status = 401}},
  };
  api.script("session", {.status = 204, .body = ""});
  set_secret_release_observer(note_release);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripted anew for each row, since the row's own account answer is put in place further down
    // and must not affect this first read.
    api.script("account", account_ok);
    hold_session();
    ASSERT_TRUE(call("vpn_restore").ok) << "the live session's account read";
    ASSERT_TRUE(gw->session_catalog.has_value());
    ASSERT_EQ(gw->session_catalog->access_token.view(), kAccess1);
    // The address is noted while the copy is alive. It is what tells this copy apart from other
    // secrets released during the command.
    const void* copy = gw->session_catalog->access_token.data();
    if (c.expire) clock.advance(601s);
    script_refresh(c.refresh);
    api.script("account", c.account);
    {
      std::lock_guard lock(released_mutex);
      // Drops the releases made before the command. Memory can be reused at the same address, so
      // an older record could otherwise match this copy by chance.
      released_blocks.clear();
    }
    const Outcome o = call(c.command);
    // Only the sign-out succeeds here. The other rows fail, yet have to clear the session and the
    // catalogue just the same.
    EXPECT_EQ(o.ok, std::string(c.command) == "vpn_logout") << o.json;
    EXPECT_FALSE(has_session());
    EXPECT_FALSE(gw->session_catalog.has_value());
    std::lock_guard lock(released_mutex);
    // The pair must match in both parts: a copy released with bytes left in it is recorded as
    // (copy, false) and is not found.
    EXPECT_NE(std::find(released_blocks.begin(), released_blocks.end(), std::make_pair(copy, true)),
              released_blocks.end())
        << "the catalogue's token was released wiped";
  }
  set_secret_release_observer(nullptr);
}

TEST_F(CommandsTest, SignInRefusesABlankKeyWithoutARequestAndReturnsTheSessionView) {
  // Blanks and a tab count as no key at all, and the empty request list below shows that this is
  // decided locally. A real key with blanks around it is accepted further down.
  EXPECT_EQ(kind(call("vpn_login", {{"vuvoKey", " \t "}})), "invalid_credentials");
  EXPECT_TRUE(api.requests().empty());
  api.script("session/key", {.body = session_json(kAccess1, kRefresh1)});
  const Outcome o = call("vpn_login", {{"vuvoKey", "  the-key "}});
  ASSERT_TRUE(o.ok) << o.json;
  EXPECT_EQ(json::parse(o.json)["locations"][0]["id"], kLocation);
  EXPECT_EQ(store.stored(), kRefresh1);
  EXPECT_EQ(policy_forces, std::vector<bool>{false});
  const Outcome restored = call("vpn_restore");
  ASSERT_TRUE(restored.ok);
  EXPECT_EQ(json::parse(restored.json)["account"]["username"], "u");
}

TEST_F(CommandsTest, TransportPolicyViewBeforeAnyFetchIsTheBuiltInOneAndStale) {
  // Nothing has been fetched, so the view has to say so itself: the source is "fallback", stale is
  // true and the last result is empty.
  const Outcome o = call("vpn_transport_policy");
  ASSERT_TRUE(o.ok);
  const json view = json::parse(o.json);
  EXPECT_EQ(view["source"], "fallback");
  EXPECT_EQ(view["stale"], true);
  EXPECT_EQ(view["last_fetch_result"], "");
  EXPECT_EQ(view["multihop_supported"], true) << "the built-in chain: OpenVPN UDP in, WireGuard out";
  EXPECT_TRUE(view["policy"].is_object());
  EXPECT_TRUE(fake.received().empty()) << "nothing is asked of the service";
  EXPECT_TRUE(api.requests().empty());
}

// Through the bridge, whose asynchronous commands start and resume on one strand (so they begin in
// the order the page sent them): a body that waits for something slow must wait off that strand, or
// the page's one-second state poll, and every other command, waits behind it. Here a keyring that
// takes seconds to answer, in each of the three calls the account commands make of it.
std::future<Outcome> dispatch(desktop_shell::CommandBridge& bridge, std::string_view name,
                              const json& args = json::object()) {
  // Shared so that the promise outlives this function until the callback sets it. It also keeps
  // the lambda copyable, which one holding a std::promise directly would not be.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  bridge.dispatch_command(name, args, [promise](Outcome o) { promise->set_value(std::move(o)); });
  return outcome;
}

TEST_F(CommandsTest, ASlowKeyringDoesNotHoldTheBridgesStatePoll) {
  // Half of this, 1500 ms, is the limit for the poll: ample for a prompt answer, and still well
  // before the keyring is done.
  constexpr int kKeyringMs = 3000;
  struct Row {
    const char* what;
    const char* command;
    json args;
    // Sets up what the command needs before the keyring is slowed down.
    std::function<void()> prepare;
  };
  const Row rows[] = {
      {"restore reads the stored token", "vpn_restore", json::object(),
       [this] {
         store.put(kRefresh1);
         script_refresh({.body = session_json(kAccess2, kRefresh2)});
       }},
      {"sign-in stores the new token", "vpn_login", {{"vuvoKey", "the-key"}},
       [this] { api.script("session/key", {.body = session_json(kAccess1, kRefresh1)}); }},
      {"sign-out deletes the stored token", "vpn_logout", json::object(),
       [this] { hold_session(); }},
  };
  // The second argument runs the work it is given at once, on the calling thread.
  desktop_shell::CommandBridge bridge(context, [](std::function<void()> work) { work(); });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The delay is off while the row is prepared, and the session of the previous row is dropped
    // so that each command starts from its own state.
    store.delay_ms = 0;
    drop_session();
    row.prepare();
    store.delay_ms = kKeyringMs;
    // Taken after prepare(), whose own store calls must not be mistaken for the command's. The
    // wait below then proves that the command is inside the keyring call before the poll is sent.
    // Otherwise the poll could finish first and the test would pass without any overlap.
    const int calls_before = store.calls.load();
    auto slow = dispatch(bridge, row.command, row.args);
    ASSERT_TRUE(eventually([&] { return store.calls.load() > calls_before; })) << "the keyring was never asked";

    const auto began = std::chrono::steady_clock::now();
    auto poll = dispatch(bridge, "vpn_connection_state");
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(kKeyringMs / 2)), std::future_status::ready)
        << "the state poll waited for the keyring";
    EXPECT_TRUE(poll.get().ok);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kKeyringMs / 2));
    // A wait of zero only asks for the status. Timeout here confirms that the poll was answered
    // during the slow call and not after it.
    EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the slow command was still waiting for the keyring meanwhile";

    // The command must be finished before the next row changes the delay and the session under it.
    // The limit of 30 s leaves room for the 3 s delay.
    ASSERT_EQ(slow.wait_for(30s), std::future_status::ready);
    const Outcome outcome = slow.get();
    EXPECT_TRUE(outcome.ok) << outcome.json;
  }
  store.delay_ms = 0;
}

}  // namespace
}  // namespace vuvo::desktop_session
