// The update check and download against signed repositories on a loopback HTTPS host.
#include "update_manager/update_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include "fixtures/update_host/update_host.h"
#include "support/files.h"
#include "support/hex.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;
using desktop_runtime::Runtime;
using desktop_runtime::Task;
using nlohmann::json;
using testing::UpdateHost;
using testing::UpdateRepo;

// Builds one target entry: the path, the content and the custom metadata are all derived from the
// same arguments. release("0.1.5", {}, "linux", "x86_64", "AppImage") gives the name
// "stable/linux/VUVO-VPN-0.1.5-x86_64.AppImage" and the content "MZ installer 0.1.5". The download
// tests rely on that content for digests and lengths, so changing its wording changes them too.
json release(const std::string& version, json custom_extra = json::object(), const std::string& platform = "windows",
             const std::string& arch = "x86_64", const std::string& kind = "exe") {
  json custom = {{"product", "ROZI VIR"}, {"version", version}, {"channel", "stable"}, {"platform", platform},
                 {"architecture", arch}};
  // A `{}` argument arrives here as JSON null, not as an empty object, and update() throws on
  // null. The extra keys go in last, so they can replace a default as well as add a key, and an
  // explicit null value stays in the metadata.
  if (custom_extra.is_object()) custom.update(custom_extra);
  return {{"name", "stable/" + platform + "/VUVO-VPN-" + version + "-" + arch + "." + kind},
          {"content", "MZ installer " + version},
          {"custom", custom}};
}

// The list is itself a target of the repository, whose content is the names as JSON text. An empty
// array becomes "[]", a valid list without releases.
json release_list(const json& names) { return {{"name", "stable/releases.json"}, {"content", names.dump()}}; }

// A repository whose release list names every given release, in order.
json listing(const std::vector<json>& releases) {
  json names = json::array();
  json files = json::array();
  for (const auto& r : releases) {
    names.push_back(r["name"]);
    files.push_back(r);
  }
  files.push_back(release_list(names));
  return files;
}

// One repository, host, app data folder and manager for a test. Files under app_data and the
// manager's state carry over from one check() or download() to the next; the pipeline is built
// anew for each call.
struct Harness {
  // Members are initialized in the order they are declared, so runtime has to stay declared above
  // manager, which takes its executor here.
  Harness() : manager(runtime.executor()), connector(platform::make_https_connector()) {}

  // Has to run before check() or download(), because pipeline() hands over the root stored here as
  // the trusted one. It leaves app_data alone, so a second publish would meet the metadata cached
  // from the first.
  void publish(json files) {
    state = repo.make(UpdateRepo::base_layout(std::move(files)));
    host.serve(state);
    root = UpdateRepo::root_of(state);
  }

