/*
 * Checks the record that an update guard leaves on disk, in three layers: the JSON text, the
 * validity rule for its values, and the marker file that holds it. Decoding judges form only, so a
 * decoded record can still fail the validity rule; writing and reading the file apply both. A
 * marker is written once and has to be removed before another can be written. The file tests work
 * on real files in a temporary folder and tell failures apart by their error codes.
 */
#include "service_protocol/update_guard_intent.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/files.h"

namespace vuvo::service_protocol {
namespace {

namespace fs = std::filesystem;

const std::string kLoc = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kDigest = "0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789abcdef0123";

UpdateGuardIntent sample_intent() {
  UpdateGuardIntent intent;
  intent.version = "2.0.0-beta.1";
  intent.installer_sha256 = kDigest;
  intent.control_ip = *parse_ipv4("198.51.100.7");
  intent.location_id = kLoc;
  intent.mode = ConnectionMode::udp;
  intent.port_id = "port_ABCDEFGHIJKLMNOPQRSTUVWX";
  intent.dns_configuration.mode = DnsMode::custom;
  // With no secondary server the encoder has to write an explicit null, which kSampleText expects.
  intent.dns_configuration.custom = CustomDnsConfig{*parse_ipv4("1.1.1.1"), std::nullopt};
  // The location id is checked only while this is true, so the location rows of the validity table
  // depend on it.
  intent.protected_before = true;
  return intent;
}

// The expected text byte for byte, without spaces and with the members in a set order. It is built
// from kDigest and kLoc, which must stay above it: globals in one source file are initialised from
// top to bottom, and a string used before its turn would not be constructed yet.
const std::string kSampleText =
    R"({"version":"2.0.0-beta.1","installer_sha256":")" + kDigest +
    R"(","control_ip":"198.51.100.7","location_id":")" + kLoc +
    R"(","mode":"udp","port_id":"port_ABCDEFGHIJKLMNOPQRSTUVWX",)"
    R"("dns_configuration":{"mode":"custom","custom":{"primary":"1.1.1.1","secondary":null}},"protected_before":true})";

TEST(UpdateGuardIntent, WritesCompactDeclarationOrderAndReadsItBack) {
  EXPECT_EQ(encode_update_guard_intent(sample_intent()), kSampleText);
  auto back = decode_update_guard_intent(kSampleText);
  ASSERT_TRUE(back) << back.error().code;
  EXPECT_EQ(*back, sample_intent());

  // The second record has both optional ids empty. They must be written as null instead of being
  // left out, and come back as empty.
  UpdateGuardIntent bare = sample_intent();
  bare.location_id.reset();
  bare.port_id.reset();
  bare.protected_before = false;
  bare.dns_configuration = DnsConfiguration{};
  const std::string text = encode_update_guard_intent(bare);
  EXPECT_NE(text.find(R"("location_id":null,"mode":"udp","port_id":null,)"), std::string::npos) << text;
  EXPECT_EQ(decode_update_guard_intent(text).value(), bare);

  // A reply carries the same members, sorted.
  EXPECT_EQ(json::dump(update_guard_intent_to_json(sample_intent())).substr(0, 40),
            R"({"control_ip":"198.51.100.7","dns_config)");
}

