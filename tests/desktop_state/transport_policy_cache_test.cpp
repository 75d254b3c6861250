/*
 * Checks how a transport policy is parsed, stored in a file with the time it was fetched, loaded
 * back and merged with a newer fetch. The file tests share one path and go through faulty_, so a
 * single step of a load or save can be made to fail. A file that breaks a rule loads as nothing,
 * and the effective policy is then the built-in one. Age is a separate matter: a stale policy
 * still loads, and freshness is asked for on its own. The merge works on a state in memory and
 * decides by revision. Time comes from a fake clock.
 */
#include "desktop_state/transport_policy_cache.h"

#include "desktop_state/state_test_support.h"
#include "fixtures/fake_clock.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;
using desktop::CachedPolicy;
using desktop::PolicyCacheState;

// Short revisions are filled up with zeros to 64 digits: "ab" becomes "sha256:ab" followed by 62
// zeros. The text must not be longer than 64 characters, or the unsigned subtraction wraps.
TransportPolicy policy_with(std::string revision, std::uint64_t ttl = 600) {
  TransportPolicy p = default_transport_policy();
  // Multi-hop on the two OpenVPN legs, so each field below can change alone and stay valid.
  p.multi_hop = {true, Transport::openvpn_udp, Transport::openvpn_tcp};
  p.policy_revision = "sha256:" + revision + std::string(64 - revision.size(), '0');
  p.cache_ttl_seconds = ttl;
  return p;
}

std::string policy_text(const TransportPolicy& p) {
  std::string out;
  transport_policy_json_text(p, out);
  return out;
}

// Changes the first match only. A missing match fails the test, because the unchanged text would
// otherwise make a case check something else than its name says. EXPECT is used since ASSERT
// cannot stand in a function that returns a value.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class TransportPolicyCache : public StateFolderTest {
 protected:
  fs::path path() const { return file(desktop::kTransportPolicyFile); }
  // Reads the clock at each call, so moving clock_ changes what counts as the future without
  // touching the file.
  std::optional<CachedPolicy> load() {
    return desktop::load_cached_transport_policy(faulty_, path(), clock_.unix_seconds());
  }
  FakeClock clock_;
};

TEST_F(TransportPolicyCache, NothingCachedMeansTheBuiltInPolicy) {
  EXPECT_EQ(load(), std::nullopt);
  // No cached policy is a normal state, not an error, and callers still get a valid policy to work
  // with.
  EXPECT_EQ(desktop::effective_transport_policy(std::nullopt), default_transport_policy());
  EXPECT_TRUE(is_valid_transport_policy(desktop::effective_transport_policy(std::nullopt)));
}

TEST_F(TransportPolicyCache, StoreWritesCompactTextThatLoadsBack) {
  const CachedPolicy cached{policy_with("ab"), clock_.unix_seconds()};
  ASSERT_TRUE(desktop::store_cached_transport_policy(faulty_, cached, path()));
  // Compares the exact bytes: no white space, the policy first, and 1700000000 from the fake
  // clock's start.
  EXPECT_EQ(file_text(path()), "{\"policy\":" + policy_text(cached.policy) + ",\"fetched_at\":1700000000}");
  EXPECT_FALSE(fs::exists(file("transport-policy-v1.tmp")));
  EXPECT_EQ(load(), cached);
  EXPECT_EQ(desktop::effective_transport_policy(load()), cached.policy);
  // A bare file name is refused, although the same policy was just stored under a full path.
  EXPECT_EQ(desktop::store_cached_transport_policy(faulty_, cached, "transport-policy-v1.json").error().code,
            "invalid_input");
}

