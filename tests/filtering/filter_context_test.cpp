// The filtering state: activation, the ensure step, taking a reply in, the token renewal loop driven
// by hand with a fake clock, and the live "active" test.
#include <gtest/gtest.h>

#include "dns_query.h"

#include <thread>

#include "filter_fixture.h"
#include "support/json.h"

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using filtering::RenewalPass;

// The cancel check passed to ensure_filter_profile when a test does not want the step cancelled.
const auto never = [] { return false; };

// A complete ensure reply in which just the expiry and token vary, so a refusal points to one of
// those two.
std::string profile_body(const FilterServer& server, const std::string& expires_at, const std::string& token) {
  json::Record r;
  r["profile_id"] = "profile_0123456789abcdef0123456789abcdef";
  Categories c;
  c.ads = true;
  r["categories"] = categories_to_record(c);
  r["revision"] = 7;
  r["doh_url"] = server.doh_url();
  r["expires_at"] = expires_at;
  r["filters_available"] = true;
  r["credential_active"] = true;
  r["dns_token"] = token;
  return json::dump(r);
}

// Each activation runs on the same context, so the test also covers replacing or stopping
// filtering that is already running.
TEST_F(FilterTest, ActivationTakesPendingCategoriesFirstAndRefusesBadIntents) {
  Intent intent = sample_intent();
  ASSERT_TRUE(context->activate_filtering(intent, access_token()));
  EXPECT_TRUE(context->running());
  EXPECT_TRUE(context->forwarder_port().has_value());
  // Activation starts the forwarder but does not fetch a profile, so the status stays at loading
  // until the ensure step.
  EXPECT_EQ(context->describe_filter_state(true).status, Status::loading);
  EXPECT_EQ(context->describe_filter_state(true).desired, intent.categories);

  // When an intent carries pending categories, they take precedence over its confirmed ones.
  Categories pending;
  pending.gambling = true;
  intent.pending = pending;
  ASSERT_TRUE(context->activate_filtering(intent, access_token()));
  EXPECT_EQ(context->describe_filter_state(true).desired, pending);

  // The ID must be lower case. A refused intent also stops the filtering that was running:
  // forwarder, port and status are all reset instead of keeping the previous setup.
  intent.installation_id[0] = 'A';
  EXPECT_EQ(context->activate_filtering(intent, access_token()).error().code, "invalid_profile");
  EXPECT_FALSE(context->running());
  EXPECT_FALSE(context->forwarder_port().has_value());
  EXPECT_EQ(context->describe_filter_state(true).status, Status::off);

  // Starts filtering again so that the empty intent has something to switch off.
  ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
  ASSERT_TRUE(context->activate_filtering(std::nullopt, access_token()));
  EXPECT_FALSE(context->running());
}

// Breaks one condition of the "active" flag at a time and restores the network after each, so
// every false result has a single cause.
TEST_F(FilterTest, EnsureVerifiesAndActiveHoldsOnlyWhileProtectedAndRouted) {
  connect_filtering();
  EXPECT_TRUE(context->verified());
  EXPECT_EQ(server.count("POST", "/dns-query"), 6u);  // one probe per category
  Snapshot s = context->describe_filter_state(true);
  EXPECT_EQ(s.status, Status::applied);
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.revision, 7u);
  EXPECT_FALSE(s.qualification.has_value());
  // The argument alone decides here: the same applied profile is not active when the caller passes
  // false.
  EXPECT_FALSE(context->describe_filter_state(false).active);
  EXPECT_TRUE(context->is_filtering_active_for(FakeFilterNetwork::kLuid));
  EXPECT_FALSE(context->is_filtering_active_for(FakeFilterNetwork::kLuid + 1));
  // The fixture's working route is 7; a different best route means traffic no longer goes through
  // the expected interface.
  network.best = 8;
  EXPECT_FALSE(context->describe_filter_state(true).active);
  network.best = 7;
  network.complete = false;
  EXPECT_FALSE(context->describe_filter_state(true).active);
  network.complete = true;
  // Uses up the credential's full 120 s. This comes last because the test does not renew it.
  clock.advance(120s);  // the credential has run out
  EXPECT_FALSE(context->describe_filter_state(true).active);
}

