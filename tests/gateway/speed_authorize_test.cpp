// The speed-test authorisation against the fake account API: the request it sends, how each status
// maps, and the strict checks of a 2xx answer (the first cache-control header, the body cap, the
// expiry window, the exact budget, the credential's form), with the fake service for the guarded
// client and a clock the test holds still.
#include "gateway/speed_grant.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures/account_api/speed_grant_answer.h"
#include "fixtures/desktop_world.h"
#include "gateway/account_api.h"

namespace vuvo::gateway {
namespace {

using testing::DesktopWorld;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::ScriptedAnswer;
using testing::speed_grant_body;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Grows the text with trailing spaces to an exact length. JSON allows whitespace after the value,
// so a padded grant stays readable and only its size can decide the outcome. A size below the
// text's own length would cut the text instead.
std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

const Headers kNoStore = testing::kNoStoreHeader;
const std::string& kGrant = testing::kSpeedGrant;

// GoogleTest builds a new fixture for each test, so a script, a service answer or a clock set in
// one test does not reach the next.
class SpeedAuthorize : public ::testing::Test {
 protected:
  // A fatal failure in here keeps the test body from running, so the bodies may use world.gateway
  // without checking it again.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    ASSERT_TRUE(world.gateway);
    // The clock the fake account API's grants are written against.
    ASSERT_EQ(world.clock.unix_seconds(), testing::kGrantClockStart);
    ASSERT_TRUE(world.service.start());
  }
  // Two results are nested here: the outer one says whether the task itself ran to its end, the
  // inner one is the authorisation's own. An outer error is passed on as if the authorisation had
  // returned it, so a test has one error code to look at. The token is a local that outlives the
  // task, because block_on returns only once the task is over.
  Result<UsableGrant> authorize(GatewayState& state) {
    const SecretText token(testing::kWorldAccessToken);
    auto joined = world.runtime.block_on(authorize_speed_test(state, token));
    if (!joined) return std::unexpected(joined.error());
    return std::move(*joined);
  }
  Result<UsableGrant> authorize() { return authorize(*world.gateway); }