TEST_F(TransportPolicyCache, FileEdgeTable) {
  const auto now = clock_.unix_seconds();
  const TransportPolicy p = policy_with("cd");
  const std::string body = policy_text(p);
  // Writes the same form as a store. The cases with an extra or duplicate key in front cut its
  // opening brace off with substr(1) and put their own beginning there.
  auto cache_text = [&](const std::string& policy, std::uint64_t at) {
    return "{\"policy\":" + policy + ",\"fetched_at\":" + std::to_string(at) + "}";
  };
  TransportPolicy invalid = p;
  // Still well-formed JSON with every key present, so only the check of the policy's own rules can
  // refuse it.
  invalid.cache_ttl_seconds = 0;
  // The usable cases include a policy ten days old against a ttl of 600 seconds, since loading
  // does not look at age. One second in the future is already too much. The array form takes its
  // values by position, policy first.
  struct Case {
    const char* name;
    std::string text;
    bool used;
  } cases[] = {
      {"fetched now", cache_text(body, now), true},
      {"fetched long ago (stale but kept)", cache_text(body, now - 10 * 86400), true},
      {"fetched a second in the future", cache_text(body, now + 1), false},
      {"white space after", cache_text(body, now) + "\n ", true},
      {"array form", "[" + body + "," + std::to_string(now) + "]", true},
      {"empty file", "", false},
      {"not JSON", "policy", false},
      {"trailing text", cache_text(body, now) + "x", false},
      {"fetched_at missing", "{\"policy\":" + body + "}", false},
      {"policy missing", "{\"fetched_at\":1}", false},
      {"fetched_at as text", "{\"policy\":" + body + ",\"fetched_at\":\"1\"}", false},
      {"fetched_at negative", "{\"policy\":" + body + ",\"fetched_at\":-1}", false},
      {"duplicate key", "{\"fetched_at\":1," + cache_text(body, now).substr(1), false},
      {"extra key at the top", "{\"x\":1," + cache_text(body, now).substr(1), false},
      {"extra key inside the policy",
       cache_text(replaced(body, "{\"policy_version\"", "{\"x\":1,\"policy_version\""), now), false},
      {"extra key in a nested record",
       cache_text(replaced(body, "\"available\":{\"wireguard\"", "\"available\":{\"x\":1,\"wireguard\""),
                  now),
       false},
      {"an invalid policy", cache_text(policy_text(invalid), now), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(path(), c.text);
    auto got = load();
    EXPECT_EQ(got.has_value(), c.used);
    if (got) {
      // Only the policy is compared, because the usable cases differ in fetched_at.
      EXPECT_EQ(got->policy, p);
    }
  }
}

TEST_F(TransportPolicyCache, Reads16384BytesAndIgnoresOneMore) {
  const std::string text = "{\"policy\":" + policy_text(policy_with("ef")) +
                           ",\"fetched_at\":" + std::to_string(clock_.unix_seconds()) + "}";
  // Spaces after the value are valid JSON, so the two files differ only in size, and 16384 is the
  // last size accepted.
  put_file(path(), padded(text, 16384));
  EXPECT_TRUE(load());
  put_file(path(), padded(text, 16385));
  EXPECT_EQ(load(), std::nullopt);
  for (Step step : {Step::file_size, Step::read}) {
    // Puts a good file back first. The one left from above is too large and would load as nothing
    // even without a fault.
    put_file(path(), text);
    faulty_.fail_at(step);
    EXPECT_EQ(load(), std::nullopt) << step_name(step);
    // Ends the fault before the next pass, so each step is tested alone.
    faulty_.heal();
  }
}

TEST_F(TransportPolicyCache, AGeneratedAtInTheFileIsDroppedSoTheSameRevisionStillMerges) {
  TransportPolicy stamped = policy_with("12");
  stamped.generated_at = "2026-01-02T03:04:05Z";
  ASSERT_TRUE(is_valid_transport_policy(stamped));
  // The time is put into the text by hand, since policy_text leaves it out.
  const std::string body = replaced(policy_text(stamped), "\"policy_revision\"",
                                    "\"generated_at\":\"2026-01-02T03:04:05Z\",\"policy_revision\"");
  put_file(path(), "{\"policy\":" + body + ",\"fetched_at\":" + std::to_string(clock_.unix_seconds()) + "}");
  PolicyCacheState state;
  state.cached = load();
  ASSERT_TRUE(state.cached);
  EXPECT_EQ(state.cached->policy.generated_at, std::nullopt);
  // A fetch of that revision arrives without generated_at (the parse drops it) and compares equal.
  auto fetched = desktop::parse_transport_policy(body);
  // The same body goes through the parser used for a fetch. Both ways must drop the time: if one
  // side kept it, the two policies would differ under one revision and the merge would refuse
  // them.
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->generated_at, std::nullopt);
  clock_.advance(std::chrono::seconds(30));
  auto merged = desktop::check_policy_revision(state, *fetched, clock_.unix_seconds());
  ASSERT_TRUE(merged) << merged.error().code;
  // False means that nothing changed, so the later fetch is taken as the policy already held.
  EXPECT_FALSE(*merged);
}