  // Reads root, pin, running_version and installer_check at the time of the call, so a test sets
  // these fields before it calls check() or download().
  UpdatePipeline pipeline() {
    // Without a pin the digest is computed from the root itself and matches. A test that sets pin
    // gets a source whose root and digest disagree.
    UpdateSource source{host.base_url(), root, pin.value_or(sha256_hex(root)), host.ca_file(), "127.0.0.1"};
    return UpdatePipeline{manager,
                          runtime.blocking(),
                          *connector,
                          source,
                          platform::AppDataFolder::at(app_data.path()),
                          running_version,
                          [this]() -> Task<Result<void>> {
                            // Counted before the outcome is decided, so a wait that fails counts
                            // as well.
                            ++idle_waits;
                            if (idle_fails) co_return fail("test_cleanup_pending");
                            co_return Result<void>{};
                          },
                          [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                          installer_check};
  }

  // The pipeline is a named local and join() blocks until the task has ended, so it outlives the
  // coroutine working with it. The outer dereference takes the task's own result out of what
  // join() returns.
  UpdateResult<UpdateCheckResult> check(Channel channel = Channel::stable) {
    auto p = pipeline();
    return *runtime.spawn(check_for_update(p, channel)).join();
  }
  // `expected` is the target name the caller believes to be the current update; the download is
  // refused when the check selects another one.
  UpdateResult<UpdateCheckResult> download(const std::string& expected, Channel channel = Channel::stable) {
    auto p = pipeline();
    return *runtime.spawn(update_download(p, channel, expected)).join();
  }
  fs::path verified() const { return app_data.path() / "updates-production-v1/stable/verified"; }

  Runtime runtime;
  UpdateManager manager;
  std::unique_ptr<platform::HttpsConnector> connector;
  UpdateRepo repo;
  UpdateHost host;
  testing::TempFolder app_data;
  fs::path state;
  std::string root;
  std::optional<std::string> pin;  // the root's own digest unless set
  // The baseline of the version rows: 0.2.8 is an update to it, 0.2.7 is up to date.
  std::string running_version = "0.2.7";
  std::atomic<int> idle_waits{0};
  bool idle_fails = false;
  // Accepts by default, so a download ends in ready_to_install unless the test puts another check
  // here.
  InstallerCheck installer_check = [](const UpdateCheckResult&, const std::string&) -> UpdateResult<void> { return {}; };
};

// When error is set, the other fields are not compared. Rows leave trailing fields out of the
// braces to get the defaults below.
struct Expect {
  std::optional<std::string> error;  // category
  bool update_available = false;
  std::optional<std::string> latest;
  std::optional<std::string> target;
  bool mandatory = false;
  bool below_minimum = false;
};

Expect fails(const char* category) { return Expect{category}; }

TEST(UpdateCheck, ReleaseListRules) {
  std::vector<json> linux127;
  // Versions 0.1.0 to 0.1.126 for another platform: they count towards the limit on names but are
  // never picked. One Windows release on top makes 128, the most that is accepted; one more makes
  // 129.
  for (int i = 0; i < 127; ++i) linux127.push_back(release("0.1." + std::to_string(i), {}, "linux", "x86_64", "AppImage"));
  // Takes the vector by value, so linux127 keeps its 127 entries for both limit rows.
  auto with = [](std::vector<json> v, json r) {
    v.push_back(std::move(r));
    return v;
  };
  // Unlike listing(), keeps the names in the list apart from the files in the repository, so a row
  // can name a file that does not exist, name one twice or use a malformed path.
  auto named = [](const std::vector<std::string>& names, std::vector<json> files) {
    json f = json::array();
    for (auto& r : files) f.push_back(r);
    f.push_back(release_list(names));
    return f;
  };
  const std::string w8 = "stable/windows/VUVO-VPN-0.2.8-x86_64.exe";
  const json foreign = {{"name", "stable/windows/Other-0.2.8.exe"}, {"content", "MZ"}};
  // The same foreign file name, now with the custom metadata of a real release. Without metadata
  // the entry is skipped; with it the entry counts as a release and its name has to fit the
  // pattern.
  const json foreign_claimed = {{"name", "stable/windows/Other-0.2.8.exe"}, {"content", "MZ"},
                                {"custom", release("0.2.8")["custom"]}};
  struct Row {
    const char* what;
    json files;
    Expect expect;
  };
  // Build suffixes do not affect precedence, so 0.2.8+a and 0.2.8+b tie and the later one wins;
  // its mandatory flag shows which was taken. An up-to-date result still reports the latest
  // version, but no target, and mandatory stays false even if the release sets it. For the
  // minimums, 0.2.8 lies above the running 0.2.7 and within release 0.3.0, so it is reported as
  // below minimum; 0.3.1 lies above the release and makes the metadata invalid.
  const Row rows[] = {
      {"128 names are read", listing(with(linux127, release("0.2.8"))), {std::nullopt, true, "0.2.8", w8}},
      {"129 names are too many", listing(with(with(linux127, release("0.2.8")), release("0.1.200", {}, "linux", "x86_64", "AppImage"))),
       fails("invalid_metadata")},
      {"the list naming itself", named({"stable/releases.json"}, {}), fails("invalid_metadata")},
      {"a name outside the channel", named({"beta/windows/VUVO-VPN-0.2.8-x86_64.exe"}, {}), fails("invalid_metadata")},
      {"an empty part", named({"stable//VUVO-VPN-0.2.8-x86_64.exe"}, {}), fails("invalid_metadata")},
      {"a trailing slash", named({"stable/windows/"}, {}), fails("invalid_metadata")},
      {"a dot part", named({"stable/./VUVO-VPN-0.2.8-x86_64.exe"}, {}), fails("invalid_metadata")},
      {"a double-dot part", named({"stable/../stable/x"}, {}), fails("invalid_metadata")},
      {"a backslash", named({"stable/windows\\VUVO-VPN-0.2.8-x86_64.exe"}, {}), fails("invalid_metadata")},
      {"a name the targets do not list", named({w8}, {}), fails("invalid_metadata")},
      {"a list that is not an array of texts", json::array({{{"name", "stable/releases.json"}, {"content", R"({"a":1})"}}}),
       fails("invalid_metadata")},
      {"a name listed twice", named({w8, w8}, {release("0.2.8")}), fails("invalid_metadata")},
      {"0.2.8 name with 0.2.9 metadata",
       named({w8}, {json{{"name", w8}, {"content", "MZ"}, {"custom", release("0.2.9")["custom"]}}}), fails("invalid_metadata")},
      {"a pre-release on stable", listing({release("0.3.0-rc.1")}), fails("invalid_metadata")},
      {"a linux release is accepted and ignored",
       listing({release("0.2.8"), release("0.9.0", {}, "linux", "x86_64", "AppImage")}), {std::nullopt, true, "0.2.8", w8}},
      {"only other platforms: no release",
       listing({release("0.9.0", {}, "android", "universal", "apk")}), {std::nullopt, false, std::nullopt, std::nullopt}},
      {"an unknown architecture", listing({release("0.2.8", {}, "android", "x86_64", "apk")}), fails("invalid_metadata")},
      {"a foreign file name without custom metadata is skipped", named({foreign["name"], w8}, {foreign, release("0.2.8")}),
       {std::nullopt, true, "0.2.8", w8}},
      {"a foreign file name claiming the product fails the pattern", named({foreign["name"]}, {foreign_claimed}),
       fails("invalid_metadata")},
      {"an extra custom key", listing({release("0.2.8", {{"beta", true}})}), fails("invalid_metadata")},
      {"mandatory null", listing({release("0.2.8", {{"mandatory", nullptr}})}), fails("invalid_metadata")},
      {"release notes null", listing({release("0.2.8", {{"release_notes", nullptr}})}), fails("invalid_metadata")},
      {"equal precedence: the later listed wins", listing({release("0.2.8+a"), release("0.2.8+b", {{"mandatory", true}})}),
       {std::nullopt, true, "0.2.8+b", "stable/windows/VUVO-VPN-0.2.8+b-x86_64.exe", true}},
      {"the highest is picked whatever the order", listing({release("0.3.0"), release("0.2.9"), release("0.2.8")}),
       {std::nullopt, true, "0.3.0", "stable/windows/VUVO-VPN-0.3.0-x86_64.exe"}},
      {"equal to the running version: up to date", listing({release("0.2.7", {{"mandatory", true}})}),
       {std::nullopt, false, "0.2.7", std::nullopt, false}},
      {"a minimum above the running version", listing({release("0.3.0", {{"minimum_supported_version", "0.2.8"}})}),
       {std::nullopt, true, "0.3.0", "stable/windows/VUVO-VPN-0.3.0-x86_64.exe", false, true}},
      {"a minimum above the release itself", listing({release("0.3.0", {{"minimum_supported_version", "0.3.1"}})}),
       fails("invalid_metadata")},
      {"notes under ll-CC", listing({release("0.2.8", {{"release_notes", {{"en-GB", {"Faster."}}, {"de", json::array()}}}})}),
       {std::nullopt, true, "0.2.8", w8}},
      {"notes under one letter", listing({release("0.2.8", {{"release_notes", {{"e", {"x"}}}}})}), fails("invalid_metadata")},
      {"notes under nine letters", listing({release("0.2.8", {{"release_notes", {{"abcdefghi", {"x"}}}}})}), fails("invalid_metadata")},
      {"notes under an underscore", listing({release("0.2.8", {{"release_notes", {{"en_GB", {"x"}}}}})}), fails("invalid_metadata")},
      {"a note of spaces", listing({release("0.2.8", {{"release_notes", {{"en", {"   "}}}}})}), fails("invalid_metadata")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // A new harness gives each row an empty metadata cache. With a shared one, the timestamp
    // cached by one row would be compared with the next row's, and equal versions with different
    // content are refused.
    Harness h;
    h.publish(row.files);
    auto outcome = h.check();
    const UpdateState state = h.manager.state();
    if (row.expect.error) {
      // A fatal assertion returns from the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().category, *row.expect.error);
      EXPECT_EQ(state.phase, "failure");
      EXPECT_FALSE(state.result);
      continue;
    }
    ASSERT_TRUE(outcome) << outcome.error().category;
    EXPECT_EQ(outcome->update_available, row.expect.update_available);
    EXPECT_EQ(outcome->latest_version, row.expect.latest);
    EXPECT_EQ(outcome->target, row.expect.target);
    EXPECT_EQ(outcome->mandatory, row.expect.mandatory);
    EXPECT_EQ(outcome->below_minimum_supported_version, row.expect.below_minimum);
    // Finding no release for this platform also ends in up_to_date, not in a failure.
    EXPECT_EQ(state.phase, row.expect.update_available ? "update_available" : "up_to_date");
    // The manager's copy has to agree with the returned result. Comparing the JSON forms also
    // covers what they carry beyond the fields checked above.
    EXPECT_EQ(update_check_to_json(*state.result), update_check_to_json(*outcome));
  }
}

TEST(UpdateCheck, RefusalsBeforeTheNetwork) {
  struct Row {
    const char* what;
    std::function<void(Harness&)> setup;
    Channel channel;
    const char* category;
    const char* phase;  // the state afterwards
  };
  // The pin row uses the digest of the root plus a space: well formed, but of another text. The
  // last row stays idle because the wait for the throughput test comes before the state is
  // touched.
  const Row rows[] = {
      {"beta is refused without a request", [](Harness&) {}, Channel::beta, "unsupported_update_channel", "failure"},
      {"a root without its pinned digest", [](Harness& h) { h.pin = sha256_hex(h.root + " "); }, Channel::stable, "environment_mismatch", "failure"},
      {"a malformed running version", [](Harness& h) { h.running_version = "v0.2.7"; }, Channel::stable,
       "malformed_installed_version", "failure"},
      {"a throughput test that does not end leaves the state alone", [](Harness& h) { h.idle_fails = true; }, Channel::stable,
       "local_storage_failure", "idle"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.publish(listing({release("0.2.8")}));
    // Runs after publish(), since the pin row needs the published root.
    row.setup(h);
    // A baseline rather than zero, so the comparison counts just what the check itself sends.
    const std::size_t before = h.host.requests().size();
    auto outcome = h.check(row.channel);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().category, row.category);
    EXPECT_EQ(h.manager.state().phase, row.phase);
    EXPECT_EQ(h.host.requests().size(), before) << "no request may reach the host";
    // Even a check that is then refused, such as the one for beta, waits first, and waits once.
    EXPECT_EQ(h.idle_waits.load(), 1);
  }
  // A refused check still records the channel it was asked for in the state.
  Harness h;
  h.publish(listing({release("0.2.8")}));
  h.check(Channel::beta);
  EXPECT_EQ(h.manager.state().channel, Channel::beta);
}

TEST(UpdateCheck, FailedCacheWriteFailsTheCheckAfterTheRefresh) {
  Harness h;
  h.publish(listing({release("0.2.8")}));
  // The cache's temporary name taken by a folder: the write fails even for root.
  fs::create_directories(h.app_data.path() / "updates-production-v1/stable/metadata/timestamp.json.tmp");
  auto outcome = h.check();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().category, "local_storage_failure");
  // The next root, the timestamp, the snapshot and the targets make four requests. A check that
  // stopped at the failed timestamp write would not get that far.
  EXPECT_GT(h.host.requests().size(), 3u) << "the refresh ran to its end";
}

TEST(UpdateCheck, MetadataFailuresMapToTheirErrors) {
  Harness h;
  // Repeats the steps of publish() by hand, because the timestamp has to be changed between
  // building the layout and signing it.
  json layout = UpdateRepo::base_layout(listing({release("0.2.8")}));
  layout["timestamp"]["expires_days"] = -1;
  h.state = h.repo.make(layout);
  h.host.serve(h.state);
  h.root = UpdateRepo::root_of(h.state);
  auto expired = h.check();
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().category, "metadata_expired");
  EXPECT_EQ(expired.error().stage, "metadata");

