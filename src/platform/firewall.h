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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "support/ipv4.h"

struct nft_ctx;  // libnftables

namespace vuvo::platform {

namespace fwstate {
struct State;
struct Change;
// One filter's rule in our table: its chain, its filter key, the text it was loaded from and the
// handle the kernel gave it.
struct LiveRule {
  std::string chain;
  std::string key;
  std::string text;
  std::uint64_t handle = 0;
  std::uint8_t weight = 0;  // the filter's: a chain's rules run from the highest, ties by key
};
}  // namespace fwstate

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
  // A number that stays the same while nothing a session could find has changed, told more cheaply
  // than a session opens: what a lookup found under one number is what it would find again while the
  // number is the same. nullopt when it cannot be told (every lookup then opens a session).
  virtual std::optional<std::uint64_t> change_number() { return std::nullopt; }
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

// Which ruleset the kernel holds, as cheaply as it can say: the network namespace (device and inode of
// its namespace file) and the kernel's ruleset generation there, which moves with every change anyone
// makes to any table of that namespace.
struct RulesetStamp {
  std::uint64_t netns_dev = 0;
  std::uint64_t netns_ino = 0;
  std::uint32_t generation = 0;
  bool operator==(const RulesetStamp&) const = default;
};

// A rule of our table as the kernel holds it: its chain, its comment (the filter key) and the handle
// the kernel gave it, by which a later batch deletes it or places another rule before it.
struct RuleHandle {
  std::string chain;
  std::string comment;
  std::uint64_t handle = 0;
  bool operator==(const RuleHandle&) const = default;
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
  // The stamp of the ruleset in force now; nullopt when it cannot be told, and then every session
  // compares the live table in full.
  virtual std::optional<RulesetStamp> ruleset_stamp() { return std::nullopt; }
  // Whether rule_handles works. A sink that cannot report handles gets every commit as a whole table
  // (the batch render() gives); one that can gets only the rules that change.
  virtual bool reports_handles() const { return false; }
  // Every commented rule of our table with its chain and handle.
  virtual FwResult<std::vector<RuleHandle>> rule_handles() { return std::unexpected(fwcode::kNotSupported); }
  // One chain of our table, by name, and one rule of it, by handle: nullopt when there is none. What
  // a commit reads back about the few rules it added instead of every rule of the table.
  virtual FwResult<std::optional<std::uint64_t>> chain_handle(const std::string& /*chain*/) {
    return std::unexpected(fwcode::kNotSupported);
  }
  virtual FwResult<std::optional<RuleHandle>> rule_at(const std::string& /*chain*/, std::uint64_t /*handle*/) {
    return std::unexpected(fwcode::kNotSupported);
  }
  // The rules the last applied batch added, with their handles, as the kernel told them when it
  // committed the batch; nullopt when the batch did not ask for them (or none was applied).
  virtual std::optional<std::vector<RuleHandle>> added_rules() const { return std::nullopt; }
  // The stamp of the ruleset the last applied batch's commit made, as the kernel told it when it
  // committed (nothing else can have changed the ruleset between the two); nullopt when it did not.
  virtual std::optional<RulesetStamp> committed_stamp() const { return std::nullopt; }
  // One firewall operation (a session's opening, a commit) on the calling thread, which changes no
  // namespace in between: a sink that works in the thread's namespace may tell it once per operation
  // instead of at every request. Operations nest; each begin has its end.
  virtual void begin_operation() {}
  virtual void end_operation() {}
};

// Holds one operation of a sink for a scope.
class RulesetOperation {
 public:
  explicit RulesetOperation(RulesetSink& sink) : sink_(sink) { sink_.begin_operation(); }
  ~RulesetOperation() { sink_.end_operation(); }
  RulesetOperation(const RulesetOperation&) = delete;
  RulesetOperation& operator=(const RulesetOperation&) = delete;

