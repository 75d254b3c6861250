// DNS content filtering end to end: a WireGuard connect that asks for filtering, the machine's DNS
// pointed at the service's loopback forwarder, queries answered over DNS-over-HTTPS through the
// tunnel, a blocked name, and the resolver failing under a live connection.
//
// These scenarios run a filter server of their own in the provider namespace (same host name, its
// authority added to the machine's roots) and send the product resolver's port 443 to it; the
// server's knobs then say which names are blocked and when the resolver fails, and its request log
// shows what the service asked. A counter after the provider's source translation tells that the
// requests came through the tunnel's exit.

#include <fstream>
#include <set>
#include <regex>

#include "dns_lookup.h"
#include "e2e_fixture.h"
#include "fixtures/doh/filter_server.h"

namespace vuvo::e2e {
namespace {

// The six probe names the service resolves before it counts a category as applied.
constexpr const char* kAdsProbe = "ads.probe.vuvo-filter.invalid";
// The names and the answer of the world's own filtering resolver; the plain product resolver on
// port 53 answers 198.51.100.4, so this address can only have come over DoH.
constexpr const char* kOrdinaryName = kUnfilteredName;
constexpr const char* kBlockedName = kAdsBlockedName;
constexpr const char* kDohAnswer = kFilteredAnswer;
constexpr const char* kInstallationId = "4f1c2b3a4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8";
constexpr const char* kProfileId = "profile_0123456789abcdef0123456789abcdef";

DnsAnswer ask_loopback(const World& world, const std::string& name) { return ask(world, "127.0.0.1", name); }

nlohmann::json categories_json(bool ads) {
  return {{"ads", ads},          {"adult_content", false}, {"gambling", false},
          {"malware", false},    {"social_media", false},  {"tracking", false}};
}

class Filtering : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The server's sockets and threads belong to the provider namespace.
    auto made = run_in_namespace(world->provider_ns(), [&]() -> Result<void> {
      filter = std::make_unique<testing::FilterServer>(kFilterHost);
      return {};
    });
    ASSERT_TRUE(made && filter);
    filter->with([](testing::FilterServerKnobs& k) {
      k.doh_url = std::string("https://") + kFilterHost + "/dns-query";
      k.categories.ads = true;
      k.rcodes[kAdsProbe] = 3;      // the resolver filters what the profile says
      k.rcodes[kBlockedName] = 3;
    });
    // The machine's roots (the private mount the service sees) also hold this server's authority.
    {
      std::ifstream ca(filter->ca_file());
      std::ofstream roots(world->root().parent_path() / "roots" / "ca-certificates.crt", std::ios::app);
      ASSERT_TRUE(ca && roots);
      roots << ca.rdbuf();
    }
    // The product resolver's port 443 now leads to this server.
    const auto chain = world->in_provider("nft -a list chain ip e2enat pre");
    std::smatch handle;
    ASSERT_TRUE(std::regex_search(chain.out, handle, std::regex(R"(dnat to 127\.0\.0\.1:\d+ # handle (\d+))")))
        << chain.out;
    const std::string port = std::to_string(filter->port());
    const auto replaced = world->in_provider("nft replace rule ip e2enat pre handle " + handle[1].str() +
                                             " ip daddr " + kProductResolver +
                                             " tcp dport 443 dnat to 127.0.0.1:" + port);
    ASSERT_EQ(replaced.status, 0) << replaced.out;
    // Counted after the provider's source translation: packets that reach the filter server from
    // the tunnel exit, and from anywhere else.
    const auto counted = world->in_provider(
        "nft -f - <<'EOF'\ntable ip f2acct {\n counter via_exit {}\n counter elsewhere {}\n chain in {\n"
        "  type filter hook input priority 200;\n  ip daddr 127.0.0.1 tcp dport " + port +
        " ip saddr " + kTunnelExit + " counter name via_exit\n  ip daddr 127.0.0.1 tcp dport " + port +
        " ip saddr != " + kTunnelExit + " counter name elsewhere\n }\n}\nEOF");
    ASSERT_EQ(counted.status, 0) << counted.out;
  }

  void TearDown() override {
    EndToEnd::TearDown();  // the world goes first: nothing of the service talks to the server then
    filter.reset();
  }

  std::uint64_t packets(const std::string& counter) {
    const auto listed = world->in_provider("nft list counter ip f2acct " + counter);
    std::smatch m;
    EXPECT_TRUE(std::regex_search(listed.out, m, std::regex(R"(packets (\d+))"))) << listed.out;
    return m.empty() ? 0 : std::stoull(m[1].str());
  }

  std::size_t doh_requests() const { return filter->count("POST", "/dns-query"); }

  sp::Connect filtered_connect() {
    auto request = connect_request(kLocationMain, ConnectionMode::wireguard, kAccessToken);
    Intent intent;
    intent.installation_id = kInstallationId;
    intent.categories.ads = true;
    request.filtering = intent;
    return request;
  }

