// The choice of the installer that may run: the selection table against a signed package, the
// identity policy, the package type check, and the sealed copy that outlives a replaced file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fixture_pins.h"
#include "fixtures/authenticode/pe_builder.h"
#include "staging_installer/signed_release.h"
#include "staging_installer/installer_selection.h"
#include "support/hex.h"

namespace vuvo::staging_installer {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using update_manager::Channel;
using update_manager::VerifiedTarget;



// The folder and the good package are made once for the suite, while each test gets its download
// path from SetUp. Every stored release goes to that one path, so a later call of stored_for
// replaces the file an earlier result describes.
class Selection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp fills in the X characters in place, which is why this is a writable array. The path
    // object keeps its own copy once the array is gone.
    char pattern[] = "/tmp/vuvo-selection-XXXXXX";
    dir_ = mkdtemp(pattern);
    good_ = make({});
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // A failed signing comes back as an empty vector. ASSERT cannot be used in a function that
  // returns a value, so the failure is recorded with EXPECT and the caller goes on with the empty
  // bytes.
  static Bytes make(const test::PackageImage& image, const test::Signing& signing = {}) {
    Bytes bytes = test::signed_package(dir_, image, signing);
    EXPECT_FALSE(bytes.empty()) << "osslsigncode refused the fixture";
    return bytes;
  }

  // Length and SHA-256 in the result are computed from the very bytes given here. A damaged
  // package stored this way still agrees with its metadata and gets as far as the checks behind
  // the hash.
  static UpdateCheckResult stored_for(const Bytes& bytes) { return test::stored_release(download_, bytes); }
  static InstallerTrust trust() { return test::fixture_trust(); }

  static inline fs::path dir_;
  // Static because stored_for is static, but empty until SetUp has run, so a release can be stored
  // from a test body and not from the suite's set-up.
  static inline fs::path download_;
  static inline Bytes good_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_linux_process_launcher();

  void SetUp() override { download_ = dir_ / "VUVO-VPN-0.2.7-x86_64.exe"; }
};

struct SelectionCase {
  const char* name;
  // A function and not a finished result: the rows share one download path, so the file has to be
  // written just before its own row is tried.
  std::function<UpdateCheckResult()> stored;
  std::string running;
  std::function<void(InstallerTrust&)> trust;
  const char* category;  // empty: selected
  const char* message;
};

