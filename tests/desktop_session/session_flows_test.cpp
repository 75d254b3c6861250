// The session flows under real interleavings, against the scriptable fake service (a real process on
// the service's pipe) and the fake account API (a real TLS server on loopback). Races are ordered
// with the API's stall (a latch the test releases) and by waiting for what the peers record, never
// by sleeping; the 90 s and 1 s gates run on an injected clock and sleeper.
#include "desktop_session/session_flows.h"

#include "desktop_session/flows_fixture.h"
#include "gateway/transport_policy_fetch.h"

namespace vuvo::desktop_session {
namespace {

// ---- connect

TEST_F(SessionFlowsTest, ConnectSendsTheSelectionAndRemembersItOnlyWhenAdmitted) {
  hold_session();
  // The number after a reply is how many requests it answers: the first connect gets "preparing",
  // the second gets kBusy. A reply without a number goes on answering.
  script({{"connect", {FakeAnswer::reply(phase("preparing"), 1), FakeAnswer::reply(kBusy, 1)}}});
  auto first = run(user_connect("port_" + std::string(24, 'p'), "UDP"));
  ASSERT_TRUE(first.has_value()) << first.error().code;
  EXPECT_TRUE(first->ok);
  EXPECT_TRUE(process.session_owner_armed.load());
  EXPECT_EQ(policy_forces, std::vector<bool>{true}) << "the connect forces a policy fetch";
  auto stored = desktop::load_everyday_preferences(flows->state);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->mode, "UDP");
  EXPECT_EQ(stored->locationId, kLocation);
  EXPECT_EQ(stored->portId, "port_" + std::string(24, 'p'));
  const auto frames = fake.received();
  // The frames also hold whatever else the flow asked of the service, so the connect is looked up
  // by its op, not by its position.
  const auto sent = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.op == "connect"; });
  ASSERT_NE(sent, frames.end());
  EXPECT_NE(sent->body.find(kAccess1), std::string::npos) << "the session's token goes with the connect";
  EXPECT_NE(sent->body.find("\"filtering\":{"), std::string::npos) << "the provider's resolver sends the intent";

  // A refusal comes back as it is and leaves the preferences alone.
  auto refused = run(user_connect(std::nullopt, "TCP"));
  // A refusal by the service is a value with `ok` false, not an error of the flow. The stored mode
  // is still the UDP of the first connect, although this one asked for TCP.
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "operation_busy");
  EXPECT_EQ(desktop::load_everyday_preferences(flows->state)->mode, "UDP");
}

// None of the three connects reaches the service, but they differ in what they leave behind. The
// mode and policy refusals end with the owner flag clear, while the port refusal ends with it set.
TEST_F(SessionFlowsTest, ConnectRefusalsBeforeTheServiceIsAsked) {
  struct Case {
    const char* name;
    std::string mode;
    std::optional<std::string> port;
    bool policy;
    const char* code;
    bool armed;  // the flag after the run
  };
  const Case cases[] = {
      {"lower-case mode", "udp", std::nullopt, true, "unsupported_mode", false},
      {"port without UDP", "TCP", "port_" + std::string(24, 'p'), true, "invalid_response", true},
      {"policy not taken", "TCP", std::nullopt, false, "transport_policy_service_unavailable", false},
  };
  hold_session();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process.session_owner_armed = false;
    policy_answer = c.policy;
    // A connect claims a generation even when it is then refused, so each case moves the counter
    // by one. An older connect still under way would therefore give way to a refused one.
    const auto before = gw->connection_generation.load();
    auto r = run(user_connect(c.port, c.mode));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(process.session_owner_armed.load(), c.armed);
    EXPECT_EQ(gw->connection_generation.load(), before + 1) << "the claim stands";
  }
  EXPECT_EQ(count_op("connect"), 0u);
}

TEST_F(SessionFlowsTest, CustomDnsSendsNoFilteringAndNeverReadsTheIntentFile) {
  hold_session();
  std::filesystem::create_directories(fake.root() / "data");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the connect reads it.
  std::ofstream(fake.root() / "data" / "dns-preferences.beta.json")
      << R"({"mode":"custom","custom":{"primary":"9.9.9.9","secondary":null}})";
  // An intent file that cannot be read would fail the connect if it were read.
  std::filesystem::create_directories(fake.root() / "data" / "dns-filtering.beta.json");
  script({{"connect", {FakeAnswer::reply(phase("preparing"))}}});
  auto r = run(user_connect());
  ASSERT_TRUE(r.has_value()) << r.error().code;
  const auto frames = fake.received();
  const auto sent = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.op == "connect"; });
  ASSERT_NE(sent, frames.end());
  // In custom mode the resolver's address takes the place of the filtering intent, so the frame
  // must carry the one and not the other.
  EXPECT_EQ(sent->body.find("\"filtering\":{"), std::string::npos);
  EXPECT_NE(sent->body.find("9.9.9.9"), std::string::npos);
}

