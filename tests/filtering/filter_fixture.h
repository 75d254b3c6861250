/*
 * Tests build on FilterTest, which scripts the server first and only then creates the context from
 * the clock, connector, random source, network and server settings, so the answers are in place
 * when it starts. serve_categories keeps two sides in step: the profile categories the API reports
 * and the probe names the resolver blocks. connect_filtering then activates filtering and runs the
 * ensure step. TearDown releases the context before the members it was built from are destroyed.
 */
#pragma once
// One filtering context against the fixture filter API and DoH resolver, with a hand-moved clock and
// a network whose firewall and routing answers the test sets.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "filtering/filter_context.h"
#include "fixtures/doh/filter_server.h"
#include "fixtures/fake_clock.h"

namespace vuvo::testing {

class FakeFilterNetwork final : public filtering::FilterNetwork {
 public:
  std::atomic<bool> complete{true};
  // This and best both start at 7, so the best route leads into the tunnel until a test sets them
  // apart. Being atomic, they can change while another thread reads them.
  std::atomic<std::uint32_t> tunnel_index{7};
  std::atomic<std::uint32_t> best{7};
  static constexpr std::uint64_t kLuid = 0x1234'0000'0007;

  Result<bool> is_tunnel_protection_complete() override { return complete.load(); }
  std::optional<std::uint32_t> interface_index(std::uint64_t luid) override {
    if (luid != kLuid) return std::nullopt;
    return tunnel_index.load();
  }
  std::optional<std::uint32_t> best_interface(Ipv4) override { return best.load(); }
};

inline Intent sample_intent() {
  Intent intent;
  intent.installation_id = std::string(64, 'a');
  intent.categories.ads = true;
  return intent;
}

inline const SecretText& access_token() {
  static const SecretText token(std::string(43, 'T'));
  return token;
}

inline filtering::FilterSettings settings_for(const FilterServer& server, std::uint16_t listen_port = 0) {
  filtering::FilterSettings s;
  s.api_host = server.host();
  s.api_port = server.port();
  s.resolver_address = Ipv4{{127, 0, 0, 1}};
  s.ca_file = server.ca_file();
  s.probe_names = {"ads.probe.invalid",      "tracking.probe.invalid", "malware.probe.invalid",
                   "gambling.probe.invalid", "adult.probe.invalid",    "social.probe.invalid"};
  s.listen_port = listen_port;
  return s;
}

// Blocks exactly the categories that are on.
inline void serve_categories(FilterServer& server, const Categories& c) {
  server.with([&](FilterServerKnobs& k) {
    k.categories = c;
    const bool on[6] = {c.ads, c.tracking, c.malware, c.gambling, c.adult_content, c.social_media};
    const char* names[6] = {"ads",      "tracking", "malware",
                            "gambling", "adult",    "social"};
    // Drops names blocked by an earlier call. With only gambling on, the map ends as
    // gambling.probe.invalid = 3 (NXDOMAIN); the names must match probe_names in settings_for.
    k.rcodes.clear();
    for (int i = 0; i < 6; ++i) {
      if (on[i]) k.rcodes[std::string(names[i]) + ".probe.invalid"] = 3;
    }
  });
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.with([this](FilterServerKnobs& k) {
      // Evaluated when called, so the expiry stays 120 s ahead of the fake clock even after a test
      // moves it. It reads clock through this, so server is declared after clock and destroyed
      // before it.
      k.expires_at = [this] { return rfc3339_text(clock.system_now() + std::chrono::seconds(120)); };
    });
    Categories ads;
    ads.ads = true;
    serve_categories(server, ads);
    context = filtering::FilterContext::create({clock, *connector, random, network}, settings_for(server), false);
  }
  void TearDown() override { context.reset(); }

  // Activation and the ensure step, as a connect with filtering does them.
  void connect_filtering() {
    // A failed ASSERT returns only from this helper; the calling test goes on.
    ASSERT_TRUE(context->activate_filtering(sample_intent(), access_token()));
    auto ensured = context->ensure_filter_profile(FakeFilterNetwork::kLuid, Ipv4{{127, 0, 0, 1}}, [] { return false; });
    ASSERT_TRUE(ensured) << ensured.error().code << " " << ensured.error().message;
  }

  FakeClock clock;
  std::unique_ptr<platform::HttpsConnector> connector = platform::make_https_connector();
  platform::SystemRandom random;
  FakeFilterNetwork network;
  FilterServer server;
  std::shared_ptr<filtering::FilterContext> context;
};

}  // namespace vuvo::testing