  // The host serves the folder as it stands, so the file is gone for the next check without
  // another serve().
  fs::remove(h.state / "metadata/timestamp.json");
  auto unavailable = h.check();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message, "Update server is unavailable.");
  EXPECT_TRUE(unavailable.error().retryable);
}

TEST(UpdateDownload, StoresTheVerifiedInstallerAndReachesReadyToInstall) {
  Harness h;
  h.publish(listing({release("0.2.8")}));
  std::string phase_during_check;
  // Starts at the value the test must not see, as the empty phase above does, so an installer
  // check that never runs fails the expectations below.
  bool result_during_check = true;
  h.installer_check = [&](const UpdateCheckResult& selected, const std::string& version) -> UpdateResult<void> {
    const auto during = h.manager.state();
    phase_during_check = std::string(during.phase);
    result_during_check = during.result.has_value();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a lambda that returns a result.
    EXPECT_EQ(version, "0.2.7");
    EXPECT_TRUE(selected.download_path.has_value());
    return {};
  };
  auto outcome = h.download("stable/windows/VUVO-VPN-0.2.8-x86_64.exe");
  ASSERT_TRUE(outcome) << outcome.error().category;
  // During the installer check the path is already handed to the check, while the manager still
  // shows verifying and no result.
  EXPECT_EQ(phase_during_check, "verifying");
  EXPECT_FALSE(result_during_check);
  const std::string digest = sha256_hex("MZ installer 0.2.8");
  const fs::path stored = h.verified() / (digest + "-VUVO-VPN-0.2.8-x86_64.exe");
  EXPECT_EQ(*outcome->download_path, stored.string());
  EXPECT_EQ(*files::read_file(stored), "MZ installer 0.2.8");
  EXPECT_FALSE(fs::exists(stored.string() + ".part"));
  ASSERT_TRUE(outcome->verified_target);
  EXPECT_EQ(outcome->verified_target->hashes.at("sha256"), digest);
  // "MZ installer " is 13 bytes and "0.2.8" is 5.
  EXPECT_EQ(outcome->verified_target->length, 18u);
  EXPECT_EQ(h.manager.state().phase, "ready_to_install");
}

