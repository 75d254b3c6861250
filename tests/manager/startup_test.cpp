/*
 * Checks what a manager decides while it starts, before any tick runs. Each test arranges the
 * service folder and the fake firewall, calls start, and compares the first phase, the guard
 * filters applied, the control address and the flags. The main table covers how leftovers combine:
 * an update guard intent, an unusable policy, maximum protection, multi-hop traces and failing
 * probes. When the evidence is unreadable, start-up leans towards blocking.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "manager/multihop_marker.h"
#include "manager_fixture.h"

namespace vuvo::manager {
namespace {

using service_protocol::Ipv6State;
using testing::FakeTunnelServices;
using Store = FakeTunnelServices::Store;

// Neither policy uses the address the resolver answers with in the table, so control_address shows
// whether the policy or the name lookup supplied it.
constexpr std::string_view kPlainPolicy = R"({"version":1,"auto_reconnect":false,"maximum":false,"control_ip":null})";
constexpr std::string_view kMaximumPolicy =
    R"({"version":1,"auto_reconnect":true,"maximum":true,"control_ip":"198.51.100.4"})";

class StartUp : public testing::ManagerTest {};

// One start-up situation and everything expected after it. auto_reconnect comes last with a
// default, so only a row whose policy turns it off has to mention it.
struct Row {
  std::string name;
  std::function<void(StartUp&)> arrange;
  Phase phase;
  bool restart_disconnect_pending;
  bool guard_block;                      // what the firewall holds afterwards
  std::optional<std::string> control;    // control_address afterwards
  std::string last_guard_call;           // "" when the guard was never applied
  bool auto_reconnect = true;
};

// The resolver answers with a public address unless a row says otherwise.
void resolves_to(StartUp& t, Ipv4 address) {
  t.services.with([&](Store& s) { s.resolved = EndpointAddress{address, 443}; });
}

// Searching backwards from position 0 makes rfind a prefix test. Later matches overwrite earlier
// ones, so the result is the guard's final form, with its pinned address between the brackets or
// nothing there when none was pinned.
std::string last_guard_call(FakeTunnelServices& services) {
  std::string last;
  for (const auto& call : services.calls()) {
    if (call.rfind("apply_guard_filters", 0) == 0) last = call;
  }
  return last;
}

// Read the rows as an order of precedence. An intent gives update_guard even with a broken policy
// or a failed clean-up. Without one, an unusable policy gives issue and a guard with no pinned
// address. Maximum gives internet_blocked only when the boot-time block is installed and no
// multi-hop trace is found.
TEST_F(StartUp, FirstPhaseFollowsWhatTheFilesAndFiltersHold) {
  const std::vector<Row> rows{
      {"nothing found", [](StartUp&) {}, Phase::disconnected, false, false, "198.51.100.20", ""},
      {"plain policy", [](StartUp& t) { t.put("everyday-policy.json", kPlainPolicy); }, Phase::disconnected, false,
       false, "198.51.100.20", "", false},
      {"policy lists control_ip without maximum: nothing pinned",
       [](StartUp& t) {
         // The expected control address is the resolver's, not the one in this policy: control_ip
         // counts only together with maximum.
         t.put("everyday-policy.json",
               R"({"version":1,"auto_reconnect":true,"maximum":false,"control_ip":"198.51.100.4"})");
       },
       Phase::disconnected, false, false, "198.51.100.20", ""},
      {"guard block left from a crash",
       [](StartUp& t) { t.services.with([](Store& s) { s.guard_block = true; }); }, Phase::issue, false, true,
       std::nullopt, ""},
      {"guard probe fails", [](StartUp& t) { t.services.set_error("is_guard_block_active", "engine_unavailable"); },
       Phase::issue, false, false, std::nullopt, ""},
      {"OpenVPN clean-up fails", [](StartUp& t) { t.services.set_error("clean_stale_adapters", "cleanup_query_failed"); },
       Phase::issue, false, false, "198.51.100.20", ""},
      {"multi-hop marker", [](StartUp& t) { ASSERT_TRUE(write_multihop_markers(t.dir_)); }, Phase::disconnected, true,
       false, "198.51.100.20", ""},
      {"multi-hop filters", [](StartUp& t) { t.services.with([](Store& s) { s.multihop_filters = true; }); },
       Phase::disconnected, true, false, "198.51.100.20", ""},
      {"multi-hop probe fails", [](StartUp& t) { t.services.set_error("probe_multihop_filters", "engine_unavailable"); },
       Phase::disconnected, true, false, "198.51.100.20", ""},
      {"policy is a folder (unreadable)",
       [](StartUp& t) { std::filesystem::create_directory(t.dir_ / "everyday-policy.json"); }, Phase::issue, true,
       true, std::nullopt, "apply_guard_filters()"},
      {"policy version 2", [](StartUp& t) { t.put("everyday-policy.json", R"({"version":2,"auto_reconnect":false,"maximum":false})"); },
       Phase::issue, true, true, std::nullopt, "apply_guard_filters()"},
      {"policy of 2049 bytes", [](StartUp& t) { t.put("everyday-policy.json", std::string(kPlainPolicy) + std::string(2049 - kPlainPolicy.size(), ' ')); },
       Phase::issue, true, true, std::nullopt, "apply_guard_filters()"},
      {"policy is a link",
       [](StartUp& t) {
         // The target is a valid policy, yet the link makes it unusable, so start-up blocks just
         // as it does for a corrupt file.
         t.put("real.json", kPlainPolicy);
         std::filesystem::create_symlink(t.dir_ / "real.json", t.dir_ / "everyday-policy.json");
       },
       Phase::issue, true, true, std::nullopt, "apply_guard_filters()"},
      {"maximum on, boot-time block confirmed", [](StartUp& t) { t.put("everyday-policy.json", kMaximumPolicy); },
       Phase::internet_blocked, false, true, "198.51.100.4", "apply_guard_filters(198.51.100.4)"},
      {"maximum on, boot-time block not installed",
       [](StartUp& t) {
         // Failing to install the boot-time block changes the phase to issue but does not hold
         // back the guard filters, which are still applied with the policy's address.
         t.put("everyday-policy.json", kMaximumPolicy);
         t.services.set_error("install_maximum_boot_deny", "transaction_failed");
       },
       Phase::issue, false, true, "198.51.100.4", "apply_guard_filters(198.51.100.4)"},
      {"maximum on with a multi-hop marker",
       [](StartUp& t) {
         // The marker alone would leave the phase disconnected; with maximum on it becomes issue,
         // and a disconnect is still pending.
         t.put("everyday-policy.json", kMaximumPolicy);
         ASSERT_TRUE(write_multihop_markers(t.dir_));
       },
       Phase::issue, true, true, "198.51.100.4", "apply_guard_filters(198.51.100.4)"},
      {"update guard intent", [](StartUp& t) { t.write_intent(); }, Phase::update_guard, false, true, "203.0.113.9",
       "apply_guard_filters(203.0.113.9)"},
      {"update guard intent with maximum on",
       [](StartUp& t) {
         // With both files present the intent decides the phase, but the address pinned is the
         // maximum policy's and not the intent's.
         t.write_intent();
         t.put("everyday-policy.json", kMaximumPolicy);
       },
       Phase::update_guard, false, true, "198.51.100.4", "apply_guard_filters(198.51.100.4)"},
      {"half-written intent", [](StartUp& t) { t.put("update-guard.pending.json", R"({"version":"1.4.0","install)"); },
       Phase::update_guard, false, true, std::nullopt, "apply_guard_filters()"},
      {"readable intent with an unusable policy",
       [](StartUp& t) {
         // The two files are judged apart here. The intent still supplies control_address, while
         // the unusable policy makes the guard go up without any pinned address.
         t.write_intent();
         t.put("everyday-policy.json", "{}");
       },
       Phase::update_guard, true, true, "203.0.113.9", "apply_guard_filters()"},
      {"intent while the clean-up fails",
       [](StartUp& t) {
         // On its own this clean-up error gives the phase issue, as an earlier row shows. A
         // pending intent outranks it.
         t.write_intent();
         t.services.set_error("clean_stale_adapters", "cleanup_adapter_failed");
       },
       Phase::update_guard, false, true, "203.0.113.9", "apply_guard_filters(203.0.113.9)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The test framework prepares the folder once per test, not per row, so it is torn down and
    // rebuilt by hand. The fakes are plain members and outlive that, which is why the Store is
    // reset separately to drop the previous row's filters and scripted errors.
    TearDown();
    SetUp();
    services.with([](Store& s) { s = Store{}; });
    resolves_to(*this, Ipv4{{198, 51, 100, 20}});
    row.arrange(*this);
    auto m = start();
    const auto st = m->state.copy();
    EXPECT_EQ(service_protocol::phase_name(st.record.state), service_protocol::phase_name(row.phase));
    EXPECT_EQ(m->restart_disconnect_pending.load(), row.restart_disconnect_pending);
    EXPECT_EQ(services.with([](Store& s) { return s.guard_block; }), row.guard_block);
    const auto control = m->connection.lock()->control_address;
    EXPECT_EQ(control ? std::optional(control->to_string()) : std::nullopt, row.control);
    EXPECT_EQ(last_guard_call(services), row.last_guard_call);
    EXPECT_EQ(m->live_auto_reconnect.load(), row.auto_reconnect);
    // The guard flag and the IPv6 state always follow the block probe.
    EXPECT_EQ(st.record.guard_active, row.guard_block || row.name == "guard probe fails");
    // A disconnected record is left out because it keeps Ipv6State::unavailable, whatever the
    // guard flag says.
    if (st.record.state != Phase::disconnected) {
      EXPECT_EQ(st.record.ipv6_state, st.record.guard_active ? Ipv6State::blocked : Ipv6State::issue);
    }
  }
}

// Two failures at once: the policy cannot be used and the probe cannot say whether the block is
// up. The record then claims an active guard rather than an open network, the policy in memory
// falls back to the defaults, and no name lookup is made.
TEST_F(StartUp, FailsClosedWhenTheUnusablePolicyMeetsAnUnanswerableProbe) {
  put("everyday-policy.json", "not json");
  services.set_error("is_guard_block_active", "engine_unavailable");
  auto m = start();
  EXPECT_EQ(m->state.copy().record.state, Phase::issue);
  EXPECT_TRUE(m->state.copy().record.guard_active);
  EXPECT_EQ(*m->policy.lock(), ServicePolicy{});
  EXPECT_EQ(services.count("resolve_endpoint_host"), 0u);
}

// The intent names version 1.4.0, so the payload is valid only with an inventory of that version.
// No lookup happens because the intent already brings the control address.
TEST_F(StartUp, PendingIntentInstallsTheUpdateBootBlockAndChecksThePayload) {
  write_intent();
  write_payload("1.4.0");
  auto m = start();
  EXPECT_TRUE(m->payload_valid);
  EXPECT_EQ(services.count("install_update_boot_deny"), 1u);
  EXPECT_EQ(services.count("resolve_endpoint_host"), 0u);

  TearDown();
  SetUp();
  write_intent();
  // A sound inventory for a neighbouring version, so only the version comparison can fail.
  write_payload("1.4.1");
  EXPECT_FALSE(start()->payload_valid);
}

TEST_F(StartUp, UnknownExecutablePathAppliesNoFiltersButStillInstallsTheBootBlock) {
  write_intent();
  // Without a program path no guard filters are applied, but the boot-time block does not depend
  // on it and is installed all the same.
  auto m = start(/*executable_known=*/false);
  EXPECT_EQ(services.count("apply_guard_filters"), 0u);
  EXPECT_EQ(services.count("install_update_boot_deny"), 1u);
  // The update boot-time block alone does not count as the guard block, so the phase is the intent's.
  EXPECT_EQ(m->state.copy().record.state, Phase::update_guard);
  EXPECT_EQ(m->connection.lock()->control_address, (Ipv4{{203, 0, 113, 9}}));
}