  DesktopWorld world;
};

TEST_F(SpeedAuthorize, SendsThePlatformWithTheBearerTokenAndTakesTheGrant) {
  world.api.script("speedtest/authorize", {.body = speed_grant_body(120), .headers = kNoStore});
  auto grant = authorize();
  ASSERT_TRUE(grant.has_value()) << grant.error().code;
  EXPECT_EQ(grant->speed_credential.view(), kGrant);
  // The body was written with a lifetime of 120 s, so the expiry is an absolute Unix time:
  // 1'700'000'000 + 120. The grant carries that time, not the seconds left.
  EXPECT_EQ(grant->speed_expires_at, 1'700'000'120u);
  const auto seen = world.api.requests_to("speedtest/authorize");
  // Fatal, because the lines below index seen[0]. It also shows that one authorisation sends
  // exactly one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/speedtest/authorize");
  EXPECT_EQ(seen[0].body, R"({"platform":"windows"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + testing::kWorldAccessToken);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
}

TEST_F(SpeedAuthorize, AGrantIsTakenOnlyWhenEveryRuleOfTheAnswerHolds) {
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    bool taken;
  };
  // A row departs from a good answer in one respect, so a failure names the rule that broke. The
  // lifetime must be above 90 s and at most 185 s: 90 is refused, 91 and 185 are taken, 186 is
  // refused. The budget has to match exactly, so a smaller limit is refused just like a larger
  // one. The undeclared key is inserted at index 1, right behind the opening brace. Cache-control
  // parts are split at commas, trimmed of spaces and tabs, and compared with regard to case.
  const Case cases[] = {
      {"valid for 90 s", kNoStore, speed_grant_body(90), false},
      {"valid for 91 s", kNoStore, speed_grant_body(91), true},
      {"valid for 185 s", kNoStore, speed_grant_body(185), true},
      {"valid for 186 s", kNoStore, speed_grant_body(186), false},
      {"already expired", kNoStore, speed_grant_body(-5), false},
      {"max_request_bytes one less", kNoStore, speed_grant_body(120, {.request = 67'108'863}), false},
      {"max_request_bytes one more", kNoStore, speed_grant_body(120, {.request = 67'108'865}), false},
      {"max_total_bytes one less", kNoStore, speed_grant_body(120, {.total = 268'435'455}), false},
      {"max_total_bytes one more", kNoStore, speed_grant_body(120, {.total = 268'435'457}), false},
      {"max_total_bytes halved", kNoStore, speed_grant_body(120, {.total = 134'217'728}), false},
      {"max_requests 3", kNoStore, speed_grant_body(120, {.requests = 3}), false},
      {"max_requests 5", kNoStore, speed_grant_body(120, {.requests = 5}), false},
      {"max_concurrent_streams 0", kNoStore, speed_grant_body(120, {.streams = 0}), false},
      {"max_concurrent_streams 2", kNoStore, speed_grant_body(120, {.streams = 2}), false},
      {"cooldown 299", kNoStore, speed_grant_body(120, {}, 299), false},
      {"cooldown 301", kNoStore, speed_grant_body(120, {}, 301), false},
      {"credential of 15 bytes", kNoStore, speed_grant_body(120, {}, 300, std::string(15, 'c')), false},
      {"credential of 16 bytes", kNoStore, speed_grant_body(120, {}, 300, std::string(16, 'c')), true},
      {"credential of 1024 bytes", kNoStore, speed_grant_body(120, {}, 300, std::string(1024, '~')), true},
      {"credential of 1025 bytes", kNoStore, speed_grant_body(120, {}, 300, std::string(1025, '~')), false},
      {"credential with a space", kNoStore, speed_grant_body(120, {}, 300, "cccccccc cccccccc"), false},
      {"an undeclared key", kNoStore, speed_grant_body(120).insert(1, R"("note":"x",)"), false},
      {"not json", kNoStore, "grant", false},
      {"body of 8192 bytes", kNoStore, padded(speed_grant_body(120), 8192), true},
      {"body of 8193 bytes", kNoStore, padded(speed_grant_body(120), 8193), false},
      {"no cache-control", {}, speed_grant_body(120), false},
      {"No-Store in other letters", {{"Cache-Control", "No-Store"}}, speed_grant_body(120), false},
      {"no-store among other parts", {{"Cache-Control", "private, no-store ,max-age=0"}}, speed_grant_body(120), true},
      {"no-store after a tab", {{"Cache-Control", "private,\tno-store"}}, speed_grant_body(120), true},
      {"a longer word", {{"Cache-Control", "no-stored"}}, speed_grant_body(120), false},
      {"no-store only in the second header",
       {{"Cache-Control", "private"}, {"Cache-Control", "no-store"}},
       speed_grant_body(120),
       false},
      {"the first header says it", {{"Cache-Control", "no-store"}, {"Cache-Control", "public"}}, speed_grant_body(120), true},
      {"a control character", {{"Cache-Control", "no-store, \x01"}}, speed_grant_body(120), false},
  };
  // The rows share one world, and the answer is scripted anew before each request. The clock does
  // not move between them, so every lifetime is measured from the same instant.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world.api.script("speedtest/authorize", {.body = c.body, .headers = c.headers});
    auto grant = authorize();
    if (c.taken) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a grant.
      EXPECT_TRUE(grant.has_value()) << grant.error().code;
    } else {
      // Fatal, since the next line reads error(), which is there only when no grant was returned.
      // A wrongly taken grant therefore ends the whole table, not just its row.
      ASSERT_FALSE(grant.has_value());
      EXPECT_EQ(grant.error().code, "invalid_response");
    }
  }
}

