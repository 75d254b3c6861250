/*
 * Removes leftovers of earlier OpenVPN tunnels in a fixed order. The tap tool is checked against
 * its pinned digest, the query stops old processes and prints adapter identities, each identity is
 * handed to the tool for deletion, and the runtime folders of the three roles are emptied of their
 * known files. Each stage runs only if the one before it succeeded.
 */
#include "openvpn_tunnel/stale_cleanup.h"

#include <sys/stat.h>

#include <cerrno>

#include "openvpn_tunnel/management_protocol.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "support/files.h"
#include "support/text_lines.h"

namespace vuvo::openvpn_tunnel {
namespace {

// 64 << 20 is 67,108,864 bytes (64 MiB), the limit passed when the tool is read into memory for
// hashing.
constexpr std::size_t kMaxToolBytes = 64ull << 20;

// Follows links: only tells whether something is there to look at.
bool exists_following_links(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// An absent folder is success, and so is an absent file, so repeated runs are harmless. A symbolic
// link in place of the folder or of a file is refused instead of followed, since the removal could
// otherwise reach outside the service folder. The folder itself stays.
Result<void> remove_runtime_files(const std::filesystem::path& folder) {
  if (!exists_following_links(folder)) return ok();
  auto info = files::stat_nofollow(folder);
  if (!info) return fail("cleanup_runtime_failed");
  if (info->is_symlink) return fail("unsafe_runtime", folder.filename().string());
  for (std::string_view name : {kProfileFile, kPasswordFile}) {
    const auto path = folder / name;
    auto file = files::stat_nofollow(path);
    if (!file) return fail("cleanup_runtime_failed");
    if (!file->exists) continue;
    if (file->is_symlink) return fail("unsafe_runtime", path.filename().string());
    if (!files::remove_file(path)) return fail("cleanup_runtime_failed");
  }
  return ok();
}

}  // namespace

// Both views point into `text`, so it has to live until the loop ends; the returned lines are
// copies and do not depend on it.
std::vector<std::string> stale_query_lines(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  std::vector<std::string> lines;
  std::string_view rest = text;
  std::string_view line;
  while (next_line(rest, line)) {
    const std::string_view trimmed = trim_line_space(line);
    if (!trimmed.empty()) lines.emplace_back(trimmed);
  }
  return lines;
}

// The length fits 32 hex digits, 4 hyphens and 2 braces: 32 + 4 + 2 = 38. The line becomes an
// argument of the tap tool, so other output, such as a message, must be turned away here.
bool is_braced_identity(std::string_view line) {
  if (line.size() != 38 || line.front() != '{' || line.back() != '}') return false;
  for (char c : line) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-' && c != '{' && c != '}') return false;
  }
  return true;
}

Result<void> clean_stale_adapters(StaleCleanup& c, const std::filesystem::path& service_folder) {
  const auto program_folder = service_folder / "openvpn";
  if (!exists_following_links(program_folder)) return ok();

  // The tool is read and hashed here, and every run below executes only a file with this digest.
  const auto tool = program_folder / c.programs.tap_tool;
  auto bytes = files::read_file(tool, files::ReadOptions{kMaxToolBytes, false});
  if (!bytes) return fail("cleanup_artifact_missing");
  if (sha256(*bytes) != c.tap_tool_pin) return fail("cleanup_hash_mismatch");

  // Runs before any deletion because the query also stops the old openvpn processes, which could
  // still hold the adapters.
  auto printed = c.query.run(program_folder / c.programs.openvpn,
                             {std::string(kSingleAdapterName), std::string(kExitAdapterName)});
  if (!printed) return fail("cleanup_query_failed", printed.error().message);

  // Lines are checked one at a time, so adapters named before a bad line are already deleted when
  // it ends the clean-up. The 30 seconds apply to each tool run, not to the whole loop.
  for (const std::string& line : stale_query_lines(*printed)) {
    if (!is_braced_identity(line)) return fail("cleanup_identity_failed");
    platform::ProcessSpec spec;
    spec.program = tool;
    spec.arguments = {"delete", line};
    spec.standard_output = platform::StdStream::piped;
    spec.expected_sha256 = c.tap_tool_pin;
    auto run = platform::run_tool(c.launcher, spec, platform::deadline_after(std::chrono::seconds(30)));
    if (!run || run->exit_code != 0) return fail("cleanup_adapter_failed");
  }

  for (OpenVpnRole role : {OpenVpnRole::Single, OpenVpnRole::Entry, OpenVpnRole::Exit}) {
    if (auto removed = remove_runtime_files(service_folder / runtime_folder_name_for(role)); !removed)
      return removed;
  }
  return ok();
}

}  // namespace vuvo::openvpn_tunnel
