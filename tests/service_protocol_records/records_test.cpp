/*
 * Checks the exact JSON text that state records turn into. There are two routes: functions that
 * build a json::Reply, whose dumped keys mostly come out sorted, and field writers that append to
 * a SecretText in call order. Most tests compare complete text, so a renamed, added or reordered
 * key fails them. Others cover the edges of the values: 64-bit limits, non-finite numbers, expired
 * deadlines, escaping, and the wiping of a key after use.
 */
#include "service_protocol/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vuvo::service_protocol {
namespace {

std::string text_of(const json::Reply& v) { return json::dump(v); }

TEST(ConnectionStateJson, IdleRecordGolden) {
  // The conversion can fail, so its result is checked before use.
  auto j = connection_state_to_json(idle_connection_state());
  ASSERT_TRUE(j.has_value());
  // The member count gives a quick signal when a field is added; the golden text below then has to
  // change as well. Unset optionals appear as null and are not left out.
  EXPECT_EQ(j->size(), 21u);
  EXPECT_EQ(
      text_of(*j),
      R"({"backend_type":null,"connected_since":null,"current_location":null,)"
      R"("dns_configuration":{"custom":null,"mode":"vuvo"},"dns_protected":false,"egress_verified":false,)"
      R"("egress_verified_at":null,"endpoint_state":"inactive","generation":0,"guard_active":false,)"
      R"("handshake_healthy":false,"ipv4_protected":false,"ipv6_state":"unavailable","multihop":null,)"
      R"("network_available":false,"process_healthy":false,"route_valid":false,"state":"disconnected",)"
      R"("transport_mode":"automatic","tunnel_active":false,"vpn_ip":null})");
}

// Starts from the idle record and fills the optional members, so that each kind of value shows in
// its non-null form.
TEST(ConnectionStateJson, VerifiedMultihopRecordCarriesEveryValueForm) {
  ConnectionState s = idle_connection_state();
  s.generation = 7;
  s.multihop = MultihopMetrics{"loc_entry", "loc_exit", true, true, true, 1200, 3400};
  s.backend_type = Transport::openvpn_udp;
  s.transport_mode = ConnectionMode::tcp;
  s.endpoint_state = std::string(kEndpointVerified);
  s.state = Phase::protected_;
  s.dns_configuration =
      DnsConfiguration{DnsMode::custom, CustomDnsConfig{*parse_ipv4("9.9.9.9"), *parse_ipv4("1.1.1.1")}};
  s.ipv6_state = Ipv6State::blocked;
  s.egress_verified_at = 1'700'000'000;
  s.current_location = "loc_x";
  s.vpn_ip = "10.8.0.2";
  s.connected_since = U128{1'700'000'000'123};  // milliseconds, needs more than 32 bits
  auto j = connection_state_to_json(s);
  ASSERT_TRUE(j.has_value());
  const std::string t = text_of(*j);
  // The searched text includes the comma after the number, so a longer number with the same
  // leading digits would not match.
  EXPECT_NE(t.find(R"("connected_since":1700000000123,)"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("backend_type":"openvpn_udp")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("transport_mode":"tcp")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("state":"protected")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("ipv6_state":"blocked")"), std::string::npos) << t;
  EXPECT_NE(t.find(R"("egress_verified_at":1700000000,)"), std::string::npos) << t;
  EXPECT_NE(
      t.find(R"("dns_configuration":{"custom":{"primary":"9.9.9.9","secondary":"1.1.1.1"},"mode":"custom"})"),
      std::string::npos)
      << t;
  // Nested keys are sorted here too, so entry_healthy comes before entry_location although the
  // struct is filled with the locations first.
  EXPECT_NE(t.find(R"("multihop":{"entry_healthy":true,"entry_location":"loc_entry","entry_setup_ms":1200,)"
                   R"("exit_healthy":true,"exit_location":"loc_exit","exit_setup_ms":3400,)"
                   R"("transport_via_entry":true})"),
            std::string::npos)
      << t;
}

TEST(ConnectionStateJson, ConnectedSinceBeyond64BitsFailsWithoutObject) {
  ConnectionState s = idle_connection_state();
  // 2^64 - 1 is the last value that can be written, and it must come out digit for digit.
  s.connected_since = U128{std::numeric_limits<std::uint64_t>::max()};
  auto fits = connection_state_to_json(s);
  ASSERT_TRUE(fits.has_value());
  EXPECT_NE(text_of(*fits).find(R"("connected_since":18446744073709551615,)"), std::string::npos);

  // The 1 is added after widening to 128 bits. Inside the braces the sum would be done in 64 bits
  // and wrap to 0, which fits and would test nothing.
  s.connected_since = U128{std::numeric_limits<std::uint64_t>::max()} + 1;
  auto too_big = connection_state_to_json(s);
  ASSERT_FALSE(too_big.has_value());
  // The failure is reported as an error code and not by cutting the number down to 64 bits.
  EXPECT_EQ(too_big.error().code, "connected_since_out_of_range");
}

TEST(PhaseJson, EveryValueGivesItsText) {
  // The texts follow the numeric order of Phase, because the loop casts the index straight to the
  // enum. Reordering the enum breaks this test; a value added at the end needs a new text and a
  // higher loop bound.
  const char* texts[] = {"disconnected", "internet_blocked", "update_guard", "preparing",     "switching",
                         "verifying",    "protected",        "reconnecting", "disconnecting", "issue"};
  for (std::uint8_t i = 0; i < 10; ++i) {
    EXPECT_EQ(text_of(phase_to_json(static_cast<Phase>(i))), "\"" + std::string(texts[i]) + "\"");
  }
  // A value-initialised Phase is zero, so a default state reads as disconnected.
  EXPECT_EQ(phase_name(Phase{}), "disconnected");
}

TEST(MultihopMetricsJson, WrittenInDeclarationOrder) {
  // The two health flags differ and so do the two setup times, so swapped entry and exit members
  // would show. The last number is the 64-bit maximum.
  const MultihopMetrics m{"loc_a", "loc_b", true, false, true, 5, 18446744073709551615ull};
  EXPECT_EQ(json::dump(write_multihop_metrics(m)),
            R"({"entry_location":"loc_a","exit_location":"loc_b","entry_healthy":true,"exit_healthy":false,)"
            R"("transport_via_entry":true,"entry_setup_ms":5,"exit_setup_ms":18446744073709551615})");
}

TEST(TestStateJson, IdleStateGolden) {
  // With no measurements the list is written as [], while the unset location and error are null.
  EXPECT_EQ(text_of(test_state_to_json(new_idle_test_state())),
            R"({"completed":0,"current_location":null,"error":null,"generation":0,"measurements":[],)"
            R"("status":"idle","total":0})");
}

TEST(TestStateJson, MeasurementsKeepListOrderAndFloatForms) {
  struct Case {
    std::optional<double> latency;
    const char* written;
  };
  // Whole values keep a decimal point, so 22.0 does not turn into 22, and 0.1 is written in its
  // short form. JSON has no way to write NaN or infinity, so both become null, just like a missing
  // latency.
  const Case cases[] = {
      {22.5, "22.5"},
      {22.0, "22.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {std::nullopt, "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    Measurement m{"loc_a", 1'700'000'000, true, c.latency, 2, std::nullopt};
    const json::Reply j = measurement_to_json(m);
    EXPECT_EQ(text_of(j),
              std::string(R"({"location_id":"loc_a","measured_at":1700000000,"reachable":true,)") +
                  R"("reason":null,"setup_latency_ms":)" + c.written + R"(,"successful_samples":2})");
  }

  TestState t = new_idle_test_state();
  t.generation = 3;
  t.status = "failed";
  t.completed = 2;
  t.total = 2;
  // The mean of 20 and 25 is 22.5. The second entry has no latency but does have a reason, and the
  // two must stay in list order.
  t.measurements = {Measurement{"loc_a", 1, true, (20.0 + 25.0) / 2, 2, std::nullopt},
                    Measurement{"loc_b", 2, false, std::nullopt, 1, "endpoint_unavailable"}};
  t.error = "gateway_rejected_scan";
  EXPECT_EQ(
      text_of(test_state_to_json(t)),
      R"({"completed":2,"current_location":null,"error":"gateway_rejected_scan","generation":3,"measurements":[)"
      R"({"location_id":"loc_a","measured_at":1,"reachable":true,"reason":null,"setup_latency_ms":22.5,)"
      R"("successful_samples":2},)"
      R"({"location_id":"loc_b","measured_at":2,"reachable":false,"reason":"endpoint_unavailable",)"
      R"("setup_latency_ms":null,"successful_samples":1}],"status":"failed","total":2})");
}

TEST(RotationState, RemainingSecondsDropsTheFractionAndStopsAtZero) {
  using namespace std::chrono;
  // A made-up time point stands in for the current time, so no result depends on how fast the test
  // runs.
  const steady_clock::time_point now(hours(5));
  // 90.7 seconds gives 90, and 999 ms gives 0: the fraction is cut, never rounded up.
  EXPECT_EQ(remaining_seconds(now + milliseconds(90'700), now), 90u);
  EXPECT_EQ(remaining_seconds(now + milliseconds(999), now), 0u);
  EXPECT_EQ(remaining_seconds(now, now), 0u);
  // A deadline three seconds in the past must give 0; converting -3 to an unsigned count would
  // give a huge number.
  EXPECT_EQ(remaining_seconds(now - seconds(3), now), 0u);
  // Having no deadline stays distinct from 0, which means the time is up.
  EXPECT_EQ(remaining_seconds(std::nullopt, now), std::nullopt);

  RotationState r{true, 3, 15, remaining_seconds(now + milliseconds(90'700), now), false, 0};
  EXPECT_EQ(text_of(rotation_state_to_json(r)),
            R"({"attempts":0,"enabled":true,"failed":false,"interval_minutes":15,"remaining_seconds":90,)"
            R"("selected_count":3})");
  r.remaining_seconds = std::nullopt;
  EXPECT_NE(text_of(rotation_state_to_json(r)).find(R"("remaining_seconds":null)"), std::string::npos);
}

TEST(JsonText, EscapesOnlyWhatMustBeEscaped) {
  // Covers the quote, the backslash, the short escapes, two control bytes without a short form,
  // DEL, and a two-byte UTF-8 character. The z and the spaces also end the hex escapes, which
  // would otherwise swallow any hex digits that follow.
  const std::string raw = "q\"b\\n\nt\tb\bf\fr\ru\x01z\x1f del\x7f \xC3\xA9";
  // Inside the raw literals the backslashes are output text. DEL and the UTF-8 bytes sit in
  // ordinary literals because they have to pass through unchanged.
  const std::string expected = R"("q\"b\\n\nt\tb\bf\fr\ru\u0001z\u001f del)"
                               "\x7f"
                               " \xC3\xA9\"";
  // The caller opens and closes the object. The first field gets no comma in front and later ones
  // do, so the buffer has to start with the brace.
  SecretText out{"{"};
  write_json_field_str(out, "k", raw);
  out.push_back('}');
  EXPECT_EQ(out.view(), "{\"k\":" + expected + "}");

  // The same expected text is used for the json::Reply route, so both routes have to escape alike.
  Measurement m{raw, 0, false, std::nullopt, 0, std::nullopt};
  EXPECT_NE(text_of(measurement_to_json(m)).find("\"location_id\":" + expected), std::string::npos);
}

TEST(JsonText, FieldWritersBuildDeclarationOrderRecords) {
  // Keys appear in the order of these calls, unsorted: version comes before control_ip, and inside
  // dns_configuration mode comes before custom.
  SecretText out{"{"};
  write_json_field_str(out, "version", "1.2.3");
  write_json_field_ipv4(out, "control_ip", *parse_ipv4("203.0.114.7"));
  write_json_field_opt_str(out, "location_id", std::nullopt);
  write_json_field_mode(out, ConnectionMode::udp);
  write_json_field_opt_str(out, "port_id", std::string("port_abc"));
  write_json_field_dns_configuration(
      out, DnsConfiguration{DnsMode::custom, CustomDnsConfig{*parse_ipv4("9.9.9.9"), std::nullopt}});
  write_json_field_bool(out, "protected_before", false);
  // 65535 is the 16-bit maximum and the next call uses the 64-bit one, so narrowing in either
  // writer would show.
  write_json_field_u16(out, "version16", 65535);
  write_json_field_u64(out, "big", 18446744073709551615ull);
  const std::vector<std::string> dns = {"10.64.0.1", "fd00::1"};
  write_json_field_str_list(out, "dns", dns);
  // An empty list is written as [] and not as null.
  write_json_field_str_list(out, "none", {});
  write_json_field_opt_ipv4(out, "a", std::nullopt);
  write_json_field_opt_ipv4(out, "b", *parse_ipv4("1.0.0.1"));
  out.push_back('}');
  EXPECT_EQ(
      out.view(),
      R"({"version":"1.2.3","control_ip":"203.0.114.7","location_id":null,"mode":"udp","port_id":"port_abc",)"
      R"("dns_configuration":{"mode":"custom","custom":{"primary":"9.9.9.9","secondary":null}},)"
      R"("protected_before":false,"version16":65535,"big":18446744073709551615,)"
      R"("dns":["10.64.0.1","fd00::1"],"none":[],"a":null,"b":"1.0.0.1"})");
  // The intent file reads its DNS configuration back with the strict reader of the file.
  auto doc = json::parse(out.view());
  ASSERT_TRUE(doc.has_value());
  auto back = read_dns_configuration((*doc)["dns_configuration"], false);
  ASSERT_TRUE(back.has_value());
  // The missing secondary address was written as null and has to come back as unset, so the round
  // trip gives an equal value.
  EXPECT_EQ(*back,
            (DnsConfiguration{DnsMode::custom, CustomDnsConfig{*parse_ipv4("9.9.9.9"), std::nullopt}}));

  SecretText vuvo{"{"};
  write_json_field_dns_configuration(vuvo, DnsConfiguration{DnsMode::vuvo, std::nullopt});
  vuvo.push_back('}');
  EXPECT_EQ(vuvo.view(), R"({"dns_configuration":{"mode":"vuvo","custom":null}})");
}

TEST(KeyToHex, WritesLowerHexAndZeroesTheKey) {
  std::array<std::uint8_t, 32> key{};
  // The cast keeps the low byte, so the sequence wraps: i = 2 gives 0xFE and i = 3 gives 0x05.
  // Bytes below 0x10 check that the leading zero is kept.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
  const SecretText hex = key_to_hex(key);
  EXPECT_EQ(hex.view(), "f0f7fe050c131a21282f363d444b525960676e757c838a91989fa6adb4bbc2c9");
  // key_to_hex clears the caller's array, so the hex text is what remains of the key; a caller
  // that still needs the bytes must copy them first.
  EXPECT_EQ(key, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace vuvo::service_protocol
