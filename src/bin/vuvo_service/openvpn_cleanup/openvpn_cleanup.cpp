/*
 * Clears away what tunnels of an ended run left behind: openvpn processes, adapters with the
 * product's names, and the profile and password files. `clean_stale_adapters` checks the tap
 * tool's digest, lets a `StaleQuery` stop the processes and print adapter GUIDs, deletes one
 * adapter per printed line and removes the files last. That order means nothing is stopped or
 * deleted with an unverified tool, and processes end before their adapters and files go.
 * `clean_with_adapter_dns` wraps such a clean-up and compares the adapters present before and
 * after it to decide whose DNS settings to clear.
 */
#include "openvpn_cleanup/openvpn_cleanup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "platform/script_standins.h"
#include "support/files.h"
#include "support/text_lines.h"
#include "support/utf8.h"

namespace vuvo::openvpn_cleanup {
namespace {

using openvpn_runtime::kExitAdapterName;
using openvpn_runtime::kPasswordFile;
using openvpn_runtime::kProfileFile;
using openvpn_runtime::kSingleAdapterName;

// The size limit for reading the tap tool: 64 << 20 is 67,108,864 bytes, or 64 MiB.
constexpr std::size_t kMaxToolBytes = 64ull << 20;

// Two names cover three roles, because a chain's entry leg uses the single-hop adapter name. The
// query and the DNS clearing both work from this list, so an adapter name missing here would be
// passed over by both.
std::vector<std::string> product_adapter_names() {
  return {std::string(kSingleAdapterName), std::string(kExitAdapterName)};
}

// Follows links: only tells whether something is there to look at.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Removes just the two known files and leaves the folder itself in place. A missing folder or file
// counts as success, so the clean-up can be repeated.
Result<void> remove_runtime_files(const std::filesystem::path& folder) {
  if (!exists_following_links(folder)) return ok();
  auto info = files::stat_nofollow(folder);
  if (!info) return fail("cleanup_runtime_failed");
  // The check above followed links, while this one looks at the entry itself: a link to a real
  // folder passes the first and is refused here, so nothing is deleted where it points.
  if (info->is_symlink) return fail("unsafe_runtime", folder.filename().string());
  for (std::string_view name : {kProfileFile, kPasswordFile}) {
    const auto path = folder / name;
    auto file = files::stat_nofollow(path);
    if (!file) return fail("cleanup_runtime_failed");
    // A tunnel that came up has already had its profile removed, so finding one file without the
    // other is normal.
    if (!file->exists) continue;
    if (file->is_symlink) return fail("unsafe_runtime", path.filename().string());
    if (!files::remove_file(path)) return fail("cleanup_runtime_failed");
  }
  return ok();
}

}  // namespace

std::vector<std::string> stale_query_lines(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  std::vector<std::string> lines;
  std::string_view rest = text;
  std::string_view line;
  while (next_line(rest, line)) {
    const std::string_view trimmed = trim_line_space(line);
    // The trimmed view points into `text`, which ends with this function, so each line is copied.
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

bool is_braced_identity(std::string_view line) {
  // 38 is two braces, 32 hex digits and 4 hyphens.
  if (line.size() != 38 || line.front() != '{' || line.back() != '}') return false;
  for (char c : line) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-' && c != '{' && c != '}') return false;
  }
  return true;
}

Result<void> clean_stale_adapters(StaleCleanup& c, const std::filesystem::path& service_folder) {
  const auto program_folder = service_folder / openvpn_runtime::kProgramFolder;
  // Without the program folder the routine succeeds at once, before the query and before the
  // runtime folders are looked at.
  if (!exists_following_links(program_folder)) return ok();

  // The tool is read and hashed here, and every run below executes only a file with this digest.
  const auto tool = program_folder / c.programs.tap_tool;
  auto bytes = files::read_file(tool, files::ReadOptions{kMaxToolBytes, false});
  if (!bytes) return fail("cleanup_artifact_missing");
  if (sha256(*bytes) != c.tap_tool_pin) return fail("cleanup_hash_mismatch");

  auto printed = c.query.run(program_folder / c.programs.openvpn, product_adapter_names());
  if (!printed) return fail("cleanup_query_failed", printed.error().message);

  for (const std::string& line : stale_query_lines(*printed)) {
    // Checked line by line because the text becomes an argument of the tool; if the second line is
    // malformed, the adapter of the first is already deleted.
    if (!is_braced_identity(line)) return fail("cleanup_identity_failed");
    platform::ProcessSpec spec;
    spec.program = tool;
    spec.arguments = {"delete", line};
    spec.standard_output = platform::StdStream::piped;
    spec.expected_sha256 = c.tap_tool_pin;
    // The 30 seconds start anew for each adapter, so a slow deletion does not use up the time of
    // the next.
    auto run = platform::run_tool(c.launcher, spec, platform::deadline_after(std::chrono::seconds(30)));
    if (!run || run->exit_code != 0) return fail("cleanup_adapter_failed");
  }

  for (std::string_view folder : openvpn_runtime::kRuntimeFolders) {
    if (auto removed = remove_runtime_files(service_folder / folder); !removed) return removed;
  }
  return ok();
}

Result<std::string> LinuxStaleQuery::run(const std::filesystem::path& openvpn_program,
                                         const std::vector<std::string>& adapter_names) {
  // Processes are stopped before the listing, so the GUIDs describe what remains once they have
  // ended.
  if (auto stopped = platform::stop_processes_by_image(openvpn_program); !stopped)
    return fail("cleanup_query_failed", stopped.error().message);
  auto found = platform::find_adapters_by_name(adapters_, adapter_names);
  if (!found) return fail("cleanup_query_failed", found.error().message);
  std::string printed;
  for (const platform::TapAdapter& a : *found) printed += a.guid + "\n";
  return printed;
}

// `cleanup_` keeps a reference to `query_`, so `query_` must stay declared before it; a copied
// object would still refer to the query of the first, hence the deleted copies.
ShippedOpenVpnCleanup::ShippedOpenVpnCleanup(platform::TapAdapters& adapters, platform::ProcessLauncher& launcher)
    : query_(adapters), cleanup_{query_, launcher, OpenVpnPrograms{}, openvpn_runtime::tap_tool_pin()} {}

Result<void> ShippedOpenVpnCleanup::clean(const std::filesystem::path& service_folder) {
  return clean_stale_adapters(cleanup_, service_folder);
}

Result<void> clean_with_adapter_dns(platform::TapAdapters& adapters, platform::DnsSettings& dns,
                                    const std::function<Result<void>()>& clean) {
  const std::vector<std::string> names = product_adapter_names();
  // Read before they go: afterwards nothing tells which GUIDs they were.
  auto leftovers = platform::find_adapters_by_name(adapters, names);
  auto cleaned = clean();
  // Without the first list there is nothing to compare, but the clean-up has still run and its
  // result counts.
  if (!leftovers) return cleaned;
  // Whatever the clean-up's result: a step after the deletions can fail, and an adapter it deleted
  // must not leave its servers as the machine's resolvers. When the list cannot be read again, the
  // clean-up's own result tells whether they went.
  auto remaining = platform::find_adapters_by_name(adapters, names);
  for (const platform::TapAdapter& adapter : *leftovers) {
    // Compared by GUID, not by name. With A and B before and only B after, A is cleared and B is
    // kept.
    const bool gone = remaining ? std::ranges::none_of(*remaining,
                                                       [&](const platform::TapAdapter& r) { return r.guid == adapter.guid; })
                                : cleaned.has_value();
    if (!gone) continue;
    // A GUID that does not parse is skipped and a failed clearing is ignored, so neither changes
    // the returned result.
    if (auto guid = platform::Guid::parse(adapter.guid)) (void)dns.clear_interface_dns(*guid);
  }
  return cleaned;
}

}  // namespace vuvo::openvpn_cleanup
