// Debian's openvpn reads what the sanitiser writes. Each run happens in a network namespace of its
// own with nothing but a loopback device, so a profile that parses cannot reach any network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>

#include "control_api/test_resolver.h"
#include "fixtures/tls/test_ca.h"
#include "openvpn/sanitiser.h"

namespace vuvo::openvpn {
namespace {

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

class OpenVpnReadsProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    if (access("/usr/sbin/openvpn", X_OK) != 0) GTEST_SKIP() << "openvpn is not installed";
    ASSERT_EQ(run("ip netns add " + ns_), "");
  }
  void TearDown() override {
    if (geteuid() == 0) run("ip netns delete " + ns_);
  }
  // openvpn's own report on a profile: its option parser runs first and stops at the first error.
  std::string openvpn_on(const std::string& profile) {
    const auto path = folder_.write("profile.ovpn", profile);
    return run("ip netns exec " + ns_ + " timeout 5 /usr/sbin/openvpn --config " + path.string() +
               " --verb 3 </dev/null");
  }
  std::string ca_block() const {
    std::string pem = ca_.cert_pem();
    while (!pem.empty() && pem.back() == '\n') pem.pop_back();
    return "<ca>\n" + pem + "\n</ca>\n";
  }

  const std::string ns_ = "vuvo-api-ovpn-" + std::to_string(getpid());
  testing::TempFolder folder_;
  testing::TestCa ca_;
  testing::TestResolver resolver_;
};

TEST_F(OpenVpnReadsProfiles, AnEarlyClosingTagWouldSmuggleADirectiveAndIsRefused) {
  // The hazard is real: openvpn ends the block at "</ca>x" and reads the next line as a directive.
  const std::string hostile = ca_block().substr(0, ca_block().size() - 6) +
                              "</ca>x\nvuvo-smuggled-directive 1\n</ca>\nremote 198.51.100.20 443\n";
  const std::string raw = openvpn_on("client\ndev tun\n" + hostile);
  EXPECT_NE(raw.find("vuvo-smuggled-directive"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Options error"), std::string::npos) << raw;

  auto sanitised = sanitize_openvpn_profile(hostile, Transport::openvpn_udp, resolver_.function());
  ASSERT_FALSE(sanitised.has_value());
  EXPECT_EQ(sanitised.error().code, "invalid_configuration");
}

TEST_F(OpenVpnReadsProfiles, SanitisedOutputPassesTheOptionParser) {
  const std::string profile = ca_block() +
                              "cipher AES-256-GCM\ndata-ciphers AES-256-GCM\nauth SHA256\nkeepalive 10 60\n"
                              "remote-cert-tls server\ntls-version-min 1.2\nverify-x509-name server.test name\n"
                              "remote 198.51.100.20 1194 udp\n";
  for (Transport t : {Transport::openvpn_udp, Transport::openvpn_tcp}) {
    auto sanitised = sanitize_openvpn_profile(profile, t, resolver_.function());
    ASSERT_TRUE(sanitised.has_value()) << sanitised.error().code;
    for (OpenVpnRole role : {OpenVpnRole::Single, OpenVpnRole::Entry, OpenVpnRole::Exit}) {
      SanitisedProfile p = *sanitised;
      ASSERT_TRUE(adjust_profile_for_role(p, role, Ipv4Endpoint{Ipv4{{10, 8, 0, 6}}, 40001}).has_value());
      const std::string out = openvpn_on(std::string(p.text.view()));
      EXPECT_EQ(out.find("Options error"), std::string::npos) << out;
      EXPECT_NE(out.find("OpenVPN 2."), std::string::npos) << out;  // got past the option parser
    }
  }
}

}  // namespace
}  // namespace vuvo::openvpn