 private:
  RulesetSink& sink_;
};

// libnftables in the calling thread's network namespace. The sink keeps its libnftables context and
// its netlink socket open between calls (and makes new ones when the calling thread is in another
// namespace): closing a netfilter netlink socket waits until the kernel has released what the last
// batch deleted, a grace period of tens of milliseconds.
class NftablesSink final : public RulesetSink {
 public:
  NftablesSink() = default;
  NftablesSink(const NftablesSink&) = delete;
  NftablesSink& operator=(const NftablesSink&) = delete;
  ~NftablesSink() override;

  WinCode apply(const std::string& batch) override;
  FwResult<std::optional<std::uint64_t>> live_generation() override;
  FwResult<std::optional<TableShape>> live_table() override;
  // One NFT_MSG_GETGEN request and answer over netlink, in the calling thread's namespace.
  std::optional<RulesetStamp> ruleset_stamp() override;
  bool reports_handles() const override { return true; }
  // One NFT_MSG_GETRULE dump of our table over netlink. Not through libnftables: its listing prints
  // each program cgroup by searching the whole cgroup hierarchy for it.
  FwResult<std::vector<RuleHandle>> rule_handles() override;
  // One NFT_MSG_GETCHAIN / NFT_MSG_GETRULE request and its answer.
  FwResult<std::optional<std::uint64_t>> chain_handle(const std::string& chain) override;
  FwResult<std::optional<RuleHandle>> rule_at(const std::string& chain, std::uint64_t handle) override;
  // Within an operation the thread's namespace is read once (a look at it costs about 8 us here, and
  // a commit makes up to a dozen requests).
  void begin_operation() override;
  void end_operation() override;
  // A batch of the sink's own messages that adds at most kEchoedRules rules asks the kernel to echo
  // each added rule on commit (NLM_F_ECHO): the echo names its chain, handle and comment, so the
  // commit needs no request per added rule to learn its handle.
  std::optional<std::vector<RuleHandle>> added_rules() const override { return added_rules_; }
  static constexpr std::size_t kEchoedRules = 32;
  // The generation the last own batch's commit reported: its first message asks for an echo, and the
  // kernel then sends NFT_MSG_NEWGEN before the acknowledgement.
  std::optional<RulesetStamp> committed_stamp() const override { return committed_stamp_; }
  // Text of the last failed batch's diagnostics, for logs and tests.
  const std::string& last_error() const { return last_error_; }
  // How many batches went to the kernel as the sink's own netlink messages (not through libnftables).
  std::size_t netlink_batches() const { return netlink_batches_; }

  // A batch of single changes (chains of our table added or deleted by name, rules deleted by handle,
  // added or inserted at a position) as one nfnetlink batch; nullopt for any other text.
  struct NetlinkBatch {
    std::string bytes;
    std::uint32_t first_seq = 0, last_seq = 0;  // the batch head's and the last message's
    bool echoed = false;                          // its added rules ask for an echo
  };
  static std::optional<NetlinkBatch> encode_batch(const std::string& text, std::uint32_t first_seq);

 private:
  struct Netns {
    std::uint64_t dev = 0, ino = 0;
    bool operator==(const Netns&) const = default;
  };
  static std::optional<Netns> current_netns();
  ::nft_ctx* context_locked(unsigned output_flags);  // nullptr when none can be made
  int netlink_locked();                                    // -1 when none can be opened
  void close_netlink_locked();
  // Sends one request for our table (its attributes after the table's name) that is answered by one
  // message; `answer` gets it. nullopt for an answer of ENOENT, an error for anything else.
  FwResult<std::optional<bool>> ask_locked(std::uint16_t message, std::uint16_t table_attribute, const std::string& attributes,
                                           const std::function<void(std::uint16_t, std::string_view)>& answer);

  static constexpr std::size_t kMaxNetlinkBatch = 128 * 1024;  // well below a socket's send buffer
  WinCode send_batch_locked(const NetlinkBatch& batch);