TEST(UpdateDownload, ReusesAMatchingStoredFileAndReplacesAStaleOne) {
  Harness h;
  h.publish(listing({release("0.2.8")}));
  const std::string digest = sha256_hex("MZ installer 0.2.8");
  const fs::path stored = h.verified() / (digest + "-VUVO-VPN-0.2.8-x86_64.exe");
  fs::create_directories(h.verified());

  // The right name with the wrong bytes: the digest in the name is no proof of the content, so the
  // download has to hash the file before it reuses it.
  ASSERT_TRUE(files::replace_file(stored, "stale bytes of another file"));
  ASSERT_TRUE(h.download("stable/windows/VUVO-VPN-0.2.8-x86_64.exe"));
  EXPECT_EQ(*files::read_file(stored), "MZ installer 0.2.8");

  // A second download finds the right content in place and keeps that very file.
  struct stat before{};
  ::stat(stored.c_str(), &before);
  ASSERT_TRUE(h.download("stable/windows/VUVO-VPN-0.2.8-x86_64.exe"));
  struct stat after{};
  ::stat(stored.c_str(), &after);
  // Equal bytes alone could not tell a kept file from a rewritten one. A new file moved into place
  // would have another inode number.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(fs::exists(stored.string() + ".part"));
}

TEST(UpdateDownload, Refusals) {
  struct Row {
    const char* what;
    json files;
    std::string expected;
    const char* category;
  };
  // The first row shows that a newer release is not quietly fetched in place of the one asked for.
  // The TUF client itself accepts a target with SHA-512 only, so that refusal comes from the
  // update code above it. The served "MZ installer 0.2.9" is as long as the signed content, 18
  // bytes, so the length fits and the hash has to catch it.
  const Row rows[] = {
      {"an expected target that is no longer the highest", listing({release("0.2.8"), release("0.2.9")}),
       "stable/windows/VUVO-VPN-0.2.8-x86_64.exe", "invalid_request"},
      {"nothing newer than the running version", listing({release("0.2.7")}), "stable/windows/VUVO-VPN-0.2.7-x86_64.exe",
       "invalid_request"},
      {"no release at all", listing({}), "stable/windows/VUVO-VPN-0.2.8-x86_64.exe", "invalid_metadata"},
      {"a target with SHA-512 only", [] {
         json r = release("0.2.8");
         r["hashes"] = {"sha512"};
         return listing({r});
       }(), "stable/windows/VUVO-VPN-0.2.8-x86_64.exe", "invalid_metadata"},
      {"bytes that differ from the signed hash", [] {
         json r = release("0.2.8");
         r["served"] = "MZ installer 0.2.9";
         return listing({r});
       }(), "stable/windows/VUVO-VPN-0.2.8-x86_64.exe", "target_verification_failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.publish(row.files);
    auto outcome = h.download(row.expected);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().category, row.category);
    EXPECT_EQ(h.manager.state().phase, "failure");
    EXPECT_FALSE(h.manager.state().result);
    // The order matters: is_empty() throws on a folder that does not exist, and a refusal before
    // any storing may leave none.
    EXPECT_TRUE(!fs::exists(h.verified()) || fs::is_empty(h.verified())) << "nothing stored";
  }
}