TEST_F(SessionFlowsTest, AnAdmittedConnectWhosePreferencesCannotBeWrittenReportsStorageAndReleasesTheLock) {
  hold_session();
  // The reply has no count, so it admits both connects of this test: the one whose preferences
  // fail and the one after it.
  script({{"connect", {FakeAnswer::reply(phase("preparing"))}}});
  std::filesystem::create_directories(preferences_file());  // the file's name is taken by a folder
  auto r = run(user_connect());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "storage");
  EXPECT_EQ(count_op("connect"), 1u) << "the service got the connect all the same";
  std::filesystem::remove(preferences_file());
  // A connect that returned its storage error while still holding connection_lock would leave this
  // second one waiting. Removing the empty folder first lets the preferences be written this time.
  auto again = run(user_connect());
  EXPECT_TRUE(again.has_value()) << "connection_lock was given back";
}

TEST_F(SessionFlowsTest, AnAutomaticConnectAfterTheUserDisconnectedIsCancelledWithoutPipeTraffic) {
  hold_session();
  everyday.user_disconnected = true;
  // The generation matches here, so the user's disconnect is the one thing that can cancel the
  // connect. The second half turns this round: the flag is clear and the generation is five ahead
  // of the counter.
  auto r = run(run_connect_flow(*flows, gw->connection_generation.load(), kLocation, "Automatic", std::nullopt));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "cancelled");
  everyday.user_disconnected = false;
  auto stale = run(run_connect_flow(*flows, gw->connection_generation.load() + 5, kLocation, "Automatic", std::nullopt));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().code, "cancelled");
  // Covers both halves: the checks come before anything is sent on the pipe, questions about the
  // state included.
  EXPECT_TRUE(fake.received().empty());
}

// The first connect waits in its token renewal (the API holds the answer); a second intent claims
// the next generation meanwhile. Released, the first reaches connection_lock and gives way.
TEST_F(SessionFlowsTest, TwoOverlappingConnectsOnlyTheSecondSends) {
  // A lifetime of 0s makes the token stale, which forces the connect into a renewal, and there the
  // stalled answer holds it.
  hold_session(kAccess1, kRefresh1, 0s);
  script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
  script({{"connect", {FakeAnswer::reply(phase("preparing"))}}});
  auto first = runtime.spawn(user_connect());
  ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == 1; }));
  auto second = runtime.spawn(user_connect(std::nullopt, "TCP"));
  // The counter starts at 0 and each connect adds one, so 2 means both have made their claim.
  // Releasing the stall before that could let the first connect through with its claim still the
  // newest.
  ASSERT_TRUE(eventually([&] { return gw->connection_generation.load() == 2; }));
  api.server().release_stalls();
  auto a = first.join();
  auto b = second.join();
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_FALSE(a->has_value());
  EXPECT_EQ(a->error().code, "cancelled");
  ASSERT_TRUE(b->has_value()) << b->error().code;
  EXPECT_EQ(count_op("connect"), 1u);
  // The first connect asked for WireGuard and the second for TCP, so the stored mode tells which
  // of the two was sent.
  EXPECT_EQ(desktop::load_everyday_preferences(flows->state)->mode, "TCP");
}

// ---- session owner

TEST_F(SessionFlowsTest, OwnerRoundRefreshesOnlyInActivePhasesAndOncePer90Seconds) {
  hold_session();
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  struct Case {
    const char* state;
    bool refreshes;
  };
  const Case cases[] = {{"preparing", false}, {"disconnected", false}, {"internet_blocked", false},
                        {"update_guard", false}, {"disconnecting", false}, {"issue", true},
                        {"protected", true},     {"verifying", true},      {"switching", true},
                        {"reconnecting", true}};
  // The gate is counted from `last`, which the round updates itself. For an active phase, a
  // refresh at 90 s closes the gate, the round 89 s later finds it shut, and the next case starts
  // one second after that with a further 90 s.
  auto last = clock.boot_now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    // The reply has `ok` false on purpose: the round goes by the phase named in `state`, and must
    // refresh in "protected" even so.
    script({{"get_connection_state", {FakeAnswer::reply(phase(c.state, false))}}});
    // Clearing the service's record lets count_op speak for this case alone. The API's record
    // keeps growing, so its requests are compared with the number taken before the round.
    fake.forget_received();
    const auto before = api.requests_to("session/refresh").size();
    clock.advance(90s);
    run(run_session_owner_round(*flows, last));
    EXPECT_EQ(api.requests_to("session/refresh").size(), before + (c.refreshes ? 1 : 0));
    // A successful refresh is followed by handing the new token to the service once; a phase
    // without a refresh hands over nothing.
    EXPECT_EQ(count_op("renew_access_token"), c.refreshes ? 1u : 0u);
    // Inside the gate nothing is asked of the API, whatever the phase.
    clock.advance(89s);
    run(run_session_owner_round(*flows, last));
    EXPECT_EQ(api.requests_to("session/refresh").size(), before + (c.refreshes ? 1 : 0));
    clock.advance(1s);
  }
}

