/*
 * Checks for a release and, when asked, downloads and stores its installer. One blocking core does
 * both: it refreshes the signed metadata, validates each name in the channel's release list, picks
 * the highest version, and goes on to the download only when the request carries an expected
 * target. A download therefore repeats the whole check instead of relying on an earlier result.
 * The two coroutines at the end wait for throughput to be idle, take the manager's operation lock,
 * run the core as a blocking job and publish the phases through the manager.
 */
#include "update_manager/update_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "support/files.h"
#include "support/hex.h"
#include "update_manager/tuf/json_access.h"
#include "update_manager/update_host.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;

std::unexpected<UpdateError> fail_with(UpdateFailure failure) { return std::unexpected(update_error(failure)); }

// The mapping of the client's failure classes; "target" only for a target's bytes.
UpdateError map_failure(const tuf::TufError& error, bool target_stage) {
  switch (error.failure) {
    case tuf::FailureClass::invalid: return update_error(UpdateFailure::invalid_metadata);
    case tuf::FailureClass::signature: return update_error(UpdateFailure::invalid_signature);
    case tuf::FailureClass::rollback: return update_error(UpdateFailure::rollback_detected);
    case tuf::FailureClass::expired: return update_error(UpdateFailure::metadata_expired);
    case tuf::FailureClass::mismatch:
      return update_error(target_stage ? UpdateFailure::target_verification_failure
                                       : UpdateFailure::metadata_integrity_failure);
    case tuf::FailureClass::transport:
      return update_error(target_stage ? UpdateFailure::target_download_failure
                                       : UpdateFailure::network_unavailable_metadata);
  }
  // The switch has no default, so a compiler can warn about a class left out; this return only
  // covers a value outside the enum.
  return update_error(UpdateFailure::invalid_metadata);
}

// Rebuilds the text from the parsed parts, for the round trip in parse_version_text. Pre-release
// parts "rc" and "1" with build part "5" on 1.2.0 give "1.2.0-rc.1+5".
std::string format_semver(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
  for (std::size_t i = 0; i < v.build.size(); ++i) out += (i == 0 ? "+" : ".") + v.build[i];
  return out;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alnum(char c) { return ascii_alpha(c) || (c >= '0' && c <= '9'); }

// First subtag 2-8 letters, each further one 1-8 letters or digits.
bool is_language_tag(std::string_view tag) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    const auto dash = tag.find('-', start);
    const std::string_view part = tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    const std::size_t min = first ? 2 : 1;
    // An empty part fails the minimum, which refuses an empty tag, a doubled dash and a trailing
    // one: "en-" yields "en" and then "". "zh-Hans" passes with parts of 2 and 4 characters.
    if (part.size() < min || part.size() > 8) return false;
    for (char c : part)
      if (first ? !ascii_alpha(c) : !ascii_alnum(c)) return false;
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
    first = false;
  }
}

// Also true for empty text, so an empty release note line is refused like one of spaces.
bool blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}

// Both results point into the JSON document and are valid only while it lives.
constexpr auto text_of = tuf::json_text;
constexpr auto member = tuf::json_member;

struct PlatformRow {
  std::string_view platform;
  std::string_view architecture;
  std::string_view kind;
};
// A release must match one row exactly, and the row then supplies the file extension of its name.
// Android and Linux releases are validated against the table too, although only Windows ones
// become candidates.
constexpr PlatformRow kPlatforms[] = {
    {"windows", "x86_64", "exe"},
    {"linux", "x86_64", "AppImage"},
    {"android", "arm64-v8a", "apk"},
    {"android", "universal", "apk"},
};

// A closed list: one unknown key makes a release invalid, and that fails the whole check. A new
// key has to be added here before published metadata may use it.
constexpr std::string_view kReleaseKeys[] = {"product", "version", "channel", "platform", "architecture",
                                              "mandatory", "minimum_supported_version", "release_notes"};

// Without a slash the whole name is returned; a name ending in a slash gives an empty result,
// which store_installer refuses.
std::string_view file_name_of(std::string_view target) {
  const auto slash = target.rfind('/');
  return slash == std::string_view::npos ? target : target.substr(slash + 1);
}

