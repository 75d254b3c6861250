#pragma once
// The Linux side of the backend's files, folders, adapters and the stale-process query: program pins
// checked from the files themselves, the runtime folder made root's alone (the access-list step),
// the tap tool run only as the pinned file, adapters read from the interface table, and openvpn
// processes found by the program they execute.
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "openvpn_tunnel/openvpn_tunnel.h"
#include "openvpn_tunnel/stale_cleanup.h"
#include "platform/ip_helper.h"
#include "platform/process.h"

namespace vuvo::openvpn_tunnel {

struct LinuxHostSettings {
  // Each program file beside the service that openvpn needs, with its SHA-256, checked in order.
  std::vector<std::pair<std::string, Sha256Digest>> pins;
  OpenVpnPrograms programs;
  // Adapter name -> system interface name.
  std::map<std::string, std::string, std::less<>> device_names = {{std::string(kSingleAdapterName), "vuvo-ovpn"},
                                                                  {std::string(kExitAdapterName), "vuvo-ovpn-x"}};
  std::chrono::milliseconds address_wait{5000};
};

class LinuxOpenVpnHost final : public OpenVpnHost {
 public:
  LinuxOpenVpnHost(platform::IpHelper& ip, platform::ProcessLauncher& launcher, LinuxHostSettings settings)
      : ip_(ip), launcher_(launcher), settings_(std::move(settings)) {}

  Result<void> verify_openvpn_binaries(const std::filesystem::path& service_folder) override;
  Result<std::filesystem::path> prepare_openvpn_runtime_folder(const std::filesystem::path& service_folder,
                                                              OpenVpnRole role) override;
  Result<platform::ToolRun> run_tap_tool(const std::filesystem::path& tool,
                                         const std::vector<std::string>& arguments) override;
  std::optional<AdapterHandle> find_adapter_by_alias(std::string_view name) override;
  Result<Ipv4> wait_for_adapter_ipv4(std::uint32_t index) override;
  Result<void> set_tunnel_interface_metric(std::uint64_t luid) override;
  std::string device_name_for(std::string_view adapter_name) override;

 private:
  std::optional<Sha256Digest> pin_of(std::string_view file) const;

  platform::IpHelper& ip_;
  platform::ProcessLauncher& launcher_;
  LinuxHostSettings settings_;
};

// The access-list step: the folder owned by root and open to root alone. 0 on success, else the
// errno of the step that failed (like a tool's exit code).
int restrict_folder_to_root(const std::filesystem::path& folder);

// Stops the processes executing the program (by their executable, never by name) and prints the
// identity each named adapter's tap tool keeps as its alias.
class LinuxStaleQuery final : public StaleQuery {
 public:
  LinuxStaleQuery(platform::IpHelper& ip, std::map<std::string, std::string, std::less<>> device_names)
      : ip_(ip), device_names_(std::move(device_names)) {}
  Result<std::string> run(const std::filesystem::path& openvpn_program,
                          const std::vector<std::string>& adapter_names) override;

 private:
  platform::IpHelper& ip_;
  std::map<std::string, std::string, std::less<>> device_names_;
};

// Stops every process whose /proc/<pid>/exe is `program`; each is held by a pidfd from before its
// executable is checked until the kill, so a reused process id is never hit. Error
// "cleanup_query_failed" when one survives.
Result<void> stop_processes_running(const std::filesystem::path& program);

}  // namespace vuvo::openvpn_tunnel
