/*
 * Checks the files the manager keeps in its service folder: the everyday policy, the multi-hop
 * marker and the inventory of the installed payload. Each test places files, links, FIFOs or
 * folders under the expected names, then calls the read, write or verify functions and looks at
 * the result and at what is left on disk. The common thread is that doubtful input is refused, and
 * that a refused write leaves an earlier policy as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manager/installed_payload.h"
#include "manager/multihop_marker.h"
#include "manager/service_policy.h"
#include "support/hex.h"
#include "temp_folder.h"

namespace vuvo::manager {
namespace {

namespace fs = std::filesystem;
using ServiceFiles = testing::ServiceFolderTest;

// Byte for byte what the writer produces for the first policy in the round-trip test, so key order
// and spacing matter here, not just the values.
constexpr std::string_view kValid = R"({"version":1,"auto_reconnect":false,"maximum":true,"control_ip":"203.0.113.7"})";

// A missing file is not an error: a folder without a policy reads as a default ServicePolicy, with
// reconnecting on and maximum off.
TEST_F(ServiceFiles, MissingPolicyGivesTheDefaults) {
  auto policy = read_service_policy(dir_);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, ServicePolicy{});
  EXPECT_TRUE(policy->auto_reconnect);
  EXPECT_FALSE(policy->maximum);
}

TEST_F(ServiceFiles, PolicyRoundTripsThroughTheTemporaryName) {
  ServicePolicy policy{1, false, true, Ipv4{{203, 0, 113, 7}}};
  ASSERT_TRUE(write_service_policy(dir_, policy));
  EXPECT_EQ(get("everyday-policy.json"), kValid);
  EXPECT_FALSE(present("everyday-policy.tmp"));
  EXPECT_EQ(read_service_policy(dir_).value(), policy);

  // An absent control_ip is written as an explicit null rather than left out, although the reader
  // accepts both forms.
  ServicePolicy plain;
  ASSERT_TRUE(write_service_policy(dir_, plain));
  EXPECT_EQ(get("everyday-policy.json"), R"({"version":1,"auto_reconnect":true,"maximum":false,"control_ip":null})");
}

TEST_F(ServiceFiles, LeftoverTemporaryFileDoesNotBlockTheNextWrite) {
  // Stands for a write that was cut short. The next write has to replace this text and still end
  // with the temporary name gone.
  put("everyday-policy.tmp", "half a poli");
  ASSERT_TRUE(write_service_policy(dir_, ServicePolicy{1, false, false, std::nullopt}));
  EXPECT_FALSE(read_service_policy(dir_).value().auto_reconnect);
  EXPECT_FALSE(present("everyday-policy.tmp"));
}

TEST_F(ServiceFiles, LinkAtTheTemporaryNameIsNeitherFollowedNorRemoved) {
  put("everyday-policy.json", kValid);
  // The link target does not exist, so a writer that followed the link would create "elsewhere".
  // The write has to fail instead, with the earlier policy still in place.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "everyday-policy.tmp");
  auto written = write_service_policy(dir_, ServicePolicy{});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "policy_write_failed");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(get("everyday-policy.json"), kValid);
}

TEST_F(ServiceFiles, InvalidPolicyIsNeitherWrittenNorRead) {
  // One broken rule per row: an unknown version, maximum without a control_ip to keep reachable,
  // then a loopback, an unspecified and a multicast address.
  const std::vector<ServicePolicy> refused{
      {2, true, false, std::nullopt},
      {1, true, true, std::nullopt},
      {1, true, false, Ipv4{{127, 0, 0, 1}}},
      {1, true, false, Ipv4{{0, 0, 0, 0}}},
      {1, true, false, Ipv4{{239, 1, 2, 3}}},
  };
  for (const auto& policy : refused) {
    auto written = write_service_policy(dir_, policy);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, "policy_invalid");
    // Both names are checked, so a refused policy may not leave even a temporary file behind.
    EXPECT_FALSE(present("everyday-policy.json"));
    EXPECT_FALSE(present("everyday-policy.tmp"));
  }
}

TEST_F(ServiceFiles, PolicyReadingRules) {
  // Trailing spaces are valid JSON, so only the size decides: 2048 bytes is still accepted, and
  // the row with one more space, 2049 bytes, is refused.
  const std::string padded_2048 = std::string(kValid) + std::string(2048 - kValid.size(), ' ');
  struct Case {
    std::string text;
    std::string expected;  // "" = accepted
  } cases[] = {
      {std::string(kValid), ""},
      {padded_2048, ""},
      {padded_2048 + " ", "policy_invalid"},
      {R"([1,true,false,null])", ""},
      {R"([1,true,false])", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":true,"maximum":false})", ""},
      {R"({"version":1,"auto_reconnect":true,"maximum":false,"extra":1})", "policy_invalid"},
      {R"({"version":1,"version":1,"auto_reconnect":true,"maximum":false})", "policy_invalid"},
      {R"({"version":2,"auto_reconnect":true,"maximum":false})", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":true,"maximum":true})", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":true,"maximum":false,"control_ip":"127.0.0.1"})", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":true,"maximum":false,"control_ip":"224.0.0.1"})", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":"yes","maximum":false})", "policy_invalid"},
      {R"({"version":1,"auto_reconnect":true,"maximum":false} x)", "policy_invalid"},
  };
  // The rows show that a policy may also be an array of all four values in order, and that an
  // object may omit control_ip. An unknown key, a repeated key, a wrong type or text after the
  // closing brace makes the whole file invalid.
  for (const auto& c : cases) {
    put("everyday-policy.json", c.text);
    auto policy = read_service_policy(dir_);
    if (c.expected.empty()) {
      EXPECT_TRUE(policy) << c.text;
    } else {
      ASSERT_FALSE(policy) << c.text;
      EXPECT_EQ(policy.error().code, c.expected) << c.text;
    }
  }
}

TEST_F(ServiceFiles, PolicyThatIsNotAPlainFileIsRefused) {
  // The link points at a policy that would be accepted under its own name, so the refusal can only
  // come from the link.
  put("real.json", kValid);
  fs::create_symlink(dir_ / "real.json", dir_ / "everyday-policy.json");
  EXPECT_EQ(read_service_policy(dir_).error().code, "policy_invalid");
  fs::remove(dir_ / "everyday-policy.json");

  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "everyday-policy.json").c_str(), 0600), 0);
  EXPECT_EQ(read_service_policy(dir_).error().code, "policy_invalid");  // never opened, so never blocks
  fs::remove(dir_ / "everyday-policy.json");

  // A folder gets a different code from a link or a FIFO: policy_unavailable, not policy_invalid.
  fs::create_directory(dir_ / "everyday-policy.json");
  EXPECT_EQ(read_service_policy(dir_).error().code, "policy_unavailable");
}

TEST_F(ServiceFiles, MultihopMarkerWriteRemoveAndProbe) {
  EXPECT_FALSE(has_multihop_marker(dir_));
  // The old text has 32 bytes and the marker 24, so a write that did not truncate would leave 8
  // old bytes at the end and fail the comparison.
  put("multihop-experiment.pending", "an older and much longer content");
  ASSERT_TRUE(write_multihop_markers(dir_));
  EXPECT_EQ(get("multihop-experiment.pending"), "debug-multihop-intent-v1");
  EXPECT_TRUE(has_multihop_marker(dir_));
  ASSERT_TRUE(remove_multihop_markers(dir_));
  EXPECT_FALSE(has_multihop_marker(dir_));
  EXPECT_TRUE(remove_multihop_markers(dir_));  // already gone counts as removed
}

// When the probe cannot tell, it answers "present". A path below a regular file fails with an
// error other than a plain "not found", and treating that as "no marker" would hide a pending
// recovery.
TEST_F(ServiceFiles, MultihopMarkerCountsAsPresentWhenItsFolderCannotBeExamined) {
  put("not-a-folder", "x");
  EXPECT_TRUE(has_multihop_marker(dir_ / "not-a-folder"));
  auto written = write_multihop_markers(dir_ / "not-a-folder");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, "recovery_marker_failed");
  // As with the policy, a dangling link at the marker's name must make the write fail without
  // creating its target.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "multihop-experiment.pending");
  EXPECT_FALSE(write_multihop_markers(dir_));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

class InstalledPayload : public testing::ServiceFolderTest {
 protected:
  // The base set-up goes first, because the lines after it already write into the service folder.
  void SetUp() override {
    ServiceFolderTest::SetUp();
    fs::create_directory(dir_ / "openvpn");
    put("vuvo_service", "service bytes");
    put("openvpn/openvpn.exe", "openvpn bytes");
  }
  // Entries are pasted in without JSON escaping, so a caller must double each backslash itself.
  // The length is 1 for every entry although "service bytes" has 13, and an extra profile key is
  // present; accepted cases therefore also show that neither gets in the way.
  void inventory(std::string_view version, const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string text = R"({"version":")" + std::string(version) + R"(","profile":"x","files":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i) text += ",";
      text += R"({"path":")" + entries[i].first + R"(","sha256":")" + entries[i].second + R"(","length":1})";
    }
    put("installed-payload.json", text + "]}");
  }
  std::string digest(std::string_view content) { return sha256_hex(content); }
};

// The expected version is compared as text, so "1.4.0+build" and "1.4" both fail against "1.4.0".
// The any-version check has no expected text but wants a full three-part version: it refuses
// "1.4", which the exact check accepts, and takes "2.0.0-rc.1+b7".
TEST_F(InstalledPayload, VersionMustMatchByteForByteAndEveryFileItsDigest) {
  const std::vector<std::pair<std::string, std::string>> good{{"vuvo_service", digest("service bytes")},
                                                              {"openvpn/openvpn.exe", digest("openvpn bytes")}};
  inventory("1.4.0", good);
  EXPECT_TRUE(verify_installed_payload(dir_, "1.4.0"));
  EXPECT_FALSE(verify_installed_payload(dir_, "1.4.0+build"));
  EXPECT_FALSE(verify_installed_payload(dir_, "1.4"));
  EXPECT_TRUE(verify_installed_payload_any_version(dir_));

  inventory("1.4", good);
  EXPECT_TRUE(verify_installed_payload(dir_, "1.4"));
  EXPECT_FALSE(verify_installed_payload_any_version(dir_));

  inventory("2.0.0-rc.1+b7", good);
  EXPECT_TRUE(verify_installed_payload_any_version(dir_));

  // The inventory still carries the digest of the old content, so the changed file no longer
  // matches.
  put("openvpn/openvpn.exe", "changed");
  inventory("1.4.0", good);
  EXPECT_FALSE(verify_installed_payload(dir_, "1.4.0"));
}

// An empty list proves nothing and is refused. A leading "./" is accepted, and a backslash works
// as a separator: four in the source become two in the JSON and one in the path. Digests must be
// lower case, and a single bad entry fails the whole payload even when the others match.
TEST_F(InstalledPayload, FileEntryRules) {
  const std::string service = digest("service bytes");
  std::string upper = service;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    bool accepted;
  } cases[] = {
      {{}, false},
      {{{"vuvo_service", service}}, true},
      {{{"./vuvo_service", service}}, true},
      {{{"openvpn\\\\openvpn.exe", digest("openvpn bytes")}}, true},
      {{{"vuvo_service", upper}}, false},
      {{{"../vuvo_service", service}}, false},
      {{{"vu..vo_service", service}}, false},
      {{{"C:vuvo_service", service}}, false},
      {{{"/vuvo_service", service}}, false},
      {{{"\\\\vuvo_service", service}}, false},
      {{{"", service}}, false},
      {{{"missing", service}}, false},
      {{{"vuvo_service", service}, {"missing", service}}, false},
  };
  for (const auto& c : cases) {
    inventory("1.0.0", c.entries);
    EXPECT_EQ(verify_installed_payload(dir_, "1.0.0"), c.accepted) << (c.entries.empty() ? "" : c.entries[0].first);
  }
}

TEST_F(InstalledPayload, ListedFileThatIsALinkOrAFifoFailsWithoutBlocking) {
  // Both entries carry the digest that reading them could give: the target's content for the link,
  // no bytes at all for the FIFO. The refusal thus rests on the kind of file, not on a mismatch.
  fs::create_symlink(dir_ / "vuvo_service", dir_ / "linked");
  inventory("1.0.0", {{"linked", digest("service bytes")}});
  EXPECT_FALSE(verify_installed_payload(dir_, "1.0.0"));
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  inventory("1.0.0", {{"pipe", digest("")}});
  EXPECT_FALSE(verify_installed_payload(dir_, "1.0.0"));
}

TEST_F(InstalledPayload, MissingOrBrokenInventoryFails) {
  EXPECT_FALSE(verify_installed_payload(dir_, "1.0.0"));
  put("installed-payload.json", R"({"version":"1.0.0","files":[)");
  EXPECT_FALSE(verify_installed_payload(dir_, "1.0.0"));
  // The version is a number here, which must not pass for the string "1". The empty file list
  // would be refused on its own as well.
  put("installed-payload.json", R"({"version":1,"files":[]})");
  EXPECT_FALSE(verify_installed_payload(dir_, "1"));
}

}  // namespace
}  // namespace vuvo::manager