// A name in the release list: inside the channel's folder, not the list itself, no empty, "." or
// ".." part, no backslash.
bool acceptable_release_name(std::string_view name, std::string_view channel, std::string_view list_name) {
  // The slash belongs to the prefix, so for a channel called "stable" a name under "stable2/" does
  // not pass.
  if (!name.starts_with(std::string(channel) + "/") || name == list_name) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    const auto slash = name.find('/', start);
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The client's cache, passed through; a failed write is remembered for the check to see.
class FlaggingCache final : public tuf::MetadataCache {
 public:
  explicit FlaggingCache(std::unique_ptr<tuf::MetadataCache> inner) : inner_(std::move(inner)) {}
  std::optional<std::string> read(const std::string& name, std::size_t max_bytes) override { return inner_->read(name, max_bytes); }
  bool write(const std::string& name, std::string_view bytes) override {
    const bool written = inner_->write(name, bytes);
    // The flag is never cleared, so one failed write counts even when later writes succeed.
    if (!written) failed_ = true;
    return written;
  }
  void remove(const std::string& name) override { inner_->remove(name); }
  bool failed() const { return failed_; }

 private:
  std::unique_ptr<tuf::MetadataCache> inner_;
  bool failed_ = false;
};

// Creates or truncates the file (never through a link) and writes all of `data`.
bool write_truncated(const fs::path& path, std::string_view data) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; folders above
  // it are still followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = files::write_all(fd, data, path).has_value();
  // The close comes first in the expression so that the descriptor is released after a failed
  // write as well. An error reported by close also counts as a failed write.
  return ::close(fd) == 0 && written;
}

// Member order matters: destruction runs in reverse, so the client goes before the cache and
// fetcher it was given, and the fetcher before its HTTPS client. The plain cache pointer is a
// non-owning view of cache_owner.
struct Core {
  const CoreRequest& request;
  std::unique_ptr<platform::HttpsClient> https;
  std::unique_ptr<HttpsFetcher> fetcher;
  FlaggingCache* cache = nullptr;
  std::unique_ptr<FlaggingCache> cache_owner;
  std::unique_ptr<tuf::Client> client;
};

// Serves the release list as well as the installer, so a list that fails to arrive is also
// reported as a target failure.
UpdateResult<std::string> download_target(Core& core, const tuf::TargetInfo& target) {
  auto bytes = core.client->download(target);
  // Only a transfer or a content failure of the bytes keeps the stage "target".
  if (!bytes) return std::unexpected(map_failure(bytes.error(), /*target_stage=*/true));
  return std::move(*bytes);
}

// Download steps 5 to 13, after the bytes arrived.
UpdateResult<void> store_installer(const CoreRequest& request, const ReleaseCandidate& release, const std::string& bytes,
                                   UpdateCheckResult& result) {
  if (request.manager) set_update_state(*request.manager, request.channel, UpdatePhase::verifying);
  const std::string_view file_name = file_name_of(release.target);
  if (file_name.empty()) return fail_with(UpdateFailure::invalid_metadata);
  const fs::path verified = request.cache_folder / "verified";
  std::error_code ec;
  fs::create_directories(verified, ec);
  if (ec) return fail_with(UpdateFailure::local_storage_failure);
  // The client accepts a target that lists only SHA-512, but storing needs SHA-256, because the
  // stored name is built from it.
  auto sha = release.info.hashes.find("sha256");
  if (sha == release.info.hashes.end()) return fail_with(UpdateFailure::invalid_metadata);
  // The digest becomes part of a file name: only its one valid form may get there.
  if (!is_lower_hex(sha->second, 64)) return fail_with(UpdateFailure::invalid_metadata);
  // With the digest in front, two different contents under one file name get separate stored
  // files.
  const std::string stored_name = sha->second + "-" + std::string(file_name);
  const fs::path stored = verified / stored_name;
  // The part file sits in the same folder as the final one, so the rename stays within one file
  // system and the final name never shows a half-written file.
  const fs::path part = verified / (stored_name + ".part");
  // A part file left by an earlier attempt is simply truncated and written again.
  if (!write_truncated(part, bytes)) return fail_with(UpdateFailure::local_storage_failure);
  auto written = files::stat_nofollow(part);
  if (!written || !written->exists) return fail_with(UpdateFailure::local_storage_failure);
  // The size is read back from disk, so a file of the wrong length is noticed here; the digest is
  // taken over the bytes in memory.
  if (written->size != release.info.length || sha256_hex(bytes) != sha->second) {
    (void)files::remove_file(part);
    return fail_with(UpdateFailure::target_verification_failure);
  }
  auto existing = files::stat_nofollow(stored);
  if (!existing) return fail_with(UpdateFailure::local_storage_failure);
  bool keep_existing = false;
  if (existing->exists) {
    // The cheap tests come first, so a file is hashed only when it is regular and has the right
    // length. Whatever fails a test is removed to make room for the rename.
    if (existing->is_regular && existing->size == release.info.length) {
      auto digest = sha256_file(stored);
      if (!digest) return fail_with(UpdateFailure::local_storage_failure);
      keep_existing = to_hex(*digest) == sha->second;
    }
    if (!keep_existing && !files::remove_file(stored)) return fail_with(UpdateFailure::local_storage_failure);
  }
  if (keep_existing) {
    (void)files::remove_file(part);
  } else {
    fs::rename(part, stored, ec);
    if (ec) return fail_with(UpdateFailure::local_storage_failure);
  }
  // The result names the file only once it stands under its final name; earlier returns leave both
  // fields unset.
  result.download_path = stored.string();
  result.verified_target = VerifiedTarget{release.target, release.info.length, release.info.hashes};
  return {};
}

}  // namespace