// Asleep for two hours with a token good for ten minutes and the owner's gate half open: once awake,
// every reader of the session takes the token for expired and the owner refreshes on its next pass,
// as they do after two hours awake. (The monotonic clock stands still across the suspend.)
TEST_F(SessionFlowsTest, TimeAsleepCountsTowardsTheTokensLifetimeAndTheOwnersGate) {
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  const gateway::AppHandle app{flows->state, events};
  api.script("transport-policy", {.status = 500});
  struct Case {
    const char* name;
    std::function<void()> act;
    std::size_t refreshes;  // requests to session/refresh after the suspend
  };
  auto last = clock.boot_now();
  const Case cases[] = {
      {"the access token asked for",
       [&] {
         // The caller gets the renewed token, not the one that ran out during the suspend.
         auto token = run(gateway::ensure_access_token(*gw));
         ASSERT_TRUE(token.has_value()) << token.error().code;
         EXPECT_EQ(token->view(), kAccess2);
       },
       1},
      {"restore", [&] { EXPECT_TRUE(run(run_restore(*flows)).has_value()); }, 1},
      {"policy fetch",
       [&] {
         // The fallback is true so that a task the runtime could not finish fails this check as
         // well, instead of passing for a fetch that was not taken.
         EXPECT_FALSE(runtime.block_on(gateway::refresh_transport_policy(app, *gw, true)).value_or(true));
         EXPECT_TRUE(api.requests_to("transport-policy").empty()) << "no token in date: no fetch";
       },
       0},
      {"owner pass", [&] { run(run_session_owner_round(*flows, last)); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hold_session(kAccess1, kRefresh1, 600s);
    // The cases capture `last` by reference, so the owner pass sees this value. With 45 s gone the
    // gate would still be shut without the suspend; with two hours added it is long open.
    last = clock.boot_now() - 45s;
    const auto monotonic = clock.monotonic_now();
    // Moves the boot clock by 7200 s and leaves the monotonic one, as the next check confirms. A
    // flow that measured with the monotonic clock would see no time pass and keep using the 600 s
    // token.
    clock.suspend(2h);
    ASSERT_EQ(clock.monotonic_now(), monotonic);
    const auto before = api.requests_to("session/refresh").size();
    c.act();
    EXPECT_EQ(api.requests_to("session/refresh").size() - before, c.refreshes);
  }
}

TEST_F(SessionFlowsTest, OwnerRoundWithTheServiceStoppedRefreshesNothing) {
  hold_session();
  ASSERT_TRUE(fake.stop());
  // The gate has been open for an hour, so it cannot be what holds the refresh back: without a
  // phase from the service the round does not ask the API.
  auto last = clock.boot_now() - 1h;
  run(run_session_owner_round(*flows, last));
  EXPECT_TRUE(api.requests_to("session/refresh").empty());
}

TEST_F(SessionFlowsTest, OwnerRoundTransientRefreshWaitsTheWholeGateBeforeTrying) {
  hold_session();
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  script_refresh({.status = 500});
  // The attempt made here fails, yet it moves `last` all the same. The round 60 s later is
  // therefore inside the gate, and the one at 90 s tries again. Otherwise an API in trouble would
  // be asked on every pass.
  auto last = clock.boot_now() - 90s;
  run(run_session_owner_round(*flows, last));
  ASSERT_EQ(api.requests_to("session/refresh").size(), 1u);
  clock.advance(60s);
  run(run_session_owner_round(*flows, last));
  EXPECT_EQ(api.requests_to("session/refresh").size(), 1u);
  clock.advance(30s);
  run(run_session_owner_round(*flows, last));
  EXPECT_EQ(api.requests_to("session/refresh").size(), 2u);
  // Neither attempt brought a new token, so there was nothing to hand to the service.
  EXPECT_EQ(count_op("renew_access_token"), 0u);
}

TEST_F(SessionFlowsTest, OwnerRoundSendsNoTokenWhenAnIntentMovedTheGenerationMidPass) {
  hold_session();
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
  auto last = clock.boot_now() - 90s;
  auto pass = runtime.spawn(run_session_owner_round(*flows, last));
  // The pass has read its generation and is waiting for the API by now, so the increment below
  // falls between that reading and the sending of the token.
  ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == 1; }));
  gw->connection_generation.fetch_add(1);  // a user's connect or disconnect meanwhile
  api.server().release_stalls();
  ASSERT_TRUE(pass.join().has_value());
  // The pass looks at the generation again after the renewal. Handing over the token now would mix
  // into a connection that a newer intent has taken charge of.
  EXPECT_EQ(count_op("renew_access_token"), 0u);
  EXPECT_EQ(store.stored(), kRefresh2) << "the renewal itself stands";
}

