// Admission of DNS-filter operations and of the two tests that run outside the tunnel, and the
// requests that only pass through (control session, token renewal, DNS re-check).
#include <gtest/gtest.h>

#include <chrono>

#include "dispatcher_fixture.h"

namespace vuvo::testing {
namespace {

using namespace std::chrono_literals;

// Carries only an installation id and a token. A fresh request is built for each call because ask
// and error_of take it by value.
sp::LoadDnsFilterProfile load() {
  sp::LoadDnsFilterProfile r;
  r.intent.installation_id = std::string(64, 'c');
  r.access_token = token();
  return r;
}
sp::UpdateDnsFilterProfile update() { return {Categories{}, 3, token()}; }
// Changes the record directly instead of sending SetDnsConfiguration, so custom DNS can be in
// place whatever phase the manager is in.
void use_custom_dns(manager::ConnectionManager& m) {
  auto& dns = m.state.lock()->record.dns_configuration;
  dns.mode = DnsMode::custom;
  dns.custom = CustomDnsConfig{*parse_ipv4("9.9.9.9"), std::nullopt};
}

// Walks the checks from the outermost inwards: custom DNS, filtering already running, the guard
// block, then an operation in progress. Each step removes the obstacle just tested, so the next
// answer has a single cause.
TEST_F(Dispatch, DnsFilterProfileAdmission) {
  boot();
  filtering.active = true;
  use_custom_dns(*m);
  EXPECT_EQ(error_of(load()), "custom_dns_filters_unavailable") << "even while filtering runs";
  EXPECT_EQ(error_of(update()), "custom_dns_filters_unavailable");
  // With the default DNS back and filtering still active, load is answered with the filtering
  // status instead of an error.
  m->state.lock()->record.dns_configuration = DnsConfiguration{};
  json::Reply r = ask(load());
  EXPECT_TRUE(r.contains("filtering")) << r.dump();
  EXPECT_FALSE(m->filter_busy.load()) << "already running: no thread";

  filtering.active = false;
  // Filtering is now off and DNS is the default, so this one filter bit decides: set, load is
  // refused; cleared, the same load is accepted.
  services.with([](Store& s) { s.guard_block = true; });
  EXPECT_EQ(error_of(load()), "protected_path_required");
  services.with([](Store& s) { s.guard_block = false; });
  EXPECT_EQ(ask_text(load()), R"({"ok":true,"status":"accepted","version":1})");
  // The accepted load stays in progress until finish_filter_operation is called, and it blocks
  // updates as well as further loads.
  EXPECT_EQ(error_of(load()), "filter_operation_busy");
  EXPECT_EQ(error_of(update()), "filter_operation_busy");
  launcher.finish_filter_operation();
  EXPECT_EQ(ask_text(update()), R"({"ok":true,"status":"accepted","version":1})");
  // One load and one update reached the launcher; the refused requests above left no job behind.
  EXPECT_EQ(launcher.filter_loads().size(), 1u);
  EXPECT_EQ(launcher.filter_updates().size(), 1u);
}

TEST_F(Dispatch, LatencyScanCooldownAndTheThroughputTestComeFirst) {
  boot();
  sp::StartFastestServerTest scan{{location('A'), location('B')}, token()};
  json::Reply r = ask(scan);
  EXPECT_EQ(r["fastest"]["status"], "testing") << r.dump();
  EXPECT_EQ(r["fastest"]["total"], 2);
  EXPECT_EQ(error_of(scan), "test_busy");
  EXPECT_EQ(ask(sp::CancelFastestServerTest{})["fastest"]["status"], "cancelled");
  // The cooldown counts from the start of the scan, and cancelling does not shorten it. At 30 s
  // the scan is refused, at 30 + 30 = 60 s it is admitted.
  clock.advance(30s);
  EXPECT_EQ(error_of(scan), "test_cooldown");
  clock.advance(30s);
  EXPECT_EQ(ask(scan)["fastest"]["status"], "testing") << "60 s after the last start";
  ASSERT_EQ(launcher.fastest_runs().size(), 2u);
  // The job carries the number the manager currently holds in scan_counter, so the second job
  // belongs to the latest scan.
  EXPECT_EQ(launcher.fastest_runs()[1].run, m->fastest.scan_counter.load());

  ask(sp::CancelFastestServerTest{});
  // Another 60 s rule out the cooldown as the reason for the two refusals that follow.
  clock.advance(60s);
  protect();
  // Two refusals now apply at once, a running throughput test and a phase that is not idle. The
  // first answer must name the test; clearing the flag uncovers the other.
  m->throughput->active = true;
  EXPECT_EQ(error_of(scan), "test_busy") << "before the idle check, even when connected";
  m->throughput->active = false;
  EXPECT_EQ(error_of(scan), "disconnect_required");
}

// The time field is read from the test clock at the call, so it lies 600 s ahead even after a test
// has advanced the clock.
sp::StartThroughputTest throughput_request(const FakeClock& clock) {
  return {{location('A'), location('B')},
          token(),
          SecretText(std::string(24, 'k')),
          clock.unix_seconds() + 600,
          false};
}

TEST_F(Dispatch, ThroughputTestAdmission) {
  // Each entry spoils exactly one condition on a freshly booted manager. They all share one error
  // code, so the name in the trace is what tells a failing case apart.
  const std::vector<std::pair<const char*, std::function<void(Dispatch&)>>> refusals = {
      {"not idle", [](Dispatch& d) { d.set_phase(Phase::internet_blocked); }},
      {"update intent", [](Dispatch& d) { d.write_intent(); }},
      {"latency scan testing",
       [](Dispatch& d) { ASSERT_TRUE(manager::start_fastest_test(d.m->fastest, 1, d.clock)); }},
      {"multi-hop entry", [](Dispatch& d) { d.m->connection.lock()->multihop_entry = location('E'); }},
      {"update being armed", [](Dispatch& d) { d.m->update_pending = true; }},
  };
  for (const auto& [name, arrange] : refusals) {
    SCOPED_TRACE(name);
    // The framework calls SetUp once per test, not once per loop round. Doing it by hand gives
    // every case its own manager and server; TearDown also copes with the first round, where
    // nothing was booted yet.
    TearDown();
    SetUp();
    boot();
    arrange(*this);
    EXPECT_EQ(error_of(throughput_request(clock)), "disconnect_required");
    EXPECT_FALSE(m->throughput->active.load());
    EXPECT_TRUE(launcher.throughput_runs().empty());
  }
  {
    SCOPED_TRACE("connection held");
    Holder worker(*m);
    EXPECT_EQ(error_of(throughput_request(clock)), "disconnect_required");
  }
  // The last case of the loop left this flag set on the manager still in use. With it cleared the
  // same request is admitted.
  m->update_pending = false;
  json::Reply r = ask(throughput_request(clock));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["throughput"]["status"], "preparing_candidate");
  EXPECT_EQ(r["throughput"]["active"], true);
  // The first test counts as active from its admission on, so a second start is refused while the
  // candidate is still being prepared.
  EXPECT_EQ(error_of(throughput_request(clock)), "test_busy");
  ASSERT_EQ(launcher.throughput_runs().size(), 1u);
  EXPECT_TRUE(launcher.throughput_runs()[0].speed_credential.equals(std::string(24, 'k')));
  r = ask(sp::CancelThroughputTest{});
  EXPECT_EQ(r["throughput"]["status"], "cancelled");
  EXPECT_EQ(r["throughput"]["incomplete"], true);
}

TEST_F(Dispatch, PassThroughRequestsAnswerFromTheirService) {
  boot();
  EXPECT_EQ(ask_text(sp::UpdateSessionRefresh{token('R')}),
            R"({"error":"session_rejected","ok":false,"version":1})");
  ASSERT_EQ(session.calls().size(), 1u);
  // The scripted session rejects the token, but the call must still arrive there with the whole
  // secret, 43 times R, and in refresh mode.
  EXPECT_EQ(session.calls()[0].secret, std::string(43, 'R'));
  EXPECT_EQ(session.calls()[0].mode, manager::ControlSessionMode::refresh);

  EXPECT_EQ(error_of(sp::RenewAccessToken{token()}), "no_active_connection");
  EXPECT_EQ(error_of(sp::TestDns{}), "protected_connection_required");
  // The issue phase is enough for a token renewal, while the DNS re-check needs the protected
  // connection set up below.
  set_phase(Phase::issue);
  EXPECT_EQ(ask_text(sp::RenewAccessToken{token()}), R"({"ok":true,"status":"accepted","version":1})");
  protect();
  json::Reply r = ask(sp::TestDns{});
  EXPECT_EQ(r["state"], "verifying") << r.dump();
  EXPECT_EQ(launcher.recoveries().size(), 1u);
  EXPECT_EQ(ask_text(sp::GetServiceStatus{}), R"({"ok":true,"status":"ready","version":1})");
}

TEST_F(Dispatch, SetDnsConfigurationOnlyWhileNothingRuns) {
  boot();
  protect();
  sp::SetDnsConfiguration set;
  set.configuration.mode = DnsMode::custom;
  set.configuration.custom = CustomDnsConfig{*parse_ipv4("9.9.9.9"), std::nullopt};
  EXPECT_EQ(error_of(set), "disconnect_required");
  set_phase(Phase::internet_blocked);
  // Gives the blocked phase the same policy flag and boot-time filter that turning maximum on
  // while disconnected leaves behind.
  m->policy.lock()->maximum = true;
  services.with([](Store& s) { s.maximum_boot_deny = true; });
  json::Reply r = ask(set);
  EXPECT_EQ(r["protection"]["dns_configuration"]["mode"], "custom") << r.dump();
}

}  // namespace
}  // namespace vuvo::testing