  // Connected over WireGuard with filtering asked for; the reply that showed it protected.
  std::string connect_filtered() {
    set_policy({Transport::wireguard});
    set_everyday(true, false);
    const auto c = connect(filtered_connect());
    EXPECT_TRUE(c.protected_) << c.body;
    return c.protected_ ? c.body : "";
  }

  std::unique_ptr<testing::FilterServer> filter;
};

// The filter snapshot of a connection whose ads filter is proven in force.
void expect_applied_snapshot(const nlohmann::json& f, const std::string& where) {
  ASSERT_TRUE(f.is_object()) << where << ": " << f.dump();
  EXPECT_EQ(f.value("status", ""), "applied") << where << ": " << f.dump();
  EXPECT_TRUE(f.value("active", false)) << where << ": " << f.dump();
  EXPECT_TRUE(f.value("available", false)) << where << ": " << f.dump();
  EXPECT_EQ(f["desired"], categories_json(true)) << where << ": " << f.dump();
  EXPECT_EQ(f["applied"], categories_json(true)) << where << ": " << f.dump();
  EXPECT_EQ(f["profile_id"], kProfileId) << where << ": " << f.dump();
  EXPECT_EQ(f["revision"], 7) << where << ": " << f.dump();
  EXPECT_TRUE(f["expires_at"].is_string()) << where << ": " << f.dump();
  EXPECT_TRUE(f["error"].is_null()) << where << ": " << f.dump();
  EXPECT_EQ(f["rotations"], 0) << where << ": " << f.dump();
  EXPECT_TRUE(f["qualification"].is_null()) << where << ": " << f.dump();
  EXPECT_EQ(f.size(), 11u) << where << ": " << f.dump();
}

TEST_F(Filtering, ProfileLoadedForTheTunnelFiltersThroughDohWithoutLeak) {
  const std::string body = connect_filtered();
  ASSERT_FALSE(body.empty());
  expect_protected(body, "wireguard", kLocationMain);
  const auto status = parse(body);
  expect_applied_snapshot(status["protection"]["filtering"], "status reply");
  EXPECT_TRUE(status["protection"].value("dns_protected", false)) << body;

  // The profile was ensured and every category probed over DoH, all through the tunnel's exit.
  EXPECT_GE(filter->count("POST", "/api/v1/profile/ensure"), 1u);
  EXPECT_GE(doh_requests(), 6u);
  EXPECT_GT(packets("via_exit"), 0u);
  EXPECT_EQ(packets("elsewhere"), 0u) << "the filter server was reached other than through the tunnel";

  // The machine's DNS is the loopback forwarder.
  EXPECT_EQ(resolver_servers(world->root()), std::vector<std::string>{"127.0.0.1"});

  // A load while filtering serves the connection answers with the snapshot and changes nothing.
  sp::LoadDnsFilterProfile load;
  load.intent.installation_id = kInstallationId;
  load.intent.categories.tracking = true;
  load.access_token = SecretText(kAccessToken);
  const auto loaded = parse(call(load));
  EXPECT_TRUE(loaded.value("ok", false)) << loaded.dump();
  EXPECT_FALSE(loaded.contains("status")) << "a load was started under a filtered connection: " << loaded.dump();
  expect_applied_snapshot(loaded["filtering"], "load reply");

  // An ordinary name: answered by the filtering resolver, over DoH through the tunnel.
  const auto doh_before = doh_requests();
  const auto exit_before = packets("via_exit");
  const auto ordinary = ask_loopback(*world, kOrdinaryName);
  ASSERT_TRUE(ordinary.answered) << "the forwarder did not answer";
  EXPECT_EQ(ordinary.id, ordinary.query_id);
  EXPECT_TRUE(ordinary.response);
  EXPECT_EQ(ordinary.rcode, 0) << ordinary.describe();
  EXPECT_EQ(ordinary.addresses, std::vector<std::string>{kDohAnswer}) << ordinary.describe();
  EXPECT_EQ(doh_requests(), doh_before + 1) << "one query, one DoH exchange (no cache, no second path)";
  EXPECT_GT(packets("via_exit"), exit_before);
  const auto seen = filter->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/dns-query");
  EXPECT_EQ(seen.back().header("Authorization"), "Bearer " + filter->current_token());
  EXPECT_EQ(seen.back().header("Content-Type"), "application/dns-message");
  EXPECT_NE(seen.back().body.find("ordinary"), std::string::npos) << "the query was not sent unchanged";

  // A name the profile blocks: the resolver's NXDOMAIN comes back unchanged.
  const auto blocked = ask_loopback(*world, kBlockedName);
  ASSERT_TRUE(blocked.answered) << "the forwarder did not answer";
  EXPECT_EQ(blocked.id, blocked.query_id);
  EXPECT_EQ(blocked.rcode, 3) << blocked.describe();
  EXPECT_EQ(blocked.qdcount, 1);
  EXPECT_TRUE(blocked.addresses.empty()) << blocked.describe();

  // Still filtered and protected afterwards, every state answer within its deadline.
  auto watch = wait_for_state(*client, {"protected"}, 5s);
  expect_within_deadline(watch);
  ASSERT_TRUE(watch.reached) << watch.body;
  expect_applied_snapshot(parse(watch.body)["protection"]["filtering"], "status after the queries");
  const auto state = parse(call(sp::GetDnsFilterState{}));
  expect_applied_snapshot(state["filtering"], "get_dns_filter_state");
  EXPECT_EQ(packets("elsewhere"), 0u);
  expect_no_leak("the filtered connect and the queries");
  stop_cleanly();
}