// Each block lets ensure get one step further than the block before: cancellation, route, the
// server's filter flag, then the probe check. The fault just tested is removed before the next one
// is set up.
TEST_F(FilterTest, EnsureFailsWithTheStepThatFailed) {
  ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
  EXPECT_EQ(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, [] { return true; })
                .error()
                .code,
            "operation_cancelled");
  network.best = 9;
  EXPECT_EQ(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never).error().code,
            "dns_unavailable");
  network.best = 7;
  server.with([](FilterServerKnobs& k) { k.filters_available = false; });
  EXPECT_EQ(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never).error().code,
            "filter_unavailable");
  server.with([](FilterServerKnobs& k) {
    k.filters_available = true;
    k.rcodes.clear();  // the resolver does not block the ads probe
  });
  // The credential of the last reply is still fresh, so activate again to ask the server anew.
  ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
  EXPECT_EQ(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never).error().code,
            "filter_verification_failed");
  // A failed probe leaves the context unverified even though the server's reply itself was
  // accepted.
  EXPECT_FALSE(context->verified());
}

TEST_F(FilterTest, CredentialLifetimeAndTokenFormAreChecked) {
  const std::string good_token = server.current_token().empty() ? std::string(64, 'c') : server.current_token();
  struct Case {
    const char* what;
    std::chrono::seconds ahead;
    std::string token;
    const char* expected;
  };
  // An expiry may lie up to 121 s ahead, must be later than now, and 122 s is too far. The token
  // must be exactly 64 characters of lower-case hex.
  const Case cases[] = {
      {"121 s ahead", 121s, std::string(64, 'c'), "ok"},
      {"122 s ahead", 122s, std::string(64, 'c'), "invalid_profile"},
      {"1 s ahead", 1s, std::string(64, 'c'), "ok"},
      {"now", 0s, std::string(64, 'c'), "invalid_profile"},
      {"past", -5s, std::string(64, 'c'), "invalid_profile"},
      {"upper-case token", 60s, "C" + std::string(63, 'c'), "invalid_profile"},
      {"63-digit token", 60s, std::string(63, 'c'), "invalid_profile"},
  };
  // The tokens in these bodies are not the server's own, so its token check would refuse the
  // probes that follow the ensure reply.
  server.with([](FilterServerKnobs& k) { k.check_token = false; });
  for (const Case& c : cases) {
    // Activating again drops the credential of the previous case; otherwise a fresh one could be
    // reused and the new body not fetched.
    ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
    server.with([&](FilterServerKnobs& k) {
      // The expiry is computed from the fake clock, the same one the lifetime is judged by.
      k.body["/profile/ensure"] = profile_body(server, rfc3339_text(clock.system_now() + c.ahead), c.token);
    });
    auto r = context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never);
    EXPECT_EQ(r ? "ok" : r.error().code, c.expected) << c.what;
    if (r) {
      context->inspect_state([&](const filtering::FilterState& s) {
        // The stored lifetime is capped: a reply 121 s ahead is accepted but kept as at most 120
        // s.
        EXPECT_LE(*s.credential_expiry - clock.system_now(), 120s) << c.what;
      });
    }
  }
}

// The boundary is strict. At 120 - 104 = 16 s the credential is reused and the ensure count stays
// at 1; at exactly 15 s the server is asked again.
TEST_F(FilterTest, EnsureReusesACredentialWithMoreThan15SecondsLeft) {
  connect_filtering();
  clock.advance(104s);  // 16 s left
  ASSERT_TRUE(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never));
  EXPECT_EQ(server.count("POST", "/api/v1/profile/ensure"), 1u);
  clock.advance(1s);  // 15 s left
  ASSERT_TRUE(context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, never));
  EXPECT_EQ(server.count("POST", "/api/v1/profile/ensure"), 2u);
}

