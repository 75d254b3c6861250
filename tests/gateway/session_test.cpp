// Sign-in, renewal and the session's outcomes against the fake account API, with the fake service
// for the update guard and the guarded control address, and a credential store whose failures the
// test chooses (the real Secret Service has its own tests).
#include "gateway/session.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixtures/account_api/account_answers.h"
#include "fixtures/gateway_state.h"

namespace vuvo::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::ScriptedAnswer;

// Each token is 43 characters long. The second pair ends in - and _, so the successful renewals
// also show that both characters belong to the accepted alphabet; + and = are refused in the
// tables below.
const std::string kAccess1(43, 'a');
const std::string kRefresh1(43, 'r');
const std::string kAccess2 = std::string(42, 'b') + "-";
const std::string kRefresh2 = std::string(42, 's') + "_";

using testing::session_json;

class GatewaySession : public testing::GatewayFixture {
 protected:
  // The default key has a space at each end so that trimming is part of a plain sign-in. The key
  // must be one that build_login_body accepts, since its result is dereferenced here and a blank
  // key gives none.
  Result<ApiSession> sign_in(const std::string& key = " the-key ") {
    return run(request_session(*state, *build_login_body(key)));
  }
  Result<ApiSession> renew(const std::string& token = kRefresh1) {
    return run(request_session(*state, build_refresh_body(SecretText(token))));
  }
  // Copies the token while the session lock is held, because a view into it could outlive the
  // session. No value means that no session is held, or that the task did not finish.
  std::optional<std::string> held_access() {
    auto r = runtime.block_on([](GatewayState& s) -> Task<std::optional<std::string>> {
      auto g = co_await s.session.lock();
      if (!g->has_value()) co_return std::nullopt;
      co_return std::string((*g)->access_token.view());
    }(*state));
    return r ? *r : std::nullopt;
  }
  void script_catalog() {
    api.script("account", {.body = R"({"account":{"username":"u","status":"active"}})"});
    api.script("locations", {.body = R"({"locations":[]})"});
  }
};

