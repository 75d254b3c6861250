// The transport policy refresh against the fake account API and the fake service: when it fetches,
// what it records, what it writes and announces, and what the service is sent.
#include "gateway/transport_policy_fetch.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/faulty_state_files.h"
#include "fixtures/gateway_state.h"
#include "platform/random.h"

namespace vuvo::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::ScriptedAnswer;
using Step = testing::FaultyStateFiles::Step;

const std::string kAccess(43, 'a');
const std::string kRefresh(43, 'r');

TransportPolicy policy_with(const std::string& revision, std::uint64_t ttl = 600) {
  TransportPolicy p = default_transport_policy();
  p.policy_revision = "sha256:" + revision + std::string(64 - revision.size(), '0');
  p.cache_ttl_seconds = ttl;
  return p;
}

std::string text_of(const TransportPolicy& p) {
  std::string out;
  transport_policy_json_text(p, out);
  return out;
}

class RecordingEmitter final : public desktop_session::EventEmitter {
 public:
  void emit(std::string_view name, std::string payload_json) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), std::move(payload_json));
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class NoRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};

class PolicyRefresh : public testing::GatewayFixture {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.empty());
    GatewayFixture::SetUp();
    ASSERT_TRUE(fake.start());
  }
  void TearDown() override {
    api.server().release_stalls();
    GatewayFixture::TearDown();
    if (!root_.empty()) fs::remove_all(root_);
  }

  fs::path cache_file() const { return root_ / "data" / desktop::kTransportPolicyFile; }
  void put_cache(const TransportPolicy& p, std::uint64_t fetched_at) {
    fs::create_directories(cache_file().parent_path());
    std::ofstream(cache_file()) << desktop::cached_policy_json_text({p, fetched_at});
  }
  std::string cache_text() const {
    std::ifstream in(cache_file());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  void hold_session(std::chrono::seconds lifetime = 3600s) { GatewayFixture::hold_session(kAccess, kRefresh, lifetime); }
  // Forgets what this process knew of the policy and the session, as a new start would.
  void start_over(bool with_session) {
    auto done = runtime.block_on([](GatewayState& s) -> Task<bool> {
      {
        auto cache = co_await s.policy_cache.lock();
        *cache = desktop::PolicyCacheState{};
      }
      auto session = co_await s.session.lock();
      session->reset();
      co_return true;
    }(*state));
    ASSERT_TRUE(done.has_value());
    if (with_session) hold_session();
    fake.forget_received();
  }
  void serve(const TransportPolicy& p) { api.script("transport-policy", {.body = text_of(p)}); }
  bool refresh(bool force) {
    auto r = runtime.block_on(refresh_transport_policy(app, *state, force));
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(false);
  }
  desktop::PolicyCacheState cache_state() {
    auto r = runtime.block_on([](GatewayState& s) -> Task<desktop::PolicyCacheState> {
      auto g = co_await s.policy_cache.lock();
      co_return *g;
    }(*state));
    return r.value_or(desktop::PolicyCacheState{});
  }
  std::size_t fetches() const { return api.requests_to("transport-policy").size(); }
  // The policies the service was handed, in order.
  std::vector<std::string> sent_to_service() const {
    std::vector<std::string> bodies;
    for (const auto& frame : fake.received())
      if (frame.op == "set_transport_policy") bodies.push_back(frame.body);
    return bodies;
  }
  static bool carries(const std::string& frame, const TransportPolicy& p) {
    return frame.find(p.policy_revision) != std::string::npos;
  }

  static fs::path make_root() {
    char tmpl[] = "/tmp/vuvo-policy-XXXXXX";
    return ::mkdtemp(tmpl) != nullptr ? fs::path(tmpl) : fs::path();
  }

  fs::path root_ = make_root();
  std::unique_ptr<platform::StateFiles> real_files = platform::make_linux_state_files();
  testing::FaultyStateFiles files{*real_files};
  NoRandom random;
  desktop::StateFolder folder{files, platform::AppDataFolder::at(root_ / "data"), random};
  RecordingEmitter emitter;
  AppHandle app{folder, emitter};
};

