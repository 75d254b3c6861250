/*
 * Carries out the installer's phases on the service directory, the service manager and the
 * registry. For an update, Prepare checks the guard, has the running service acknowledge a stop
 * and stops it, and runs an earlier edition's uninstaller if one was detected; Apply then verifies
 * a whole payload, copies it and starts the service. Apply leaves the manifest behind as the
 * installed inventory, and the recovery check and Remove later compare files with it. The steps
 * share one environment of paths, timings and system interfaces, and stop at the first failure.
 */
#include "native_installer/phases.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "native_installer/windows/file_access.h"
#include "native_installer/windows/system_access.h"
#include "platform/local_pipe.h"
#include "platform/nofollow_files.h"
#include "service_protocol/request.h"
#include "support/hex.h"
#include "support/semver.h"

#ifndef VUVO_LEGACY_UNINSTALLER_SHA256_0_2_1
// A build can define these macros to supply the digests of the earlier edition's uninstallers.
// They reach the checks through built_in_legacy_releases, where a digest has to be 64 lower-case
// hex digits before it can match a file.
#define VUVO_LEGACY_UNINSTALLER_SHA256_0_2_1 ""
#endif
#ifndef VUVO_LEGACY_UNINSTALLER_SHA256_0_2_2
#define VUVO_LEGACY_UNINSTALLER_SHA256_0_2_2 ""
#endif
#ifndef VUVO_LEGACY_UNINSTALLER_SHA256_0_2_4
#define VUVO_LEGACY_UNINSTALLER_SHA256_0_2_4 ""
#endif

namespace vuvo::installer {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

// Files that remove_owned_files deletes by name alone, without the hash comparison that files from
// the inventory get.
constexpr std::array<std::string_view, 4> kResidueFiles = {
    "service-events.jsonl", "update-installer-events.jsonl", "everyday-policy.json", "everyday-policy.tmp"};

// The normalised "\"-joined payload path as a path below a folder here.
fs::path local_relative(std::string_view normalised) {
  std::string text(normalised);
  std::replace(text.begin(), text.end(), '\\', '/');
  return fs::path(text);
}

// Folds only A to Z, by adding 32 ('A' is 65, 'a' is 97), so the result does not depend on the
// locale and bytes outside ASCII have to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Digests are compared as plain strings, so only one spelling is accepted: exactly 64 characters
// from 0-9 and a-f. Upper-case digits or a shorter text fail.
bool is_lower_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The handle is closed on return, so the digest describes the content at that moment only. Where
// the file is to be run afterwards, the callers also pass the digest to the launcher.
Outcome<std::string> hash_path(const fs::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  return hash_file_sha256(*file);
}

// Up to 10,000 verified files stay open during Apply; the default soft limit (1,024) is raised
// towards the hard one so the held handles fit.
void make_room_for_handles(std::size_t count) {
  rlimit limit{};
  // Raising the limit is best effort: a failure is ignored here, and a file that cannot be opened
  // later fails in its own place.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The extra 256 leave room for descriptors besides the payload's. For 10,000 files 10,256 are
  // wanted: a soft limit of 1,024 rises to that, or only to 4,096 if that is the hard limit. A
  // soft limit that is already higher is not lowered.
  const rlim_t wanted = static_cast<rlim_t>(count) + 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// The whole content of a held handle and its SHA-256, read in one pass.
Outcome<std::pair<std::string, std::string>> read_and_hash(platform::FileHandle& file) {
  // The same handle was already read for the verification hash and may stand at its end; without
  // the rewind the copy could come out empty.
  if (!file.seek_to_start()) return failure("payload copy failed");
  Sha256Hasher hasher;
  std::string bytes;
  std::array<std::uint8_t, 65536> block{};
  for (;;) {
    auto n = file.read_some(block);
    if (!n) return failure("payload copy failed");
    if (*n == 0) break;
    hasher.update(std::span(block.data(), *n));
    bytes.append(reinterpret_cast<const char*>(block.data()), *n);
  }
  return std::pair{std::move(bytes), to_hex(hasher.finish())};
}

Outcome<void> delete_file(const fs::path& path, std::string_view failure_text) {
  if (auto ok = refuse_linked_path(path); !ok) return ok;
  auto removed = platform::remove_nofollow(path, false);
  // A file that is already gone counts as deleted, so a removal that broke off can be repeated.
  // The is_link answer covers a link that took the file's place after the check above.
  if (!removed && removed.error().code != "not_found") {
    return failure(removed.error().code == "is_link" ? "linked installer path refused" : failure_text);
  }
  return {};
}

// The payload is installed as a root service, and its manifest is not signed: it must be something
// that only root can have changed. Every component from "/" down is root's and writable by nobody
// else; a sticky folder (such as /tmp) is allowed above the item, since what lies in it can then
// only be renamed or removed by its owner, here root. "payload writable by other users".
Outcome<void> refuse_payload_others_can_change(const fs::path& path) {
  fs::path reached("/");
  // For /srv/pkg/manifest.json the chain is /, /srv, /srv/pkg and the file itself. The root is put
  // in by hand because relative_path drops it. Parents count as much as the file, since whoever
  // can write to a folder can swap what lies in it.
  std::vector<fs::path> chain{reached};
  for (const auto& part : path.relative_path()) chain.push_back(reached /= part);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto status = platform::inspect_nofollow(chain[i]);
    if (!status) {
      return failure(status.error().code == "is_link" ? "linked installer path refused"
                                                      : "installer path metadata unavailable");
    }
    if (status->kind == platform::ItemKind::missing) return {};  // the open that follows says so
    const bool last = i + 1 == chain.size();
    // With mode 01777 a folder above the item passes, because the sticky bit outweighs the write
    // bits in 022. The same mode on the last component fails, and so does 0775 anywhere in the
    // chain.
    const bool sticky_above =
        !last && status->kind == platform::ItemKind::directory && (status->mode & 01000) != 0;
    if (status->uid != 0 || ((status->mode & 022) != 0 && !sticky_above)) {
      return failure("payload writable by other users");
    }
  }
  return {};
}

// detect_legacy_installation compares the user's startup value with this text as a whole, so the
// quotes and the single space before --autostart matter. The folder C:\X gives
// "C:\X\varu-ziziver-uzuvo1.exe" --autostart.
std::string legacy_startup_value(std::string_view folder) {
  return "\"" + std::string(folder) + "\\varu-ziziver-uzuvo1.exe\" --autostart";
}

fs::path legacy_folder(const fs::path& root) { return root / "C/Program Files/ROZI VIR Windows Beta"; }

// The carried-over value in the form the desktop program writes and recognises for itself: the quoted
// path of its installed copy under the system root (C:\Program Files\ROZI VIR on the original
// platform), so launch at sign-in reads as on after the migration.
std::string new_desktop_startup_value(const fs::path& root) {
  return "\"" + (root / "C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe").string() + "\" --autostart";
}

}  // namespace