TEST_F(SessionFlowsTest, OwnerRoundRejectionStopsTheConnectionTellsThePageAndStaysArmed) {
  hold_session();
  process.session_owner_armed = true;
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  // A 401 is a final refusal, unlike the 500 of the transient test: the stored token and the
  // session are both dropped and the running connection is ended.
  script_refresh({.status = 401});
  const auto before = gw->connection_generation.load();
  auto last = clock.boot_now() - 90s;
  run(run_session_owner_round(*flows, last));
  EXPECT_EQ(count_op("disconnect"), 1u);
  // The disconnect counts as an intent of its own and claims a generation, so a connect begun
  // earlier finds its number out of date.
  EXPECT_EQ(gw->connection_generation.load(), before + 1);
  // Compares the whole list, so a second event would fail the test too. The payload is the JSON
  // text null.
  EXPECT_EQ(events.events(), (std::vector<std::pair<std::string, std::string>>{{"vuvo-session-expired", "null"}}));
  EXPECT_TRUE(process.session_owner_armed.load());
  EXPECT_FALSE(has_session());
  EXPECT_FALSE(store.stored().has_value());
}

// Ends the thread after a number of pauses.
class CountingOwnerSleeper final : public OwnerSleeper {
 public:
  explicit CountingOwnerSleeper(int pauses) : left_(pauses) {}
  bool sleep(std::chrono::milliseconds duration, std::stop_token) override {
    EXPECT_EQ(duration, kSessionOwnerPause);
    // The decrement comes after the comparison: a sleeper made with 3 answers true three times and
    // false on the fourth call, which gives the thread three passes.
    return left_-- > 0;
  }

 private:
  int left_;
};

TEST_F(SessionFlowsTest, OwnerThreadIsSilentWhileDisarmedAndAsksEachPauseWhileArmed) {
  hold_session();
  script({{"get_connection_state", {FakeAnswer::reply(phase("disconnected"))}}});
  CountingOwnerSleeper three(3);
  // The loop returns when the sleeper answers false, so it runs to its end right here and needs no
  // thread of its own. Disarmed, its three passes send nothing on the pipe.
  run_session_owner_thread(*flows, runtime, three);
  EXPECT_TRUE(fake.received().empty());
  process.session_owner_armed = true;
  CountingOwnerSleeper again(3);
  run_session_owner_thread(*flows, runtime, again);
  // One question for each of the three pauses. The phase is "disconnected", so none of them goes
  // on to the API.
  EXPECT_EQ(count_op("get_connection_state"), 3u);
  EXPECT_TRUE(api.requests_to("session/refresh").empty());
}

TEST_F(SessionFlowsTest, ArmingLeavesTheFlagClearOutsideAnActiveConnection) {
  hold_session();
  // A blocked internet is not an active connection, so arming asks for the phase and stops there.
  // With "reconnecting" it hands over the session's token and sets the flag.
  script({{"get_connection_state", {FakeAnswer::reply(phase("internet_blocked"))}}});
  run(arm_session_owner(*flows));
  EXPECT_FALSE(process.session_owner_armed.load());
  EXPECT_EQ(count_op("renew_access_token"), 0u);
  script({{"get_connection_state", {FakeAnswer::reply(phase("reconnecting"))}}});
  run(arm_session_owner(*flows));
  EXPECT_TRUE(process.session_owner_armed.load());
  EXPECT_EQ(count_op("renew_access_token"), 1u);
}

// ---- resume after an update

std::string guard_reply(bool verified, const std::string& payload_valid, const std::string& intent) {
  // `payload_valid` is a piece of raw JSON with its own leading comma, so an empty string leaves
  // the key out altogether. `intent` is raw JSON as well, either an object or null.
  return std::string(R"({"ok":true,"update_guard":{"active":true,"guard_verified":)") + (verified ? "true" : "false") +
         payload_valid + R"(,"intent":)" + intent + R"(},"version":1})";
}
std::string vuvo_intent(const std::string& dns_mode = "vuvo") {
  // `custom` has addresses in the custom mode alone and is null otherwise. The intent spells its
  // mode "wireguard" in lower case, unlike the "WireGuard" that the connect flow takes from the
  // page.
  const std::string custom = dns_mode == "custom" ? R"({"primary":"9.9.9.9","secondary":null})" : "null";
  return R"({"location_id":")" + kLocation + R"(","mode":"wireguard","port_id":null,"dns_configuration":{"mode":")" +
         dns_mode + R"(","custom":)" + custom + "}}";
}

class ResumeTest : public SessionFlowsTest {
 protected:
  gateway::ApiSession fresh_session(std::uint64_t expires_in = 900) {
    // The lifetime is given twice, as the moment of expiry on the boot clock and as the plain
    // number of seconds, both from the same `expires_in`.
    return {SecretText(kAccess1), SecretText(kRefresh1), gateway::session_expiry(clock.boot_now(), expires_in),
            expires_in};
  }
  // The caller's hold of sign_in_lock, as vpn_login and run_restore have it.
  Result<gateway::AccountCatalog> resume(gateway::ApiSession session) {
    auto task = [](SessionFlows& f, gateway::ApiSession s) -> Task<Result<gateway::AccountCatalog>> {
      // The guard lives in this coroutine's frame until the resume has ended, so the lock is held
      // over every wait inside it.
      auto sign_in = co_await f.gateway.locks.sign_in_lock.lock();
      auto inner = resume_after_update(f, std::move(s));
      co_return co_await std::move(inner);
    }(*flows, std::move(session));
    auto spawned = runtime.spawn(std::move(task));
    // A resume that tried to take sign_in_lock again would wait for the lock its own caller holds.
    // The limit of 20 s turns that into a failed test instead of a run that does not end.
    if (!spawned.finished_within(20s)) {
      ADD_FAILURE() << "the resume hangs";
      spawned.drop();  // a waiter on a lock leaves at once
    }
    auto joined = spawned.join();
    if (!joined) return std::unexpected(joined.error());
    return std::move(*joined);
  }
};

