// The helper's input line and the check of its results: exact bytes of the line, and the result table
// with its limits, number forms and exact-match texts.
#include <gtest/gtest.h>

#include <string>

#include "throughput_service/helper_io.h"

namespace vuvo::throughput_service {
namespace {

// An input in which each member is set. The token holds a quote and a backslash so that the writer
// has to escape both, and the preshared key is empty to show that an empty text is still written.
HelperInput sample_input() {
  HelperInput input;
  input.private_key = SecretText(std::string(64, 'a'));
  input.public_key = SecretText(std::string(64, 'b'));
  input.preshared_key = SecretText("");
  input.endpoint = "203.0.113.9:51820";
  input.address = "10.64.0.2";
  input.dns = {"10.64.0.1", "10.64.0.3"};
  input.token = SecretText(R"(tok"en\1)");
  input.grant_expires_at = 1'700'000'900;
  input.deny_outer = false;
  return input;
}

TEST(HelperInput, WritesTheNineKeysInDeclarationOrderWithTextsEscaped) {
  SecretText line;
  ASSERT_TRUE(write_helper_input(sample_input(), line));
  // Compares the whole text, so key order, spacing and number form all count. The token tok"en\1
  // comes out as tok\"en\\1. The expected text ends at the closing brace: write_helper_input adds
  // no line feed.
  EXPECT_EQ(line.view(), R"({"private_key":")" + std::string(64, 'a') + R"(","public_key":")" + std::string(64, 'b') +
                             R"(","preshared_key":"","endpoint":"203.0.113.9:51820","address":"10.64.0.2",)"
                             R"("dns":["10.64.0.1","10.64.0.3"],"token":"tok\"en\\1","grant_expires_at":1700000900,)"
                             R"("deny_outer":false})");

  // An empty list must appear as [] and not drop the key.
  HelperInput empty_dns = sample_input();
  empty_dns.dns.clear();
  SecretText second;
  ASSERT_TRUE(write_helper_input(empty_dns, second));
  EXPECT_NE(second.view().find(R"("dns":[],"token")"), std::string_view::npos);
}

// Turns either outcome into one string so that a table can compare it: "refused:" plus the error
// code, or the dump of the accepted result. The dump has sorted keys, so expected texts list
// members alphabetically and not in input order.
std::string check(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto result = parse_helper_result(*value);
  if (!result) return "refused:" + result.error().code;
  return json::dump(*result);
}

// A run of members without braces, to be placed after a comma inside an object. The speeds come
// from measured_bytes, not received_bytes: 50000000 bytes in 4 seconds is 12.5 million bytes per
// second, the "mbps" value, and eight times that, 100.0, is "mbitps".
constexpr const char* kDone = R"("measured_bytes":50000000,"received_bytes":60000000,"handshake_verified":true)";

// Completed and failed results are held to different standards. A completed one is refused for a
// missing or malformed required member. A failed one drops malformed members, replaces an unlisted
// or non-text error with measurement_failed and reports handshake_verified as false unless it was
// true; a byte count above the limit still refuses it.
TEST(HelperResult, AcceptsOnlyResultsWithinTheLimits) {
  const std::string refused = "refused:invalid_helper_result";
  struct Case {
    std::string text;
    std::string expected;  // a dump, the refusal, or "" for "accepted" (checked by the prefix below)
  };
  // The rows sit on both sides of each limit. 1.5 seconds is too short for "completed" but fine
  // for "short_sample"; 30 passes and 30.000001 does not. received_bytes may reach 134217728,
  // which is 128 * 1024 * 1024. measured_bytes must be at least 1, no more than received_bytes,
  // and written as an integer, so 1000.0 is refused while seconds may take either form.
  const Case cases[] = {
      {R"({"status":"completed","seconds":4,)" + std::string(kDone) + "}",
       R"({"handshake_verified":true,"mbitps":100.0,"mbps":12.5,"measured_bytes":50000000,)"
       R"("received_bytes":60000000,"seconds":4.0,"status":"completed"})"},
      {R"({"status":"completed","seconds":1.5,)" + std::string(kDone) + "}", refused},
      {R"({"status":"short_sample","seconds":1.5,)" + std::string(kDone) + "}", ""},
      {R"({"status":"completed","seconds":30,)" + std::string(kDone) + "}", ""},
      {R"({"status":"completed","seconds":30.000001,)" + std::string(kDone) + "}", refused},
      {R"({"status":"completed","seconds":0,)" + std::string(kDone) + "}", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":1,"received_bytes":134217728,"handshake_verified":true})", ""},
      {R"({"status":"completed","seconds":3,"measured_bytes":1,"received_bytes":134217729,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":0,"received_bytes":10,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":11,"received_bytes":10,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":1000.0,"received_bytes":2000,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":-1,"received_bytes":2000,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":"3","measured_bytes":10,"received_bytes":20,"handshake_verified":true})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":10,"received_bytes":20})", refused},
      {R"({"status":"completed","seconds":3,"measured_bytes":10,"received_bytes":20,"handshake_verified":false})", refused},
      {R"({"status":"progress","phase":"cleaning_up"})", refused},
      {R"({"status":"COMPLETED"})", refused},
      {R"({"seconds":3})", refused},
      {R"([1,2])", refused},
      {R"("completed")", refused},
      {R"({"status":"failed","error":"tunnel_unavailable","measured_bytes":0})",
       R"({"error":"measurement_failed","handshake_verified":false,"measured_bytes":0,"status":"failed"})"},
      {R"({"status":"failed","error":"rate_limited","received_bytes":134217728,"handshake_verified":true,"setup_ms":12.5,"handshake_ms":"x"})",
       R"({"error":"rate_limited","handshake_verified":true,"received_bytes":134217728,"setup_ms":12.5,"status":"failed"})"},
      {R"({"status":"failed","received_bytes":134217729})", refused},
      {R"({"status":"failed","error":7,"measured_bytes":1000.0,"request_count":3,"handshake_verified":"yes"})",
       R"({"error":"measurement_failed","handshake_verified":false,"request_count":3,"status":"failed"})"},
  };
  for (const Case& c : cases) {
    const std::string got = check(c.text);
    if (c.expected.empty()) {
      // rfind with position 0 looks only at the start of the text, so npos means that check
      // returned a dump and not a refusal.
      EXPECT_EQ(got.rfind("refused", 0), std::string::npos) << c.text;
    } else {
      EXPECT_EQ(got, c.expected) << c.text;
    }
  }
}

