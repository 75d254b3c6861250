// Profile load and update through the worker entry points, against the fixture filter API.
#include <gtest/gtest.h>

#include <thread>

#include "filter_fixture.h"

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;
using filtering::run_load_filter_profile_job;
using filtering::run_update_filter_profile_job;

class ProfileFlowTest : public FilterTest {
 protected:
  // Runs the job on the calling thread and hands back its result, so a test that wants to act
  // during an update must call this from a thread of its own.
  Result<void> update(const Categories& c, std::uint64_t revision) {
    return run_update_filter_profile_job(*context, c, revision, access_token(), [this] { ++flushes; });
  }
  // Looks into the context's state directly, because the snapshots the tests compare do not show
  // whether a token or the client is still held.
  void expect_no_secrets_left() {
    context->inspect_state([](const filtering::FilterState& s) {
      EXPECT_FALSE(s.access_token.has_value());
      EXPECT_FALSE(s.dns_token.has_value());
      EXPECT_FALSE(s.client);
    });
  }
  int flushes = 0;
};

// Shares no category with the ads-only profile that FilterTest serves, so a switch between the two
// shows up in a comparison.
Categories gambling() {
  Categories c;
  c.gambling = true;
  return c;
}

TEST_F(ProfileFlowTest, LoadWhileDisconnectedTakesTheServerProfileAndKeepsNoSecrets) {
  ASSERT_TRUE(run_load_filter_profile_job(*context, sample_intent(), access_token()));
  const Snapshot s = context->describe_filter_state(false);
  EXPECT_EQ(s.status, Status::applied);
  EXPECT_EQ(s.revision, 7u);
  EXPECT_EQ(s.desired, *s.applied);
  EXPECT_EQ(server.count("POST", "/api/v1/profile/ensure"), 1u);
  EXPECT_EQ(server.count("GET", "/api/v1/profile"), 1u);
  expect_no_secrets_left();
}

TEST_F(ProfileFlowTest, LoadWhileFilteringServesAConnectionChangesNothing) {
  connect_filtering();
  const Snapshot before = context->describe_filter_state(true);
  // Cleared after connecting, so the empty list checked below covers the load job alone. The other
  // intent asks for gambling, which would change the snapshot if it were stored.
  server.clear_requests();
  Intent other = sample_intent();
  other.categories = gambling();
  ASSERT_TRUE(run_load_filter_profile_job(*context, other, access_token()));
  EXPECT_EQ(context->describe_filter_state(true), before);
  EXPECT_TRUE(server.requests().empty());
}

// The desktop program loads the profile (which stores the intent) before it offers an update.
TEST_F(ProfileFlowTest, UpdateWhileDisconnectedAppliesAndDropsTheCredential) {
  ASSERT_TRUE(run_load_filter_profile_job(*context, sample_intent(), access_token()));
  // 7 is the revision the load just took from the server; an update that names the current
  // revision is accepted and moves it to 8.
  ASSERT_TRUE(update(gambling(), 7));
  const Snapshot s = context->describe_filter_state(false);
  EXPECT_EQ(s.status, Status::applied);
  EXPECT_EQ(s.desired, gambling());
  EXPECT_EQ(s.applied, gambling());
  EXPECT_EQ(s.revision, 8u);
  EXPECT_EQ(flushes, 1);
  expect_no_secrets_left();
}

TEST_F(ProfileFlowTest, FailedUpdatesEndWithTheRecordedText) {
  struct Case {
    const char* what;
    int status;
    std::uint64_t revision;
    const char* code;
    const char* text;
  };
  // A status of 0 forces no HTTP error, so that case fails on its revision alone. The 500 and 429
  // cases share one text and differ only in the code.
  const Case cases[] = {
      {"stale revision", 0, 6, "profile_conflict", "Profile changed. Review and retry."},
      {"401", 401, 7, "session_rejected", "Sign in to update filtering."},
      {"500", 500, 7, "profile_unavailable", "Filtering profile unavailable. Retry."},
      {"429", 429, 7, "profile_rate_limited", "Filtering profile unavailable. Retry."},
  };
  ASSERT_TRUE(run_load_filter_profile_job(*context, sample_intent(), access_token()));
  for (const Case& c : cases) {
    server.with([&](FilterServerKnobs& k) {
      k.status.clear();
      if (c.status != 0) k.status["/profile"] = c.status;
      k.revision = 9;  // what GET shows after a conflict
    });
    // The server is at 9, so the revision column only picks between stale and current: 6 is sent
    // as 6 and conflicts, while 7 is sent as 9, leaving the forced status as the cause of failure.
    auto r = update(gambling(), c.revision == 6 ? 6 : 9);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code, c.code) << c.what;
    const Snapshot s = context->describe_filter_state(false);
    EXPECT_EQ(s.status, Status::error) << c.what;
    EXPECT_EQ(s.error, c.text) << c.what;
    // The requested categories stay as desired after a failure, although they were not applied.
    EXPECT_EQ(s.desired, gambling()) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(s.revision, 9u) << "refreshed by GET after the conflict";
    }
    expect_no_secrets_left();
  }
  // One call for each of the four cases: the callback runs for failed updates too.
  EXPECT_EQ(flushes, 4);
}

TEST_F(ProfileFlowTest, UpdateDuringAConnectionIsVerifiedByTheProbes) {
  connect_filtering();
  serve_categories(server, gambling());  // the resolver now blocks gambling only
  // serve_categories also switched the stored profile to gambling. This puts it back to ads and
  // leaves the blocked probe names alone, so the change to gambling has to come from the update
  // itself.
  server.with([](FilterServerKnobs& k) {
    k.categories = Categories{};
    k.categories.ads = true;  // PUT takes the body's categories
  });
  ASSERT_TRUE(update(gambling(), 7));
  EXPECT_EQ(context->describe_filter_state(true).status, Status::applied);
  EXPECT_TRUE(context->describe_filter_state(true).active);
  // Unlike an update while disconnected, the DNS token is kept, since the connection still uses
  // filtering.
  context->inspect_state([](const filtering::FilterState& s) { EXPECT_TRUE(s.dns_token.has_value()); });

  Categories malware;
  malware.malware = true;  // the resolver does not block it: verification fails
  // Revision 8 is what the first update left behind, so the PUT does not conflict and the failure
  // comes from the probes: the resolver still blocks only gambling.
  auto r = update(malware, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "filter_verification_failed");
  EXPECT_FALSE(context->verified());
  EXPECT_EQ(context->describe_filter_state(true).status, Status::error);
}

TEST_F(ProfileFlowTest, DeactivationDuringThePutCancelsTheUpdate) {
  connect_filtering();
  server.with([](FilterServerKnobs& k) { k.put_delay = 500ms; });
  Result<void> result;
  std::thread worker([&] { result = update(gambling(), 7); });
  // 150 ms falls inside the 500 ms the server holds the PUT, so the update is under way when
  // filtering is deactivated. The pending status below confirms it.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(context->describe_filter_state(true).status, Status::pending);
  context->deactivate_filtering();
  // The worker writes result, so it may be read only after the join.
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "operation_cancelled");
  const Snapshot s = context->describe_filter_state(true);
  // Cancelling leaves the state off with no error text, so a deliberate deactivation is not shown
  // as a failed update.
  EXPECT_EQ(s.status, Status::off);
  EXPECT_FALSE(s.error.has_value());
  EXPECT_FALSE(context->forwarder_port().has_value());
}

}  // namespace
}  // namespace vuvo::testing