TEST_F(FilterTest, RenewalBacksOffAndResetsAfterSuccess) {
  connect_filtering();
  EXPECT_EQ(context->rotate_dns_token(), RenewalPass::not_due);  // 120 s left
  // Leaves 60 s, which makes the renewal due; the failures start from here.
  clock.advance(60s);
  server.with([](FilterServerKnobs& k) { k.status["/profile/rotate-dns-token"] = 503; });
  std::vector<int> attempts;
  // One pass per fake second, so the loop index equals the seconds since the renewal became due.
  // Passes inside a back-off gap do not return failed and are not recorded.
  for (int second = 0; second <= 62; ++second) {
    const RenewalPass pass = context->rotate_dns_token();
    if (pass == RenewalPass::failed) attempts.push_back(second);
    if (second == 0) {
      Snapshot s = context->describe_filter_state(true);
      EXPECT_EQ(s.error, "DNS credential renewal unavailable");
      EXPECT_EQ(s.status, Status::applied);  // still valid: only the text changes
      EXPECT_TRUE(s.active);
    }
    clock.advance(1s);
  }
  // Gaps of 2, 4, 8, 16 and then 30 s; the credential ran out at second 60.
  EXPECT_EQ(attempts, (std::vector<int>{0, 2, 6, 14, 30, 60}));
  // A failed renewal changes the status only once the credential has expired, here at second 60.
  EXPECT_EQ(context->describe_filter_state(true).status, Status::unavailable);
  EXPECT_FALSE(context->verified());

  server.with([](FilterServerKnobs& k) { k.status.clear(); });
  // The loop ended at second 63 and the last failure was at 60, so the next attempt is due at 90.
  // Moving on to 93 passes that point, and the renewal works even though the credential has
  // already expired.
  clock.advance(30s);
  EXPECT_EQ(context->rotate_dns_token(), RenewalPass::renewed);
  // Failed attempts are not counted as rotations.
  EXPECT_EQ(context->describe_filter_state(true).rotations, 1u);
  // Success puts the back-off back to 1 s; it doubles before use, which is why the first gap above
  // was 2 s.
  context->inspect_state([](const filtering::FilterState& s) { EXPECT_EQ(s.renewal_backoff, 1s); });
}

TEST_F(FilterTest, RenewalSwitchesToTheNewTokenAndTheOldOneIsRefused) {
  connect_filtering();
  const std::string old_token = server.current_token();
  clock.advance(61s);
  ASSERT_EQ(context->rotate_dns_token(), RenewalPass::renewed);
  EXPECT_NE(server.current_token(), old_token);
  context->inspect_state([&](const filtering::FilterState& s) {
    EXPECT_TRUE(s.dns_token->equals(server.current_token()));
    // The new lifetime runs from the moment of renewal, not from the old expiry.
    EXPECT_EQ(*s.credential_expiry - clock.system_now(), 120s);
  });
  const auto q = make_query("www.example.invalid", 0x4242, 1);
  const auto answer = context->handle_dns_query(q);
  EXPECT_EQ(filtering::dns_rcode(answer), 0);
  // Low byte of the answer count.
  EXPECT_EQ(answer[7], 1);  // the resolver's A record
  EXPECT_TRUE(server.refused_tokens().empty());

  // A query with the token from before the rotation is refused by the resolver.
  const filtering::FilterSettings settings = settings_for(server);
  // Built by hand so that query_doh can be run with a state the context itself would no longer
  // hold.
  filtering::FilterEnvironment env{clock, random, network, settings};
  filtering::FilterState stale;
  // Copies what a query needs while inspect_state gives access to the live state. The token is
  // left out, so it is the one difference that can explain the refusal.
  context->inspect_state([&](const filtering::FilterState& s) {
    stale.tunnel = s.tunnel;
    stale.revision = s.revision;
    stale.applied = s.applied;
    stale.credential_expiry = s.credential_expiry;
  });
  stale.dns_token = SecretText(old_token);
  stale.client = std::move(*filtering::build_filter_api_client(*connector, env.settings, std::nullopt));
  EXPECT_EQ(filtering::query_doh(env, stale, q).error().code, "dns_unavailable");
  // Exactly one entry: the old token was sent once and not retried.
  EXPECT_EQ(server.refused_tokens(), std::vector<std::string>{old_token});
}