// Accepts a version only in the exact form format_semver would write. If the parser let "v1.2.3"
// through, it would format as "1.2.3" and be refused here. One version thus has one text, which
// the file name comparison and the duplicate test rely on.
std::optional<SemVer> parse_version_text(std::string_view text) {
  if (text.empty() || text.size() > 100) return std::nullopt;
  auto parsed = parse_semver(text);
  if (!parsed || format_semver(*parsed) != text) return std::nullopt;
  return std::move(*parsed);
}

// Has three outcomes: an error for a malformed release, which ends the caller's check; an empty
// optional for a target that is not a release of this product or not for Windows, which the caller
// skips; and otherwise a candidate.
UpdateResult<std::optional<ReleaseCandidate>> validate_release_target(const tuf::TargetInfo& target, Channel channel) {
  const std::string_view file = file_name_of(target.name);
  const json::Value* custom = target.custom ? &*target.custom : nullptr;
  // A name with the "test-" prefix does not count as a release by name alone, but if its custom
  // data names this product it still goes through every rule below.
  const bool prefixed = file.size() >= 9 && file.starts_with("VUVO-VPN-") && !(file.size() >= 14 && file.starts_with("VUVO-VPN-test-"));
  if (!prefixed) {
    const json::Value* product = custom && custom->is_object() ? member(*custom, "product") : nullptr;
    if (!(product && product->is_string() && text_of(*product) == kProduct)) return std::optional<ReleaseCandidate>();
  }
  const auto invalid = fail_with(UpdateFailure::invalid_metadata);
  if (!custom || !custom->is_object()) return invalid;
  for (const auto& [key, value] : custom->items()) {
    const std::string_view name(key.data(), key.size());
    if (std::find(std::begin(kReleaseKeys), std::end(kReleaseKeys), name) == std::end(kReleaseKeys)) return invalid;
  }
  // Gives nullopt both for an absent key and for a value that is not a string. The views point
  // into the target's custom data, which outlives them.
  auto text = [&](std::string_view key) -> std::optional<std::string_view> {
    const json::Value* v = member(*custom, key);
    if (!v || !v->is_string()) return std::nullopt;
    return text_of(*v);
  };
  const auto product = text("product"), version = text("version"), channel_text = text("channel"),
             platform = text("platform"), architecture = text("architecture");
  if (!product || *product != kProduct || !channel_text || *channel_text != channel_name(channel) || !platform || !architecture)
    return invalid;
  const PlatformRow* row = nullptr;
  for (const auto& r : kPlatforms)
    if (r.platform == *platform && r.architecture == *architecture) row = &r;
  if (!row || !version) return invalid;
  auto parsed = parse_version_text(*version);
  // On stable, "1.2.0-rc.1" is refused, while build metadata as in "1.2.0+5" is allowed.
  if (!parsed || (channel == Channel::stable && !parsed->pre_release.empty())) return invalid;
  // The name is rebuilt from the checked fields and must equal the listed one, which ties the
  // custom data to the file it describes. Version 1.4.0 for Windows on a channel called "stable"
  // gives "stable/windows/VUVO-VPN-1.4.0-x86_64.exe".
  const std::string built = std::string(channel_name(channel)) + "/" + std::string(row->platform) + "/VUVO-VPN-" +
                            std::string(*version) + "-" + std::string(row->architecture) + "." + std::string(row->kind);
  if (built != target.name) return invalid;

  ReleaseCandidate candidate;
  // An absent key keeps the candidate's default, but a null is refused here, unlike for the
  // minimum version below, where null counts as absent.
  if (const json::Value* mandatory = member(*custom, "mandatory")) {
    if (!mandatory->is_boolean()) return invalid;
    candidate.mandatory = mandatory->get<bool>();
  }
  if (const json::Value* minimum = member(*custom, "minimum_supported_version"); minimum && !minimum->is_null()) {
    if (!minimum->is_string()) return invalid;
    auto min = parse_version_text(text_of(*minimum));
    // A release may not demand more than it delivers: a minimum of 2.0.0 in release 1.9.0 is
    // invalid, whereas an equal minimum is fine.
    if (!min || compare_precedence(*min, *parsed) > 0) return invalid;
    candidate.minimum_text = std::string(text_of(*minimum));
    candidate.minimum = std::move(*min);
  }
  if (const json::Value* notes = member(*custom, "release_notes")) {
    if (!notes->is_object()) return invalid;
    for (const auto& [tag, lines] : notes->items()) {
      const std::string_view language(tag.data(), tag.size());
      if (!is_language_tag(language) || !lines.is_array()) return invalid;
      std::vector<std::string> texts;
      // An empty array passes and leaves the language with no lines; a single blank or non-string
      // line refuses the release.
      for (const auto& line : lines) {
        if (!line.is_string() || blank(text_of(line))) return invalid;
        texts.emplace_back(text_of(line));
      }
      candidate.release_notes.emplace(std::string(language), std::move(texts));
    }
  }
  // Other platforms drop out only after passing every rule, so a malformed Android entry still
  // fails a Windows check.
  if (row->platform != "windows") return std::optional<ReleaseCandidate>();
  candidate.target = target.name;
  candidate.version_text = std::string(*version);
  // Moves the parsed version out, so comparisons with it must stay above this line.
  candidate.version = std::move(*parsed);
  candidate.info = target;
  return std::optional<ReleaseCandidate>(std::move(candidate));
}

