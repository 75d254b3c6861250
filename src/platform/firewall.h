#pragma once
// The filtering platform: a provider, a sublayer and filters addressed by fixed 16-byte keys, changed
// in all-or-nothing transactions and kept across restarts of the process and of the machine. Results
// are the platform's own 32-bit codes (success, an FWP_E_... code or a Win32 code), which callers
// translate into their own error codes.
//
// On Linux the objects live in a store under $VUVO_ROOT/var/lib/vuvo/wfp/, shared by every process
// through one lock, and every commit renders them into the nftables table `inet vuvo` in one atomic
// batch (docs/firewall.md).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/ipv4.h"

namespace vuvo::platform {

namespace fwstate {
struct State;
}

using WinCode = std::uint32_t;
template <class T>
using FwResult = std::expected<T, WinCode>;

namespace fwcode {
inline constexpr WinCode kSuccess = 0;
inline constexpr WinCode kAccessDenied = 5;           // ERROR_ACCESS_DENIED
inline constexpr WinCode kFileNotFound = 2;           // ERROR_FILE_NOT_FOUND
inline constexpr WinCode kInvalidData = 13;           // ERROR_INVALID_DATA
inline constexpr WinCode kNotSupported = 50;          // ERROR_NOT_SUPPORTED
inline constexpr WinCode kInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
inline constexpr WinCode kBufferOverflow = 111;       // ERROR_BUFFER_OVERFLOW
inline constexpr WinCode kNotFound = 1168;            // ERROR_NOT_FOUND
inline constexpr WinCode kGenFailure = 31;            // ERROR_GEN_FAILURE
inline constexpr WinCode kConditionNotFound = 0x80320002;
inline constexpr WinCode kFilterNotFound = 0x80320003;
inline constexpr WinCode kProviderNotFound = 0x80320005;
inline constexpr WinCode kSublayerNotFound = 0x80320007;
inline constexpr WinCode kAlreadyExists = 0x80320009;
inline constexpr WinCode kInUse = 0x8032000A;
inline constexpr WinCode kNoTxnInProgress = 0x8032000D;
inline constexpr WinCode kTxnInProgress = 0x8032000E;
inline constexpr WinCode kTimeout = 0x80320012;
}  // namespace fwcode

// A 16-byte key written as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct Guid {
  std::array<std::uint8_t, 16> bytes{};

  // Accepts upper and lower case, with or without the braces.
  static std::optional<Guid> parse(std::string_view text);
  std::string to_string() const;  // upper case, with braces
  bool operator==(const Guid&) const = default;
  auto operator<=>(const Guid&) const = default;
};

// Fixed keys in source: a malformed literal does not compile.
consteval Guid guid(const char (&text)[39]) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw "not a hexadecimal digit";
  };
  if (text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-')
    throw "not a braced key";
  Guid g{};
  int out = 0;
  for (int i = 1; i < 37;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    g.bytes[static_cast<std::size_t>(out++)] =
        static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    i += 2;
  }
  return g;
}

// Filter flags (FWPM_FILTER_FLAG_...).
inline constexpr std::uint32_t kFilterFlagPersistent = 0x1;
inline constexpr std::uint32_t kFilterFlagBoottime = 0x2;
inline constexpr std::uint32_t kFilterFlagClearActionRight = 0x8;
inline constexpr std::uint32_t kFilterFlagDisabled = 0x20;
// Provider and sublayer flag (FWPM_PROVIDER_FLAG_PERSISTENT, FWPM_SUBLAYER_FLAG_PERSISTENT).
inline constexpr std::uint32_t kObjectFlagPersistent = 0x1;

enum class Layer {
  ale_auth_connect_v4,
  ale_auth_connect_v6,
  outbound_ippacket_v4,
  outbound_ippacket_v6,
  inbound_transport_v4,
  outbound_transport_v4,
};
std::string_view layer_name(Layer layer);  // "FWPM_LAYER_ALE_AUTH_CONNECT_V4", ...
std::optional<Layer> layer_from_name(std::string_view name);

