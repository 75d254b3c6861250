// The helper's process contract on the real binary: exact bytes on standard output, nothing on
// standard error, exit code 0, for every input form. None of these inputs reaches the network.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/speedtest/speedtest_world.h"

namespace vuvo::speedtest {
namespace {

const std::string kInvalidInput = "{\"status\":\"failed\",\"error\":\"invalid_input\"}\n";
const std::string kInvalidArguments = "{\"status\":\"failed\",\"error\":\"invalid_arguments\"}\n";
const std::string kInvalidCandidate =
    "{\"status\":\"failed\",\"error\":\"invalid_candidate\",\"received_bytes\":0,\"measured_bytes\":0,"
    "\"seconds\":0.0,\"mbps\":0.0,\"mbitps\":0.0,\"setup_ms\":0.0,\"handshake_ms\":0.0,\"dns_ms\":0.0,"
    "\"tcp_ms\":0.0,\"tls_ms\":0.0,\"handshake_verified\":false,\"outer_tx_bytes\":0,\"outer_rx_bytes\":0,"
    "\"request_count\":0,\"payload_setup_ms\":0.0,\"warmup_bytes\":0}\n";

// `null` padded with spaces to exactly `total` bytes including the line feed.
std::string padded_null(std::size_t total) { return "null" + std::string(total - 5, ' ') + "\n"; }

TEST(HelperProtocol, AnswersEveryInputFormWithItsExactLine) {
  const fs::path program = build_program("vuvo-throughput-helper");
  ASSERT_FALSE(program.empty());
  struct Case {
    const char* name;
    std::string input;
    const std::string& output;
    bool close_input = false;  // the input ends after the text
  } cases[] = {
      {"24,576 bytes with the line feed", padded_null(24576), kInvalidCandidate},
      {"24,577 bytes with the line feed", padded_null(24577), kInvalidInput},
      {"a whole object without a line feed", "{}", kInvalidInput, true},
      {"nothing at all", "", kInvalidInput, true},
      {"more than 32,768 bytes before a line feed", std::string(40000, ' '), kInvalidInput},
      {"empty line", "\n", kInvalidInput},
      {"null", "null\n", kInvalidCandidate},
      {"empty object (deny_outer absent)", "{}\n", kInvalidCandidate},
      {"deny_outer false", "{\"deny_outer\":false}\n", kInvalidCandidate},
      {"deny_outer true", "{\"deny_outer\":true}\n", kInvalidInput},
      {"extra key", "{\"version\":1}\n", kInvalidInput},
      {"key in another letter case", "{\"Token\":\"x\"}\n", kInvalidInput},
      {"repeated key", "{\"token\":\"a\",\"token\":\"b\"}\n", kInvalidInput},
      {"float grant", "{\"grant_expires_at\":1.5}\n", kInvalidInput},
      {"integral float grant", "{\"grant_expires_at\":1.0}\n", kInvalidInput},
      {"grant above the signed 64-bit range", "{\"grant_expires_at\":9223372036854775808}\n", kInvalidInput},
      {"negative grant", "{\"grant_expires_at\":-5}\n", kInvalidCandidate},
      {"dns not a list", "{\"dns\":\"1.1.1.1\"}\n", kInvalidInput},
      {"dns entry not a text", "{\"dns\":[1]}\n", kInvalidInput},
      {"key of the wrong type", "{\"endpoint\":5}\n", kInvalidInput},
      {"array instead of an object", "[]\n", kInvalidInput},
      {"trailing text after the object", "{} x\n", kInvalidInput},
      {"a second line after the first", "{}\n{}\n", kInvalidCandidate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HelperRun run =
        run_program({program.string()}, c.input, {}, std::chrono::seconds(20), std::nullopt, c.close_input);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
  }
}

TEST(HelperProtocol, AnyArgumentIsRefusedWithoutReadingInput) {
  const fs::path program = build_program("vuvo-throughput-helper");
  for (const std::string arg : {"", "--help", "x"}) {
    SCOPED_TRACE(arg);
    // Standard input stays open and silent: a program that read it would hang until the limit.
    const HelperRun run = run_program({program.string(), arg}, "", {}, std::chrono::seconds(5));
    EXPECT_EQ(run.out, kInvalidArguments);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_LT(run.took, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace vuvo::speedtest
