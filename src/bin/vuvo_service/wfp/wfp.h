#pragma once
// The service's firewall: the kill switch and its exceptions, the boot-time deny pairs, the multi-hop
// set and the probes that tell which of them are in force. Every change is one transaction that
// commits all of its steps or none; results are platform codes (87, 1168, FWP_E_...) that callers
// translate. Holds no state but the process-wide user-session address and the probes' last answers,
// so the recovery tool links it as the service does.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wfp/engine.h"
#include "wfp/filters.h"

namespace vuvo::wfp {

struct WfpSettings {
  // The desktop program's fixed path, as a setting, for the user-session exception. The DHCP
  // exception names no program on Linux: its privileged client port is the identity.
  std::filesystem::path desktop_program;
  // The path of the running program (reset_guard_filters); nullopt when it cannot be obtained.
  std::function<std::optional<std::filesystem::path>()> own_program_path;
  // The system's DNS server list in its order, as address texts, or the code of the failed query.
  std::function<WfpResult<std::vector<std::string>>()> system_dns_servers;
};

// The desktop program at its Windows path under the system root
// ($VUVO_ROOT/C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe), the own path from /proc/self/exe, DNS servers from $VUVO_ROOT/etc/resolv.conf.
WfpSettings default_wfp_settings(const std::filesystem::path& root);

// The nameserver lines of a resolv.conf, in order (kFileNotFound when it cannot be read).
WfpResult<std::vector<std::string>> read_resolv_conf_servers(const std::filesystem::path& path);

struct GuardRequest {
  Ipv4 control_address;
  std::filesystem::path service_program;
};

enum class OpenVpnTransport { tcp, udp };

class Wfp {
 public:
  Wfp(Firewall& firewall, WfpSettings settings);

  // ---- kill switch and tunnel exceptions
  // Replaces the whole kill switch: every one of the seventeen keys is deleted, then the guard is added
  // (control exception only with a request, user-session exception only with an address stored).
  WfpResult<void> apply_guard_filters(const std::optional<GuardRequest>& request);
  // The guard for the user-session address when one is stored, none of the seventeen filters otherwise.
  WfpResult<void> reset_guard_filters();
  void store_user_session_address(std::optional<Ipv4> address);
  std::optional<Ipv4> read_user_session_address() const;
  // Replaces the user-session exception (none for nullopt). Does not require the guard.
  WfpResult<void> replace_user_session_filter(std::optional<Ipv4> address);
  WfpResult<void> add_tunnel_interface_filter(std::uint64_t tunnel_luid);
  WfpResult<void> add_wireguard_endpoint_filter(Ipv4 endpoint, std::uint16_t endpoint_port,
                                                std::uint16_t listen_port);
  WfpResult<void> add_openvpn_endpoint_filter(Ipv4 endpoint, std::uint16_t port, OpenVpnTransport transport,
                                              const std::filesystem::path& openvpn_program);
  // Not replaced: while an earlier pair is present this fails with kAlreadyExists.
  WfpResult<void> add_endpoint_dns_bootstrap_filters(const std::filesystem::path& service_program);
  WfpResult<void> remove_endpoint_dns_bootstrap_filters();
  // The first usable IPv4 address among the first 16 system DNS servers, else kNotFound (1168).
  WfpResult<Ipv4> first_system_resolver();

  // ---- boot-time deny and multi-hop
  WfpResult<void> install_maximum_boot_deny();
  WfpResult<void> install_update_boot_deny();
  // Also removes the user-session exception.
  WfpResult<void> remove_maximum_boot_deny();
  WfpResult<void> remove_update_boot_deny();
  WfpResult<void> apply_multihop_filters(const MultihopRequest& request);
  WfpResult<void> remove_multihop_filters();

  // ---- probes: true, false, or the code of a failed engine open or lookup
  WfpResult<bool> is_guard_block_active();
  WfpResult<bool> is_guard_base_installed();
  WfpResult<bool> is_tunnel_protection_complete();
  WfpResult<bool> is_multihop_protection_complete();
  WfpResult<bool> probe_multihop_filters();
  WfpResult<bool> is_maximum_boot_deny_installed();
  WfpResult<bool> is_update_boot_deny_installed();
  // Inside the caller's transaction.
  static WfpResult<bool> is_endpoint_filter_present(FirewallSession& session);

  Firewall& firewall() { return firewall_; }

 private:
  WfpResult<void> transaction(const std::function<WinCode(FirewallSession&)>& steps);
  WfpResult<bool> all_present(std::span<const Guid> keys);
  WfpResult<bool> boot_pair_installed(const Guid& v4, const Guid& v6);

  Firewall& firewall_;
  WfpSettings settings_;
  mutable std::mutex user_session_mutex_;
  std::optional<Ipv4> user_session_address_;

  // A probe's answer with the firewall's change number it was asked under: while the number stays,
  // the answer is given again without a session (the DNS forwarder asks for every query, the upkeep
  // round several times a second). Keyed by the probe's key list.
  struct KeptAnswer {
    const Guid* keys = nullptr;
    std::uint64_t change_number = 0;
    bool present = false;
  };
  std::mutex kept_mutex_;
  std::vector<KeptAnswer> kept_;
};

}  // namespace vuvo::wfp