TEST_F(TransportPolicyCache, AFailedStoreLeavesThePreviousFile) {
  const CachedPolicy old{policy_with("01"), clock_.unix_seconds()};
  ASSERT_TRUE(desktop::store_cached_transport_policy(faulty_, old, path()));
  const CachedPolicy next{policy_with("02"), clock_.unix_seconds()};
  // Covers each step of a save up to the rename. The target is replaced only by that last step, so
  // a failure at any of them must leave the old policy readable.
  for (Step step : kSaveSteps) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step, "io_error");
    auto stored = desktop::store_cached_transport_policy(faulty_, next, path());
    // Has to come before load(), which goes through the same faulty layer.
    faulty_.heal();
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().code, "io_error");  // the file layer's own error, for "cache_write_failed"
    EXPECT_EQ(load(), old);
  }
}

TEST(TransportPolicyParse, SizeSyntaxAndRules) {
  const std::string body = policy_text(policy_with("aa"));
  ASSERT_TRUE(desktop::parse_transport_policy(body));
  // The largest body accepted; the first refused case is one byte longer.
  ASSERT_TRUE(desktop::parse_transport_policy(padded(body, 16384)));
  TransportPolicy bad_stamp = policy_with("aa");
  // Apart from the HTML text, each body differs from the good one in one point, so that point is
  // what gets it refused. Syntax, size and rule errors share one code, and a caller cannot tell
  // them apart by it.
  struct Case {
    const char* name;
    std::string body;
  } refused[] = {
      {"16385 bytes of valid JSON", padded(body, 16385)},
      {"not JSON", "<html>"},
      {"an unknown key", replaced(body, "{\"policy_version\"", "{\"x\":1,\"policy_version\"")},
      {"a bad generated_at",
       replaced(body, "\"policy_revision\"", "\"generated_at\":\"yesterday\",\"policy_revision\"")},
      {"ttl 0", replaced(body, "\"cache_ttl_seconds\":600", "\"cache_ttl_seconds\":0")},
      {"a revision of another form", replaced(body, "\"sha256:", "\"SHA256:")},
  };
  for (const auto& c : refused) {
    auto got = desktop::parse_transport_policy(c.body);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, "invalid_transport_policy") << c.name;
  }
}

TEST(TransportPolicyFreshness, FreshOnlyWithinTheTtlAndNeverFromTheFuture) {
  FakeClock clock;
  const std::uint64_t t0 = clock.unix_seconds();
  const CachedPolicy cached{policy_with("bb", 600), t0};
  // With a ttl of 600, an age of 599 is fresh and 600 is not: the end is exclusive. At -1 the
  // clock stands before the fetch.
  struct Case {
    std::int64_t after;
    bool fresh;
  } cases[] = {{0, true}, {599, true}, {600, false}, {86400, false}, {-1, false}};
  for (const auto& c : cases) {
    // The sum is made with signed numbers so that the offset of -1 moves the clock back one
    // second.
    clock.set_system(
        std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(t0) + c.after)));
    EXPECT_EQ(desktop::is_fresh_cached_policy(cached, clock.unix_seconds()), c.fresh) << c.after;
  }
  // A clock before 1970 counts as 0: nothing fetched later than that is fresh.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(clock.unix_seconds(), 0u);
  EXPECT_FALSE(desktop::is_fresh_cached_policy(cached, clock.unix_seconds()));
}

