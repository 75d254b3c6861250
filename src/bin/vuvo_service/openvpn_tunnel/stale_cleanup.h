#pragma once
// What an earlier run of the service can leave behind when it ends without tearing its OpenVPN
// tunnels down: openvpn processes started from the service's own OpenVPN folder, the product's TUN
// adapters and the runtime files. Removed once at start-up, before any tunnel of this run exists.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "openvpn_tunnel/launch.h"
#include "platform/process.h"
#include "support/error.h"
#include "support/hex.h"

namespace vuvo::openvpn_tunnel {

// The query of the clean-up: stop every process whose program is `openvpn_program` and print the
// identity of each adapter of the given names, one a line.
class StaleQuery {
 public:
  virtual ~StaleQuery() = default;
  // The printed text; "cleanup_query_failed" when a matching process could not be stopped or the
  // adapters could not be listed.
  virtual Result<std::string> run(const std::filesystem::path& openvpn_program,
                                  const std::vector<std::string>& adapter_names) = 0;
};

struct StaleCleanup {
  StaleQuery& query;
  platform::ProcessLauncher& launcher;
  OpenVpnPrograms programs;
  Sha256Digest tap_tool_pin;
};

// Codes "cleanup_artifact_missing", "cleanup_hash_mismatch", "cleanup_query_failed",
// "cleanup_identity_failed", "cleanup_adapter_failed", "cleanup_runtime_failed", "unsafe_runtime".
// The first failure ends it; what was done before stays done.
Result<void> clean_stale_adapters(StaleCleanup& cleanup, const std::filesystem::path& service_folder);

// The query's printed lines: trimmed, empty ones skipped.
std::vector<std::string> stale_query_lines(std::string_view output);
// A braced adapter identity of 38 characters (either case).
bool is_braced_identity(std::string_view line);

}  // namespace vuvo::openvpn_tunnel