TEST_F(ResumeTest, ProtectedOnTheThirdPollArmsTheOwnerAndLoadsTheAccount) {
  script({{"get_update_guard", {FakeAnswer::reply(guard_reply(true, R"(,"payload_valid":true)", vuvo_intent()))}},
          {"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"get_connection_state",
           {FakeAnswer::reply(phase("verifying"), 2), FakeAnswer::reply(phase("protected"), 1)}}});
  // The phase reads "verifying" twice and "protected" once, so the third poll ends the loop.
  auto r = resume(fresh_session());
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_EQ(r->locations.size(), 1u);
  EXPECT_TRUE(process.session_owner_armed.load());
  // Three polls come with three pauses, where pausing between the polls alone would give two. The
  // count would also show a resume that went on polling after "protected".
  EXPECT_EQ(sleeper.pauses(), std::vector<std::chrono::milliseconds>(3, kResumePollPause));
  EXPECT_EQ(store.stored(), kRefresh1);
  // The resume asks for the policy without forcing it, whereas a user's connect forces the fetch.
  EXPECT_EQ(policy_forces, std::vector<bool>{false});
  EXPECT_EQ(gw->connection_generation.load(), 0u) << "the resume touches no counter";
}

TEST_F(ResumeTest, NinetyPollsWithoutProtectionNeedRepairAndKeepTheSession) {
  // The custom resolver in the intent lets the same run check that a reconnect, like an ordinary
  // connect, then leaves the filtering out.
  script({{"get_update_guard", {FakeAnswer::reply(guard_reply(true, R"(,"payload_valid":true)", vuvo_intent("custom")))}},
          {"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"get_connection_state", {FakeAnswer::reply(phase("verifying"))}}});
  auto r = resume(fresh_session());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "update_repair_required");
  // "verifying" is answered for as long as it is asked, so the number of questions is the loop's
  // own limit.
  EXPECT_EQ(count_op("get_connection_state"), static_cast<std::size_t>(kResumePolls));
  EXPECT_FALSE(process.session_owner_armed.load());
  EXPECT_TRUE(has_session());
  const auto frames = fake.received();
  const auto sent = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.op == "connect"; });
  ASSERT_NE(sent, frames.end());
  EXPECT_EQ(sent->body.find("\"filtering\":{"), std::string::npos) << "custom DNS: no filtering";
}

TEST_F(ResumeTest, GuardShapesThatStopTheResumeBeforeAnyConnect) {
  struct Case {
    const char* name;
    std::string reply;
    const char* code;
  };
  const std::string bad_mode = R"({"location_id":")" + kLocation +
                               R"(","mode":"WireGuard","port_id":null,"dns_configuration":{"mode":"vuvo","custom":null}})";
  // The code tells two kinds of failure apart. A guard that does not confirm both of its checks
  // needs repair, and a missing `payload_valid` counts as not confirmed. A reply without a usable
  // guard or intent is an invalid response.
  const Case cases[] = {
      {"not verified", guard_reply(false, R"(,"payload_valid":true)", vuvo_intent()), "update_repair_required"},
      {"payload_valid missing", guard_reply(true, "", vuvo_intent()), "update_repair_required"},
      {"no intent", guard_reply(true, R"(,"payload_valid":true)", "null"), "invalid_response"},
      {"mode in the page's form", guard_reply(true, R"(,"payload_valid":true)", bad_mode), "invalid_response"},
      {"no update_guard", kOk, "invalid_response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script({{"get_update_guard", {FakeAnswer::reply(c.reply)}}});
    fake.forget_received();
    auto r = resume(fresh_session());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(count_op("connect"), 0u);
  }
  // A refused reconnect needs repair too.
  script({{"get_update_guard", {FakeAnswer::reply(guard_reply(true, R"(,"payload_valid":true)", vuvo_intent()))}},
          {"connect", {FakeAnswer::reply(R"({"error":"update_payload_unverified","ok":false,"version":1})")}}});
  // The reason given by the service does not come through: whatever is behind the refused
  // reconnect, the caller is told that a repair is needed.
  auto refused = resume(fresh_session());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "update_repair_required");
}