// Runs synchronously and may block, so coroutines reach it through run_core. The request's source
// and connector must be set and outlive the call; its manager may be null. An unset
// expected_target ends the work after the check.
UpdateResult<UpdateCheckResult> refresh_release_metadata(const CoreRequest& request) {
  // 1. The running version.
  auto running = parse_version_text(request.running_version);
  if (!running) return fail_with(UpdateFailure::malformed_installed_version);
  // 2. The cache folders.
  std::error_code ec;
  fs::create_directories(request.cache_folder / "metadata", ec);
  if (ec) return fail_with(UpdateFailure::local_storage_failure);
  // 3, 4. The client for the update host and the two bases.
  auto host = parse_update_host(request.source->base_url);
  if (!host) return fail_with(UpdateFailure::invalid_metadata);
  platform::HttpsClientSettings settings;
  settings.host = host->host;
  settings.port = host->port;
  settings.pinned_address = request.source->pinned_address;
  settings.ca_file = request.source->ca_file;
  settings.connect_timeout = std::chrono::seconds(10);
  settings.total_timeout = std::chrono::seconds(45);
  auto https = request.connector->open(settings);
  if (!https) return fail_with(UpdateFailure::network_unavailable_request);
  Core core{request, std::move(*https), nullptr, nullptr, nullptr, nullptr};
  core.fetcher = std::make_unique<HttpsFetcher>(*core.https, *host);
  core.cache_owner = std::make_unique<FlaggingCache>(tuf::folder_cache(request.cache_folder / "metadata"));
  core.cache = core.cache_owner.get();
  // The empty braces keep the default size and rotation limits.
  tuf::ClientOptions options{host->base + "/metadata/", host->base + "/targets/", {}};
  // 5, 6. The trusted root, the refresh.
  auto client = tuf::Client::load(request.source->root_document, options, *core.fetcher, *core.cache);
  if (!client) return std::unexpected(map_failure(client.error(), false));
  core.client = std::move(*client);
  if (auto refreshed = core.client->refresh(request.now_unix); !refreshed)
    return std::unexpected(map_failure(refreshed.error(), false));
  // The client tolerates a failed cache write, but this check does not: a refresh that could not
  // be saved ends as a storage failure.
  if (core.cache->failed()) return fail_with(UpdateFailure::local_storage_failure);

  // 7. The releases.
  const std::string channel(channel_name(request.channel));
  const std::string list_name = channel + "/releases.json";
  auto list_target = core.client->resolve(list_name);
  if (!list_target) return fail_with(UpdateFailure::invalid_metadata);
  auto list_bytes = download_target(core, *list_target);
  if (!list_bytes) return std::unexpected(list_bytes.error());
  auto list = json::parse(*list_bytes);
  // An empty list is valid and leaves no release chosen.
  if (!list || !list->is_array() || list->size() > 128) return fail_with(UpdateFailure::invalid_metadata);
  std::set<std::string, std::less<>> names;
  // This pass proves that every entry is a string and occurs once, which lets the next loop call
  // text_of without testing again.
  for (const auto& name : *list) {
    if (!name.is_string() || !names.emplace(text_of(name)).second) return fail_with(UpdateFailure::invalid_metadata);
  }
  std::vector<ReleaseCandidate> candidates;
  for (const auto& entry : *list) {
    const std::string_view name = text_of(entry);
    if (!acceptable_release_name(name, channel, list_name)) return fail_with(UpdateFailure::invalid_metadata);
    auto target = core.client->resolve(name);
    // A listed name missing from the signed targets is an error, not an entry to skip.
    if (!target) return fail_with(UpdateFailure::invalid_metadata);
    auto candidate = validate_release_target(*target, request.channel);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) continue;
    // Texts are compared rather than precedence, so 1.2.0+1 and 1.2.0+2 can stand side by side.
    for (const auto& earlier : candidates)
      if (earlier.version_text == (*candidate)->version_text) return fail_with(UpdateFailure::invalid_metadata);
    candidates.push_back(std::move(**candidate));
  }
  const ReleaseCandidate* release = nullptr;
  // On equal precedence the later entry wins. SemVer ignores build metadata in ordering, so of
  // 1.2.0+1 followed by 1.2.0+2 the second is taken. The pointer stays valid because candidates no
  // longer grows.
  for (const auto& candidate : candidates)
    if (!release || compare_precedence(candidate.version, release->version) >= 0) release = &candidate;

  UpdateCheckResult result;
  result.environment = std::string(kEnvironment);
  result.product = std::string(kProduct);
  result.current_version = request.running_version;
  result.channel = request.channel;
  result.platform = "windows";
  result.architecture = "x86_64";
  if (release) {
    // A release equal to or older than the running version is still reported as the latest, but
    // the target and the mandatory flag are filled only for a newer one.
    result.update_available = compare_precedence(release->version, *running) > 0;
    result.latest_version = release->version_text;
    if (result.update_available) {
      result.target = release->target;
      result.mandatory = release->mandatory;
    }
    result.minimum_supported_version = release->minimum_text;
    // The minimum comes from the chosen release alone. Running 1.0.0 against a minimum of 1.1.0 is
    // below it; running 1.1.0 is not.
    result.below_minimum_supported_version = release->minimum && compare_precedence(*running, *release->minimum) < 0;
    result.release_notes = release->release_notes;
  }
  if (!request.expected_target) return result;

  // The download.
  if (!release) return fail_with(UpdateFailure::invalid_metadata);
  // The caller's target must still be the chosen one. If 1.3.0 was requested and 1.4.0 has since
  // been listed, the names differ and the request fails instead of fetching another version.
  if (!result.update_available || release->target != *request.expected_target) return fail_with(UpdateFailure::invalid_request);
  auto bytes = download_target(core, release->info);
  if (!bytes) return std::unexpected(bytes.error());
  if (core.cache->failed()) return fail_with(UpdateFailure::local_storage_failure);
  if (auto stored = store_installer(request, *release, *bytes, result); !stored) return std::unexpected(stored.error());
  return result;
}