// Feeds the decoder whole texts and looks only at whether it accepts them. The object form and the
// array form are both covered.
TEST(UpdateGuardIntent, ReaderTable) {
  const std::string dns = R"({"mode":"vuvo","custom":null})";
  // The three members that most rows share. It ends in a comma, so whatever is passed to object()
  // must start with a further member.
  const std::string head =
      R"("version":"1.2.3","installer_sha256":")" + kDigest + R"(","control_ip":"1.2.3.4",)";
  const auto object = [&](const std::string& middle) { return "{" + head + middle + "}"; };
  // The same three values by position; a row adds location, mode, port, DNS and the protected
  // flag, which makes eight.
  const std::string arr_head = R"(["1.2.3",")" + kDigest + R"(","1.2.3.4",)";
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {object(R"("location_id":null,"mode":"tcp","port_id":null,"dns_configuration":)" + dns +
              R"(,"protected_before":false)"),
       true},
      // optional members may be missing; keys in any order
      {object(R"("protected_before":false,"dns_configuration":)" + dns + R"(,"mode":"automatic")"), true},
      {" \n" + object(R"("mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false)") + "\r\n",
       true},
      {object(
           R"("mode":{"tcp":null},"dns_configuration":{"mode":{"vuvo":null},"custom":null},"protected_before":false)"),
       true},
      // the empty-object enumeration payload belongs to requests only
      {object(R"("mode":{"tcp":{}},"dns_configuration":)" + dns + R"(,"protected_before":false)"), false},
      {object(
           R"("mode":"tcp","dns_configuration":{"mode":{"vuvo":{}},"custom":null},"protected_before":false)"),
       false},
      {object(R"("mode":"TCP","dns_configuration":)" + dns + R"(,"protected_before":false)"), false},
      {object(R"("dns_configuration":)" + dns + R"(,"protected_before":false)"), false},  // mode missing
      {object(R"("mode":"tcp","protected_before":false)"), false},
      {object(R"("mode":"tcp","dns_configuration":null,"protected_before":false)"), false},
      {object(R"("mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":"false")"), false},
      {object(R"("mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false,"extra":1)"),
       false},
      {object(R"("mode":"tcp","mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false)"),
       false},
      {object(R"("location_id":1,"mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false)"),
       false},
      {"{" + std::string(R"("version":"1.2.3","installer_sha256":")") + kDigest +
           R"(","control_ip":"1.2.3.04","mode":"tcp","dns_configuration":)" + dns +
           R"(,"protected_before":false})",
       false},
      {"{" + std::string(R"("version":"1.2.3","installer_sha256":")") + kDigest +
           R"(","control_ip":16909060,"mode":"tcp","dns_configuration":)" + dns +
           R"(,"protected_before":false})",
       false},
      {"\xEF\xBB\xBF" + object(R"("mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false)"),
       false},
      {object(R"("mode":"tcp","dns_configuration":)" + dns + R"(,"protected_before":false)") + "{}", false},
      // the 8-element array form, optional members as null
      {arr_head + R"(null,"tcp",null,)" + dns + ",false]", true},
      {arr_head + R"(")" + kLoc + R"(","udp","port_x",["custom",["8.8.8.8","1.1.1.1"]],true])", true},
      {arr_head + R"(null,"tcp",null,)" + dns + "]", false},
      {arr_head + R"(null,"tcp",null,)" + dns + ",false,null]", false},
      {R"("text")", false},
  };
  for (const auto& c : cases) {
    auto r = decode_update_guard_intent(c.text);
    // The error code is added only when decoding failed, since a successful result holds no error
    // to ask for.
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : " -> " + r.error().code);
  }
}