TEST_F(PolicyRefresh, FreshCacheFileIsSentWithoutFetching) {
  const TransportPolicy cached = policy_with("c1");
  put_cache(cached, clock.unix_seconds() - 10);
  hold_session();
  serve(policy_with("9a"));
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 0u);
  const auto sent = sent_to_service();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(carries(sent[0], cached));
  EXPECT_EQ(cache_state().last_fetch_result, "");
}

TEST_F(PolicyRefresh, DueFetchesAreSpacedAMinuteApartWhateverTheirOutcome) {
  hold_session();
  api.script("transport-policy", {.status = 500});
  EXPECT_TRUE(refresh(false)) << "a failed fetch still hands the policy in force over";
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(cache_state().last_fetch_result, "transient");
  clock.advance(30s);
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 1u) << "30 s after a due attempt";
  clock.advance(30s);
  serve(policy_with("a1"));
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 2u) << "60 s after it";
  EXPECT_EQ(cache_state().last_fetch_result, "fetched");
  const auto sent = sent_to_service();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(carries(sent[0], default_transport_policy()));
  EXPECT_TRUE(carries(sent[2], policy_with("a1")));
  // Fresh now: no fetch however long since the last attempt, until the policy's own ttl runs out.
  clock.advance(599s);
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 2u);
  clock.advance(1s);
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(PolicyRefresh, CachedPolicyFromTheFutureIsStaleButAClockSetBackHoldsTheSpacing) {
  hold_session(24h);
  // A file written "later" than now is not taken at all.
  put_cache(policy_with("f0"), clock.unix_seconds() + 3600);
  const TransportPolicy fetched = policy_with("f1");
  serve(fetched);
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 1u) << "the file from the future was not fresh";
  // The clock goes back two hours: the cached policy now dates from the future and is stale, but
  // the last attempt does too, so no run is due until the clock passes it by a minute.
  clock.set_system(clock.system_now() - 2h);
  EXPECT_TRUE(refresh(false));
  clock.advance(2h);
  EXPECT_TRUE(refresh(false));
  EXPECT_EQ(fetches(), 1u);
  const auto sent = sent_to_service();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(carries(sent[2], fetched)) << "a stale policy stays in force";
  clock.set_system(clock.system_now() - 2h);
  EXPECT_TRUE(refresh(true)) << "a forced run fetches whatever the clock says";
  EXPECT_EQ(fetches(), 2u);
}

// How each run that finds no policy to accept ends, forced and not.
TEST_F(PolicyRefresh, ForcedRunWithoutAnAcceptedPolicyAsksNothingOfTheService) {
  TransportPolicy conflicting = policy_with("c1");
  conflicting.cache_ttl_seconds = 300;  // the same revision as the cache with other content
  struct Case {
    const char* name;
    bool session;
    ScriptedAnswer answer;
    std::string_view result;  // last_fetch_result afterwards; "" for unchanged
  };
  const Case cases[] = {
      {"no session", false, {.body = text_of(policy_with("9a"))}, ""},
      {"transient", true, {.status = 500}, "transient"},
      {"rejected", true, {.status = 401}, "rejected"},
      {"redirect", true, {.status = 302, .headers = {{"Location", "https://elsewhere.example/"}}}, "transient"},
      {"not a policy", true, {.body = R"({"policy_version":1})"}, "invalid_response"},
      {"merge refusal", true, {.body = text_of(conflicting)}, "invalid_response"},
  };
  for (const Case& c : cases) {
    for (const bool force : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (force ? ", forced" : ", due"));
      // As a new process finds it: a stale cache file, nothing read or attempted yet.
      put_cache(policy_with("c1"), clock.unix_seconds() - 601);
      start_over(c.session);
      api.script("transport-policy", c.answer);
      const std::size_t before = fetches();
      EXPECT_EQ(refresh(force), !force);
      EXPECT_EQ(fetches() - before, c.session ? 1u : 0u);
      EXPECT_EQ(cache_state().last_fetch_result, c.result);
      EXPECT_EQ(sent_to_service().size(), force ? 0u : 1u);
      if (!force && !sent_to_service().empty()) {
        EXPECT_TRUE(carries(sent_to_service()[0], policy_with("c1")));
        EXPECT_NE(sent_to_service()[0].find("\"cache_ttl_seconds\":600"), std::string::npos)
            << "the cached policy, not the refused one";
      }
      EXPECT_TRUE(emitter.events().empty());
    }
  }
}