namespace {

// Steps 4 to 6 of the check: the channel, the built-in root's digest, the cache folder.
UpdateResult<CoreRequest> prepare(UpdatePipeline& pipeline, Channel channel) {
  if (channel == Channel::beta) return fail_with(UpdateFailure::unsupported_update_channel);
  // Client::load expects its caller to have checked the root's digest, so this comparison has to
  // come before the core runs.
  if (sha256_hex(pipeline.source.root_document) != pipeline.source.root_sha256)
    return fail_with(UpdateFailure::environment_mismatch);
  auto folder = pipeline.app_data.resolve();
  if (!folder) return fail_with(UpdateFailure::local_storage_failure);
  CoreRequest request;
  request.channel = channel;
  // Each channel has its own folder, so metadata and installers of two channels never share files.
  request.cache_folder = *folder / "updates-production-v1" / std::string(channel_name(channel));
  request.running_version = pipeline.running_version;
  // The request borrows from the pipeline, which must outlive the job that uses it.
  request.source = &pipeline.source;
  request.connector = &pipeline.connector;
  request.now_unix = pipeline.now_unix();
  request.manager = &pipeline.manager;
  return request;
}

desktop_runtime::Task<UpdateResult<UpdateCheckResult>> run_core(UpdatePipeline& pipeline, CoreRequest request) {
  // The lambda owns the request, so the job does not depend on this coroutine's copy.
  auto job = pipeline.blocking.run([request = std::move(request)] { return refresh_release_metadata(request); });
  auto joined = co_await std::move(job);
  // Two layers of failure: the outer one means the job itself gave no result and is reported as a
  // storage failure; the inner one is the core's own error and passes through unchanged.
  if (!joined) co_return fail_with(UpdateFailure::local_storage_failure);
  co_return std::move(*joined);
}

}  // namespace