enum class Action : std::uint32_t { block = 0x1001, permit = 0x1002 };

enum class ConditionField {
  ip_remote_address,  // FWP_UINT32, first octet most significant
  ip_remote_port,     // FWP_UINT16
  ip_local_port,      // FWP_UINT16
  ip_protocol,        // FWP_UINT8
  ale_app_id,         // FWP_BYTE_BLOB_TYPE
  ip_local_interface, // FWP_UINT64 interface LUID
  interface_index,    // FWP_UINT32
  flags,              // FWP_UINT32
};
std::string_view condition_field_name(ConditionField field);
std::optional<ConditionField> condition_field_from_name(std::string_view name);

enum class MatchType { equal, not_equal, flags_all_set };
std::string_view match_type_name(MatchType match);
std::optional<MatchType> match_type_from_name(std::string_view name);

inline constexpr std::uint32_t kConditionFlagIsLoopback = 0x1;

// The application id of a program: on Linux the canonical path of its executable. Processes carry
// it as membership of the program's cgroup (see program_cgroup below).
struct AppId {
  std::string bytes;
  bool operator==(const AppId&) const = default;
};

struct Condition {
  ConditionField field = ConditionField::ip_remote_address;
  MatchType match = MatchType::equal;
  std::uint64_t number = 0;  // every field but ale_app_id
  AppId app_id;              // ale_app_id only
  bool operator==(const Condition&) const = default;

  static Condition remote_address(Ipv4 address, MatchType match = MatchType::equal);
  static Condition remote_port(std::uint16_t port);
  static Condition local_port(std::uint16_t port);
  static Condition protocol(std::uint8_t protocol);
  static Condition app(const AppId& id);
  static Condition local_interface(std::uint64_t luid, MatchType match = MatchType::equal);
  static Condition interface_index(std::uint32_t index, MatchType match);
  static Condition flags_all_set(std::uint32_t flags);
};

struct Provider {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  bool operator==(const Provider&) const = default;
};

struct Sublayer {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  Guid provider;
  std::uint16_t weight = 0;
  bool operator==(const Sublayer&) const = default;
};

// The whole filter record, as added and as read back.
struct Filter {
  Guid key;
  std::string name;
  std::uint32_t flags = 0;
  Guid provider;
  Layer layer = Layer::ale_auth_connect_v4;
  Guid sublayer;
  Action action = Action::block;
  std::uint8_t weight = 0;
  std::vector<Condition> conditions;
  bool operator==(const Filter&) const = default;
};

// One engine session. Objects are never tied to it: they outlive the session and the process.
// Changes made outside begin/commit run in a transaction of their own. Closing (destroying) a session
// with a transaction open aborts it.
class FirewallSession {
 public:
  virtual ~FirewallSession() = default;

  virtual WinCode begin_transaction() = 0;
  virtual WinCode commit_transaction() = 0;
  virtual WinCode abort_transaction() = 0;

  virtual WinCode add_provider(const Provider& provider) = 0;    // kAlreadyExists when the key exists
  virtual WinCode add_sublayer(const Sublayer& sublayer) = 0;    // kAlreadyExists, kProviderNotFound
  virtual WinCode delete_provider(const Guid& key) = 0;          // kProviderNotFound, kInUse
  virtual WinCode delete_sublayer(const Guid& key) = 0;          // kSublayerNotFound, kInUse
  virtual WinCode add_filter(const Filter& filter) = 0;          // kAlreadyExists, k...NotFound
  virtual WinCode delete_filter(const Guid& key) = 0;            // kFilterNotFound
  virtual FwResult<Filter> get_filter(const Guid& key) = 0;      // kFilterNotFound when absent
  virtual FwResult<std::vector<Filter>> list_filters() = 0;
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual FwResult<std::unique_ptr<FirewallSession>> open_session() = 0;
  // kFileNotFound when the program does not exist.
  virtual FwResult<AppId> get_app_id(const std::filesystem::path& program) = 0;
};

// ---- Linux implementation ----------------------------------------------------------------------