TEST_F(PolicyRefresh, ChangedPolicyIsWrittenAndAnnouncedAndAnIdenticalOneIsNot) {
  hold_session();
  const TransportPolicy fetched = policy_with("b1");
  serve(fetched);
  EXPECT_TRUE(refresh(true));
  const auto request = api.requests_to("transport-policy");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].method, "GET");
  EXPECT_EQ(request[0].header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(request[0].header("Authorization"), "Bearer " + kAccess);
  EXPECT_EQ(cache_text(), desktop::cached_policy_json_text({fetched, clock.unix_seconds()}));
  auto events = emitter.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "transport-policy-changed");
  EXPECT_EQ(events[0].second, text_of(fetched));
  EXPECT_EQ(cache_state().last_fetch_result, "fetched");

  // The same policy again: fetched_at renewed in memory only, nothing written, nothing announced.
  const int renames = files.calls(Step::rename);
  clock.advance(10s);
  EXPECT_TRUE(refresh(true));
  EXPECT_EQ(files.calls(Step::rename), renames);
  EXPECT_EQ(emitter.events().size(), 1u);
  EXPECT_EQ(cache_state().last_fetch_result, "fetched");
  EXPECT_EQ(cache_state().cached->fetched_at, clock.unix_seconds());
  const auto sent = sent_to_service();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(carries(sent[1], fetched));
}

TEST_F(PolicyRefresh, UnwrittenCacheKeepsTheNewPolicyInForceAndStillAnnouncesIt) {
  hold_session();
  files.fail_at(Step::rename);
  serve(policy_with("d1"));
  EXPECT_TRUE(refresh(true)) << "accepted: the service gets it";
  EXPECT_EQ(cache_state().last_fetch_result, "cache_write_failed");
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(emitter.events().size(), 1u);
  auto view = runtime.block_on(read_transport_policy_view(app, *state));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, policy_with("d1"));

  // No data folder at all: nothing written, the merge's own outcome kept, the window still told.
  desktop::StateFolder nowhere{files, platform::AppDataFolder::for_user(""), random};
  AppHandle lost{nowhere, emitter};
  files.heal();
  serve(policy_with("d2"));
  auto r = runtime.block_on(refresh_transport_policy(lost, *state, true));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(cache_state().last_fetch_result, "fetched");
  EXPECT_FALSE(fs::exists(cache_file()));
  EXPECT_EQ(emitter.events().size(), 2u);
}

TEST_F(PolicyRefresh, BodyCapIsExactly16384Bytes) {
  hold_session();
  for (const std::size_t size : {std::size_t{16384}, std::size_t{16385}}) {
    SCOPED_TRACE(size);
    std::string body = text_of(policy_with(size == 16384 ? "e1" : "e2"));
    body.resize(size, ' ');
    api.script("transport-policy", {.body = body});
    const bool accepted = refresh(true);
    EXPECT_EQ(accepted, size == 16384);
    EXPECT_EQ(cache_state().last_fetch_result, size == 16384 ? "fetched" : "invalid_response");
  }
  EXPECT_EQ(cache_state().cached->policy, policy_with("e1"));
}