// The session handed in is stale at once (a lifetime of 30 s or less) while the caller holds
// sign_in_lock: the renewal must run without that lock and end, whichever way it goes.
TEST_F(ResumeTest, AStaleTokenUnderTheHeldSignInLockIsRenewedOrRefusedWithoutHanging) {
  const std::string guard = guard_reply(true, R"(,"payload_valid":true)", vuvo_intent());
  // In the guard's path the renewal goes through the service, with update_session_refresh, and not
  // to the account API. The reply carries the whole new session.
  const std::string relayed = R"({"ok":true,"update_session":)" + session_json(kAccess2, kRefresh2) + R"(,"version":1})";
  script({{"get_update_guard", {FakeAnswer::reply(guard)}},
          {"update_session_refresh", {FakeAnswer::reply(relayed)}},
          {"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  // With 20 s left the token is stale, so the renewal comes before the reconnect. Had it been
  // skipped, the connect would carry kAccess1 and the search below would fail.
  auto renewed = resume(fresh_session(20));
  ASSERT_TRUE(renewed.has_value()) << renewed.error().code;
  const auto frames = fake.received();
  const auto sent = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.op == "connect"; });
  ASSERT_NE(sent, frames.end());
  EXPECT_NE(sent->body.find(kAccess2), std::string::npos) << "the renewed token goes with the reconnect";

  script({{"get_update_guard", {FakeAnswer::reply(guard)}},
          {"update_session_refresh", {FakeAnswer::reply(R"({"error":"session_refresh_rejected","ok":false,"version":1})")}}});
  fake.forget_received();
  // Thirty seconds is the edge itself and must still count as stale, or the scripted refusal would
  // not be asked for. That refusal reaches the caller as "rejected", and no reconnect is tried
  // with the old token.
  auto refused = resume(fresh_session(30));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "rejected");
  EXPECT_EQ(count_op("connect"), 0u);
}

TEST_F(ResumeTest, OneFailedPollEndsTheRunTransientWithoutArming) {
  script({{"get_update_guard", {FakeAnswer::reply(guard_reply(true, R"(,"payload_valid":true)", vuvo_intent()))}},
          {"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"get_connection_state", {FakeAnswer::reply(phase("verifying"), 1), FakeAnswer::close_without_reply()}}});
  // The first poll reads "verifying" and the second gets no reply. That one failure ends the loop
  // with many polls still left, and it is not reported as a need for repair.
  auto r = resume(fresh_session());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, "transient");
  EXPECT_FALSE(process.session_owner_armed.load()) << "the service reconnects on, but this run never arms";
}

// ---- restore

TEST_F(SessionFlowsTest, RestoreOutcomeTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* code;  // "" a catalog, "none" nothing to restore
    std::optional<std::string> stored_after;
    bool session_after;
    std::size_t refreshes;
  };
  // A refusal, 401 or 403, deletes the stored token, while a 502 keeps it for a later try. If the
  // deletion itself fails, "storage" is reported in place of "rejected" and the token is still
  // there. A store that cannot be read ends the restore before any request.
  const Case cases[] = {
      {"no token", [] {}, "none", std::nullopt, false, 0},
      {"expired session, refresh succeeds",
       [&] {
         hold_session(kAccess1, kRefresh1, 0s);
         script_refresh({.body = session_json(kAccess2, kRefresh2)});
       },
       "", kRefresh2, true, 1},
      {"refresh rejected", [&] { store.put(kRefresh1); script_refresh({.status = 401}); }, "rejected", std::nullopt,
       false, 1},
      {"refresh rejected, delete fails",
       [&] {
         store.put(kRefresh1);
         store.fail_remove = true;
         script_refresh({.status = 403});
       },
       "storage", kRefresh1, false, 1},
      {"refresh transient", [&] { store.put(kRefresh1); script_refresh({.status = 502}); }, "transient", kRefresh1, false,
       1},
      {"store unreadable", [&] { store.fail_read = true; }, "storage", std::nullopt, false, 0},
      {"token not 43 characters is still sent",
       [&] {
         store.put("short");
         script_refresh({.body = session_json(kAccess2, kRefresh2)});
       },
       "", kRefresh2, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts with an empty store, no failures switched on and no session in memory. The
    // arranging has to come after this, since it puts back what the case needs.
    store.entries.clear();
    store.fail_read = store.fail_remove = false;
    drop_session();
    const auto before = api.requests_to("session/refresh").size();
    c.arrange();
    auto r = run(run_restore(*flows));
    // The conversion to std::string makes this compare the text; two plain character pointers
    // would be compared by address.
    if (std::string(c.code) == "") {
      ASSERT_TRUE(r.has_value()) << r.error().code;
      EXPECT_TRUE(r->has_value());
    } else if (std::string(c.code) == "none") {
      ASSERT_TRUE(r.has_value());
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, c.code);
    }
    EXPECT_EQ(store.stored(), c.stored_after);
    EXPECT_EQ(has_session(), c.session_after);
    EXPECT_EQ(api.requests_to("session/refresh").size(), before + c.refreshes);
  }
}

TEST_F(SessionFlowsTest, RestoreWithALiveSessionTouchesNoCredentialAndDoesNotArm) {
  hold_session();
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  auto r = run(run_restore(*flows));
  ASSERT_TRUE(r.has_value() && r->has_value());
  // The live session is enough by itself: the store is not read, no renewal is sent, and the
  // service is not asked for its phase, although it would have answered "protected".
  EXPECT_EQ(store.reads, 0);
  EXPECT_EQ(count_op("get_connection_state"), 0u);
  EXPECT_FALSE(process.session_owner_armed.load());
  EXPECT_EQ(policy_forces, std::vector<bool>{false});

  // The live session's account refused: "rejected", nothing deleted, the session stays.
  api.script("account", {.status = 401});
  auto refused = run(run_restore(*flows));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "rejected");
  EXPECT_EQ(store.stored(), kRefresh1);
  EXPECT_TRUE(has_session());
}

