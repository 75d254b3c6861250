// The device's text configuration and the outer transport's endpoint form, without a network.
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/udp_bind.h"
#include "wireguard/device.h"

namespace vuvo::wireguard {
namespace {

// 64 lowercase hex digits each, the text form of a 32-byte key. The letters differ so that a
// search in the dump can tell the keys apart.
const std::string kPriv(64, 'a'), kPub(64, 'b'), kPsk(64, 'c');

// The extra text comes after the peer's lines and therefore belongs to that peer. It has to bring
// its own line feed, which one of the refused cases leaves out on purpose.
std::string config(const std::string& extra = "") {
  return "private_key=" + kPriv + "\npublic_key=" + kPub +
         "\nallowed_ip=0.0.0.0/0\nendpoint=198.51.100.1:51820\n" + "persistent_keepalive_interval=15\n" +
         extra;
}

TEST(DeviceConfiguration, AcceptsTheRunsLinesAndRefusesAnythingElseWhole) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"the run's lines", config(), true},
      {"with a preshared key", config("preshared_key=" + kPsk + "\n"), true},
      {"an unknown key", config("listen_port=51820\n"), false},
      {"another allowed range", config("allowed_ip=10.0.0.0/8\n"), false},
      {"an uppercase key", "private_key=" + std::string(64, 'A') + "\npublic_key=" + kPub + "\n", false},
      {"a short key", "private_key=" + kPriv.substr(1) + "\npublic_key=" + kPub + "\n", false},
      {"a peer line before the peer", "private_key=" + kPriv + "\nendpoint=198.51.100.1:51820\n", false},
      {"an endpoint that is a name", "private_key=" + kPriv + "\npublic_key=" + kPub + "\nendpoint=host:1\n",
       false},
      {"a keepalive that is not a number", config("persistent_keepalive_interval=x\n"), false},
      {"a last line without its line feed", config("preshared_key=" + kPsk), false},
      {"no private key", "public_key=" + kPub + "\n", false},
  };
  for (const auto& c : cases) {
    auto bind = platform::make_udp_bind();
    platform::SystemClock clock;
    // Every text gets its own device, so no result depends on what an earlier case has set. The
    // random source returns a constant byte, which makes the runs repeatable.
    Device device(*bind, clock, [](std::span<std::uint8_t> b) { std::fill(b.begin(), b.end(), 7); });
    EXPECT_EQ(device.set(c.text).has_value(), c.accepted) << c.name;
  }
}

TEST(DeviceConfiguration, DumpShowsNoHandshakeBeforeOneAndNeverThePrivateKey) {
  auto bind = platform::make_udp_bind();
  platform::SystemClock clock;
  Device device(*bind, clock, [](std::span<std::uint8_t> b) { std::fill(b.begin(), b.end(), 7); });
  ASSERT_TRUE(device.set(config("preshared_key=" + kPsk + "\n")));
  auto dump = device.get();
  ASSERT_TRUE(dump);
  EXPECT_NE(dump->find("public_key=" + kPub + "\n"), std::string::npos);
  EXPECT_NE(dump->find("endpoint=198.51.100.1:51820\n"), std::string::npos);
  EXPECT_NE(dump->find("last_handshake_time_sec=0\n"), std::string::npos);
  // The secrets are searched for by value and not by line name, so printing one under any name
  // would fail here.
  EXPECT_EQ(dump->find(kPriv), std::string::npos);
  EXPECT_EQ(dump->find(kPsk), std::string::npos);
}

TEST(UdpEndpointForm, ParsesStrictAddressesAndPrintsTheCanonicalForm) {
  auto bind = platform::make_udp_bind();
  struct Case {
    const char* text;
    const char* printed;  // nullptr: refused
  } cases[] = {
      {"198.51.100.1:51820", "198.51.100.1:51820"},
      {"198.51.100.1:051820", "198.51.100.1:51820"},  // parses, but prints otherwise
      {"198.51.100.1:65535", "198.51.100.1:65535"},
      {"198.51.100.1:65536", nullptr},
      {"198.051.100.1:51820", nullptr},
      {"198.51.100.1", nullptr},
      {"198.51.100.1:", nullptr},
      {"198.51.100.1:+1", nullptr},
      {"[::1]:51820", nullptr},
      {"host:51820", nullptr},
  };
  for (const auto& c : cases) {
    auto e = bind->parse_endpoint(c.text);
    if (c.printed) {
      // ASSERT stops here if a text is unexpectedly refused, since the next line would read an
      // endpoint that is not there.
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e->text(), c.printed) << c.text;
    } else {
      EXPECT_FALSE(e) << c.text;
    }
  }
}

}  // namespace
}  // namespace vuvo::wireguard