ApprovedLegacyReleases built_in_legacy_releases() {
  return {ApprovedLegacyRelease{"0.2.1", VUVO_LEGACY_UNINSTALLER_SHA256_0_2_1},
          ApprovedLegacyRelease{"0.2.2", VUVO_LEGACY_UNINSTALLER_SHA256_0_2_2},
          ApprovedLegacyRelease{"0.2.4", VUVO_LEGACY_UNINSTALLER_SHA256_0_2_4}};
}

// Returns a function that turns a user SID back into a Linux account and opens that account's
// registry: S-1-5-21-0-0-0-1000 stands for uid 1000. The root is captured by value, so the
// function does not depend on the caller's path object. The machine hive comes from the root, the
// user hive from the account's home.
UserRegistryOpener linux_user_registry(const fs::path& root) {
  return [root](std::string_view sid, bool for_writing) -> Outcome<std::unique_ptr<platform::Registry>> {
    const std::size_t dash = sid.rfind('-');
    if (!sid.starts_with("S-1-5-21-0-0-0-") || dash == std::string_view::npos)
      return failure("registry access failed");
    char* end = nullptr;
    const std::string digits(sid.substr(dash + 1));
    const unsigned long uid = std::strtoul(digits.c_str(), &end, 10);
    // strtoul stops at the first character it cannot use, so the end pointer has to stand on the
    // terminator: 1000x is refused, and so is a SID with nothing after its last dash.
    if (digits.empty() || *end != '\0') return failure("registry access failed");
    passwd entry{};
    passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // For an unknown uid getpwuid_r returns 0 and leaves found null, so both are tested. The
    // strings in entry point into buffer, which therefore has to live as long as entry is used.
    if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
      return failure("registry access failed");
    }
    const fs::path home(entry.pw_dir);
    if (for_writing) {
      // Only inside a home that exists and is the account's own (never one root would have to make).
      auto home_status = platform::inspect_nofollow(home);
      if (!home_status || home_status->kind != platform::ItemKind::directory ||
          home_status->uid != entry.pw_uid) {
        return failure("registry access failed");
      }
      // ~/.config and ~/.config/vuvo, when root has to make them, become the account's: otherwise
      // the desktop program could no longer keep its own settings there.
      fs::path folder = home;
      for (const char* name : {".config", "vuvo"}) {
        folder /= name;
        auto status = platform::inspect_nofollow(folder);
        if (!status) return failure("registry access failed");
        // A folder that exists keeps its owner and mode; only a missing one is made and handed
        // over. The order matters, since .config has to be there and belong to the account before
        // vuvo is made inside it.
        if (status->kind != platform::ItemKind::missing) continue;
        auto made = platform::create_folders_nofollow(folder, 0700);
        if (!made || !platform::set_folder_owned(*made, entry.pw_uid, entry.pw_gid, 0700)) {
          return failure("registry access failed");
        }
      }
    }
    platform::RegistryHives hives;
    hives.machine = platform::registry_hives(root).machine;
    hives.user = home / ".config/vuvo/registry";
    hives.user_owner = std::pair{entry.pw_uid, entry.pw_gid};
    return platform::make_linux_registry(std::move(hives));
  };
}

std::vector<fs::path> web_runtime_library_dirs() {
  // When the variable is set it replaces the built-in folders completely, even if it names none,
  // and the runtime check then fails. Empty parts are skipped: /a::/b gives /a and /b.
  if (const char* listed = std::getenv("VUVO_WEB_RUNTIME_LIBRARY_DIRS"); listed != nullptr) {
    std::vector<fs::path> dirs;
    std::string_view rest(listed);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view one = rest.substr(0, colon);
      if (!one.empty()) dirs.emplace_back(std::string(one));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    return dirs;
  }
#if defined(__x86_64__)
  constexpr std::string_view kMultiarch = "/usr/lib/x86_64-linux-gnu";
#elif defined(__aarch64__)
  constexpr std::string_view kMultiarch = "/usr/lib/aarch64-linux-gnu";
#else
  constexpr std::string_view kMultiarch = "/usr/lib";
#endif
  return {fs::path(kMultiarch), "/usr/lib64", "/usr/lib"};
}