TEST_F(PolicyRefresh, LimitCoversTheControlAddressExchangeAndTheSlowAnswer) {
  hold_session();
  state->policy_fetch_limit = 400ms;
  // The API answers nothing until the test ends.
  api.script("transport-policy", {.body = text_of(policy_with("7a")), .stall = ScriptedAnswer::Stall::before_status});
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(refresh(true));
  EXPECT_EQ(cache_state().last_fetch_result, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(sent_to_service().empty());

  // The service is slow to name the control address: the limit has run out before any HTTPS.
  FakeScript script;
  FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"version":1})");
  slow.delay = 2s;
  script.by_op["get_guarded_control_address"] = {slow};
  fake.set_script(script);
  serve(policy_with("7b"));
  const std::size_t before = fetches();
  started = std::chrono::steady_clock::now();
  EXPECT_FALSE(refresh(true));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the run did not wait for the service";
  EXPECT_EQ(cache_state().last_fetch_result, "timeout");
  EXPECT_EQ(fetches(), before);
}

// A client that counts its limit coarsely and gives up in the last milliseconds of it, as the
// platform's does (within the last one) when nothing answers: the run still ends as the time-out it is.
class EarlyGivingUpClient final : public platform::HttpsClient {
 public:
  Result<platform::HttpsResponse> send(const platform::HttpsRequest& request) override {
    if (!request.timeout) return fail("send_failed", "no limit was given");
    std::this_thread::sleep_for(*request.timeout - 2ms);
    return fail("send_failed", "Operation timed out");
  }
};

TEST_F(PolicyRefresh, AClientGivingUpJustBeforeItsLimitIsStillTheTimeout) {
  hold_session();
  state->policy_fetch_limit = 300ms;
  state->client = std::make_shared<EarlyGivingUpClient>();
  EXPECT_FALSE(refresh(true));
  EXPECT_EQ(cache_state().last_fetch_result, "timeout");
  EXPECT_TRUE(sent_to_service().empty());
}

// The limit runs out while the HTTPS job still waits for a thread of a busy pool: the run has ended
// (its token wiped, its frames gone) when the job finally starts. The job reads only what it owns
// (the address sanitizer reports any read of the abandoned frames) and, with no time left, sends
// nothing.
TEST_F(PolicyRefresh, JobQueuedPastTheLimitOwnsItsRequestAndSendsNothing) {
  hold_session();
  serve(policy_with("8a"));
  state->policy_fetch_limit = 1500ms;
  // The control address comes after 500 ms; meanwhile the pool fills up, so the HTTPS job posted
  // after it queues behind the held jobs until well after the limit.
  FakeScript script;
  FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"version":1})");
  slow.delay = 500ms;
  script.by_op["get_guarded_control_address"] = {slow};
  fake.set_script(script);
  testing::PoolHold busy(runtime);
  auto run = runtime.spawn(refresh_transport_policy(app, *state, true));
  ASSERT_FALSE(fake.wait_received(1).empty());
  busy.hold();
  ASSERT_TRUE(busy.wait_started(desktop_runtime::RuntimeOptions{}.blocking_threads))
      << "the control address exchange ended and its thread took the last held job";
  auto ended = run.join();
  ASSERT_TRUE(ended.has_value()) << ended.error().message;
  EXPECT_FALSE(*ended);
  EXPECT_EQ(cache_state().last_fetch_result, "timeout");
  busy.release();
  busy.drain();
  EXPECT_EQ(fetches(), 0u) << "a request went out after the fetch was given up";
}

TEST_F(PolicyRefresh, ServiceRefusingThePolicyIsFalseAndTheCacheKeepsIt) {
  hold_session();
  FakeScript script;
  script.by_op["set_transport_policy"] = {FakeAnswer::reply(R"({"ok":false,"version":1,"error":"operation_busy"})")};
  fake.set_script(script);
  serve(policy_with("5a"));
  EXPECT_FALSE(refresh(true));
  EXPECT_EQ(cache_state().cached->policy, policy_with("5a"));
  EXPECT_TRUE(fs::exists(cache_file()));
  // No service at all: false as well.
  ASSERT_TRUE(fake.stop());
  EXPECT_FALSE(refresh(false));
}

}  // namespace
}  // namespace vuvo::gateway