// Each row starts from inputs that would be selected and changes one thing. The message is
// compared as well as the category, because different refusals share a category such as
// installer_not_authorized.
TEST_F(Selection, FollowsTheSelectionTableInOrder) {
  const auto keep = [](InstallerTrust&) {};
  // Both arguments are captured by value, as the returned function runs long after this call. It
  // stores the file first and applies the change second, so a change can remove or overwrite a
  // download whose length and hash are already recorded.
  const auto with = [](std::function<void(UpdateCheckResult&)> change, std::optional<Bytes> file = std::nullopt) {
    return [change, file] {
      UpdateCheckResult r = stored_for(file.value_or(good_));
      change(r);
      return r;
    };
  };
  // The same flipped bit is used in two ways. This copy is written over the download after the
  // good hash was recorded, so the hash check refuses it; the tampered copy is stored with its own
  // matching hash, so only the signature check can refuse it.
  Bytes same_length = good_;
  same_length[0x200 + 1] ^= 0x20;
  // This image is also unsigned, yet its row expects the type failure: the marker is looked for
  // before the signature verdict counts.
  Bytes unmarked = test::build_package_image({.marker = false});
  Bytes tampered = good_;
  tampered[0x200 + 1] ^= 0x20;
  // Newer than the running 0.2.6 and correctly signed, but the metadata selects 0.2.7. The version
  // inside the package must be the selected one, not merely a newer one.
  const Bytes other_version = make({.product_version = "0.2.8"});
  const Bytes other_product = make({.product_name = "Other"});
  // Versions compare by semantic precedence: 0.2.7-beta.1 comes before 0.2.7, so the release
  // counts as newer, while an equal 0.2.7 does not. "0.2" lacks its third number and "v0.2.7" has
  // a prefix, so both are refused as invalid instead of being repaired.
  const std::vector<SelectionCase> cases{
      {"good", with([](auto&) {}), "0.2.6", keep, "", ""},
      {"pre-release of the same version runs", with([](auto&) {}), "0.2.7-beta.1", keep, "", ""},
      {"no update", with([](auto& r) { r.update_available = false; }), "0.2.6", keep, "installer_not_authorized",
       "No newer TUF-verified installer is selected."},
      {"no latest version", with([](auto& r) { r.latest_version.reset(); }), "0.2.6", keep,
       "installer_not_authorized", "No verified installer version is selected."},
      {"running version not semantic", with([](auto&) {}), "0.2", keep, "installer_version_failure",
       "Installed version is invalid."},
      {"latest version not semantic", with([](auto& r) { r.latest_version = "v0.2.7"; }), "0.2.6", keep,
       "installer_version_failure", "Installer version is invalid."},
      {"equal version", with([](auto&) {}), "0.2.7", keep, "installer_version_failure",
       "Installer must be newer than the installed application."},
      {"beta channel, stable target", with([](auto& r) { r.channel = Channel::beta; }), "0.2.6", keep,
       "installer_not_authorized", "Installer does not match the selected TUF target."},
      {"no verified target", with([](auto& r) { r.verified_target.reset(); }), "0.2.6", keep,
       "installer_not_authorized", "Download and verify the installer first."},
      {"verified target of another name", with([](auto& r) { r.verified_target->path += "x"; }), "0.2.6", keep,
       "installer_not_authorized", "Installer does not match the selected TUF target."},
      {"no download path", with([](auto& r) { r.download_path.reset(); }), "0.2.6", keep, "installer_not_authorized",
       "Download and verify the installer first."},
      {"file gone", with([](auto& r) { fs::remove(*r.download_path); }), "0.2.6", keep, "installer_storage_failure",
       "Verified installer is unavailable."},
      {"length changed", with([](auto& r) { r.verified_target->length += 1; }), "0.2.6", keep,
       "target_verification_failure", "Installer length changed after download."},
      {"same-length replacement", with([&](auto& r) { test::write_bytes(*r.download_path, same_length); }), "0.2.6",
       keep, "target_verification_failure", "Installer hash changed after download."},
      {"upper-case metadata hash",
       with([](auto& r) {
         // Digits stay as they are and a to f become capitals. The digest has the same value, but
         // the comparison is one of exact text, so it no longer matches.
         for (char& c : r.verified_target->hashes["sha256"]) c = static_cast<char>(std::toupper(c));
       }),
       "0.2.6", keep, "target_verification_failure", "Installer hash changed after download."},
      {"no sha256 in the metadata", with([](auto& r) { r.verified_target->hashes = {{"sha512", "00"}}; }), "0.2.6",
       keep, "target_verification_failure", "Installer hash changed after download."},
      {"no package marker", with([](auto&) {}, unmarked), "0.2.6", keep, "installer_type_failure",
       "The verified file is not a Windows NSIS installer."},
      {"changed after signing, hash listed for it", with([](auto&) {}, tampered), "0.2.6", keep,
       "installer_verification_failure", "Windows signature verification failed."},
      {"no verifier", with([](auto&) {}), "0.2.6", [](InstallerTrust& t) { t.verifier.clear(); },
       "installer_verification_failure", "Windows verification is unavailable."},
      {"verifier program not the pinned one", with([](auto&) {}), "0.2.6",
       [](InstallerTrust& t) { t.verifier_sha256 = sha256(std::string_view("other")); },
       "installer_verification_failure", "Windows signature verification failed."},
      {"desktop pin of another signer", with([](auto&) {}), "0.2.6",
       [](InstallerTrust& t) { t.signer_pin = VUVO_FIXTURE_PIN_OTHER_CODE; }, "installer_signer_failure",
       "The installer was signed by an unexpected publisher."},
      {"correctly signed, other product version", with([](auto&) {}, other_version), "0.2.6", keep,
       "installer_version_failure", "Installer version does not match signed TUF metadata."},
      {"correctly signed, other product", with([](auto&) {}, other_product), "0.2.6", keep,
       "installer_identity_failure", "The installer belongs to a different application."},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so that a cleared verifier or another pin does not leak into the
    // next one.
    InstallerTrust t = trust();
    c.trust(t);
    // Storing also repairs what the row before did to the shared path, for example after "file
    // gone" has deleted the download.
    const UpdateCheckResult stored = c.stored();
    auto selected = select_verified_installer(stored, c.running, t, *launcher_);
    // An empty category marks a row that must be selected. The ASSERT comes before the result is
    // dereferenced, and the row name tells which case ended the loop.
    if (std::string_view(c.category).empty()) {
      ASSERT_TRUE(selected) << c.name << ": " << selected.error().message;
      EXPECT_EQ(selected->path, download_.string()) << c.name;
      EXPECT_TRUE(selected->file.valid()) << c.name;
      continue;
    }
    ASSERT_FALSE(selected) << c.name << " was selected";
    EXPECT_EQ(selected.error().category, c.category) << c.name;
    EXPECT_EQ(selected.error().message, c.message) << c.name;
    EXPECT_EQ(selected.error().stage, "installer") << c.name;
    // No refusal of the table is offered for a retry, not even a missing file.
    EXPECT_FALSE(selected.error().retryable) << c.name;
  }
}