// One folder with a non-empty regular file under the library's name is enough. stat follows links,
// so a link whose target is gone fails like a missing file and the search moves to the next
// folder.
Outcome<void> check_machine_web_runtime(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    // The shared-object name is a link to the versioned file, as the system's linker keeps it.
    struct stat st {};
    if (::stat((dir / kWebRuntimeLibrary).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      return {};
  }
  return failure("machine WebView2 runtime required");
}

// ---- Apply

Outcome<void> InstallerPhaseSteps::apply_service_payload(
    const InstallerOptions& options, const ServiceManagerHandle& manager,
    const std::optional<ServiceRegistration>& registration) {
  // The order keeps a bad payload from doing harm: manifest, service state, guard and the hash of
  // each source are checked first, and only then are files replaced, the inventory written, and
  // the service registered if it is new and started.
  const fs::path& service_dir = env_.paths.service_dir;
  if (!options.payload) return failure("payload required");
  const fs::path payload(*options.payload);
  if (auto ok = refuse_linked_path(payload); !ok) return ok;
  if (auto ok = refuse_payload_others_can_change(payload / "manifest.json"); !ok) return ok;
  auto manifest_bytes = read_json_file_limited(payload / "manifest.json", kMaxManifestBytes);
  if (!manifest_bytes) return std::unexpected(manifest_bytes.error());
  // Its bytes become the installed inventory, which the service reads without a byte-order mark
  // and up to 1 MiB: a manifest the service would refuse is refused here, before anything changes.
  if (manifest_bytes->size() > kMaxInstalledInventoryBytes) return failure("payload manifest size limit");
  if (skip_byte_order_mark(*manifest_bytes).size() != manifest_bytes->size()) {
    return failure("invalid payload manifest");
  }
  auto manifest = check_payload_manifest(*manifest_bytes, options.expected_version);
  if (!manifest) return std::unexpected(manifest.error());
  if (!manifest->profile || *manifest->profile != "production-stable")
    return failure("unexpected payload profile");

  // Apply does not stop the service itself. On an update it relies on an earlier stop and refuses
  // any state but stopped, so no file is replaced under a running service.
  if (registration) {
    auto status = query_service_status(*registration, "service status unavailable");
    if (!status) return std::unexpected(status.error());
    if (status->status.current_state != platform::ServiceState::stopped) {
      return failure("service must remain stopped during replacement");
    }
  }

  const fs::path guard_path = service_dir / kGuardFile;
  auto guard_exists = query_path_status(guard_path);
  if (!guard_exists) return std::unexpected(guard_exists.error());
  // A guard ties the update to one version: with a guard for 0.2.7, a payload whose manifest says
  // 0.2.6 is refused. Only the form of the installer digest is checked here, since Apply is not
  // given the installer's path; check_update_guard_marker compares the digest itself during
  // Prepare.
  if (*guard_exists) {
    auto bytes = read_json_file_limited(guard_path, kMaxGuardBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto guard = decode_update_guard(skip_byte_order_mark(*bytes));
    if (!guard) return failure("invalid update guard");
    if (guard->version != manifest->version || !is_lower_hex64(guard->installer_sha256)) {
      return failure("payload does not match guarded update version");
    }
  }

  make_room_for_handles(manifest->files.size());
  // Handles are added in manifest order, so sources[i] belongs to manifest->files[i] in the copy
  // loop. Because they stay open, the copy reads the file that was verified even if its path has
  // been given to another file since.
  std::vector<platform::FileHandle> sources;
  sources.reserve(manifest->files.size());
  for (const auto& file : manifest->files) {
    auto normalised = check_payload_path(file.path);
    if (!normalised) return std::unexpected(normalised.error());
    auto source = open_regular_file(payload / local_relative(*normalised));
    if (!source) return std::unexpected(source.error());
    if (auto ok = refuse_payload_others_can_change(payload / local_relative(*normalised)); !ok) return ok;
    // The length is optional in the manifest. When it is there, a file of the wrong size is
    // refused before the costlier hash.
    if (file.length) {
      auto status = source->status();
      if (!status || status->size != *file.length) return failure("payload length mismatch");
    }
    auto digest = hash_file_sha256(*source);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file.sha256) return failure("payload hash mismatch");
    sources.push_back(std::move(*source));
  }

  if (!registration) {
    if (auto ok = create_owned_directory(service_dir); !ok) return ok;
  }
  // If this event cannot be recorded, the run stops before the first payload file is replaced.
  if (auto ok = append_installer_event(service_dir, "installer_payload_replace_begin", env_.clock); !ok)
    return ok;

  for (std::size_t i = 0; i < manifest->files.size(); ++i) {
    const PayloadFile& file = manifest->files[i];
    auto normalised = check_payload_path(file.path);
    if (!normalised) return std::unexpected(normalised.error());
    const fs::path destination = service_dir / local_relative(*normalised);
    if (auto ok = refuse_linked_path(destination); !ok) return ok;
    if (!destination.has_parent_path()) return failure("payload parent missing");
    auto parent = platform::create_folders_nofollow(destination.parent_path(), 0755);
    if (!parent) {
      return failure(parent.error().code == "is_link" ? "linked installer path refused"
                                                      : "payload directory creation failed");
    }
    // The first check ran when parts of the path might not have existed yet; it is repeated now
    // that all parent folders are there.
    if (auto ok = refuse_linked_path(destination); !ok) return ok;
    // Nothing here stops another writer of the source between the verification and the copy, so the
    // bytes copied are hashed as they are read and must again be the listed ones.
    auto content = read_and_hash(sources[i]);
    if (!content) return std::unexpected(content.error());
    if (content->second != file.sha256) return failure("payload copy failed");
    auto source_status = sources[i].status();
    // One execute bit on the source is enough for 0755, otherwise the copy gets 0644: 0700 becomes
    // 0755 and 0640 becomes 0644. If the status cannot be read, the file is installed as 0644
    // rather than refused.
    const mode_t mode = source_status && (source_status->mode & 0111) != 0 ? 0755 : 0644;
    // Written beside the destination, flushed and renamed over it: a reader never sees half a file.
    auto written = platform::replace_file_nofollow(destination, content->first, mode);
    if (!written) {
      if (written.error().code == "is_link") return failure("linked installer path refused");
      // The cause (the call and its errno text) stays in the failure: without it a failure seen once
      // under load cannot be told from another.
      return failure("payload destination unavailable (" + written.error().message + ")");
    }
    // Read back through the destination path, so the check covers what a later start will open and
    // not just the bytes handed to the writer.
    auto installed = hash_path(destination);
    if (!installed || *installed != file.sha256) return failure("installed payload verification failed");
  }

  // The inventory follows the files, so a new one is in place only when each file it lists has
  // been installed and verified. It holds the manifest's bytes unchanged.
  const fs::path inventory = service_dir / kInstalledInventoryFile;
  if (auto ok = refuse_linked_path(inventory); !ok) return ok;
  if (auto written = platform::replace_file_nofollow(inventory, *manifest_bytes, 0644); !written) {
    return failure("installed inventory write failed (" + written.error().message + ")");
  }

  // Declared outside the block below because service may point into it: on an update the pointer
  // refers to the caller's registration, on a first installation to this one, and it is used until
  // the end of the method.
  std::optional<ServiceRegistration> created;
  const ServiceRegistration* service = registration ? &*registration : nullptr;
  if (!registration) {
    // On a first installation the driver and the console user are settled before create_service,
    // so a failure in either leaves no registration behind. An update skips this block and keeps
    // its existing service configuration.
    auto inf = query_path_status(service_dir / "drivers/tap/OemVista.inf");
    if (!inf) return std::unexpected(inf.error());
    if (!*inf) return failure("bundled TAP driver required");
    if (auto ok = add_tap_driver(env_.launcher, env_.paths.system_dir, service_dir, env_.timing.setup); !ok)
      return ok;
    auto sid = resolve_console_user_sid(env_.console);
    if (!sid) return std::unexpected(sid.error());
    const platform::ServiceConfig config{std::string(kServiceName),
                                         service_dir / "vuvo_service.exe",
                                         {"--allowed-user-sid", *sid},
                                         platform::StartType::automatic};
    if (!manager.manager || !manager.manager->create_service(config))
      return failure("service creation failed");
    created = ServiceRegistration{manager.manager, std::string(kServiceName), *sid};
    service = &*created;
  }
  if (auto ok = append_installer_event(service_dir, "installer_payload_verified", env_.clock); !ok) return ok;
  if (!service->manager->start_service(service->name, {})) return failure("service start failed");
  if (auto ok = wait_service_state(*service, platform::ServiceState::running,
                                   WaitTiming{env_.timing.start_wait, env_.timing.poll});
      !ok) {
    return ok;
  }
  // A service can reach the running state and exit a moment later, which the wait above would take
  // for success. The state is therefore read once more after the settle time, and only then is the
  // start recorded.
  std::this_thread::sleep_for(env_.timing.start_settle);
  auto settled = query_service_status(*service, "service state unavailable");
  if (!settled) return std::unexpected(settled.error());
  if (settled->status.current_state != platform::ServiceState::running)
    return failure("service restart failed");
  return append_installer_event(service_dir, "installer_service_started", env_.clock);
}

// ---- Prepare: the guard marker and the recovery tool

Outcome<void> InstallerPhaseSteps::check_update_guard_marker(const InstallerOptions& options) {
  const fs::path guard_path = env_.paths.service_dir / kGuardFile;
  auto exists = query_path_status(guard_path);
  if (!exists) return std::unexpected(exists.error());
  // Without a marker there is nothing to compare, so an unguarded installation needs neither the
  // version nor the installer path at this point.
  if (!*exists) return {};
  if (options.phase == InstallationPhase::Remove) {
    return failure("explicitly disable update protection before uninstalling");
  }
  if (!options.expected_version) return failure("guarded installer version required");
  if (!options.installer_path) return failure("guarded installer path required");
  auto marker = read_json_file_limited(guard_path, kMaxGuardBytes);
  if (!marker) return std::unexpected(marker.error());
  // The marker has to name both the target version and the digest of this very package, so another
  // package that carries the same version number is refused.
  auto package_hash = hash_path(fs::path(*options.installer_path));
  if (!package_hash) return std::unexpected(package_hash.error());
  if (auto ok = check_guard_matches_installer(*marker, *options.expected_version, *package_hash); !ok)
    return ok;
  // A matching marker file is not enough: the installed recovery tool has to confirm that the
  // protection is active.
  return query_recovery_guard_status();
}

Outcome<void> InstallerPhaseSteps::query_recovery_guard_status() {
  auto inventory = read_installed_inventory(env_.paths.service_dir);
  if (!inventory) return std::unexpected(inventory.error());
  // The inventory entry is found without regard to ASCII case, but the file is then opened under
  // the spelling in kRecoveryToolFile.
  const auto entry = std::find_if(inventory->files.begin(), inventory->files.end(), [](const PayloadFile& f) {
    return ascii_iequals(f.path, kRecoveryToolFile);
  });
  if (entry == inventory->files.end()) return failure("recovery file missing from installed inventory");
  const fs::path tool = env_.paths.service_dir / kRecoveryToolFile;
  auto digest = hash_path(tool);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != entry->sha256) return failure("installed recovery helper changed");

  platform::ProcessSpec spec;
  spec.program = tool;
  spec.arguments = {"--update-status"};
  spec.standard_output = platform::StdStream::piped;
  // The launcher runs the bytes it hashed, and only these: a file swapped after the check never runs.
  auto pin = from_hex(*digest);
  if (!pin || pin->size() != 32) return failure("installed recovery helper changed");
  spec.expected_sha256.emplace();
  std::copy(pin->begin(), pin->end(), spec.expected_sha256->begin());
  auto process = env_.launcher.start(spec);
  if (!process) {
    if (process.error().code == "hash_mismatch") return failure("installed recovery helper changed");
    return failure("update guard status unavailable");
  }
  // All of its output is read (so it never blocks writing), but only the first 8,193 bytes are kept.
  std::string output;
  std::array<std::uint8_t, 4096> block{};
  for (;;) {
    auto n = (*process)->standard_output()->read_some(block, platform::kNoDeadline);
    if (!n) return failure("update guard status unavailable");
    if (*n == 0) break;
    // With 8,190 bytes held and a full block of 4,096 read, only 3 more are appended, which makes
    // 8,193. From then on this test is false and further blocks are read and dropped.
    if (output.size() <= kMaxReplyBytes) {
      output.append(reinterpret_cast<const char*>(block.data()),
                    std::min(*n, kMaxReplyBytes + 1 - output.size()));
    }
  }
  auto code = (*process)->wait(platform::kNoDeadline);
  if (!code) return failure("update guard status unavailable");
  // The one byte kept beyond the limit tells the cases apart: 8,192 bytes of output are accepted,
  // anything longer is refused instead of being searched in a shortened form.
  if (*code != 0 || output.size() > kMaxReplyBytes) return failure("persistent update guard unavailable");
  std::string_view rest(output);
  for (;;) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A CR is dropped only in front of an LF, so the wanted line matches with either line ending
    // and also as a last line without one. The whole line has to be equal; the text inside a
    // longer line does not count.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line == "update_guard_active=true") return {};
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return failure("persistent update guard unavailable");
}