TEST_F(SessionFlowsTest, RestoreOfALiveSessionWhoseAccountReadFailsBrieflyAnswersWhatThatSessionReadBefore) {
  // The start-up restore establishes the session and reads the account; its automatic connect then
  // blocks the machine's own traffic, and the page's restore, which waited for it, fails to read again.
  store.put(kRefresh1);
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  auto first = run(run_restore(*flows));
  ASSERT_TRUE(first.has_value() && first->has_value()) << (first ? "none" : first.error().code);
  api.script("account", {.status = 502});
  // The session from the first restore is still live, so this run goes straight to the account and
  // gets the 502. It then answers with the catalog that the same session read the first time.
  auto page = run(run_restore(*flows));
  ASSERT_TRUE(page.has_value()) << page.error().code;
  ASSERT_TRUE(page->has_value());
  EXPECT_EQ((*page)->account.username, (*first)->account.username);
  EXPECT_EQ((*page)->locations.size(), (*first)->locations.size());

  // Not for a refusal, and not with another session's token: those are answered as they are.
  api.script("account", {.status = 401});
  auto refused = run(run_restore(*flows));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "rejected");
  // The remembered catalog belongs to the session with kAccess2. Holding kAccess1 makes it another
  // session's, and the same 502 is now reported as transient.
  hold_session(kAccess1, kRefresh1);
  api.script("account", {.status = 502});
  auto other = run(run_restore(*flows));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().code, "transient");
}

TEST_F(SessionFlowsTest, RestoreEstablishesThenArmsWhenAConnectionRuns) {
  store.put(kRefresh1);
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  // Compare the restore of a live session, which does not arm. Here the session is newly made from
  // the stored token, so the running connection has to be given the new access token and an armed
  // owner.
  script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  auto r = run(run_restore(*flows));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_TRUE(process.session_owner_armed.load());
  EXPECT_EQ(count_op("renew_access_token"), 1u);
  EXPECT_EQ(policy_forces, std::vector<bool>{false});
}

TEST_F(SessionFlowsTest, RestoreWithTheServiceStoppedStillGivesTheCatalog) {
  store.put(kRefresh1);
  script_refresh({.body = session_json(kAccess2, kRefresh2)});
  ASSERT_TRUE(fake.stop());
  // A policy that was not taken stops a connect, but must not stop a restore. With the service
  // gone as well, the account and its locations are still answered, and the owner stays disarmed.
  policy_answer = false;
  auto r = run(run_restore(*flows));
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_TRUE(r->has_value());
  EXPECT_FALSE(process.session_owner_armed.load());
}

TEST_F(SessionFlowsTest, RestoreWithTheUpdateGuardActiveTakesTheResumePath) {
  store.put(kRefresh1);
  const std::string relayed = R"({"ok":true,"update_session":)" + session_json(kAccess2, kRefresh2) + R"(,"version":1})";
  // An active guard sends the restore down the path of ResumeTest: renew through the service,
  // reconnect from the intent, poll until protected. The one connect counted below is that
  // reconnect.
  script({{"get_update_guard", {FakeAnswer::reply(guard_reply(true, R"(,"payload_valid":true)", vuvo_intent()))}},
          {"update_session_refresh", {FakeAnswer::reply(relayed)}},
          {"connect", {FakeAnswer::reply(phase("preparing"))}},
          {"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
  auto r = run(run_restore(*flows));
  ASSERT_TRUE(r.has_value()) << r.error().code;
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(count_op("connect"), 1u);
  EXPECT_EQ(count_op("renew_access_token"), 0u) << "no arming through the restore's own path";
  EXPECT_TRUE(api.requests_to("session/refresh").empty()) << "the guard's path renews through the service";
}

TEST_F(SessionFlowsTest, TwoConcurrentRestoresSendTheStoredTokenOnce) {
  store.put(kRefresh1);
  script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
  auto first = runtime.spawn(run_restore(*flows));
  // The first restore is now waiting inside its refresh. It makes no difference whether the second
  // starts before or after the release: it has to wait for the first and then finds a live
  // session, so the stored token is not spent twice.
  ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == 1; }));
  auto second = runtime.spawn(run_restore(*flows));
  api.server().release_stalls();
  auto a = first.join();
  auto b = second.join();
  ASSERT_TRUE(a && *a && a->value().has_value());
  ASSERT_TRUE(b && *b && b->value().has_value());
  EXPECT_EQ(api.requests_to("session/refresh").size(), 1u);
}

