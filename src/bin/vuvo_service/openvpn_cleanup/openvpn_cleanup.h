#pragma once
// What the service's OpenVPN tunnels can leave on the machine when a run ends without tearing them
// down: openvpn processes started from the service's own OpenVPN folder, the product's TUN adapters
// and the runtime files. The service removes them once at start-up, before any tunnel of the run
// exists; the recovery tool removes them by hand. Both run this one routine, with the same pin, names,
// order and codes.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "openvpn_runtime/openvpn_runtime.h"
#include "platform/dns_settings.h"
#include "platform/process.h"
#include "platform/tap.h"
#include "support/error.h"
#include "support/hex.h"

namespace vuvo::openvpn_cleanup {

using openvpn_runtime::OpenVpnPrograms;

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

// Stops the processes executing the program file itself (never by name) and prints the GUID each
// named adapter keeps, one a line.
class LinuxStaleQuery final : public StaleQuery {
 public:
  explicit LinuxStaleQuery(platform::TapAdapters& adapters) : adapters_(adapters) {}
  Result<std::string> run(const std::filesystem::path& openvpn_program,
                          const std::vector<std::string>& adapter_names) override;

 private:
  platform::TapAdapters& adapters_;
};

// The clean-up on the Linux stand-ins with the tap tool pin the build shipped.
class ShippedOpenVpnCleanup {
 public:
  // Both must outlive this object.
  ShippedOpenVpnCleanup(platform::TapAdapters& adapters, platform::ProcessLauncher& launcher);
  ShippedOpenVpnCleanup(const ShippedOpenVpnCleanup&) = delete;
  ShippedOpenVpnCleanup& operator=(const ShippedOpenVpnCleanup&) = delete;

  Result<void> clean(const std::filesystem::path& service_folder);

 private:
  LinuxStaleQuery query_;
  StaleCleanup cleanup_;
};

// Runs `clean` and then clears the DNS settings of every product adapter it removed. A deleted
// adapter takes its DNS settings with it elsewhere; the platform's store keeps them per interface
// GUID and the system resolver configuration follows the last interface written, so without this a
// run that ended without closing its tunnel would leave the tunnel's servers as the machine's
// resolvers. The clean-up's own result is returned.
Result<void> clean_with_adapter_dns(platform::TapAdapters& adapters, platform::DnsSettings& dns,
                                    const std::function<Result<void>()>& clean);

}  // namespace vuvo::openvpn_cleanup