desktop_runtime::Task<UpdateResult<UpdateCheckResult>> check_for_update(UpdatePipeline& pipeline, Channel channel) {
  // The wait comes before the lock, so other operations are not held up by it. If it fails, the
  // task returns without publishing a state.
  auto idle_wait = pipeline.await_throughput_idle();
  auto idle = co_await std::move(idle_wait);
  if (!idle) co_return fail_with(UpdateFailure::local_storage_failure);
  // The guard lives until the coroutine ends, so the final state is published before another
  // operation can start.
  auto guard = co_await pipeline.manager.operation_lock().lock();
  set_update_state(pipeline.manager, channel, UpdatePhase::checking);
  // Only a starting value; both branches below replace it.
  UpdateResult<UpdateCheckResult> outcome = std::unexpected(update_error(UpdateFailure::invalid_metadata));
  auto request = prepare(pipeline, channel);
  if (!request) {
    outcome = std::unexpected(request.error());
  } else {
    auto core = run_core(pipeline, std::move(*request));
    outcome = co_await std::move(core);
  }
  if (outcome) {
    set_update_state(pipeline.manager, channel,
                     outcome->update_available ? UpdatePhase::update_available : UpdatePhase::up_to_date, *outcome);
  } else {
    set_update_state(pipeline.manager, channel, UpdatePhase::failure, std::nullopt, outcome.error());
  }
  co_return outcome;
}

desktop_runtime::Task<UpdateResult<UpdateCheckResult>> update_download(UpdatePipeline& pipeline, Channel channel,
                                                                       std::string expected_target) {
  auto idle_wait = pipeline.await_throughput_idle();
  auto idle = co_await std::move(idle_wait);
  if (!idle) co_return fail_with(UpdateFailure::local_storage_failure);
  auto guard = co_await pipeline.manager.operation_lock().lock();
  set_update_state(pipeline.manager, channel, UpdatePhase::download_progress);
  auto request = prepare(pipeline, channel);
  if (!request) {
    set_update_state(pipeline.manager, channel, UpdatePhase::failure, std::nullopt, request.error());
    co_return std::unexpected(request.error());
  }
  // Setting this is what makes the core continue from the check to the download.
  request->expected_target = std::move(expected_target);
  auto core = run_core(pipeline, std::move(*request));
  auto downloaded = co_await std::move(core);
  if (!downloaded) {
    set_update_state(pipeline.manager, channel, UpdatePhase::failure, std::nullopt, downloaded.error());
    co_return downloaded;
  }
  const UpdateCheckResult selected = *downloaded;
  // Stays empty when no selector is set or its job gave no result, which is kept apart from a
  // selector that ran and refused the installer.
  std::optional<UpdateResult<void>> verdict;
  if (pipeline.select_verified_installer) {
    auto check = pipeline.blocking.run([check = pipeline.select_verified_installer, selected,
                                        version = pipeline.running_version] { return check(selected, version); });
    auto joined = co_await std::move(check);
    if (joined) verdict = std::move(*joined);
  }
  if (!verdict) {
    set_update_state(pipeline.manager, channel, UpdatePhase::failure, selected,
                     update_error(UpdateFailure::local_storage_failure));
  } else if (*verdict) {
    set_update_state(pipeline.manager, channel, UpdatePhase::ready_to_install, selected);
  } else {
    // The file is stored, but the selector refused it, so the state carries its reason along with
    // the result.
    set_update_state(pipeline.manager, channel, UpdatePhase::download_only, selected, verdict->error());
  }
  // Returns success in all three cases, since the installer was downloaded and stored. Whether it
  // can be installed shows only in the published phase.
  co_return selected;
}

}  // namespace vuvo::update_manager