// Starts from the valid sample and changes one aspect per row, so a refusal can be traced to that
// change.
TEST(UpdateGuardIntent, ValidityRule) {
  struct Case {
    const char* name;
    std::function<void(UpdateGuardIntent&)> change;
    bool valid;
  };
  const auto ip = [](const char* s) { return *parse_ipv4(s); };
  const Case cases[] = {
      {"sample", [](auto&) {}, true},
      {"location 27 bytes", [](auto& i) { i.location_id->pop_back(); }, false},
      {"location 29 bytes", [](auto& i) { *i.location_id += "A"; }, false},
      {"location missing", [](auto& i) { i.location_id.reset(); }, false},
      {"location other prefix", [](auto& i) { i.location_id = "xoc_AAAAAAAAAAAAAAAAAAAAAAAA"; }, false},
      // only length and prefix are looked at
      {"location with dots", [](auto& i) { i.location_id = "loc_AAAAAAAAAAAAAAAAAAAAAA.."; }, true},
      {"not protected, odd location",
       [](auto& i) {
         // Without earlier protection the location is not looked at, so even "x" passes.
         i.protected_before = false;
         i.location_id = "x";
       },
       true},
      {"not protected, no location",
       [](auto& i) {
         i.protected_before = false;
         i.location_id.reset();
       },
       true},
      {"control 0.0.0.0", [&](auto& i) { i.control_ip = ip("0.0.0.0"); }, false},
      {"control 127.0.0.1", [&](auto& i) { i.control_ip = ip("127.0.0.1"); }, false},
      {"control 127.255.1.1", [&](auto& i) { i.control_ip = ip("127.255.1.1"); }, false},
      {"control 224.0.0.1", [&](auto& i) { i.control_ip = ip("224.0.0.1"); }, false},
      {"control 239.255.255.255", [&](auto& i) { i.control_ip = ip("239.255.255.255"); }, false},
      {"control 0.1.2.3", [&](auto& i) { i.control_ip = ip("0.1.2.3"); }, true},
      {"control 240.0.0.1", [&](auto& i) { i.control_ip = ip("240.0.0.1"); }, true},
      {"control 10.0.0.1", [&](auto& i) { i.control_ip = ip("10.0.0.1"); }, true},
      {"version with v", [](auto& i) { i.version = "v2.0.0"; }, false},
      {"version two parts", [](auto& i) { i.version = "2.0"; }, false},
      {"digest upper case", [](auto& i) { i.installer_sha256 = std::string(64, 'A'); }, true},
      {"digest 63", [](auto& i) { i.installer_sha256.pop_back(); }, false},
      {"digest not hex", [](auto& i) { i.installer_sha256[0] = 'z'; }, false},
      {"dns custom private", [&](auto& i) { i.dns_configuration.custom->primary = ip("192.168.0.1"); },
       false},
      {"dns custom without servers", [](auto& i) { i.dns_configuration.custom.reset(); }, false},
      {"mode and port unchecked",
       [](auto& i) {
         // A port id together with tcp would be refused in a connect request, but this rule does
         // not look at either member.
         i.mode = ConnectionMode::tcp;
         i.port_id = "anything";
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row keeps one row's change from leaking into the next.
    UpdateGuardIntent intent = sample_intent();
    c.change(intent);
    EXPECT_EQ(is_valid_update_guard_intent(intent), c.valid) << c.name;
  }
}

// Gives each test an empty folder of its own, so the tests can count its entries and can run side
// by side without meeting each other's marker.
class UpdateGuardFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char name[] = "/tmp/vuvo-guard-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path marker() const { return dir_ / "update-guard.pending.json"; }
  // A failed ASSERT leaves only this helper and not the calling test, which then goes on with the
  // failure recorded.
  void put(const std::string& text) const { ASSERT_TRUE(files::replace_file(marker(), text)); }
  // Folds success and failure into one string, so a test can compare either outcome with a single
  // EXPECT_EQ.
  std::string code_of_read() const {
    auto r = read_update_guard_intent(dir_);
    return r ? "ok" : r.error().code;
  }
  // Every name in the folder, so a leftover temporary file shows.
  std::size_t entries() const {
    // The empty braces become a default-constructed iterator, which marks the end of a directory
    // listing. The entries "." and ".." are not listed, so an empty folder gives 0.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }

  fs::path dir_;
};

TEST_F(UpdateGuardFile, WriteThenReadGivesTheSameIntentAndASecondWriteChangesNothing) {
  EXPECT_FALSE(has_update_guard_intent(dir_));
  // A marker that is not there reports "unavailable"; one that is there but cannot be accepted
  // reports "invalid".
  EXPECT_EQ(code_of_read(), "update_marker_unavailable");
  ASSERT_TRUE(write_update_guard_intent(dir_, sample_intent()));
  EXPECT_TRUE(has_update_guard_intent(dir_));
  EXPECT_EQ(read_update_guard_intent(dir_).value(), sample_intent());
  EXPECT_EQ(files::read_file(marker()).value(), kSampleText);  // no line end
  EXPECT_EQ(entries(), 1u);

  // The second record differs from the first, so an overwrite would show up in the comparison with
  // kSampleText below.
  UpdateGuardIntent other = sample_intent();
  other.version = "9.9.9";
  auto second = write_update_guard_intent(dir_, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "update_marker_write_failed");
  EXPECT_EQ(files::read_file(marker()).value(), kSampleText);
  EXPECT_EQ(entries(), 1u);

  ASSERT_TRUE(remove_update_guard_intent(dir_));
  EXPECT_FALSE(has_update_guard_intent(dir_));
  // Removing a marker that is already gone is an error and not a silent success.
  auto again = remove_update_guard_intent(dir_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "update_marker_cleanup_failed");
}

TEST_F(UpdateGuardFile, AnInvalidIntentIsNeverWritten) {
  UpdateGuardIntent bad = sample_intent();
  // The loopback address is the only thing wrong with this record, so the refusal comes from the
  // validity rule.
  bad.control_ip = *parse_ipv4("127.0.0.1");
  auto r = write_update_guard_intent(dir_, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_marker_invalid");
  // Neither a marker nor a temporary file may remain after the refusal.
  EXPECT_EQ(entries(), 0u);
}

TEST_F(UpdateGuardFile, ReadingRefusesWhatIsNotTheRecord) {
  // 4096 bytes are read (white space after the value is allowed); 4097 are refused unread.
  put(kSampleText + std::string(4096 - kSampleText.size(), ' '));
  EXPECT_EQ(code_of_read(), "ok");
  // One space more than the case above. The text would still decode, so the size limit alone
  // causes the refusal.
  put(kSampleText + std::string(4097 - kSampleText.size(), ' '));
  EXPECT_EQ(code_of_read(), "update_marker_invalid");
  put("\xEF\xBB\xBF" + kSampleText);
  EXPECT_EQ(code_of_read(), "update_marker_invalid");
  put(kSampleText.substr(0, kSampleText.size() - 1));  // cut short
  EXPECT_EQ(code_of_read(), "update_marker_invalid");
  UpdateGuardIntent bad = sample_intent();
  // The sample has protected_before set, so the short id counts. The decoder accepts this text,
  // which shows that reading applies the validity rule as well.
  bad.location_id = "loc_short";
  put(encode_update_guard_intent(bad));  // well formed but fails the validity rule
  EXPECT_EQ(code_of_read(), "update_marker_invalid");

  // A link to a valid marker is refused, and so is a folder.
  fs::remove(marker());
  const fs::path real = dir_ / "real.json";
  ASSERT_TRUE(files::replace_file(real, kSampleText));
  // The target holds a good record, so only the fact that the marker is a link can cause the
  // refusal.
  fs::create_symlink(real, marker());
  EXPECT_EQ(code_of_read(), "update_marker_invalid");
  // Presence asks whether the name is taken and not whether the record is usable, so a marker can
  // be present and unreadable at the same time.
  EXPECT_TRUE(has_update_guard_intent(dir_));
  // This deletes the link and not its target, and frees the name for the folder created next.
  fs::remove(marker());
  fs::create_directory(marker());
  EXPECT_EQ(code_of_read(), "update_marker_invalid");
  EXPECT_TRUE(has_update_guard_intent(dir_));
}

TEST_F(UpdateGuardFile, PresenceCountsAnUnexaminableFolderAsPresent) {
  const fs::path loop = dir_ / "loop";
  fs::create_symlink(loop, loop);  // lstat inside it fails with ELOOP
  // When the lookup itself fails, absence is not proven, so the answer is "present". Only a lookup
  // that finds nothing may answer false.
  EXPECT_TRUE(has_update_guard_intent(loop));
  EXPECT_EQ(read_update_guard_intent(loop).error().code, "update_marker_unavailable");
}

TEST_F(UpdateGuardFile, AFailedWriteLeavesNoMarkerBehind) {
  // The file-size limit makes the write fail after a part of the record reached the disk, as a full
  // disk would.
  struct rlimit saved {};
  // The old limit is kept because it applies to the whole process and has to be put back for the
  // tests that follow.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. While it is ignored, a write beyond the limit fails with
  // EFBIG, which the code under test can report.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit goes down. The hard limit stays, so an unprivileged process may raise the
  // soft one again. The record is much longer than 40 bytes, so it cannot fit.
  small.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Nothing is asserted until the limit and the signal handler are restored, because a failed
  // ASSERT would leave the test early with both still changed.
  auto r = write_update_guard_intent(dir_, sample_intent());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_marker_write_failed");
  EXPECT_FALSE(has_update_guard_intent(dir_));
  // Counting entries also catches a partly written temporary file, which the presence check above
  // would not notice.
  EXPECT_EQ(entries(), 0u);
  // The guard can still be armed afterwards.
  ASSERT_TRUE(write_update_guard_intent(dir_, sample_intent()));
  EXPECT_EQ(read_update_guard_intent(dir_).value(), sample_intent());
}

TEST_F(UpdateGuardFile, AHalfWrittenTemporaryFileFromACrashIsNeitherReadNorInTheWay) {
  // What a crash in the middle of a write leaves: the temporary file, never the marker.
  const fs::path temp = dir_ / "update-guard.pending.tmp";
  // The first 30 bytes of the record are not complete JSON, so the error code below would be
  // "invalid" if the reader looked at this file.
  ASSERT_TRUE(files::replace_file(temp, kSampleText.substr(0, 30)));
  EXPECT_FALSE(has_update_guard_intent(dir_));
  EXPECT_EQ(code_of_read(), "update_marker_unavailable");
  // The stale file must not block a new write, and it must be gone once that write has succeeded.
  ASSERT_TRUE(write_update_guard_intent(dir_, sample_intent()));
  EXPECT_EQ(read_update_guard_intent(dir_).value(), sample_intent());
  EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace vuvo::service_protocol