// A renewal reply with a different revision means the profile changed elsewhere. The new token is
// still stored and the pass counts as renewed, but the verified categories no longer match, so
// filtering stops being active.
TEST_F(FilterTest, RenewalThatSeesAnotherRevisionMarksFilteringUnavailable) {
  connect_filtering();
  clock.advance(61s);
  server.with([](FilterServerKnobs& k) { k.revision = 8; });
  ASSERT_EQ(context->rotate_dns_token(), RenewalPass::renewed);
  Snapshot s = context->describe_filter_state(true);
  EXPECT_EQ(s.status, Status::unavailable);
  EXPECT_FALSE(s.active);
  context->inspect_state([&](const filtering::FilterState& st) { EXPECT_TRUE(st.dns_token->equals(server.current_token())); });

  network.complete = false;
  // Makes the renewal due again; with the network incomplete the pass reports the lost path
  // instead of renewing.
  clock.advance(61s);
  EXPECT_EQ(context->rotate_dns_token(), RenewalPass::path_lost);
}

// Four workers keep the state lock busy for reading with slow DoH exchanges, back to back. Close to
// expiry the renewal must still get its turn within one exchange, not skip pass after pass.
TEST_F(FilterTest, RenewalIsNotStarvedBySteadySlowQueries) {
  connect_filtering();
  server.with([](FilterServerKnobs& k) { k.doh_delay = 800ms; });
  // Shared with the worker threads, so both values are atomic.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      const auto q = make_query("load.invalid", static_cast<std::uint16_t>(i), 1);
      while (!stop.load()) {
        if (filtering::dns_rcode(context->handle_dns_query(q)) == 0) ++answered;
      }
    });
  }
  // Gives the workers time to get into their first 800 ms exchange, so the renewal meets a busy
  // lock.
  std::this_thread::sleep_for(300ms);
  clock.advance(95s);  // 25 s left: urgent
  // Measured in real time, because the server delay is real while the credential's expiry follows
  // the fake clock.
  const auto started = std::chrono::steady_clock::now();
  const RenewalPass pass = context->rotate_dns_token();
  const auto took = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(1s);
  // The workers must be stopped and joined before the vector goes away, since destroying a
  // joinable thread ends the process. No ASSERT may therefore return early between their start and
  // this point.
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(pass, RenewalPass::renewed);
  // Leaves room for one 800 ms exchange and the renewal request, but not for a long run of
  // queries.
  EXPECT_LT(took, 3s);
  // More than four answers from four workers means at least one of them completed a second
  // exchange.
  EXPECT_GT(answered.load(), 4);  // queries went on after the renewal, with the new token
  EXPECT_TRUE(context->verified());
}

TEST(FairSharedMutex, AWaitingWriterHoldsNewReadersBack) {
  filtering::FairSharedMutex m;
  // This read lock keeps the writer out for the whole loop below.
  m.lock_shared();
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    m.lock();
    writer_in = true;
    m.unlock();
  });
  // Readers can normally share the lock, so the first refusal can only come from the waiting
  // writer.
  while (m.try_lock_shared()) {  // until the writer has started waiting
    m.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(writer_in.load());
  // The last reader leaves, which lets the writer in; the join then makes sure it has finished.
  m.unlock_shared();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(m.try_lock_shared());
  m.unlock_shared();
  // A bounded wait gives up and lets readers in again.
  m.lock_shared();
  // The read lock held by this thread forces the time-out. The shared lock that follows succeeds
  // only if the writer withdrew its claim on giving up.
  EXPECT_FALSE(m.try_lock_for(50ms));
  EXPECT_TRUE(m.try_lock_shared());
  // Two read locks are held at this point, so two releases are needed.
  m.unlock_shared();
  m.unlock_shared();
}

}  // namespace
}  // namespace vuvo::testing