// Private, loopback, multicast, broadcast, zero-network and IPv6 answers are dropped. Shared
// (100.64) and link-local (169.254) ones are kept, and so is 172.32, which lies just past the
// private range of 172.16 to 172.31.
TEST_F(StartUp, ControlAddressByNameKeepsOnlyAnAddressTheRecordsAccept) {
  struct Case {
    std::variant<Ipv4, Ipv6Address> answer;
    bool kept;
  } cases[] = {
      {Ipv4{{100, 64, 0, 1}}, true},   {Ipv4{{169, 254, 1, 1}}, true},     {Ipv4{{192, 168, 1, 10}}, false},
      {Ipv4{{10, 1, 2, 3}}, false},    {Ipv4{{172, 16, 0, 1}}, false},     {Ipv4{{127, 0, 0, 1}}, false},
      {Ipv4{{0, 0, 0, 0}}, false},     {Ipv4{{0, 1, 2, 3}}, false},        {Ipv4{{224, 0, 0, 1}}, false},
      {Ipv4{{239, 9, 9, 9}}, false},   {Ipv4{{255, 255, 255, 255}}, false}, {Ipv4{{172, 32, 0, 1}}, true},
      {Ipv6Address{0x20, 0x01, 0x0d, 0xb8}, false},
  };
  // The folder holds neither a policy nor an intent, so the lookup is the only possible source of
  // the address in each pass.
  for (const auto& c : cases) {
    services.with([&](Store& s) { s.resolved = EndpointAddress{c.answer, 443}; });
    auto m = start();
    EXPECT_EQ(m->connection.lock()->control_address.has_value(), c.kept)
        << (std::holds_alternative<Ipv4>(c.answer) ? std::get<Ipv4>(c.answer).to_string() : "ipv6");
  }
  EXPECT_GT(services.count("resolve_endpoint_host(api.vuvo.test:443)"), 0u);
  // A kept address is also a control_ip that the everyday policy accepts.
  EXPECT_TRUE(is_valid_service_policy(ServicePolicy{1, true, true, Ipv4{{100, 64, 0, 1}}}));
}