TEST_F(Filtering, FailingResolverIsNeverReportedActiveAndDnsNeverLeavesUnfiltered) {
  const std::string body = connect_filtered();
  ASSERT_FALSE(body.empty());
  expect_applied_snapshot(parse(body)["protection"]["filtering"], "status reply");

  // The filtering resolver starts failing under the live connection.
  filter->with([](testing::FilterServerKnobs& k) { k.doh_status = 503; });
  const auto doh_before = doh_requests();
  const auto answer = ask_loopback(*world, kOrdinaryName);
  ASSERT_TRUE(answer.answered) << "the forwarder left the query unanswered";
  EXPECT_EQ(answer.rcode, 2) << "a failed DoH exchange must give SERVFAIL: " << answer.describe();
  EXPECT_TRUE(answer.addresses.empty()) << answer.describe();
  EXPECT_GT(doh_requests(), doh_before) << "the query never reached the filtering resolver";
  const auto state = parse(call(sp::GetDnsFilterState{}));
  ASSERT_TRUE(state["filtering"].is_object()) << state.dump();
  EXPECT_FALSE(state["filtering"].value("active", true)) << "reported active with its resolver failing: "
                                                         << state.dump();
  EXPECT_EQ(state["filtering"].value("status", ""), "unavailable") << state.dump();

  // The upkeep round sees DNS protection gone and the service tries to win the connection back
  // (re-verification, rebuild) while the resolver keeps failing. Watched the whole time: filtering
  // is never reported active, the connection never protected again, and the machine's DNS never
  // names a plain resolver that would answer unfiltered.
  StateWatch watch;
  std::set<std::string> phases, dns_lists;
  bool active_seen = false, protected_again = false, left_protected = false;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 8s) {
    auto reply = client->call(sp::GetConnectionState{});
    if (reply) {
      watch.round_trips.push_back(reply->round_trip);
      watch.body = reply->body;
      const auto r = parse(reply->body);
      const std::string phase = state_of(reply->body);
      phases.insert(phase);
      if (phase != "protected") left_protected = true;
      if (phase == "protected" && left_protected) protected_again = true;
      if (r["protection"]["filtering"].value("active", false)) active_seen = true;
      EXPECT_TRUE(r["protection"].value("guard_active", false)) << "kill switch gone: " << reply->body;
    }
    std::string list;
    for (const auto& server : resolver_servers(world->root())) list += server + " ";
    dns_lists.insert(list);
    std::this_thread::sleep_for(100ms);
  }
  expect_within_deadline(watch);
  std::string seen;
  for (const auto& p : phases) seen += p + " ";
  std::string lists;
  for (const auto& l : dns_lists) lists += "[" + l + "] ";
  std::printf("phases while the resolver failed: %s; the machine's DNS servers: %s\n", seen.c_str(), lists.c_str());
  EXPECT_TRUE(left_protected) << "still reported protected with DNS protection gone: " << watch.body;
  EXPECT_FALSE(protected_again) << "reported protected again while the resolver failed";
  EXPECT_FALSE(active_seen) << "filtering reported active while its resolver failed";
  for (const auto& l : dns_lists)
    EXPECT_EQ(l.find(kProductResolver), std::string::npos) << "the machine's DNS named the unfiltered resolver";

  // Whatever the machine's DNS names now, an ordinary program gets no unfiltered answer: the
  // forwarder's SERVFAIL, or nothing at all from the machine's own resolver behind the kill switch.
  const auto servers = resolver_servers(world->root());
  ASSERT_FALSE(servers.empty());
  for (const auto& server : servers) {
    const auto now = ask(*world, server, kOrdinaryName, 2s);
    if (server == "127.0.0.1") {
      EXPECT_TRUE(now.answered && now.rcode == 2) << server << ": " << now.describe();
    } else {
      EXPECT_FALSE(now.answered) << "answered outside the filtering path by " << server << ": " << now.describe();
    }
  }
  const auto link = ask(*world, kProviderGateway, kOrdinaryName, 2s);
  EXPECT_FALSE(link.answered) << "the machine's own resolver answered an ordinary program: " << link.describe();
  EXPECT_EQ(packets("elsewhere"), 0u);
  expect_no_leak("the resolver failing under a filtered connection");
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