  std::mutex mutex_;
  std::string last_error_;
  std::size_t netlink_batches_ = 0;
  std::optional<std::vector<RuleHandle>> added_rules_;  // the last batch's echo
  std::optional<RulesetStamp> committed_stamp_;         // the generation its commit reported
  ::nft_ctx* ctx_ = nullptr;
  Netns ctx_netns_;
  int netlink_fd_ = -1;
  Netns netlink_netns_;
  std::uint32_t netlink_seq_ = 0;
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
  // The journal is folded into a new snapshot once it would grow past this many bytes; 0: the larger
  // of 64 KiB and the snapshot's own size, so reading the store never costs more than about twice
  // the snapshot and writing snapshots costs, spread over the commits, a constant per record byte.
  std::size_t journal_bound = 0;
  // Tests: called at each step of a commit's write ("loaded", "appended", "flushed", "snapshot_written",
  // "snapshot_renamed", "journal_emptied"), so a test can stop the process at every one of them.
  std::function<void(std::string_view)> on_commit_step;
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

  // Moves when anything a session's answers depend on may have changed: the ruleset in force (its
  // namespace and the kernel's generation, which any commit of anyone moves, a foreign flush
  // included), the store's files, its folder's owner and write bits, the boot phase, or a commit of
  // an earlier version left in flight (then there is no number: such a session repairs first). A
  // handful of stats and one generation request, no lock and no read of the store.
  std::optional<std::uint64_t> change_number() override;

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

  // The cgroup v2 folder the program cgroups live under, its depth in the hierarchy and its path as
  // nftables names it (relative to /sys/fs/cgroup, or absolute outside it). Found once per object:
  // /proc/self/mountinfo is not read again for every program of every commit.
  struct CgroupBase {
    std::filesystem::path mount;
    unsigned depth = 0;
    std::string nft_path;
  };
  FwResult<CgroupBase> cgroup_base();

  // The store's two files as a stat tells them (all zero for a file that does not exist). Only our
  // commits change them, each under the exclusive lock. A stat alone does not tell every commit: a
  // record that goes into the zeros written ahead leaves the journal's size as it was, and two
  // commits within one tick of the file times (a few milliseconds where times are coarse: ramfs, or
  // kernels without fine-grained times) leave the same times.
  struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    // Who may write the file is part of what the store is trusted for: a change of mode or owner
    // moves the stamp even where file times are too coarse to show it.
    std::uint32_t mode = 0, uid = 0, gid = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // The two files' stamps and the store's mark, which moves with every commit: the generation of the
  // store the files hold (that of the journal's last record, or the snapshot's), read cheaply as the
  // generation of the store this process last read or wrote when the files still have its stamps and
  // the journal holds no record past that store's last one (8 bytes read where the next record would
  // begin). When it cannot be told so, the mark is one never given before (kUnseenMark set), so the
  // stamp equals no other and the store is read again.
  struct StoreStamp {
    FileStamp snapshot, journal;
    std::uint64_t mark = 0;
    bool operator==(const StoreStamp&) const = default;
  };
  static constexpr std::uint64_t kUnseenMark = std::uint64_t{1} << 63;
  // The stamp of the store files now, with its mark.
  std::optional<StoreStamp> store_identity();
  // The mark of `files` when this process knows it without reading the store: it last read or wrote
  // these files, or read their mark, and the journal holds no record past the one it knew.
  std::optional<std::uint64_t> known_mark(const StoreStamp& files);
  // The store as this process last read or wrote it: the state with the stamp of the files it came
  // from and where the journal's last whole record ends (the next record goes there).
  struct LoadedStore {
    StoreStamp stamp;
    std::size_t journal_end = 0;
    // Past journal_end the journal holds only zeros up to here (space written ahead for the next
    // records), or this is journal_end.
    std::size_t journal_zeros_end = 0;
    std::shared_ptr<const fwstate::State> state;
  };
  // The committed store; the caller holds the store lock. Read from the files only when their stamp moved.
  FwResult<LoadedStore> load_store();
  std::shared_ptr<const fwstate::State> loaded_if(const StoreStamp& stamp);
  void remember_loaded(LoadedStore loaded);