// ---- the acknowledged stop

SecretText update_stop_request_body() {
  return service_protocol::encode_request_frame(service_protocol::RequestEnvelope{
      service_protocol::kProtocolVersion, service_protocol::PrepareUpdateStop{}});
}

// Asks the running service over its pipe to prepare for an update stop and returns the pid of the
// process that agreed. The pid is taken from the service status, compared with the pipe's other
// end and then with a second status, so the answer is tied to one process.
Outcome<pid_t> request_update_stop(const ServiceRegistration& registration, const fs::path& root,
                                   const PhaseTiming& timing) {
  auto status = query_service_status(registration, "service state unavailable");
  if (!status) return std::unexpected(status.error());
  if (status->status.current_state != platform::ServiceState::running) return failure("service not running");
  const pid_t service_pid = status->pid;

  const auto deadline = std::chrono::steady_clock::now() + timing.pipe_connect;
  std::optional<platform::PipeConnection> connection;
  for (;;) {
    auto opened = platform::open_pipe(root, kServicePipe);
    if (opened) {
      connection.emplace(std::move(*opened));
      break;
    }
    // A pipe that is missing or busy may be available a moment later, so these two are retried and
    // other errors end the attempt at once. The deadline is tested after a try, so at least one is
    // made however short the time allowed.
    if (opened.error().code != "pipe_not_found" && opened.error().code != "pipe_busy") {
      return failure("service pipe unavailable");
    }
    if (std::chrono::steady_clock::now() >= deadline) return failure("service pipe connection deadline");
    std::this_thread::sleep_for(timing.pipe_retry);
  }
  const pid_t server_pid = connection->peer_pid();
  // The process at the other end of the pipe has to be the one the service manager reports. A pid
  // of zero or below identifies no process, so two such values must not pass as equal.
  if (server_pid <= 0 || service_pid <= 0 || server_pid != service_pid)
    return failure("service pipe identity mismatch");
  // The first status was read before the connection, and the service may have restarted in
  // between. Reading it again afterwards ties the open pipe to the process that is running now.
  auto again = query_service_status(registration, "service state unavailable");
  if (!again) return std::unexpected(again.error());
  if (again->status.current_state != platform::ServiceState::running || again->pid != server_pid) {
    return failure("service changed during pipe connection");
  }

  // The wait for the answer is bounded by the caller; the exchange itself has only a far limit.
  const platform::PipeDeadline io_deadline = std::chrono::steady_clock::now() + 1h;
  // The service's own request encoder writes the body (the 52 bytes of kUpdateStopRequest).
  const SecretText request = update_stop_request_body();
  std::array<std::uint8_t, 4> length{};
  const auto request_size = static_cast<std::uint32_t>(request.view().size());
  // The length goes out as four bytes, lowest first: 52 becomes 34 00 00 00 in hex. The reply's
  // length is put together in the same order.
  for (int i = 0; i < 4; ++i)
    length[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(request_size >> (8 * i));
  if (!connection->write_all(length, io_deadline) ||
      !connection->write_all(
          std::span(reinterpret_cast<const std::uint8_t*>(request.view().data()), request.view().size()),
          io_deadline)) {
    return failure("service request failed");
  }
  std::array<std::uint8_t, 4> reply_length{};
  if (!connection->read_exact(reply_length, io_deadline)) return failure("service response failed");
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= static_cast<std::uint32_t>(reply_length[static_cast<std::size_t>(i)]) << (8 * i);
  // The size comes from the other side, so it is limited before the buffer is allocated; a length
  // of zero is refused because an acknowledgement needs a body.
  if (size < 1 || size > kMaxReplyBytes) return failure("invalid service response length");
  std::vector<std::uint8_t> body(size);
  if (!connection->read_exact(body, io_deadline)) return failure("incomplete service response");
  if (auto ok =
          parse_update_stop_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      !ok) {
    return std::unexpected(ok.error());
  }
  connection->close();
  return server_pid;
}

// The pipe exchange may block for up to an hour, so it runs on a detached thread and this method
// waits no longer than ack_wait. After that the thread is abandoned, not cancelled: the request
// may still reach the service although a deadline failure has been returned.
Outcome<pid_t> InstallerPhaseSteps::wait_update_stop_ack(const ServiceRegistration&) {
  // The thread shares nothing with this one but the channel: it opens its own service manager and
  // registration from copies, so an abandoned thread never touches what this thread frees.
  auto channel = std::make_shared<std::promise<Outcome<pid_t>>>();
  auto outcome = channel->get_future();
  const fs::path root = env_.paths.root;
  const fs::path service_dir = env_.paths.service_dir;
  const PhaseTiming timing = env_.timing;
  try {
    std::thread([channel, root, service_dir, timing] {
      platform::EmulatedServiceManager services(root);
      auto result = [&]() -> Outcome<pid_t> {
        auto manager = open_service_manager(services, root);
        if (!manager) return std::unexpected(manager.error());
        auto registration = open_service_registration(*manager, root, service_dir);
        if (!registration) return std::unexpected(registration.error());
        if (!*registration) return failure("service disappeared");
        return request_update_stop(**registration, root, timing);
      }();
      // The thread owns a share of the channel, so the promise still exists here even when the
      // waiting side has already given up and returned.
      channel->set_value(std::move(result));
    }).detach();
  } catch (const std::system_error&) {
    return failure("service stop acknowledgement unavailable");
  }
  if (outcome.wait_for(timing.ack_wait) != std::future_status::ready) {
    return failure("service stop acknowledgement deadline");
  }
  try {
    return outcome.get();
  } catch (const std::future_error&) {
    return failure("service stop acknowledgement deadline");
  }
}

Outcome<void> InstallerPhaseSteps::stop_running_service(const InstallerOptions&,
                                                        const ServiceRegistration& registration) {
  auto acknowledged = wait_update_stop_ack(registration);
  if (!acknowledged) return std::unexpected(acknowledged.error());
  auto status = query_service_status(registration, "service status unavailable");
  if (!status) return std::unexpected(status.error());
  // If the service has restarted since it answered, the new process has acknowledged nothing. The
  // stop is sent only while the running pid is still the one that agreed.
  if (status->status.current_state != platform::ServiceState::running || status->pid <= 0 ||
      status->pid != *acknowledged) {
    return failure("service changed after stop acknowledgement");
  }
  const fs::path& service_dir = env_.paths.service_dir;
  if (auto ok = append_installer_event(service_dir, "installer_service_stop_begin", env_.clock); !ok)
    return ok;
  if (auto ok = send_service_stop(registration); !ok) return ok;
  // Accepting the stop request does not mean that the service has ended, so the end event is
  // written only once the stopped state is seen within stop_wait.
  if (auto ok = wait_service_state(registration, platform::ServiceState::stopped,
                                   WaitTiming{env_.timing.stop_wait, env_.timing.poll});
      !ok) {
    return ok;
  }
  return append_installer_event(service_dir, "installer_service_stop_end", env_.clock);
}

// ---- Remove

Outcome<void> remove_empty_owned_directories(const fs::path& folder) {
  // Works depth first: for empty folders a/b/c, c goes first, then b, then a, all in one call. A
  // folder that still holds a file or a link stays, and that is not a failure.
  if (auto ok = refuse_linked_path(folder); !ok) return ok;
  auto names = platform::list_folder_nofollow(folder);
  if (!names) return failure("owned directory unavailable");
  for (const auto& name : *names) {
    auto status = platform::inspect_nofollow(folder / name);
    if (!status && status.error().code == "is_link") continue;  // links are left alone, never entered
    if (!status) return failure("owned directory metadata unavailable");
    if (status->kind == platform::ItemKind::directory) {
      if (auto ok = remove_empty_owned_directories(folder / name); !ok) return ok;
    }
  }
  // Listed again because the recursion may have removed folders that the first list still names.
  auto left = platform::list_folder_nofollow(folder);
  if (!left) return failure("owned directory unavailable");
  if (!left->empty()) return {};
  if (!platform::remove_nofollow(folder, true)) return failure("empty owned directory removal failed");
  return {};
}

Outcome<void> InstallerPhaseSteps::remove_owned_files(
    const std::optional<ServiceRegistration>& registration) {
  const fs::path& service_dir = env_.paths.service_dir;
  auto inventory = read_installed_inventory(service_dir);
  if (!inventory) return std::unexpected(inventory.error());
  // The first pass only checks and collects, and nothing is deleted until all of the files have
  // passed. One changed file therefore stops the removal while the registration and the files are
  // still complete. Files already missing are skipped, which lets an interrupted removal be
  // repeated.
  std::vector<fs::path> deletions;
  for (const auto& file : inventory->files) {
    auto normalised = check_payload_path(file.path);
    if (!normalised) return std::unexpected(normalised.error());
    const fs::path full = service_dir / local_relative(*normalised);
    auto exists = query_path_status(full);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) continue;
    auto digest = hash_path(full);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != file.sha256) return failure("changed owned file requires repair");
    deletions.push_back(full);
  }
  // The registration goes before the files, so it never points at a program that this removal has
  // already deleted. If a later step fails, remove_unregistered_leftovers carries on from the
  // inventory.
  if (registration) {
    if (!registration->manager->delete_service(registration->name)) return failure("service deletion failed");
  }
  for (const auto& path : deletions) {
    if (auto ok = delete_file(path, "owned file removal failed"); !ok) return ok;
  }
  // The inventory is deleted after the files it lists. As long as it exists, a repeated run can
  // still tell which files belong to the installation.
  if (auto ok = delete_file(service_dir / kInstalledInventoryFile, "installed inventory removal failed");
      !ok) {
    return ok;
  }
  for (const auto name : kResidueFiles) {
    const fs::path path = service_dir / name;
    auto status = platform::inspect_nofollow(path);
    // These leftovers are optional, so one that is missing, is a folder or a link, or cannot be
    // inspected is passed over and does not fail the removal.
    if (!status || status->kind == platform::ItemKind::missing ||
        status->kind == platform::ItemKind::directory || status->kind == platform::ItemKind::link) {
      continue;
    }
    if (!platform::remove_nofollow(path, false)) return failure("owned residue removal failed");
  }
  // Files that are in neither the inventory nor the fixed list are left alone, and the folders
  // around them stay; the removal still succeeds.
  return remove_empty_owned_directories(service_dir);
}

