#pragma once
// The signed update check and the update download: the release list of the channel read from
// verified TUF targets, every listed release checked against the product's rules, the highest Windows
// x86_64 release picked, and on request its installer downloaded, verified and stored under
// <data folder>/updates-production-v1/<channel>/verified/<sha256>-<file name>.
//
// Both flows take the throughput wait first, then the manager's operation lock for their whole run.
// The network and file work of the core runs on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_runtime/runtime.h"
#include "platform/https.h"
#include "platform/state_files.h"
#include "support/json.h"
#include "support/semver.h"
#include "update_manager/tuf/tuf.h"
#include "update_manager/update_manager.h"

namespace vuvo::update_manager {

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

// Where updates come from. The built-in values serve the program; tests hand in their own host,
// root, pin and test authority. Nothing outside the program (no file, no variable) changes them.
struct UpdateSource {
  std::string base_url;                       // https, no trailing slash
  std::string root_document;                  // the built-in TUF root, as bytes
  std::string root_sha256;                    // its pinned digest, 64 lower-case hex digits
  std::filesystem::path ca_file;              // empty: the system's authorities
  std::optional<std::string> pinned_address;  // tests: the host name answered by 127.0.0.1
};
const UpdateSource& built_in_update_source();

// A version text: 1 to 100 bytes, Semantic Versioning 2.0.0, written canonically.
std::optional<SemVer> parse_version_text(std::string_view text);

struct ReleaseCandidate {
  std::string target;
  std::string version_text;
  SemVer version;
  std::optional<std::string> minimum_text;
  std::optional<SemVer> minimum;
  std::map<std::string, std::vector<std::string>> release_notes;
  bool mandatory = false;
  tuf::TargetInfo info;  // length, hashes and custom object from the targets metadata
};

// A candidate; nothing (not this product's, or valid but not for Windows); or invalid_metadata.
UpdateResult<std::optional<ReleaseCandidate>> validate_release_target(const tuf::TargetInfo& target, Channel channel);

// 7.120's installer check: a verified installer (nothing further needed here) or its refusal.
using InstallerCheck = std::function<UpdateResult<void>(const UpdateCheckResult& selected, const std::string& running_version)>;

struct UpdatePipeline {
  UpdateManager& manager;
  desktop_runtime::BlockingPool& blocking;
  platform::HttpsConnector& connector;
  UpdateSource source;
  platform::AppDataFolder app_data;
  std::string running_version;
  // await_throughput_test_idle; an error stops the flow before the lock with the state untouched.
  std::function<desktop_runtime::Task<Result<void>>()> await_throughput_idle;
  std::function<std::int64_t()> now_unix;
  // Unset: the check cannot answer, which the download treats as an installer check that ran to no
  // answer (phase "failure", result kept, local_storage_failure).
  InstallerCheck select_verified_installer;
};

// The core, blocking: refresh, read and validate the releases, build the result; with an expected
// target also download and store it. `manager` receives the "verifying" phase of the download.
struct CoreRequest {
  Channel channel = Channel::stable;
  std::filesystem::path cache_folder;  // <data folder>/updates-production-v1/<channel>
  std::string running_version;
  const UpdateSource* source = nullptr;
  platform::HttpsConnector* connector = nullptr;
  std::int64_t now_unix = 0;
  std::optional<std::string> expected_target;
  UpdateManager* manager = nullptr;
};
UpdateResult<UpdateCheckResult> refresh_release_metadata(const CoreRequest& request);

desktop_runtime::Task<UpdateResult<UpdateCheckResult>> check_for_update(UpdatePipeline& pipeline, Channel channel);
desktop_runtime::Task<UpdateResult<UpdateCheckResult>> update_download(UpdatePipeline& pipeline, Channel channel,
                                                                       std::string expected_target);

}  // namespace vuvo::update_manager