 private:
  friend class LinuxFirewallSession;
  void remove_unused_program_cgroups_locked(const fwstate::State& state);

  // What a full comparison of the live table with the store was made against: the ruleset, the store
  // files and the boot phase (the rules rendered depend on nothing else). While all three are
  // unchanged the comparison would find what it found then.
  struct Verified {
    RulesetStamp ruleset;
    StoreStamp store;
    bool boot_phase = false;
    bool operator==(const Verified&) const = default;
  };
  std::optional<Verified> verification_basis();
  std::optional<Verified> verification_basis_at(const RulesetStamp& ruleset, bool boot_phase);
  // After a load this process knows to be the only change since a stamp: the live table is the store's.
  void remember_verified_at(const RulesetStamp& ruleset, bool boot_phase);
  bool still_verified(const Verified& basis);
  void remember_verified(const Verified& basis);

  LinuxFirewallOptions options_;
  RulesetSink& sink_;
  // The rules of our table as the last batch of this process left them, with their handles: valid while
  // the ruleset's stamp is the one taken right after that batch (nobody has committed anything since),
  // so the next commit can delete and insert single rules instead of loading the whole table.
  struct LiveRules {
    RulesetStamp stamp;
    std::uint64_t generation = 0;  // of the store the rules were rendered from
    bool boot_phase = false;       // what the rendering assumed
    std::vector<fwstate::LiveRule> rules;
  };
  // Hands the record over (none is kept meanwhile) when it stands for that ruleset and generation.
  std::optional<LiveRules> take_live_rules(const RulesetStamp& stamp, std::uint64_t generation);
  void remember_live_rules(std::optional<LiveRules> rules);
  // A second copy of the committed store for the next transaction to stage its changes in, so that
  // beginning one copies no filter: the state the last commit started from, brought to the committed
  // one by applying that commit's changes again (the journal's replay, which gives the very state).
  // Taken only for the store files of `stamp`, which the committed state came from.
  struct Spare {
    StoreStamp stamp;
    std::shared_ptr<fwstate::State> state;  // shared: the header does not see the state's definition
  };
  std::shared_ptr<fwstate::State> take_spare(const StoreStamp& stamp, std::uint64_t generation);
  // `old`: the state the commit started from, reused only when nothing else holds it any more.
  void keep_spare(std::shared_ptr<const fwstate::State> old, const std::vector<fwstate::Change>& changes);

  std::mutex verified_mutex_;
  std::optional<Verified> verified_;
  std::optional<LiveRules> live_rules_;
  std::optional<LoadedStore> loaded_;
  std::optional<Spare> spare_;
  std::optional<CgroupBase> cgroup_base_;
  // What the last change number was given for; a new number for anything else, never one again.
  struct Numbered {
    Verified basis;
    std::array<std::uint64_t, 4> folder{};  // device, inode, owner, group and other write bits
    bool operator==(const Numbered&) const = default;
  };
  std::optional<Numbered> numbered_;
  std::uint64_t change_number_ = 0;
  // The program cgroups' record as last read, with the stamp of the file it was read from.
  struct CgroupRecord {
    FileStamp stamp;
    std::set<std::string> names;
    std::size_t lines = 0;
  };
  std::optional<CgroupRecord> cgroup_record_;
  std::uint64_t unseen_marks_ = 0;  // under verified_mutex_
  // The mark last read from files this process had no store of (their stamps, the mark, where the
  // journal's last whole record ended; no state).
  std::optional<LoadedStore> marked_;
};

}  // namespace vuvo::platform
