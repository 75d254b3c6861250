#pragma once
// The WireGuard driver library as the service and the recovery tool use it: load the pinned library,
// create or open an adapter, hand it its keys, endpoint and allowed IPs, set it up or down, read the
// first peer's last handshake, close it.
//
// The library is reference-counted: every adapter keeps the library that made it alive, and the
// library goes when its last holder lets go. Closing a created adapter removes it; closing an opened
// one only lets go of the handle (the recovery tool sets the adapter down and leaves it in place).
//
// On Linux each created adapter is one wireguard-go process on its own TUN device, inside a job, driven
// through wireguard-go's text control socket (docs/wireguard.md).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns_settings.h"
#include "platform/firewall.h"  // Guid
#include "support/endpoint_address.h"
#include "support/error.h"
#include "support/hex.h"
#include "support/secret.h"

namespace vuvo::platform {

class IpHelper;
class ProcessLauncher;
class Random;

using WireGuardPublicKey = std::array<std::uint8_t, 32>;

// The product's one adapter (the name the service creates and the recovery tool opens), and the
// file in the service folder that stands for the driver library.
inline constexpr std::string_view kWireGuardAdapterName = "ROZI VIR";
inline constexpr std::string_view kWireGuardLibraryFile = "wireguard-go";

struct WireGuardAllowedIp {
  IpAddress address;
  std::uint8_t prefix_length = 0;
};

struct WireGuardPeerSettings {
  WireGuardPublicKey public_key{};
  SecretBytes preshared_key;  // empty: none; otherwise 32 bytes
  std::optional<std::uint16_t> persistent_keepalive;  // seconds
  EndpointAddress endpoint;
  std::vector<WireGuardAllowedIp> allowed_ips;
};

// What the adapter is configured with; every key wipes itself when the record goes.
struct WireGuardConfiguration {
  SecretBytes private_key;  // 32 bytes
  std::uint16_t listen_port = 0;
  bool replace_peers = true;
  std::vector<WireGuardPeerSettings> peers;
};

// A peer as the adapter reports it.
struct WireGuardPeerStatus {
  WireGuardPublicKey public_key{};
  // 100-nanosecond intervals since 1601-01-01 UTC; 0: no handshake yet.
  std::uint64_t last_handshake = 0;
};

enum class WireGuardAdapterState { down, up };

class WireGuardAdapter {
 public:
  // Destruction closes the adapter (see close()).
  virtual ~WireGuardAdapter() = default;
  virtual std::uint64_t luid() const = 0;
  // The system's name of the adapter (at most 15 characters on Linux).
  virtual const std::string& system_name() const = 0;
  // Error "configuration_failed".
  virtual Result<void> set_configuration(const WireGuardConfiguration& configuration) = 0;
  // Error "state_failed".
  virtual Result<void> set_state(WireGuardAdapterState state) = 0;
  // Error "state_failed".
  virtual Result<WireGuardAdapterState> state() = 0;
  // The peers with their last handshake (keys the adapter holds are never handed out). Error
  // "configuration_failed".
  virtual Result<std::vector<WireGuardPeerStatus>> peers() = 0;
  // A created adapter is removed (its process ended, its device gone); an opened one is only let go.
  // Idempotent.
  virtual void close() = 0;
};

class WireGuardLibrary {
 public:
  virtual ~WireGuardLibrary() = default;
  // `name` is the adapter's name (the product's adapter name; the system name is derived from it),
  // `tunnel_type` a second label kept with it. Errors "adapter_exists", "adapter_failed".
  virtual Result<std::unique_ptr<WireGuardAdapter>> create_adapter(std::string_view name,
                                                                   std::string_view tunnel_type,
                                                                   const Guid& requested_guid) = 0;
  // An adapter that this or another process created, by the name it was created with. Errors
  // "not_found", "adapter_failed".
  virtual Result<std::unique_ptr<WireGuardAdapter>> open_adapter(std::string_view name) = 0;
};

class WireGuardDriver {
 public:
  virtual ~WireGuardDriver() = default;
  // Loads the library file after checking it against the pin. What is later run is the same bytes:
  // a file that changes after the load never starts. Errors "backend_missing" (unreadable),
  // "backend_hash_mismatch", "backend_load_failed".
  virtual Result<std::shared_ptr<WireGuardLibrary>> load(const std::filesystem::path& library,
                                                         const Sha256Digest& pin) = 0;
};

// Converts between Unix time and the 100-nanosecond count since 1601 the driver reports.
std::uint64_t windows_file_time(std::chrono::system_clock::time_point time);
std::optional<std::chrono::system_clock::time_point> from_windows_file_time(std::uint64_t file_time);

// ---- Linux implementation -------------------------------------------------------------------------

struct LinuxWireGuardSettings {
  std::filesystem::path root = "/";  // system root: the adapter records live under run/vuvo/wireguard
  // Where wireguard-go puts its control sockets (its own fixed place).
  std::filesystem::path socket_folder = "/var/run/wireguard";
  std::chrono::milliseconds start_timeout{5000};
  std::chrono::milliseconds control_timeout{5000};
  // The per-interface DNS store. A removed adapter takes its DNS settings with it, as a deleted
  // adapter does on Windows; without a store there is nothing to clear.
  DnsSettings* dns_settings = nullptr;
  // Making the driver removes the adapters whose creator has ended (the service does). The recovery
  // tool only sets the adapter down and must leave it in place, so it turns this off.
  bool remove_orphaned_adapters = true;
};

// The launcher runs the program (pinned, in a job per adapter); the IP helper names adapters by LUID;
// the random source makes each adapter's control-socket name unique.
std::unique_ptr<WireGuardDriver> make_linux_wireguard_driver(ProcessLauncher& launcher, IpHelper& ip_helper,
                                                             Random& random, LinuxWireGuardSettings settings);

}  // namespace vuvo::platform