TEST_F(GatewaySession, SignInSendsTheTrimmedKeyAndMapsEveryStatusAndCode) {
  struct Case {
    int status;
    std::string body;
    const char* code;  // empty: a session
  };
  const std::string bad_alphabet = std::string(42, 'a') + "=";
  // A known code in the body wins over the status: 500 with rate_limited gives rate_limited, and
  // account_unavailable is folded into account_disabled. When the body has no known code or cannot
  // be read, the status decides: 401 gives invalid_credentials, 429 rate_limited, and 302, 403 and
  // 500 transient. A 200 still has to carry good tokens; the last three rows have 42 characters,
  // 44 characters, and the right length with a character outside the alphabet.
  const Case cases[] = {
      {200, session_json(kAccess1, kRefresh1), ""},
      {401, R"({"error":{"code":"account_unavailable"}})", "account_disabled"},
      {403, R"({"error":{"code":"account_disabled"}})", "account_disabled"},
      {400, R"({"error":{"code":"account_expired"}})", "account_expired"},
      {500, R"({"error":{"code":"rate_limited"}})", "rate_limited"},
      {409, R"({"error":{"code":"invalid_credentials"}})", "invalid_credentials"},
      {401, R"({"error":{"code":"something_new"}})", "invalid_credentials"},
      {401, "", "invalid_credentials"},
      {429, "<html>busy</html>", "rate_limited"},
      {429, R"({"error":{"code":5}})", "rate_limited"},
      {403, "", "transient"},
      {302, "", "transient"},
      {500, R"({"error":null})", "transient"},
      {200, "not json", "invalid_response"},
      {200, session_json(kAccess1.substr(1), kRefresh1), "invalid_response"},
      {200, session_json(kAccess1, kRefresh1 + "r"), "invalid_response"},
      {200, session_json(bad_alphabet, kRefresh1), "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    api.script("session/key", {.status = c.status, .body = c.body});
    auto r = sign_in();
    if (*c.code == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_EQ(r->access_token.view(), kAccess1);
      EXPECT_EQ(r->refresh_token.view(), kRefresh1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  EXPECT_EQ(state->refresh_count.load(), 0u) << "a sign-in is no renewal";
  const auto seen = api.requests_to("session/key");
  // One request per row, so no failure was retried, not even 429 or 500.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"device_name":"ROZI VIR Windows","platform":"windows","vuvo_key":"the-key"})");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "");
  // U+3000 is the ideographic space, so trimming covers more than ASCII white space.
  EXPECT_FALSE(build_login_body(" \t\u3000\n").has_value()) << "a key of white space only sends nothing";
}

TEST_F(GatewaySession, RefreshMapsStatusesWithoutTheSignInCodesAndCountsRenewals) {
  struct Case {
    int status;
    std::string body;
    const char* code;
  };
  // A renewal ignores the codes in the body: rate_limited with 429 and invalid_credentials with
  // 400 both become transient. 401 and 403 are the rows that give rejected, the outcome on which
  // refresh_session deletes the session.
  const Case cases[] = {
      {200, session_json(kAccess2, kRefresh2), ""},
      {401, "", "rejected"},
      {403, "", "rejected"},
      {429, R"({"error":{"code":"rate_limited"}})", "transient"},
      {400, R"({"error":{"code":"invalid_credentials"}})", "transient"},
      {301, "", "transient"},
      {503, "", "transient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    api.script("session/refresh", {.status = c.status, .body = c.body});
    auto r = renew();
    if (*c.code == '\0') {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  EXPECT_EQ(state->refresh_count.load(), 1u);
  const auto seen = api.requests_to("session/refresh");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, R"({"refresh_token":")" + kRefresh1 + R"("})");
  EXPECT_EQ(seen[0].header("Cache-Control"), "no-store");
}

TEST_F(GatewaySession, ExpiryIsClampedToAnHourAndGivenUpThirtySecondsEarly) {
  // The usable time is min(expires_in, 3600) - 30 and never below zero: 7200 is cut to 3600 and
  // leaves 3570 s, 31 leaves 1 s, and 30 and 20 leave nothing. A session with nothing left is
  // still returned as a success, already expired.
  for (const auto& [expires_in, usable] : {std::pair{7200ull, 3570s}, std::pair{3600ull, 3570s}, std::pair{31ull, 1s},
                                           std::pair{30ull, 0s}, std::pair{20ull, 0s}}) {
    api.script("session/key", {.body = session_json(kAccess1, kRefresh1, expires_in)});
    const auto before = clock.boot_now();
    auto r = sign_in();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->expires_at - before, usable) << expires_in;
    // The lifetime the server sent is kept as it came, 7200 included; just expires_at is clamped.
    EXPECT_EQ(r->expires_in, expires_in);
  }
}

// A stall after the status line means that the server did answer, so the failure is
// invalid_response and not transient.
TEST_F(GatewaySession, BodyStalledAfterTheStatusIsInvalidResponse) {
  api.script("session/key", {.body = session_json(kAccess1, kRefresh1), .stall = ScriptedAnswer::Stall::after_status});
  auto r = sign_in();
  api.server().release_stalls();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "invalid_response");
}

TEST_F(GatewaySession, RefreshSessionOutcomes) {
  struct Case {
    const char* name;
    bool session_before;
    int status;
    std::string body;
    bool fail_write;
    bool fail_remove;
    const char* code;                     // empty: success
    std::optional<std::string> stored;    // the store afterwards
    std::optional<std::string> held;      // the access token held afterwards
  };
  // The store and the held session change together. A new refresh token that cannot be written
  // leaves the old pair in both places, and a refused one clears both. If that delete fails, the
  // error is storage instead of rejected and the old pair stays. The other failures change
  // nothing. With no session held, the result is rejected although the API has a 200 ready.
  const Case cases[] = {
      {"no session", false, 200, session_json(kAccess2, kRefresh2), false, false, "rejected", std::nullopt, std::nullopt},
      {"success", true, 200, session_json(kAccess2, kRefresh2), false, false, "", kRefresh2, kAccess2},
      {"store fails", true, 200, session_json(kAccess2, kRefresh2), true, false, "storage", kRefresh1, kAccess1},
      {"access token outside the alphabet", true, 200, session_json(std::string(43, '+'), kRefresh2), false, false,
       "invalid_response", kRefresh1, kAccess1},
      {"rejected", true, 401, "", false, false, "rejected", std::nullopt, std::nullopt},
      {"rejected, delete fails", true, 403, "", false, true, "storage", kRefresh1, kAccess1},
      {"other failure", true, 500, "", false, false, "transient", kRefresh1, kAccess1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.entries.clear();
    store.fail_write = store.fail_remove = false;
    if (c.session_before) {
      hold_session(kAccess1, kRefresh1);
    } else {
      runtime.block_on([](GatewayState& s) -> Task<bool> {
        auto g = co_await s.session.lock();
        g->reset();
        co_return true;
      }(*state));
    }
    store.fail_write = c.fail_write;
    store.fail_remove = c.fail_remove;
    api.script("session/refresh", {.status = c.status, .body = c.body});
    auto r = run(refresh_session(*state));
    if (*c.code == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_EQ(r->view(), kAccess2);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_EQ(store.stored(), c.stored);
    EXPECT_EQ(held_access(), c.held);
  }
}

TEST_F(GatewaySession, EstablishSessionOutcomes) {
  struct Case {
    const char* name;
    int account_status;
    int locations_status;
    bool fail_write;
    bool fail_remove;
    const char* code;
    std::optional<std::string> stored;
    std::optional<std::string> held;
  };
  // The old pair is held and the new one is passed in. When the store refuses the write, the old
  // pair stays in both places. A transient failure of the catalog requests keeps the new session
  // in both. A 401 from either request removes both; if the delete fails, the new refresh token
  // stays in the store while the old access token is still held, which shows that the store is
  // written first and the held session replaced later.
  const Case cases[] = {
      {"success", 200, 200, false, false, "", kRefresh2, kAccess2},
      {"store fails", 200, 200, true, false, "storage", kRefresh1, kAccess1},
      {"account rejected", 401, 200, false, false, "rejected", std::nullopt, std::nullopt},
      {"locations rejected", 200, 401, false, false, "rejected", std::nullopt, std::nullopt},
      {"rejected, delete fails", 401, 200, false, true, "storage", kRefresh2, kAccess1},
      {"other failure", 200, 500, false, false, "transient", kRefresh2, kAccess2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.fail_write = store.fail_remove = false;
    hold_session(kAccess1, kRefresh1);
    store.fail_write = c.fail_write;
    store.fail_remove = c.fail_remove;
    api.script("account", {.status = c.account_status, .body = R"({"account":{"username":"u","status":"active"}})"});
    api.script("locations", {.status = c.locations_status, .body = R"({"locations":[]})"});
    auto r = run(establish_session(*state, ApiSession{SecretText(kAccess2), SecretText(kRefresh2), clock.boot_now() + 60s, 90}));
    if (*c.code == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_EQ(r->account.username, "u");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_EQ(store.stored(), c.stored);
    EXPECT_EQ(held_access(), c.held);
  }
  const auto seen = api.requests_to("account");
  ASSERT_FALSE(seen.empty());
  // The catalog is fetched with the new access token, although the old session was the held one
  // when the call began. no-store goes on the session requests, not on this one.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kAccess2);
  EXPECT_EQ(seen[0].header("Cache-Control"), "");
}

TEST_F(GatewaySession, EnsureAccessTokenRenewsOnlyWhenExpired) {
  EXPECT_EQ(run(ensure_access_token(*state)).error().code, "rejected") << "no session";
  hold_session(kAccess1, kRefresh1, 60s);
  // Scripted before the first call, so a renewal made too early would succeed and return kAccess2,
  // which the next check would catch.
  api.script("session/refresh", {.body = session_json(kAccess2, kRefresh2)});
  auto fresh = run(ensure_access_token(*state));
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->view(), kAccess1);
  EXPECT_TRUE(api.requests_to("session/refresh").empty());
  clock.advance(60s);  // the instant of expiry is already too late
  // hold_session gave 60 s and the clock has moved 60 s, so now equals expires_at; a session is
  // live only while now is strictly earlier.
  auto renewed = run(ensure_access_token(*state));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().code;
  EXPECT_EQ(renewed->view(), kAccess2);
  EXPECT_EQ(api.requests_to("session/refresh").size(), 1u);
  EXPECT_EQ(store.stored(), kRefresh2);
}

constexpr const char* kGuardActive = R"({"ok":true,"version":1,"update_guard":{"active":true}})";

TEST_F(GatewaySession, WhileTheUpdateGuardHoldsSessionsGoThroughTheService) {
  ASSERT_TRUE(fake.start());
  struct Case {
    const char* reply;
    const char* code;
  };
  // The service wraps the session in update_session, in the same form the API uses. The cases keep
  // a pointer into this string, so it must outlive them.
  const std::string relayed = R"({"ok":true,"version":1,"update_session":)" + session_json(kAccess1, kRefresh1) + "}";
  // The service's own error names are mapped here: session_login_rejected gives rejected, where a
  // bare 401 over HTTPS gives invalid_credentials. An ok reply without update_session is
  // invalid_response.
  const Case cases[] = {
      {relayed.c_str(), ""},
      {R"({"ok":false,"version":1,"error":"session_login_rejected"})", "rejected"},
      {R"({"ok":false,"version":1,"error":"control_unavailable"})", "transient"},
      {R"({"ok":true,"version":1})", "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    FakeScript script;
    script.by_op["get_update_guard"] = {FakeAnswer::reply(kGuardActive)};
    script.by_op["update_session_login"] = {FakeAnswer::reply(c.reply)};
    fake.set_script(script);
    auto r = sign_in();
    if (*c.code == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_EQ(r->refresh_token.view(), kRefresh1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
  }
  // A refresh refused by the service, and a key the service would refuse, which is not sent.
  FakeScript script;
  script.by_op["get_update_guard"] = {FakeAnswer::reply(kGuardActive)};
  script.by_op["update_session_refresh"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"session_refresh_rejected"})")};
  fake.set_script(script);
  EXPECT_EQ(renew().error().code, "rejected");
  // Clears the frames of the sign-ins above, which did send update_session_login, so the loop
  // below sees only what this last key caused.
  fake.forget_received();
  EXPECT_EQ(sign_in(std::string(4097, 'k')).error().code, "invalid_response");
  for (const auto& frame : fake.received()) EXPECT_NE(frame.op, "update_session_login");
  EXPECT_TRUE(api.requests().empty()) << "nothing went over HTTPS";
  EXPECT_EQ(state->refresh_count.load(), 0u);
}

TEST_F(GatewaySession, GuardedControlAddressCarriesTheRequests) {
  // The shared route leads where nothing answers; only the pin to the control address reaches the API.
  build("127.0.0.3");
  script_catalog();
  const SecretText token(kAccess1);
  EXPECT_EQ(run(fetch_account_and_locations(*state, token)).error().code, "transient") << "no service: shared route";
  ASSERT_TRUE(fake.start());
  FakeScript script;
  script.by_op["get_guarded_control_address"] = {FakeAnswer::reply(R"({"ok":true,"version":1,"control_ip":"127.0.0.1"})")};
  fake.set_script(script);
  auto catalog = run(fetch_account_and_locations(*state, token));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().code;
  EXPECT_EQ(api.requests_to("account").size(), 1u);
  EXPECT_EQ(api.requests_to("locations").size(), 1u);
  // Asked once per request.
  std::size_t asks = 0;
  for (const auto& frame : fake.received()) asks += frame.op == "get_guarded_control_address";
  EXPECT_EQ(asks, 2u);
  // The service refusing: nothing is sent.
  script.by_op["get_guarded_control_address"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"operation_busy"})")};
  fake.set_script(script);
  EXPECT_EQ(run(fetch_account_and_locations(*state, token)).error().code, "transient");
  EXPECT_EQ(api.requests_to("account").size(), 1u);
}

TEST_F(GatewaySession, SignOutCountsSuccessAnd401AsRevokedAndAnythingElseAsNot) {
  const SecretText token(kAccess1);
  // 401 means the server no longer accepts the token, so the session is as good as revoked; 403
  // gives no such certainty.
  const std::pair<int, bool> cases[] = {{200, true}, {204, true}, {401, true}, {302, false}, {403, false}, {500, false}};
  for (const auto& [status, revoked] : cases) {
    SCOPED_TRACE(status);
    api.script("session", {.status = status, .body = ""});
    // If the task ends without a result, value_or supplies the opposite of what is expected, so
    // that also fails the test.
    EXPECT_EQ(runtime.block_on(revoke_server_session(*state, token)).value_or(!revoked), revoked);
  }
  const auto sent = api.requests_to("session");
  ASSERT_EQ(sent.size(), std::size(cases));
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + kAccess1);
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[0].header("Content-Type"), "");

  // The service refusing the control address: no request, not confirmed.
  ASSERT_TRUE(fake.start());
  FakeScript script;
  script.by_op["get_guarded_control_address"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"operation_busy"})")};
  fake.set_script(script);
  EXPECT_EQ(runtime.block_on(revoke_server_session(*state, token)).value_or(true), false);
  EXPECT_EQ(api.requests_to("session").size(), std::size(cases));
  // Nothing answers on the way out: not confirmed either.
  ASSERT_TRUE(fake.stop());
  build("127.0.0.3");
  // The API has a success ready, so false can only come from the route.
  api.script("session", {.status = 200, .body = ""});
  EXPECT_EQ(runtime.block_on(revoke_server_session(*state, token)).value_or(true), false);
}

// The program's own clock across a suspend. A process in a time namespace whose boot clock is two
// hours ahead of the monotonic clock sees what every process sees after a two-hour suspend; a child
// makes a session, enters such a namespace (possible only while it has one thread) and tests the
// session again. Its exit code names the first check that failed.
TEST(SessionClock, TheProgramsClockCountsTimeAsleepAgainstTheSession) {
  // The child reports through exit codes because a GoogleTest failure recorded there would not
  // reach the parent. It leaves with _exit so that exit handlers and output buffers inherited from
  // the parent do not run twice.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const auto read = [](clockid_t id) {
      timespec ts{};
      ::clock_gettime(id, &ts);
      return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const platform::SystemClock clock;
    ApiSession session;
    session.expires_at = session_expiry(clock.boot_now(), 3600);
    if (!session_live(session, clock)) ::_exit(10);
    const auto monotonic_before = read(CLOCK_MONOTONIC);
    // unshare leaves the calling process in its old time namespace and makes a new one for its
    // children. The offsets can be written only before a process enters it, so the order is
    // unshare, write, setns.
    if (::unshare(CLONE_NEWTIME) != 0) ::_exit(20);
    const int offsets = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    // sizeof counts the closing NUL, which is not part of the text to write. 7200 s is longer than
    // the one-hour session made above, so the session must be over after the jump.
    static constexpr char kTwoHours[] = "boottime 7200 0\n";
    if (offsets < 0 || ::write(offsets, kTwoHours, sizeof kTwoHours - 1) != sizeof kTwoHours - 1) ::_exit(21);
    ::close(offsets);
    const int ns = ::open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWTIME) != 0) ::_exit(22);
    // After a real suspend the monotonic clock has not moved; if it had jumped too, the last check
    // would pass whichever clock the session used.
    if (read(CLOCK_MONOTONIC) - monotonic_before > std::chrono::minutes(1)) ::_exit(30);
    if (read(CLOCK_BOOTTIME) - read(CLOCK_MONOTONIC) < std::chrono::hours(2)) ::_exit(31);
    const auto boot_before = read(CLOCK_BOOTTIME);
    // Taking the program's reading between two direct reads of CLOCK_BOOTTIME ties it to that
    // clock without a tolerance: boot_before <= reading <= the later read.
    const auto reading = clock.boot_now().time_since_epoch();
    if (reading < boot_before || reading > read(CLOCK_BOOTTIME)) ::_exit(40);
    if (session_live(session, clock)) ::_exit(50);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "10: no session before the suspend; 2x: no time namespace; 3x: the namespace is not a suspend's "
         "picture; 40: the boot reading is not CLOCK_BOOTTIME; 50: the session outlived the suspend";
}

// A task dropped while its HTTPS job still waits for a thread of a busy pool: its frame (and the token
// or body it held there) is gone when the job starts. Each job sends from its own copies; the address
// sanitizer reports any read of the dropped frames.
TEST_F(GatewaySession, JobsOfDroppedTasksSendWhatTheyOwn) {
  ASSERT_TRUE(fake.start());
  script_catalog();
  api.script("session/refresh", {.body = session_json(kAccess2, kRefresh2, 900)});
  api.script("session", {.status = 204, .body = ""});
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures. That matters for coroutines:
    // captures live in the lambda object, while parameters and locals live in the frame that the
    // drop destroys.
    desktop_runtime::Task<bool> (*start)(GatewayState&);
    const char* path;
    std::string authorization;  // the header the API must see
    std::string body;
  };
  // Each task keeps its secret in its own frame, as the callers do.
  const Case cases[] = {
      {"refresh",
       [](GatewayState& s) -> desktop_runtime::Task<bool> {
         // The body is a temporary that ends with this statement, before the task is awaited, so
         // the task has to own its copy.
         auto task = request_session(s, build_refresh_body(SecretText(kRefresh1)));
         co_return (co_await std::move(task)).has_value();
       },
       "session/refresh", "", R"({"refresh_token":")" + kRefresh1 + R"("})"},
      {"account",
       [](GatewayState& s) -> desktop_runtime::Task<bool> {
         const SecretText token(kAccess1);
         auto task = fetch_account_and_locations(s, token);
         co_return (co_await std::move(task)).has_value();
       },
       "account", "Bearer " + kAccess1, ""},
      {"sign-out",
       [](GatewayState& s) -> desktop_runtime::Task<bool> {
         const SecretText token(kAccess1);
         auto task = revoke_server_session(s, token);
         co_return co_await std::move(task);
       },
       "session", "Bearer " + kAccess1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The control address comes after 400 ms; meanwhile every pool thread is taken, so the HTTPS job
    // posted after it waits in the queue.
    FakeScript script;
    // An ok reply without control_ip leaves the request on the shared route, which here is
    // loopback.
    FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"version":1})");
    slow.delay = 400ms;
    script.by_op["get_guarded_control_address"] = {slow};
    fake.set_script(script);
    fake.forget_received();
    const std::size_t before = api.requests_to(c.path).size();
    testing::PoolHold busy(runtime);
    auto task = runtime.spawn(c.start(*state));
    const auto asked = [&] {
      for (const auto& frame : fake.received())
        if (frame.op == "get_guarded_control_address") return true;
      return false;
    };
    // Waits up to 5 s (500 times 10 ms) for the question to reach the service. Holding the pool
    // before that could leave the pipe exchange itself without a thread.
    for (int i = 0; i < 500 && !asked(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(asked());
    busy.hold();
    ASSERT_TRUE(busy.wait_started(desktop_runtime::RuntimeOptions{}.blocking_threads))
        << "the control address exchange ended and its thread took the last held job";
    // The task goes on from the answer and posts its HTTPS job; then it is dropped.
    std::this_thread::sleep_for(200ms);
    // By now the HTTPS job sits in the queue. The drop destroys the frame holding the token or
    // body, and the job has not yet read either.
    task.drop();
    auto ended = task.join();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error().code, "dropped");
    // Freeing the threads only after the join makes sure the frame is gone before the queued job
    // can start.
    busy.release();
    busy.drain();
    const auto sent = api.requests_to(c.path);
    ASSERT_EQ(sent.size(), before + 1) << "the queued job still runs to its end";
    EXPECT_EQ(sent.back().header("Authorization"), c.authorization);
    EXPECT_EQ(sent.back().body, c.body);
  }
}

}  // namespace
}  // namespace vuvo::gateway