// The shape of the table `inet vuvo`: its chains with their hooks and, for each, the comment of every
// rule in order ("" for a rule without one). Rendering the store gives the shape the kernel must hold;
// reading the kernel gives the shape it does hold, so a flushed chain or a deleted rule shows.
struct TableChain {
  std::string name;
  std::string hook;      // "" for a chain without a hook
  int priority = 0;
  std::string policy;    // "" for a chain without a hook
  std::vector<std::string> rules;
  bool operator==(const TableChain&) const = default;
};
struct TableShape {
  std::vector<TableChain> chains;  // in name order
  bool operator==(const TableShape&) const = default;
};

// Where committed rules go. The nftables sink is the real one; tests of the store use a recording one.
class RulesetSink {
 public:
  virtual ~RulesetSink() = default;
  // Applies one nft batch atomically; a nonzero code when nothing was applied.
  virtual WinCode apply(const std::string& batch) = 0;
  // The generation the live table was rendered from; nullopt when the table is absent.
  virtual FwResult<std::optional<std::uint64_t>> live_generation() = 0;
  // The live table's shape; nullopt when the table is absent.
  virtual FwResult<std::optional<TableShape>> live_table() = 0;
};

// libnftables in the calling thread's network namespace.
class NftablesSink final : public RulesetSink {
 public:
  WinCode apply(const std::string& batch) override;
  FwResult<std::optional<std::uint64_t>> live_generation() override;
  FwResult<std::optional<TableShape>> live_table() override;
  // Text of the last failed batch's diagnostics, for logs and tests.
  const std::string& last_error() const { return last_error_; }

 private:
  std::string last_error_;
};

struct LinuxFirewallOptions {
  std::filesystem::path root = "/";  // the system root ($VUVO_ROOT)
  // Interface LUID to kernel interface index at render time (the ip_helper facility's conversion);
  // a LUID it cannot convert matches no interface.
  std::function<std::optional<std::uint32_t>(std::uint64_t)> luid_to_index;
  // The cgroup v2 folder under which program cgroups are kept; empty: found from /proc/self/mountinfo.
  std::filesystem::path cgroup2_mount;
  // How long a transaction waits for the store lock before kTimeout.
  std::uint32_t lock_wait_ms = 30000;
};

class LinuxFirewall final : public Firewall {
 public:
  LinuxFirewall(LinuxFirewallOptions options, RulesetSink& sink);

  FwResult<std::unique_ptr<FirewallSession>> open_session() override;
  FwResult<AppId> get_app_id(const std::filesystem::path& program) override;

  // The emulated machine start: forgets objects that do not survive a restart (no persistent or
  // boot-time flag), marks the boot phase ($VUVO_ROOT/run/vuvo/boot-phase) and renders the store,
  // boot-time filters included. The service manager emulation calls it before it starts services.
  WinCode boot_system();
  // The end of the boot phase: the service calls it once it runs; boot-time filters stay stored but
  // stop acting.
  WinCode end_boot_phase();
  bool in_boot_phase() const;

  // The cgroup of a program's application id (created when absent). A process carries the program's
  // identity for the firewall when it, or an ancestor cgroup of it, is this one; sockets keep the
  // cgroup they were created in, so a process must be placed before it opens sockets.
  FwResult<std::filesystem::path> program_cgroup(const AppId& app_id);
  // Moves a running process into the cgroup of `program`, after checking that the process runs that
  // very file (device and inode of /proc/<pid>/exe); kAccessDenied when it does not.
  WinCode place_process(pid_t pid, const std::filesystem::path& program);
  // Removes the program cgroups this system root made that are empty and that no stored filter names
  // any more (with the job groups dead processes left in them). Every commit does this; a process that
  // leaves its program's cgroup (the service at its end) calls it to take its own away too.
  WinCode remove_unused_program_cgroups();

  const LinuxFirewallOptions& options() const { return options_; }

 private:
  friend class LinuxFirewallSession;
  void remove_unused_program_cgroups_locked(const fwstate::State& state);
  LinuxFirewallOptions options_;
  RulesetSink& sink_;
};

}  // namespace vuvo::platform
