// The OpenVPN program files the build ships beside the service run only as the files that were pinned.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "openvpn_runtime/openvpn_runtime.h"
#include "platform/process.h"

namespace vuvo::openvpn_runtime {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kShipped = fs::path(VUVO_SERVICE_FOLDER) / kProgramFolder;

TEST(OpenVpnPins, BuiltInPinsAreTheDigestsOfTheShippedFiles) {
  const auto pins = openvpn_program_pins();
  // Must hold before the indexing below. The order is part of the check: the OpenVPN program
  // first, the tap tool second.
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].first, kOpenVpnProgram);
  EXPECT_EQ(pins[1].first, kTapTool);
  for (const auto& [file, digest] : pins) {
    auto actual = sha256_file(kShipped / file);
    ASSERT_TRUE(actual.has_value()) << file;
    EXPECT_EQ(*actual, digest) << file;
  }
  // The single-pin getters must agree with the list, since the launch test below takes its pins
  // from them.
  EXPECT_EQ(openvpn_program_pin(), pins[0].second);
  EXPECT_EQ(tap_tool_pin(), pins[1].second);
}

TEST(OpenVpnPins, ShippedProgramsStartUnderTheirPinsAndAChangedCopyNeverDoes) {
  auto launcher = platform::make_linux_process_launcher();
  platform::ProcessSpec openvpn;
  openvpn.program = kShipped / kOpenVpnProgram;
  openvpn.arguments = {"--version"};
  openvpn.expected_sha256 = openvpn_program_pin();
  auto version = platform::run_tool(*launcher, openvpn, platform::deadline_after(10s));
  ASSERT_TRUE(version.has_value()) << version.error().message;
  // Matches any 2.x release, so a newer 2.x build needs no change here.
  EXPECT_NE(version->standard_output.find("OpenVPN 2."), std::string::npos);

  platform::ProcessSpec tool;
  tool.program = kShipped / kTapTool;
  tool.expected_sha256 = tap_tool_pin();
  auto usage = platform::run_tool(*launcher, tool, platform::deadline_after(10s));
  ASSERT_TRUE(usage.has_value()) << usage.error().message;
  // Started without arguments, the tool ends with code 2. run_tool still returns a value then: a
  // nonzero exit is a finished run, not a launch error.
  EXPECT_EQ(usage->exit_code, 2);

  // A copy with one byte changed, checked against the same pin.
  char pattern[] = "/tmp/vuvo-pins-XXXXXX";
  // mkdtemp writes the final name over the X characters, so pattern has to be a writable array.
  const fs::path folder = ::mkdtemp(pattern);
  fs::copy_file(tool.program, folder / kTapTool);
  {
    std::fstream file(folder / kTapTool, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(100);
    const char old = static_cast<char>(file.get());
    // get() moved the position to 101, and a file stream needs a seek between reading and writing.
    // Flipping the lowest bit is sure to change the byte, for example 0x41 to 0x40, and keeps the
    // length. Leaving the block closes the file, so the change is written out before the launch.
    file.seekp(100);
    file.put(static_cast<char>(old ^ 1));
  }
  // Only the path changes; expected_sha256 is still the pin of the shipped tool.
  tool.program = folder / kTapTool;
  auto refused = launcher->start(tool);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "hash_mismatch");
  fs::remove_all(folder);
}

}  // namespace
}  // namespace vuvo::openvpn_runtime