Outcome<void> InstallerPhaseSteps::remove_service_installation(const ServiceRegistration& registration) {
  return remove_owned_files(registration);
}

// A removal that failed after the registration was deleted left files behind; a later run finds no
// registration. It must not report success over them: the same checks and deletions run again.
Outcome<void> InstallerPhaseSteps::remove_unregistered_leftovers() {
  const fs::path& service_dir = env_.paths.service_dir;
  // The runner calls check_update_guard_marker only for a registered service, so this path has to
  // test for the guard itself.
  auto guard = query_path_status(service_dir / kGuardFile);
  if (!guard) return std::unexpected(guard.error());
  if (*guard) return failure("explicitly disable update protection before uninstalling");
  auto inventory = query_path_status(service_dir / kInstalledInventoryFile);
  if (!inventory) return std::unexpected(inventory.error());
  // Without an inventory nothing says which files were installed, so none are touched. That is the
  // case when nothing was installed, or when an earlier removal had already deleted the inventory.
  if (!*inventory) return {};
  return remove_owned_files(std::nullopt);
}

// ---- the earlier edition

Outcome<std::optional<LegacyInstallation>> InstallerPhaseSteps::detect_legacy_installation(
    std::string_view expected_version) {
  using platform::RegistryRoot;
  using platform::RegistryView;
  auto legacy_key = open_registry_key(env_.registry, RegistryRoot::local_machine, kLegacyUninstallKey,
                                      RegistryView::view64);
  if (!legacy_key) return std::unexpected(legacy_key.error());
  // No key means no earlier edition. The result is then a success without a value, and
  // migrate_legacy_installation does nothing with it.
  if (!*legacy_key) return std::optional<LegacyInstallation>{};
  auto current_key = open_registry_key(env_.registry, RegistryRoot::local_machine, kCurrentUninstallKey,
                                       RegistryView::view64);
  if (!current_key) return std::unexpected(current_key.error());
  if (*current_key) return failure("multiple VUVO registrations require explicit repair");

  auto version = query_registry_string(env_.registry, **legacy_key, "DisplayVersion");
  if (!version) return std::unexpected(version.error());
  if (!*version) return failure("legacy version unavailable");
  const auto approved = std::find_if(env_.legacy_releases.begin(), env_.legacy_releases.end(),
                                     [&](const ApprovedLegacyRelease& r) { return r.version == **version; });
  if (approved == env_.legacy_releases.end()) return failure("unrecognized legacy installation");
  auto name = query_registry_string(env_.registry, **legacy_key, "DisplayName");
  if (!name) return std::unexpected(name.error());
  if (!*name || **name != "ROZI VIR Windows Beta") return failure("unexpected legacy product");
  auto legacy_semver = parse_semver(**version);
  if (!legacy_semver) return failure("invalid legacy version");
  auto target_semver = parse_semver(expected_version);
  if (!target_semver) return failure("invalid target version");
  // The target has to be strictly newer: from 0.2.4 to 0.2.7 is accepted, while a target of 0.2.4
  // or 0.2.3 is refused.
  if (compare_precedence(*legacy_semver, *target_semver) != std::strong_ordering::less) {
    return failure("legacy migration requires a newer release");
  }
  auto command = query_registry_string(env_.registry, **legacy_key, "UninstallString");
  if (!command) return std::unexpected(command.error());
  if (!*command) return failure("legacy uninstall command unavailable");
  // The registered command is only compared, with or without quotes, and never run; added
  // arguments make it differ and are refused. What runs later is uninstall.exe in the fixed folder
  // below the root.
  const std::string uninstaller_windows = std::string(kLegacyFolderWindows) + "\\uninstall.exe";
  if (**command != uninstaller_windows && **command != "\"" + uninstaller_windows + "\"") {
    return failure("unexpected legacy uninstall command");
  }
  const fs::path uninstaller = legacy_folder(env_.paths.root) / "uninstall.exe";
  auto digest = hash_path(uninstaller);
  if (!digest) return std::unexpected(digest.error());
  // The recorded digest has to be well formed before it is compared, so a release listed without a
  // proper digest cannot be migrated even though its version is known.
  if (!is_lower_hex64(approved->uninstaller_sha256) || *digest != approved->uninstaller_sha256) {
    return failure("legacy uninstaller is not the exact approved release");
  }
  auto sid = resolve_console_user_sid(env_.console);
  if (!sid) return std::unexpected(sid.error());

  LegacyInstallation found{uninstaller.string(), *sid, false};
  // Opened for reading only, so the detection creates no folders in the user's home.
  auto user_registry = env_.user_registry(*sid, false);
  if (!user_registry) return std::unexpected(user_registry.error());
  auto run_key =
      open_registry_key(**user_registry, RegistryRoot::current_user, kRunKeySuffix, RegistryView::view64);
  if (!run_key) return std::unexpected(run_key.error());
  if (*run_key) {
    auto value = query_registry_string(**user_registry, **run_key, kRunValueName);
    if (!value) return std::unexpected(value.error());
    // Only the exact value of the earlier edition counts. A missing or edited one leaves the flag
    // false, and the migration then writes no startup entry.
    found.preserve_startup = *value && **value == legacy_startup_value(kLegacyFolderWindows);
  }
  return std::optional<LegacyInstallation>{std::move(found)};
}