// The selection hands over the bytes it verified: replacing or deleting the download afterwards,
// or trying to write the copy, changes nothing that a launch would read.
TEST_F(Selection, ReplacingTheFileAfterVerificationChangesNothingLaunched) {
  auto selected = select_verified_installer(stored_for(good_), "0.2.6", trust(), *launcher_);
  ASSERT_TRUE(selected) << selected.error().message;
  // The replacement is signed too and has the same product version; it differs in what it carries.
  // Only a comparison of the bytes can tell the two apart.
  const Bytes other = make({.product_version = "0.2.7", .carried = {9, 9, 9}});
  test::write_bytes(download_, other);
  // Read through the path of the held file, not through the download path, which by now has the
  // other package.
  EXPECT_EQ(test::read_bytes(selected->file.path()), good_);
  fs::remove(download_);
  EXPECT_EQ(test::read_bytes(selected->file.path()), good_);
  // Opening it for writing is allowed; every write is not.
  const int writer = ::open(selected->file.path().c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // write returns -1 when refused, and 0 or 1 would not be below zero. EXPECT lets the test go on
  // to close the descriptor.
  EXPECT_LT(::write(writer, "x", 1), 0) << "the sealed copy took a write";
  ::close(writer);
  // Cutting the file to 10 bytes would spoil the package without writing a byte, so shrinking has
  // to be refused separately, here even on the descriptor the selection itself holds.
  EXPECT_LT(::ftruncate(selected->file.descriptor(), 10), 0);
  EXPECT_EQ(test::read_bytes(selected->file.path()), good_);
}

// The marker counts only in the signed bytes. A package of the right product and version without
// one, given the marker and a cargo in its unsigned certificate table, is no NSIS package: in the
// signature's bag the verifier itself has nothing to refuse, so the type check is what stops it.
TEST_F(Selection, TakesTheMarkerOnlyFromTheSignedBytes) {
  const Bytes cargo = test::package_cargo({{"vuvo_installer", "#!/bin/sh\nexit 0\n"}, {"version", "0.2.7"}});
  for (const auto where : {test::UnsignedCargo::after_the_signature, test::UnsignedCargo::in_a_bag_certificate}) {
    const bool in_bag = where == test::UnsignedCargo::in_a_bag_certificate;
    SCOPED_TRACE(in_bag ? "in a certificate of the bag" : "after the signature's encoding");
    const Bytes package = test::package_with_unsigned_cargo(dir_, cargo, where);
    ASSERT_FALSE(package.empty());
    const UpdateCheckResult stored = stored_for(package);
    // Shows first that the verifier accepts this package with its expected version. The refusal
    // further down can then come only from the type check.
    if (in_bag) {
      auto identity = verify_authenticode_identity(*stored.download_path, trust(), *launcher_);
      ASSERT_TRUE(identity) << identity.error().message;
      EXPECT_EQ(identity->version, "0.2.7");
    }
    // The marker does occur in the file, so a search over all its bytes would find it. The check
    // has to leave the certificate table out.
    EXPECT_FALSE(check_nsis_installer(package));
    auto selected = select_verified_installer(stored, "0.2.6", trust(), *launcher_);
    ASSERT_FALSE(selected) << "selected";
    EXPECT_EQ(selected.error().category, "installer_type_failure");
  }
}

TEST(NsisCheck, NeedsAPeImageAndTheMarkerAnywhere) {
  Bytes base = test::build_package_image({.marker = false});
  auto with_tail_marker = base;
  // Overwrites the last 12 bytes, so the length stays the same. The image has no signature behind
  // it, and a marker at the very end must still be found.
  std::copy_n("NullsoftInst", 12, with_tail_marker.end() - 12);
  auto header_past_end = test::build_package_image({});
  // Offset 60 of the DOS header holds the little-endian offset of the PE header. Its low half
  // becomes 0xFFFA, or 65530, and such an offset must be refused, not followed.
  header_past_end[60] = 0xFA;
  header_past_end[61] = 0xFF;
  auto not_pe = test::build_package_image({});
  // The PE signature is "PE" and two zero bytes. Changing the third leaves the letters intact, so
  // comparing only those two would accept this image.
  not_pe[0x80 + 2] = 'X';
  // The 127-byte case ends one byte before offset 0x80, where the PE header begins, and has lost
  // the marker at the tail as well.
  const std::vector<std::pair<Bytes, bool>> cases{
      {test::build_package_image({}), true},
      {with_tail_marker, true},
      {base, false},
      {Bytes(with_tail_marker.begin(), with_tail_marker.begin() + 127), false},
      {header_past_end, false},
      {not_pe, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto checked = check_nsis_installer(cases[i].first);
    EXPECT_EQ(checked.has_value(), cases[i].second) << "case " << i;
    if (!checked) {
      EXPECT_EQ(checked.error().category, "installer_type_failure");
    }
  }
}

TEST(IdentityOutput, DecodesStrictlyAndMissingBooleansReadFalse) {
  const std::string pin(64, 'a');
  // The complete output that passes. Its unknown key "extra" with an array value shows that
  // further keys are tolerated.
  const std::string full = R"({"signature":"VuvoPinnedValid","windows_status":"x","certificate":")" + pin +
                           R"(","product":"ROZI VIR","version":"0.2.7","integrity":true,"hierarchy":true,)"
                           R"("timestamp":true,"rfc3161":true,"extra":[1]})";
  struct Case {
    std::string text;
    const char* category;  // nullptr: unreadable output; "" passes the policy
  };
  // Erases from the quoted key through the next comma, so the rest stays valid JSON. This works
  // for keys that have a simple value and are not the last one.
  auto without = [&](const std::string& key) {
    std::string t = full;
    const auto at = t.find("\"" + key + "\"");
    const auto end = t.find(',', at);
    t.erase(at, end - at + 1);
    return t;
  };
  // Surrounding white space is accepted, but a repeated key, a wrapping array, trailing text or
  // the number 1 for a boolean makes the output unreadable. A missing boolean decodes as false and
  // is left to the policy, while a missing product does not decode. Text is compared exactly:
  // "rozi vir" and "0.2.7 " with its space both fail.
  const std::vector<Case> cases{
      {"  " + full + "\n", ""},
      {without("hierarchy"), "installer_signature_failure"},
      {without("rfc3161"), "installer_timestamp_failure"},
      {without("product"), nullptr},
      {R"({"signature":"VuvoPinnedValid","signature":"VuvoPinnedValid"})", nullptr},
      {std::string(full).replace(full.find("\"integrity\":true"), 16, "\"integrity\":1"), nullptr},
      {"[" + full + "]", nullptr},
      {full + "x", nullptr},
      {std::string(full).replace(full.find("VuvoPinnedValid"), 15, "Valid"), "installer_signature_failure"},
      {std::string(full).replace(full.find(pin), 64, std::string(64, 'b')), "installer_signer_failure"},
      {std::string(full).replace(full.find("ROZI VIR"), 8, "rozi vir"), "installer_identity_failure"},
      {std::string(full).replace(full.find("0.2.7"), 5, "0.2.7 "), "installer_version_failure"},
  };
  for (const auto& c : cases) {
    auto identity = decode_identity(c.text);
    if (c.category == nullptr) {
      EXPECT_FALSE(identity) << c.text;
      continue;
    }
    ASSERT_TRUE(identity) << c.text;
    // Expected version and pin stay fixed, so the verdict depends only on the decoded text.
    auto checked = check_installer_identity(*identity, "0.2.7", pin);
    if (std::string_view(c.category).empty()) {
      EXPECT_TRUE(checked) << c.text;
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error().category, c.category) << c.text;
    }
  }
}

}  // namespace
}  // namespace vuvo::staging_installer
