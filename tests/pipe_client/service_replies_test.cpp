// The service writes its replies with the shared records' writers; the desktop reads them with its
// reply reader. Both ends of the same records, so neither can drift from the other unnoticed.
#include <gtest/gtest.h>

#include "dns_filtering/dns_filtering.h"
#include "pipe_client/pipe_response.h"
#include "service_protocol/records.h"
#include "service_protocol/replies.h"

namespace vuvo::pipe_client {
namespace {

namespace sp = service_protocol;

// Sets the optional members to real values, so that one lost on the way cannot pass for a default
// in the round trip below.
Snapshot applied_snapshot() {
  Snapshot s;
  s.desired = Categories{true, true, false, false, true, false};
  s.applied = s.desired;
  s.profile_id = "profile_0123456789abcdef0123456789abcdef";
  s.revision = 9;
  s.expires_at = "2027-01-01T00:00:00Z";
  s.status = Status::applied;
  s.active = true;
  s.available = true;
  s.rotations = 3;
  s.qualification = Qualification{true, true, false};
  return s;
}

// The numbers agree with each other: two of three locations are measured and the third is the
// current one. One measurement has a latency and no error, the other an error and no latency, so
// both optional members are seen present and absent.
sp::TestState scan_in_progress() {
  sp::TestState t;
  t.generation = 4;
  t.status = "testing";
  t.completed = 2;
  t.total = 3;
  t.current_location = "loc_c";
  t.measurements = {
      {"loc_a", 1'767'225'600, true, 12.0, 2, std::nullopt},
      {"loc_b", 1'767'225'601, false, std::nullopt, 1, std::string("timeout")},
  };
  return t;
}

// The status form, as the service's status builder puts it together.
json::Reply status_reply(const sp::ConnectionState& state, const Snapshot& filtering) {
  auto protection = sp::connection_state_to_json(state);
  EXPECT_TRUE(protection);
  (*protection)["filtering"] = filter_state_to_json(filtering);
  json::Reply reply = sp::ok_reply();
  reply["state"] = sp::phase_name(state.state);
  // An absent optional is written as an explicit null and not left out; the same goes for the two
  // members after it.
  reply["location_id"] = state.current_location ? json::Reply(*state.current_location) : json::Reply(nullptr);
  reply["vpn_ip"] = state.vpn_ip ? json::Reply(*state.vpn_ip) : json::Reply(nullptr);
  // The state holds a 128-bit value, which is narrowed to 64 bits for the JSON number. The sample
  // value fits, so it comes back equal.
  reply["connected_since"] = state.connected_since
                                 ? json::Reply(static_cast<std::uint64_t>(*state.connected_since))
                                 : json::Reply(nullptr);
  reply["rotation"] = sp::rotation_state_to_json(sp::RotationState{true, 2, 30, 1799, false, 1});
  reply["protection"] = std::move(*protection);
  reply["everyday"] = json::Reply{{"autoReconnect", true},
                                  {"maximumLeakProtection", false},
                                  {"maximumDesired", false},
                                  {"error", nullptr}};
  return reply;
}

// Starts from idle and sets each condition that verified protection depends on. The tests then
// take one away at a time, so a new condition must be met here as well or the positive cases fail.
sp::ConnectionState protected_state() {
  sp::ConnectionState s = sp::idle_connection_state();
  s.generation = 12;
  s.state = sp::Phase::protected_;
  s.backend_type = Transport::wireguard;
  s.guard_active = true;
  s.dns_protected = true;
  s.egress_verified = true;
  s.egress_verified_at = 1'767'225'700;
  s.current_location = "loc_x";
  s.vpn_ip = "10.64.0.2";
  // Too large for 32 bits, so a reader that narrowed it would be caught by the comparison with the
  // state.
  s.connected_since = sp::U128{1'767'225'600'123ull};
  s.multihop = sp::MultihopMetrics{"loc_e", "loc_x", true, true, true, 300, 420};
  return s;
}

TEST(ServiceReplies, TheStatusFormIsReadWithEveryMember) {
  const auto state = protected_state();
  const std::string body = json::dump(status_reply(state, applied_snapshot()));
  auto r = parse_pipe_response(body);
  ASSERT_TRUE(r) << body;
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->state, "protected");
  EXPECT_EQ(r->location_id, "loc_x");
  EXPECT_EQ(r->vpn_ip, "10.64.0.2");
  EXPECT_EQ(r->connected_since, state.connected_since);
  ASSERT_TRUE(r->protection && r->rotation && r->everyday);
  // The two setup times differ, 300 and 420, so a writer that swapped them would be noticed.
  EXPECT_EQ(r->protection->at("multihop").at("exit_setup_ms"), 420u);
  EXPECT_EQ(r->rotation->at("remaining_seconds"), 1799u);
  EXPECT_TRUE(has_verified_protection(r));
  // The status form carries its snapshot inside `protection`, never at the top.
  EXPECT_FALSE(r->filtering);
  EXPECT_EQ(r->protection->at("filtering").at("status"), "applied");
}

TEST(ServiceReplies, ProtectionIsVerifiedOnlyWhenTheServiceSaysSo) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(sp::ConnectionState&);
    bool verified;
  };
  const Case cases[] = {
      {"all checks passed", [](sp::ConnectionState&) {}, true},
      {"egress not verified", [](sp::ConnectionState& s) { s.egress_verified = false; }, false},
      {"dns not protected", [](sp::ConnectionState& s) { s.dns_protected = false; }, false},
      {"guard not active", [](sp::ConnectionState& s) { s.guard_active = false; }, false},
      {"still verifying", [](sp::ConnectionState& s) { s.state = sp::Phase::verifying; }, false},
  };
  for (const auto& c : cases) {
    // A fresh state for each case, so that one change does not carry over and hide which condition
    // made the difference.
    auto state = protected_state();
    c.change(state);
    auto r = parse_pipe_response(json::dump(status_reply(state, applied_snapshot())));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(has_verified_protection(r), c.verified) << c.what;
  }
}

TEST(ServiceReplies, FilterAndScanRecordsReadBackToWhatTheServiceHeld) {
  json::Reply filter_reply = sp::ok_reply();
  filter_reply["filtering"] = filter_state_to_json(applied_snapshot());
  auto f = parse_pipe_response(json::dump(filter_reply));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filtering, applied_snapshot());

