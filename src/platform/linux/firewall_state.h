#pragma once
// The firewall store's contents, their file form and their rendering into one nftables batch. Kept
// apart from the session code so the rendering can be read (and tested) on its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/firewall.h"

namespace vuvo::platform::fwstate {

struct State {
  std::uint64_t generation = 0;
  std::vector<Provider> providers;
  std::vector<Sublayer> sublayers;
  std::vector<Filter> filters;

  bool empty() const { return providers.empty() && sublayers.empty() && filters.empty(); }
  const Provider* find_provider(const Guid& key) const;
  const Sublayer* find_sublayer(const Guid& key) const;
  const Filter* find_filter(const Guid& key) const;
};

std::string serialize(const State& state);
// kInvalidData for anything but a well-formed store file.
FwResult<State> parse(std::string_view text);

// One change a transaction made. A journal record holds a transaction's changes in the order they
// were made, so replaying them gives the very state (object order included) the transaction left.
struct Change {
  enum class Kind { add_provider, add_sublayer, add_filter, delete_provider, delete_sublayer, delete_filter };
  Kind kind = Kind::add_filter;
  Provider provider;  // add_provider
  Sublayer sublayer;  // add_sublayer
  Filter filter;      // add_filter
  Guid key;           // the delete_... kinds
  bool operator==(const Change&) const = default;
};

// Applies one change with the engine's checks (kAlreadyExists, k...NotFound, kInUse); a change that
// fails leaves the state as it was.
WinCode apply_change(State& state, const Change& change);

// The journal appended after the snapshot: one record per committed transaction, framed as
//   u32 payload length (little-endian) | u32 CRC-32 of the payload | payload
// where the payload is the JSON {"generation": g, "changes": [...]} of the transaction that made
// generation g out of g - 1.
std::string encode_record(std::uint64_t generation, const std::vector<Change>& changes);
// The longest payload a reader takes; a longer frame reads as damaged, so such a transaction is
// written as a snapshot instead.
inline constexpr std::uint32_t kMaxRecordBytes = 4u << 20;

struct JournalRecord {
  std::uint64_t generation = 0;
  std::vector<Change> changes;
};
struct JournalRead {
  std::vector<JournalRecord> records;
  // Where the last whole record ends. Anything after it (a record torn by a crash or a power loss:
  // incomplete, or with a checksum that does not match) is not part of the store.
  std::size_t valid_end = 0;
};
// kInvalidData for a record whose checksum holds but whose payload is not a well-formed record:
// that is damage, not a torn write.
FwResult<JournalRead> read_journal(std::string_view bytes);

// Replays records onto a state: a record the state already holds (its generation not above the
// state's: the snapshot was written after it) is skipped, the next one applied. kInvalidData when a
// record does not follow the state or one of its changes does not apply.
WinCode replay(State& state, const std::vector<JournalRecord>& records);

// Whether the record of `changes`, made to `base` in this order, must be on disk before its commit
// returns: whether losing it (and every later record) in a power loss could leave the restarted
// machine letting through anything the transaction's result would not. That is any change to a
// provider or sublayer with the persistent flag or to a boot-time filter, a persistent block added
// and a persistent permit deleted. Losing a persistent permit's add or a persistent block's delete
// only leaves the machine stricter (first match in a chain ordered by weight: a missing accept or an
// extra drop never turns a drop into an accept), and objects without those flags are forgotten by
// the restart anyway.
bool must_reach_disk(const std::vector<Change>& changes, const State& base);

// How an application id is matched: the nft cgroupv2 path (relative to /sys/fs/cgroup) and level.
struct CgroupMatch {
  std::string path;
  unsigned level = 0;
};

struct RenderContext {
  bool boot_phase = false;
  std::function<std::optional<std::uint32_t>(std::uint64_t)> luid_to_index;
  std::function<FwResult<CgroupMatch>(const AppId&)> app_cgroup;
};

inline constexpr std::string_view kTable = "inet vuvo";

// The whole batch that replaces our table: it first makes sure the table exists, deletes it and
// defines it anew, so one nft transaction swaps the old rules for the new ones. An empty store
// removes the table.
FwResult<std::string> render(const State& state, const RenderContext& context);

struct Rendered {
  std::string batch;
  TableShape shape;  // the table the batch leaves in the kernel (no table for an empty store)
  std::vector<LiveRule> rules;  // every filter's rule, chain by chain in table order (handles 0)
};
// Without `with_batch` the batch is left empty: a caller that sends only the changing rules needs the
// shape and the rules alone, and the whole table's text is most of the rendering's cost.
FwResult<Rendered> render_with_shape(const State& state, const RenderContext& context, bool with_batch = true);

// The batch that turns a table holding `live` (rendered from the store of generation `from`) into the
// one `next` renders for generation `to`, keeping the table and its chains: the generation chain is
// renamed, the rules that go or change are deleted by handle and the new ones are inserted before the
// next rule kept in their chain (appended when none follows). `next.rules` come back with the handles
// of the rules kept; the added ones keep handle 0 until the kernel's echo names them.
struct Changes {
  std::string batch;
  std::vector<LiveRule> rules;
  std::size_t deleted = 0, added = 0;
  bool renamed = false;  // the generation chain was renamed (made anew)
};
Changes render_changes(const std::vector<LiveRule>& live, std::uint64_t from, const Rendered& next, std::uint64_t to);

// The rule one filter renders to in its layer's chain (handle 0); nullopt when it renders none: disabled,
// boot-time outside the boot phase, or with conditions that can never match.
FwResult<std::optional<LiveRule>> render_filter(const Filter& filter, const RenderContext& context);

// render_changes for a transaction whose changes are known, rendering and comparing only what it can
// have changed: the filters it added or deleted, and those whose rule depends on an interface LUID's
// conversion (which can change between commits). `live` is every rule the table holds for the store
// `base` (which `changes` turned into `next`), rendered in the same boot phase as `context`; every
// other filter's rule stays as it is. The result is what render_changes gives for the whole rendering
// of `next`.
FwResult<Changes> render_touched(std::vector<LiveRule> live, const State& base, const State& next,
                                 std::uint64_t to, const std::vector<Change>& changes,
                                 const RenderContext& context);

// The generation a table's shape names (its gen_<n> chain); nullopt when it names none.
std::optional<std::uint64_t> generation_of(const TableShape& shape);

}  // namespace vuvo::platform::fwstate