Outcome<void> InstallerPhaseSteps::migrate_legacy_installation(
    const std::optional<LegacyInstallation>& legacy) {
  using platform::RegistryRoot;
  using platform::RegistryView;
  if (!legacy) return {};
  // The service may have been stopped since the detection, which takes time, so the key, the
  // version and the uninstaller's digest are read again. Any of them missing or no longer approved
  // ends the migration before anything is run.
  auto legacy_key = open_registry_key(env_.registry, RegistryRoot::local_machine, kLegacyUninstallKey,
                                      RegistryView::view64);
  if (!legacy_key) return std::unexpected(legacy_key.error());
  if (!*legacy_key) return failure("legacy registration changed");
  auto version = query_registry_string(env_.registry, **legacy_key, "DisplayVersion");
  if (!version || !*version) return failure("legacy registration changed");
  const auto approved = std::find_if(env_.legacy_releases.begin(), env_.legacy_releases.end(),
                                     [&](const ApprovedLegacyRelease& r) { return r.version == **version; });
  if (approved == env_.legacy_releases.end()) return failure("legacy uninstaller changed");
  const fs::path uninstaller(legacy->uninstaller_path);
  auto digest = hash_path(uninstaller);
  if (!digest || !is_lower_hex64(approved->uninstaller_sha256) || *digest != approved->uninstaller_sha256) {
    return failure("legacy uninstaller changed");
  }
  // Held until the uninstaller has run; the launcher also runs only the bytes with this digest, so
  // a file replaced after the check is refused rather than run.
  auto held = open_regular_file(uninstaller);
  if (!held) return std::unexpected(held.error());
  // In the form NSIS uninstallers take, /S runs silently, and _?= has to come last and stays
  // unquoted. It keeps the uninstaller working from its own folder instead of a temporary copy, so
  // the process waited for is the one that does the work.
  SetupCommand command{uninstaller, {"/UPDATE", "/S", "_?=" + legacy_folder(env_.paths.root).string()}};
  auto pin = from_hex(approved->uninstaller_sha256);
  // The check above already requires 64 hex digits, which decode to 32 bytes, so on this path the
  // launcher is given the digest.
  if (pin && pin->size() == 32) {
    command.expected_sha256.emplace();
    std::copy(pin->begin(), pin->end(), command.expected_sha256->begin());
  }
  const int accepted[] = {0};
  if (auto ok = run_setup_command(env_.launcher, command, accepted, env_.timing.setup); !ok) return ok;
  held = platform::FileHandle{};

  // Exit code 0 alone does not prove the removal; the migration counts as done only when the
  // earlier edition's key is gone.
  auto remains = open_registry_key(env_.registry, RegistryRoot::local_machine, kLegacyUninstallKey,
                                   RegistryView::view64);
  if (!remains) return std::unexpected(remains.error());
  if (*remains) return failure("legacy registration remains; migration unconfirmed");
  if (!legacy->preserve_startup) return {};
  // Opened for writing this time, which also makes the settings folders in the user's home if
  // needed. The new value is set after the uninstaller has finished, so the uninstaller cannot
  // delete it again.
  auto user_registry = env_.user_registry(legacy->console_user_sid, true);
  if (!user_registry) return failure("cannot preserve startup preference");
  if (!(*user_registry)
           ->set_value(RegistryRoot::current_user, kRunKeySuffix, RegistryView::view64, kRunValueName,
                       platform::registry_string(new_desktop_startup_value(env_.paths.root)))) {
    return failure("cannot preserve startup preference");
  }
  return {};
}

}  // namespace vuvo::installer