TEST(UpdateDownload, InstallerCheckOutcomesSetThePhaseButTheCommandResolves) {
  struct Row {
    const char* what;
    InstallerCheck check;
    const char* phase;
    std::optional<std::string> error;
  };
  // A check that answers with a refusal gives download_only and passes its own category on. A
  // check that is absent or throws has given no answer, and that is a failure under a general
  // category.
  const Row rows[] = {
      {"refused by the installer check",
       [](const UpdateCheckResult&, const std::string&) -> UpdateResult<void> {
         return std::unexpected(UpdateError{"installer_signature_invalid", "installer", false, "Refused."});
       },
       "download_only", "installer_signature_invalid"},
      {"no installer check to answer", nullptr, "failure", "local_storage_failure"},
      {"an installer check that throws",
       [](const UpdateCheckResult&, const std::string&) -> UpdateResult<void> { throw std::runtime_error("boom"); },
       "failure", "local_storage_failure"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Harness h;
    h.publish(listing({release("0.2.8")}));
    h.installer_check = row.check;
    auto outcome = h.download("stable/windows/VUVO-VPN-0.2.8-x86_64.exe");
    // The command succeeds because the file was verified against the signed metadata and stored;
    // what the installer check said shows in the manager's state.
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->download_path.has_value());
    const auto state = h.manager.state();
    EXPECT_EQ(state.phase, row.phase);
    // Here the state carries both a result and an error, unlike the refusals above, which leave no
    // result: the stored file stays reachable through its path.
    ASSERT_TRUE(state.result);
    EXPECT_EQ(state.result->download_path, outcome->download_path);
    ASSERT_TRUE(state.error);
    EXPECT_EQ(state.error->category, *row.error);
  }
}

}  // namespace
}  // namespace vuvo::update_manager