TEST_F(SpeedAuthorize, StatusesOutside2xxMapToTheirCodes) {
  // The body and header are those of a good grant, so the status alone decides. A redirect such as
  // 302 ends with the same code as 404 and 500.
  const std::pair<int, const char*> cases[] = {
      {401, "speedtest_session_rejected"}, {403, "speedtest_session_rejected"}, {429, "speedtest_cooldown"},
      {404, "speedtest_unavailable"},      {500, "speedtest_unavailable"},      {302, "speedtest_unavailable"},
  };
  for (const auto& [status, code] : cases) {
    SCOPED_TRACE(status);
    world.api.script("speedtest/authorize", {.status = status, .body = speed_grant_body(120), .headers = kNoStore});
    auto grant = authorize();
    ASSERT_FALSE(grant.has_value());
    EXPECT_EQ(grant.error().code, code);
  }
}

TEST_F(SpeedAuthorize, AClockBefore1970TakesNoGrant) {
  world.api.script("speedtest/authorize", {.body = speed_grant_body(120), .headers = kNoStore});
  // Five seconds before the epoch has no unsigned Unix time to compare expires_at with. The answer
  // itself is good, so the refusal comes from the clock alone.
  world.clock.set_system(std::chrono::system_clock::time_point(-std::chrono::seconds(5)));
  auto grant = authorize();
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error().code, "invalid_response");
}

TEST_F(SpeedAuthorize, AGuardedClientThatCannotBeHadAsksNothing) {
  FakeScript script;
  // The service refuses the operation that gives the guarded client its address. The API is still
  // scripted with a good grant, so the empty request list at the end shows that the attempt
  // stopped before the API was asked.
  script.by_op["get_guarded_control_address"] = {FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})")};
  world.service.set_script(script);
  world.api.script("speedtest/authorize", {.body = speed_grant_body(120), .headers = kNoStore});
  auto grant = authorize();
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error().code, "transient");
  EXPECT_TRUE(world.api.requests_to("speedtest/authorize").empty());
}

TEST_F(SpeedAuthorize, NoAnswerIsNetworkUnavailableAndABodyCutShortIsTransient) {
  // A port on which nothing listens: the connection is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the system choose a free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Writes the chosen port back into address. The socket is closed without ever listening, and the
  // number is then used as the dead port.
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  // A copy of the working settings with only the port and the address changed, so the client
  // differs from the world's own in nothing but where it connects.
  AccountApiSettings nowhere = world.api.settings();
  nowhere.port = ntohs(address.sin_port);
  nowhere.resolve_address = "127.0.0.1";
  auto unreachable = build_api_client(world.runtime.executor(), world.locks,
                                      GatewayDeps{world.pipe(), *world.https, world.credentials, world.clock, nowhere});
  ASSERT_TRUE(unreachable.has_value());
  auto refused = authorize(**unreachable);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "speedtest_network_unavailable");

  // The status and half the body arrive, then the server gives up on the rest.
  world.api.script("speedtest/authorize",
                   {.body = speed_grant_body(120), .headers = kNoStore, .stall = ScriptedAnswer::Stall::after_status});
  const SecretText token(testing::kWorldAccessToken);
  // Spawned rather than blocked on, because this thread has to release the stalled answer while
  // the authorisation is still waiting for it.
  auto pending = world.runtime.spawn(authorize_speed_test(*world.gateway, token));
  // Waits until the server has seen the request, for at most 1000 rounds of 10 ms, about 10 s. The
  // refused attempt above went to another port, so the list starts empty. A task that finishes
  // during the wait fails the test, since the body has not been let go yet.
  for (int i = 0; world.api.requests_to("speedtest/authorize").empty() && i < 1000; ++i) {
    ASSERT_FALSE(pending.finished_within(std::chrono::milliseconds(10)));
  }
  world.api.server().release_stalls();
  auto cut = pending.join();
  // The outer result is the task's and must be good; the inner one holds the authorisation's
  // error.
  ASSERT_TRUE(cut.has_value());
  ASSERT_FALSE(cut->has_value());
  EXPECT_EQ(cut->error().code, "transient");
}

}  // namespace
}  // namespace vuvo::gateway