TEST(HelperResult, CopiesOptionalMembersOnlyInTheirAdmittedForms) {
  // Left without its closing brace so that each case can append members.
  const std::string base = R"({"status":"completed","seconds":2,)" + std::string(kDone);
  const std::string all = base +
                          R"(,"setup_ms":1.5,"handshake_ms":2,"dns_ms":-3,"tcp_ms":"4","tls_ms":5e1,)"
                          R"("payload_setup_ms":-0.5,"warmup_bytes":100,"outer_tx_bytes":7,"outer_rx_bytes":8,)"
                          R"("request_count":2,"mbps":999,"mbitps":999,"extra":1,"http_version":"HTTP/1.1",)"
                          R"("cloudflare_location":"FRA","stop_reason":"time_budget"})";
  // The speeds are computed again, 50000000 bytes in 2 seconds giving 25.0 and 200.0, and the 999
  // values from the input are ignored. The negative dns_ms and payload_setup_ms, the quoted tcp_ms
  // and the unknown "extra" are dropped without refusing the result. Numbers keep their kind:
  // handshake_ms stays 2, while 5e1 is a floating-point number and comes out as 50.0.
  EXPECT_EQ(check(all),
            R"({"cloudflare_location":"FRA","handshake_ms":2,"handshake_verified":true,"http_version":"HTTP/1.1",)"
            R"("mbitps":200.0,"mbps":25.0,"measured_bytes":50000000,"outer_rx_bytes":8,"outer_tx_bytes":7,)"
            R"("received_bytes":60000000,"request_count":2,"seconds":2.0,"setup_ms":1.5,"status":"completed",)"
            R"("stop_reason":"time_budget","tls_ms":50.0,"warmup_bytes":100})");

  // Near misses for each text: another version or letter case, a code of two or four letters, a
  // trailing space, and values that are not text. None of them may reach the output.
  for (const char* texts : {R"("http_version":"HTTP/2","cloudflare_location":"fra","stop_reason":"byte_budget_or_short_response")",
                            R"("http_version":"http/1.1","cloudflare_location":"FRAN","stop_reason":"time_budget ")",
                            R"("http_version":1.1,"cloudflare_location":"FR","stop_reason":null)"}) {
    const std::string got = check(base + "," + texts + "}");
    EXPECT_EQ(got.find("http_version"), std::string::npos) << texts;
    EXPECT_EQ(got.find("cloudflare_location"), std::string::npos) << texts;
    EXPECT_EQ(got.find("stop_reason"), std::string::npos) << texts;
  }
}

TEST(HelperResult, PhasesAndLocationCodes) {
  // A known phase comes back as the same text; anything else, even one differing only in its first
  // letter's case, gives an empty result.
  for (const char* phase : {"connecting_test_tunnel", "preparing_download", "measuring_download", "cleaning_up"})
    EXPECT_EQ(accepted_helper_phase(phase), phase);
  EXPECT_FALSE(accepted_helper_phase("measuring_upload"));
  EXPECT_FALSE(accepted_helper_phase("Cleaning_up"));
  // A location code is exactly three capital letters. The argument is optional, and an absent one
  // counts as no code.
  EXPECT_TRUE(is_location_code("AMS"));
  EXPECT_FALSE(is_location_code("AM"));
  EXPECT_FALSE(is_location_code("AMSX"));
  EXPECT_FALSE(is_location_code("AmS"));
  EXPECT_FALSE(is_location_code(std::nullopt));
}

}  // namespace
}  // namespace vuvo::throughput_service