// These are the values after a start that found nothing. Later code tells "never connected" from
// "lost" by them, for example the inactive endpoint and the unavailable IPv6 state.
TEST_F(StartUp, StartValuesOfTheRecord) {
  auto m = start();
  EXPECT_EQ(m->generation.load(), 0u);
  EXPECT_FALSE(m->worker_busy.load());
  EXPECT_FALSE(m->filter_busy.load());
  EXPECT_FALSE(m->network_changed.load());
  EXPECT_FALSE(m->update_pending.load());
  EXPECT_FALSE(m->recovery_ticket.copy().has_value());
  EXPECT_FALSE(m->recovery_not_before.copy().has_value());
  EXPECT_EQ(m->state.copy().record.endpoint_state, "inactive");
  EXPECT_EQ(m->state.copy().record.ipv6_state, Ipv6State::unavailable);
  EXPECT_EQ(m->fastest.state.copy().status, "idle");
  EXPECT_EQ(json::dump(m->throughput->state.copy()), R"({"measurements":[],"status":"idle"})");
  EXPECT_FALSE(m->throughput->active.load());
  EXPECT_TRUE(is_valid_transport_policy(m->transport_policy.copy()));
  EXPECT_FALSE(m->connection.lock()->tunnel);
}

TEST_F(StartUp, EverydayBehaviorAndIdleness) {
  auto m = start();
  EXPECT_EQ(json::dump(everyday_behavior_to_json(describe_everyday_behavior(*m))),
            R"({"autoReconnect":true,"error":null,"maximumDesired":false,"maximumLeakProtection":false})");
  EXPECT_TRUE(is_idle_without_protection(*m));
  m->worker_busy = true;
  EXPECT_FALSE(is_idle_without_protection(*m));
  m->worker_busy = false;
  // A probe that cannot answer counts as protection possibly being present, so the manager does
  // not report itself idle.
  services.set_error("is_guard_block_active", "engine_unavailable");
  EXPECT_FALSE(is_idle_without_protection(*m));

  TearDown();
  SetUp();
  // Needed to drop the probe error scripted above; it would otherwise reach this second start too.
  services.with([](Store& s) { s = Store{}; });
  put("everyday-policy.json", kMaximumPolicy);
  services.set_error("install_maximum_boot_deny", "transaction_failed");
  m = start();
  // The wish and the fact are reported apart: maximumDesired stays true while
  // maximumLeakProtection is false, and the error explains the gap.
  EXPECT_EQ(json::dump(everyday_behavior_to_json(describe_everyday_behavior(*m))),
            R"({"autoReconnect":true,"error":"guard_unavailable","maximumDesired":true,"maximumLeakProtection":false})");
  // Maximum on is never idle, even disconnected and with no block present.
  services.with([](Store& s) { s.guard_block = false; });
  // The lock is a temporary that ends with this statement, so the idle check on the next line can
  // read the state.
  m->state.lock()->record.state = Phase::disconnected;
  EXPECT_FALSE(is_idle_without_protection(*m));
}

}  // namespace
}  // namespace vuvo::manager