// One state runs through all the steps, so their order matters: each one starts from what the step
// before left in it.
TEST(PolicyRevisionMerge, ByRevisionWithAnInjectedClock) {
  FakeClock clock;
  PolicyCacheState state;

  // Nothing cached: taken, changed.
  auto first = desktop::check_policy_revision(state, policy_with("01", 600), clock.unix_seconds());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(state.cached, (CachedPolicy{policy_with("01", 600), clock.unix_seconds()}));
  EXPECT_EQ(state.last_fetch_result, "fetched");

  // The same policy again, later: unchanged, only fetched_at renewed; fresh again.
  clock.advance(std::chrono::seconds(700));
  // 700 seconds have passed against a ttl of 600, so the entry is stale before the merge renews
  // it.
  EXPECT_FALSE(desktop::is_fresh_cached_policy(*state.cached, clock.unix_seconds()));
  // A marker from a failed fetch, so that the merge setting it back to "fetched" can be seen.
  state.last_fetch_result = "timeout";
  auto again = desktop::check_policy_revision(state, policy_with("01", 600), clock.unix_seconds());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(state.cached->fetched_at, clock.unix_seconds());
  EXPECT_EQ(state.last_fetch_result, "fetched");
  EXPECT_TRUE(desktop::is_fresh_cached_policy(*state.cached, clock.unix_seconds()));

  // The same revision with any field changed: refused, the state exactly as it was.
  auto edits = std::vector<std::function<void(TransportPolicy&)>>{
      [](TransportPolicy& p) { p.cache_ttl_seconds = 601; },
      [](TransportPolicy& p) {
        // The same two transports in another order. Order is part of the content, so this counts
        // as a change.
        p.single_hop.automatic_order = {Transport::openvpn_tcp, Transport::openvpn_udp};
      },
      [](TransportPolicy& p) { p.single_hop.automatic_order = {Transport::openvpn_udp}; },
      [](TransportPolicy& p) { p.single_hop.available.wireguard = false; },
      [](TransportPolicy& p) { p.multi_hop.available = false; },
      [](TransportPolicy& p) { p.multi_hop.exit = Transport::openvpn_udp; },
      [](TransportPolicy& p) { p.transport_constraints.wireguard.clear(); },
      [](TransportPolicy& p) { p.generated_at = "2026-01-02T03:04:05Z"; },
  };
  // The marker again, this time to show that a refused merge leaves it alone.
  state.last_fetch_result = "timeout";
  for (std::size_t i = 0; i < edits.size(); ++i) {
    TransportPolicy other = policy_with("01", 600);
    edits[i](other);
    // Each edited policy must be valid by itself, or it would be refused for that and never reach
    // the comparison by revision.
    ASSERT_TRUE(is_valid_transport_policy(other)) << i;
    const auto before = state.cached;
    // Moves the time on so that a fetched_at renewed by mistake would differ from the copy in
    // before.
    clock.advance(std::chrono::seconds(5));
    auto refused = desktop::check_policy_revision(state, other, clock.unix_seconds());
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(refused.error().code, "inconsistent_transport_revision") << i;
    EXPECT_EQ(state.cached, before) << i;
    EXPECT_EQ(state.last_fetch_result, "timeout") << i;
  }

  // An invalid policy: refused before any comparison.
  TransportPolicy invalid = policy_with("09", 600);
  // Its revision is new and would otherwise be taken, so the empty order is the only reason for
  // the refusal.
  invalid.single_hop.automatic_order.clear();
  EXPECT_EQ(desktop::check_policy_revision(state, invalid, clock.unix_seconds()).error().code,
            "invalid_transport_policy");
  EXPECT_EQ(state.cached->policy, policy_with("01", 600));

  // A new revision replaces it, whatever its content.
  clock.advance(std::chrono::seconds(5));
  auto next = desktop::check_policy_revision(state, policy_with("02", 60), clock.unix_seconds());
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
  // The whole entry is replaced, the shorter ttl of 60 and the fetch time included.
  EXPECT_EQ(state.cached, (CachedPolicy{policy_with("02", 60), clock.unix_seconds()}));
  EXPECT_EQ(desktop::effective_transport_policy(state.cached), policy_with("02", 60));
}

}  // namespace
}  // namespace vuvo::testing