  // The same reply object is used again: assigning to the key replaces the full snapshot with this
  // default one.
  Snapshot bare;  // every optional member null on the wire
  filter_reply["filtering"] = filter_state_to_json(bare);
  f = parse_pipe_response(json::dump(filter_reply));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->filtering, bare);

  json::Reply scan_reply = sp::ok_reply();
  scan_reply["fastest"] = sp::test_state_to_json(scan_in_progress());
  auto s = parse_pipe_response(json::dump(scan_reply));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->fastest);
  // Compared as dumped record text, so each member counts, down to the order of the measurements.
  EXPECT_EQ(json::dump(sp::test_state_to_record(*s->fastest)),
            json::dump(sp::test_state_to_record(scan_in_progress())));
  // The literal fixes the names, the order and the explicit nulls of an idle record. Writer and
  // reader could change together and still agree with each other; this text would then fail.
  EXPECT_EQ(json::dump(sp::test_state_to_record(sp::new_idle_test_state())),
            R"({"generation":0,"status":"idle","completed":0,"total":0,"current_location":null,)"
            R"("measurements":[],"error":null})");

  // A refusal is a valid record with its code.
  auto refused = parse_pipe_response(json::dump(sp::refusal("operation_busy")));
  // A successful parse therefore says nothing about success of the request; the caller has to look
  // at ok as well.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "operation_busy");
}

}  // namespace
}  // namespace vuvo::pipe_client