// ---- start-up restore

TEST_F(SessionFlowsTest, StartupRestoreTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool connects;
    // get_connection_state sent: the restore's arming asks once whenever a session was restored, and
    // the automatic connect's check once more.
    std::size_t state_queries;
  };
  desktop::Preferences wanted;
  wanted.autoConnect = true;
  wanted.locationId = kLocation;
  wanted.mode = "WireGuard";
  // The number of state questions shows how far a run came. None means it ended before a session
  // was restored, one that it stopped after the restore, and two that it reached the automatic
  // connect's own check, whether or not it then connected.
  const Case cases[] = {
      {"disconnected: connects", [&] { store.put(kRefresh1); }, true, 2},
      {"internet_blocked: connects",
       [&] {
         store.put(kRefresh1);
         script({{"get_connection_state", {FakeAnswer::reply(phase("internet_blocked"))}},
                 {"connect", {FakeAnswer::reply(phase("preparing"))}}});
       },
       true, 2},
      {"already protected: no connect",
       [&] {
         store.put(kRefresh1);
         script({{"get_connection_state", {FakeAnswer::reply(phase("protected"))}}});
       },
       false, 2},
      {"no token: nothing", [] {}, false, 0},
      {"no autoConnect",
       [&] {
         store.put(kRefresh1);
         auto p = wanted;
         p.autoConnect = false;
         write_preferences(p);
       },
       false, 1},
      {"location not in the catalog",
       [&] {
         store.put(kRefresh1);
         auto p = wanted;
         p.locationId = kOtherLocation;
         write_preferences(p);
       },
       false, 1},
      {"bad preferences: no restore",
       [&] {
         store.put(kRefresh1);
         std::ofstream(preferences_file()) << "{";
       },
       false, 0},
      {"multi-hop refused: no connect",
       [&] {
         store.put(kRefresh1);
         // The refusal comes after the phase check, hence two questions, and before the connect,
         // which is then not sent. Connecting anyway would use a route other than the one chosen.
         script({{"get_connection_state", {FakeAnswer::reply(phase("disconnected"))}},
                 {"configure_multi_hop", {FakeAnswer::reply(kBusy)}}});
       },
       false, 2},
      {"user disconnected meanwhile",
       [&] {
         store.put(kRefresh1);
         // The stall holds the restore in its refresh so that the loop can play the user's
         // disconnect in the middle of it.
         script_refresh({.body = session_json(kAccess2, kRefresh2), .stall = ScriptedAnswer::Stall::before_status});
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a fresh start of the program as far as the flows can tell.
    everyday.startup_restore_started = false;
    everyday.user_disconnected = false;
    store.entries.clear();
    drop_session();
    // These defaults come before the case's own arranging, so that a case can replace them.
    // Writing the preferences also makes sure the data folder exists, which the case with the
    // damaged file needs, as an ofstream creates no folders.
    script({{"get_connection_state", {FakeAnswer::reply(phase("disconnected"))}},
            {"connect", {FakeAnswer::reply(phase("preparing"))}}});
    script_refresh({.body = session_json(kAccess2, kRefresh2)});
    write_preferences(wanted);
    const auto before_refreshes = api.requests_to("session/refresh").size();
    c.arrange();
    // Follows the arranging, so the counts below begin with the start-up run itself.
    fake.forget_received();
    // This case is picked by its name, because it has to act while the run is under way. It waits
    // for the refresh to arrive, sets the flag and moves the generation as a disconnect does, and
    // only then releases the answer.
    if (std::string(c.name) == "user disconnected meanwhile") {
      auto task = runtime.spawn(run_startup_restore(*flows));
      ASSERT_TRUE(eventually([&] { return api.requests_to("session/refresh").size() == before_refreshes + 1; }));
      everyday.user_disconnected = true;
      gw->connection_generation.fetch_add(1);
      api.server().release_stalls();
      ASSERT_TRUE(task.join().has_value());
    } else {
      run(run_startup_restore(*flows));
    }
    EXPECT_EQ(count_op("connect"), c.connects ? 1u : 0u);
    EXPECT_EQ(count_op("get_connection_state"), c.state_queries);
    if (c.connects) {
      EXPECT_EQ(count_op("configure_multi_hop"), 1u) << "sent even without an entry";
      const auto frames = fake.received();
      const auto hop = std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.op == "configure_multi_hop"; });
      // The preferences name no entry location, so the frame must not name one either, not even
      // the exit that the connect is about to use.
      EXPECT_EQ(hop->body.find("loc_"), std::string::npos) << hop->body;
    }
  }
  // A second run in the same process does nothing at all.
  store.put(kRefresh1);
  fake.forget_received();
  const auto before = api.requests().size();
  run(run_startup_restore(*flows));
  EXPECT_TRUE(fake.received().empty());
  EXPECT_EQ(api.requests().size(), before);
}

}  // namespace
}  // namespace vuvo::desktop_session
