// The filter builders, the kill switch operations and the probes against the real store with a
// recording ruleset sink: no root, no nftables.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "platform/linux/firewall_state.h"
#include "support/files.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::wfp {
namespace {

using namespace vuvo::wfp::testing;
using platform::Action;
using platform::ConditionField;
using platform::MatchType;

Ipv4 ip(const char* text) { return *parse_ipv4(text); }

class WfpStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_store_root("vuvo-wfp");
    ASSERT_FALSE(root_.empty());
    programs_.emplace(root_);
    options_.root = root_;
    options_.cgroup2_mount = root_ / "cgroup";
    options_.luid_to_index = [](std::uint64_t luid) { return std::optional<std::uint32_t>(luid & 0xffff); };
    firewall_.emplace(options_, sink_);
    wfp_.emplace(*firewall_, programs_->settings);
  }
  void TearDown() override { remove_store_root(root_); }

  std::vector<platform::Filter> filters() {
    auto session = firewall_->open_session();
    EXPECT_TRUE(session);
    auto list = (*session)->list_filters();
    EXPECT_TRUE(list);
    return list ? *list : std::vector<platform::Filter>{};
  }
  std::vector<Guid> keys() {
    std::vector<Guid> out;
    for (const auto& f : filters()) out.push_back(f.key);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::optional<platform::Filter> filter(const Guid& k) {
    auto session = firewall_->open_session();
    auto found = lookup_wfp_filter(**session, k);
    EXPECT_TRUE(found);
    return *found;
  }
  // Rewrites one stored record, as a crash or another program might have left it.
  void edit(const Guid& k, const std::function<void(platform::Filter&)>& change) {
    auto session = firewall_->open_session();
    ASSERT_EQ((*session)->begin_transaction(), 0u);
    auto f = (*session)->get_filter(k);
    ASSERT_TRUE(f);
    change(*f);
    ASSERT_EQ((*session)->delete_filter(k), 0u);
    ASSERT_EQ((*session)->add_filter(*f), 0u);
    ASSERT_EQ((*session)->commit_transaction(), 0u);
  }
  void guard() { ASSERT_TRUE(wfp_->apply_guard_filters(GuardRequest{ip("203.0.113.7"), programs_->service})); }
  fs::path store_dir() const { return root_ / "var/lib/vuvo/wfp"; }
  std::string journal_file() const {
    return files::read_file(store_dir() / "objects.journal", {.max_bytes = 1u << 24}).value_or("");
  }
  // The journal's records (and whatever follows them), without the zeros written ahead of the next.
  std::string journal() const {
    std::string bytes = journal_file();
    bytes.erase(bytes.find_last_not_of('\0') + 1);
    return bytes;
  }
  // The whole store in the single-file form: the snapshot with the journal replayed onto it.
  std::string whole_store() {
    auto state = platform::fwstate::parse(*files::read_file(store_dir() / "objects.json"));
    auto read = platform::fwstate::read_journal(journal());
    EXPECT_TRUE(state && read);
    EXPECT_EQ(platform::fwstate::replay(*state, read->records), 0u);
    return platform::fwstate::serialize(*state);
  }
  // What another process, with no copy of the store in memory, finds in it.
  std::vector<platform::Filter> filters_seen_afresh() {
    RecordingSink sink;
    platform::LinuxFirewall fresh(options_, sink);
    auto session = fresh.open_session();
    EXPECT_TRUE(session) << session.error();
    if (!session) return {};
    auto list = (*session)->list_filters();
    EXPECT_TRUE(list) << list.error();
    return list ? *list : std::vector<platform::Filter>{};
  }
  static std::vector<Guid> sorted(std::vector<Guid> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  fs::path root_;
  std::optional<ProgramSet> programs_;
  platform::LinuxFirewallOptions options_;
  RecordingSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<Wfp> wfp_;
};

// ---- the builders against the filter tables --------------------------------------------------------

TEST(WfpFilters, EveryBuilderWritesItsRowExactly) {
  const AppId app{"/x"};
  const Ipv4 a = ip("198.51.100.9");
  const MultihopRequest m{0x6000001, 7, ip("198.51.100.30"), 51820, 40000, "/x"};
  struct Row {
    FilterSpec spec;
    const char* key;
    const char* name;
    Layer layer;
    Action action;
    int weight;
    std::uint32_t flags;
    std::vector<ConditionField> fields;
  };
  using F = ConditionField;
  const auto P = platform::kFilterFlagPersistent;
  const Row rows[] = {
      {permit_user_session_https(app, a), "{F0E2E6C9-0776-497C-ADE6-973C63D3FA01}", "VUVO user session HTTPS",
       Layer::ale_auth_connect_v4, Action::permit, 14, P, {F::ale_app_id, F::ip_remote_address, F::ip_protocol, F::ip_remote_port}},
      {block_guarded_outbound_ipv4(), "{B99DF08C-19E2-58ED-A111-27F6DF377D1E}", "VUVO guarded outbound IPv4",
       Layer::ale_auth_connect_v4, Action::block, 1, P, {}},
      {block_guarded_outbound_ipv6(), "{F7950A12-473A-5E1C-AAEB-CF5302D26CD4}", "VUVO guarded outbound IPv6",
       Layer::ale_auth_connect_v6, Action::block, 1, P, {}},
      {permit_loopback_ipv4(), "{32956201-4585-5CD8-A758-F63C1BC160BB}", "VUVO IPv4 loopback",
       Layer::ale_auth_connect_v4, Action::permit, 12, P, {F::flags}},
      {permit_loopback_ipv6(), "{6821F33E-86B5-5CCB-BB19-7AC064D6D333}", "VUVO IPv6 loopback",
       Layer::ale_auth_connect_v6, Action::permit, 12, P, {F::flags}},
      {permit_control_https(app, a), "{4BCFEBAE-C36D-5B2B-80CB-BAEDF01E2AC9}", "VUVO control HTTPS",
       Layer::ale_auth_connect_v4, Action::permit, 14, P, {F::ale_app_id, F::ip_remote_address, F::ip_protocol, F::ip_remote_port}},
      {permit_wireguard_endpoint(a, 51820, 40000), "{5071874B-C8FC-57DF-86C7-1FC4BF23B0BF}",
       "VUVO current WireGuard endpoint", Layer::ale_auth_connect_v4, Action::permit, 13, P,
       {F::ip_remote_address, F::ip_protocol, F::ip_remote_port, F::ip_local_port}},
      {permit_openvpn_endpoint(app, a, 1194, 17), "{5071874B-C8FC-57DF-86C7-1FC4BF23B0BF}",
       "VUVO current OpenVPN endpoint", Layer::ale_auth_connect_v4, Action::permit, 13, P,
       {F::ale_app_id, F::ip_remote_address, F::ip_remote_port, F::ip_protocol}},
      {permit_dhcp_renewal(), "{1F4C6D9B-60A6-5EF4-8AFB-7DDBD5D8F775}", "VUVO DHCP renewal",
       Layer::ale_auth_connect_v4, Action::permit, 11, P, {F::ip_protocol, F::ip_local_port, F::ip_remote_port}},
      {permit_tunnel_interface(5), "{90AC35AA-F825-58B6-8744-803654A978AC}", "VUVO tunnel interface",
       Layer::ale_auth_connect_v4, Action::permit, 15, P, {F::ip_local_interface}},
      {permit_dns_bootstrap_udp(app, a), "{C08D70BF-6726-5EA1-917F-90576D9E2DDF}", "VUVO endpoint DNS bootstrap UDP",
       Layer::ale_auth_connect_v4, Action::permit, 14, P, {F::ale_app_id, F::ip_remote_address, F::ip_protocol, F::ip_remote_port}},
      {permit_dns_bootstrap_tcp(app, a), "{98E481BB-E14C-5C2F-8C51-2340EE378F43}", "VUVO endpoint DNS bootstrap TCP",
       Layer::ale_auth_connect_v4, Action::permit, 14, P, {F::ale_app_id, F::ip_remote_address, F::ip_protocol, F::ip_remote_port}},
      {permit_nested_transport_via_entry(m, app), "{2B785B1B-CFF8-5C98-96C0-17E5BC4CB986}",
       "VUVO nested transport via entry only", Layer::ale_auth_connect_v4, Action::permit, 13, P,
       {F::ale_app_id, F::ip_local_interface, F::ip_remote_address, F::ip_protocol, F::ip_remote_port, F::ip_local_port}},
      {block_exit_endpoint_outside_entry(m), "{5E3451CE-E5BD-5BF9-B635-8A10451FF2F0}",
       "VUVO forbid exit endpoint outside entry", Layer::outbound_ippacket_v4, Action::block, 13, P,
       {F::ip_remote_address, F::interface_index}},
      {block_nested_inbound_off_entry(m), "{3FA01A8A-D13B-5BE1-A66C-1C5BFC6B0459}", "VUVO nested inbound entry interface",
       Layer::inbound_transport_v4, Action::block, 13, P, {F::ip_protocol, F::ip_local_port, F::ip_local_interface}},
      {block_nested_inbound_unauthorized_peer(m), "{CF8CDCBE-A6A8-5439-AA7D-BA2F177F2DF3}",
       "VUVO nested inbound authorized peer", Layer::inbound_transport_v4, Action::block, 13, P,
       {F::ip_protocol, F::ip_local_port, F::ip_remote_address}},
      {block_entry_only_application_transport(m), "{ADBD02C5-F583-5D14-AE14-09D0B1B64FBA}",
       "VUVO prohibit entry-only application transport", Layer::outbound_transport_v4, Action::block, 1, P,
       {F::ip_local_interface}},
      {permit_inner_ciphertext_transport(m), "{77E5DC65-9A64-59BD-A66A-0B298A177C35}",
       "VUVO authorized inner ciphertext transport", Layer::outbound_transport_v4, Action::permit, 13, P,
       {F::ip_local_interface, F::ip_remote_address, F::ip_protocol, F::ip_remote_port, F::ip_local_port}},
      {block_maximum_boot_ipv4(), "{F0E2E6C9-0776-497C-ADE6-973C63D3FA04}", "VUVO maximum boot deny",
       Layer::outbound_ippacket_v4, Action::block, 1, platform::kFilterFlagBoottime, {}},
      {block_maximum_boot_ipv6(), "{F0E2E6C9-0776-497C-ADE6-973C63D3FA06}", "VUVO maximum boot deny",
       Layer::outbound_ippacket_v6, Action::block, 1, platform::kFilterFlagBoottime, {}},
      {block_update_boot_ipv4(), "{803A6390-93FA-4D27-A65E-D752F2610F01}", "VUVO update boot deny",
       Layer::outbound_ippacket_v4, Action::block, 1, platform::kFilterFlagBoottime, {}},
      {block_update_boot_ipv6(), "{803A6390-93FA-4D27-A65E-D752F2610F02}", "VUVO update boot deny",
       Layer::outbound_ippacket_v6, Action::block, 1, platform::kFilterFlagBoottime, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.spec.key.to_string(), row.key);
    EXPECT_EQ(row.spec.name, row.name);
    EXPECT_EQ(row.spec.layer, row.layer);
    EXPECT_EQ(row.spec.action, row.action);
    EXPECT_EQ(row.spec.weight, row.weight);
    EXPECT_EQ(row.spec.flags, row.flags);
    std::vector<ConditionField> fields;
    for (const auto& c : row.spec.conditions) fields.push_back(c.field);
    EXPECT_EQ(fields, row.fields);
  }
  // The values and match types that the field list above does not show.
  const auto& mh13 = block_exit_endpoint_outside_entry(m).conditions;
  EXPECT_EQ(mh13[1].match, MatchType::not_equal);
  EXPECT_EQ(mh13[1].number, 7u);
  EXPECT_EQ(block_nested_inbound_off_entry(m).conditions[2].match, MatchType::not_equal);
  EXPECT_EQ(block_nested_inbound_unauthorized_peer(m).conditions[2].match, MatchType::not_equal);
  EXPECT_EQ(permit_dhcp_renewal().conditions[0].number, 17u);
  EXPECT_EQ(permit_dhcp_renewal().conditions[1].number, 68u);
  EXPECT_EQ(permit_dhcp_renewal().conditions[2].number, 67u);
  EXPECT_EQ(permit_control_https(app, a).conditions[1].number, 0xC6336409u);
  EXPECT_EQ(permit_openvpn_endpoint(app, a, 443, 6).conditions[3].number, 6u);
}

TEST(WfpFilters, PlatformCodesTravelAsErrors) {
  EXPECT_EQ(to_result(WfpResult<bool>(std::unexpected(code::kFilterNotFound))).error().code, "wfp_80320003");
  EXPECT_EQ(to_result(WfpResult<void>(std::unexpected(code::kInvalidParameter))).error().code, "wfp_00000057");
  EXPECT_EQ(*to_result(WfpResult<bool>(true)), true);
  EXPECT_TRUE(to_result(WfpResult<void>()));
}

TEST(WfpFilters, UsableRemoteAddressRule) {
  for (const char* refused : {"0.0.0.0", "127.0.0.1", "127.255.0.9", "224.0.0.1", "239.1.1.1"})
    EXPECT_FALSE(is_usable_remote_ipv4(ip(refused))) << refused;
  for (const char* usable : {"0.0.0.1", "126.255.255.255", "128.0.0.1", "223.255.255.255", "240.0.0.1"})
    EXPECT_TRUE(is_usable_remote_ipv4(ip(usable))) << usable;
}

// ---- engine ----------------------------------------------------------------------------------------

TEST_F(WfpStore, EngineKeepsTheWholeRecordAndItsCodes) {
  guard();
  const auto permit = filter(key::kLoopbackV4);
  ASSERT_TRUE(permit);
  EXPECT_EQ(permit->flags, platform::kFilterFlagPersistent | platform::kFilterFlagClearActionRight);
  EXPECT_EQ(permit->sublayer, kSublayerKey);
  EXPECT_EQ(permit->provider, kProviderKey);
  EXPECT_EQ(permit->conditions, permit_loopback_ipv4().conditions);
  const auto block = filter(key::kGuardedOutboundV4);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->flags, platform::kFilterFlagPersistent);

  auto session = firewall_->open_session();
  EXPECT_EQ(add_wfp_filter(**session, block_guarded_outbound_ipv4()), code::kAlreadyExists);
  EXPECT_EQ((*session)->delete_filter(key::kDnsBootstrapUdp), code::kFilterNotFound);
  EXPECT_EQ(delete_wfp_filter(**session, key::kDnsBootstrapUdp), code::kSuccess);
  EXPECT_EQ(filter(key::kDnsBootstrapUdp), std::nullopt);
  EXPECT_EQ((*session)->delete_sublayer(kSublayerKey), code::kInUse);
  EXPECT_EQ((*session)->delete_provider(kProviderKey), code::kInUse);
  EXPECT_EQ((*session)->commit_transaction(), code::kNoTxnInProgress);
  // A second apply of the same set: provider and sublayer exist, every filter is replaced.
  guard();
  EXPECT_EQ(filters().size(), 6u);
}

// Another process holds the store lock: a transaction waits without polling, takes the lock the
// moment it is let go, and gives up at its deadline, also on a thread that blocks every signal (the
// wake-up at the deadline must still reach it). A shared holder does not hold up a lookup.
TEST_F(WfpStore, StoreLockWaitEndsWhenTheHolderLetsGoOrAtTheDeadline) {
  guard();
  options_.lock_wait_ms = 400;
  wfp_.reset();
  firewall_.reset();
  firewall_.emplace(options_, sink_);
  wfp_.emplace(*firewall_, programs_->settings);
  const fs::path lock = root_ / "var/lib/vuvo/wfp/lock";
  using Clock = std::chrono::steady_clock;
  auto on_quiet_thread = [](const std::function<void()>& fn) {
    std::thread t([&] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      fn();
    });
    t.join();
  };
  const int holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);

  // Opening a session reads the store, so both are opened before the lock is taken from outside.
  auto first = firewall_->open_session();
  auto second = firewall_->open_session();
  ASSERT_TRUE(first && second);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  on_quiet_thread([&] {
    auto& session = first;
    const auto start = Clock::now();
    EXPECT_EQ((*session)->begin_transaction(), code::kTimeout);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    EXPECT_LT(waited, std::chrono::milliseconds(700));
  });

  Clock::time_point released;
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    released = Clock::now();
    ::flock(holder, LOCK_UN);
  });
  on_quiet_thread([&] {
    auto& session = second;
    ASSERT_EQ((*session)->begin_transaction(), 0u);
    const auto taken = Clock::now();
    letting_go.join();
    EXPECT_LT(taken - released, std::chrono::milliseconds(100));
    ASSERT_EQ((*session)->commit_transaction(), 0u);
  });

  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  const auto start = Clock::now();
  const auto active = wfp_->is_guard_block_active();
  ASSERT_TRUE(active);
  EXPECT_TRUE(*active);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(300));
  ::close(holder);
}

TEST_F(WfpStore, FailedStepLeavesStoreAndRulesetAsTheyWere) {
  guard();
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  const auto before = filters();
  const auto batches = sink_.batches.size();

  // The desktop program's application id is the last lookup of the apply: by then all seventeen keys
  // have been deleted and the control permit added.
  wfp_->store_user_session_address(ip("203.0.113.9"));
  fs::remove(programs_->settings.desktop_program);
  EXPECT_EQ(wfp_->apply_guard_filters(GuardRequest{ip("203.0.113.8"), programs_->service}).error(),
            code::kFileNotFound);
  EXPECT_EQ(filters(), before);
  EXPECT_EQ(sink_.batches.size(), batches);
  wfp_->store_user_session_address(std::nullopt);

  // nftables refusing the batch: nothing of the store changes either.
  write_program(programs_->settings.desktop_program);
  sink_.refuse = true;
  EXPECT_EQ(wfp_->apply_guard_filters(std::nullopt).error(), code::kGenFailure);
  sink_.refuse = false;
  EXPECT_EQ(filters(), before);
  EXPECT_FALSE(fs::exists(root_ / "var/lib/vuvo/wfp/objects.next"));
}

TEST_F(WfpStore, StoreIsSeenByAnotherProcessAndNotWritableByOthers) {
  guard();
  const pid_t child = ::fork();
  if (child == 0) {
    RecordingSink sink;
    platform::LinuxFirewall other(options_, sink);
    Wfp probe(other, programs_->settings);
    auto active = probe.is_guard_block_active();
    ::_exit(active && *active ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto store = root_ / "var/lib/vuvo/wfp/objects.json";
  auto info = files::stat_nofollow(store);
  EXPECT_EQ(info->mode & 022, 0u);
  EXPECT_EQ(files::stat_nofollow(store.parent_path())->mode & 022, 0u);
  // A store that others could have written is not believed.
  ::chmod(store.c_str(), 0666);
  EXPECT_EQ(wfp_->is_guard_block_active().error(), code::kAccessDenied);
  ::chmod(store.c_str(), 0644);
  files::replace_file(store, "{\"version\":1}", {}, 0644);
  EXPECT_EQ(wfp_->is_guard_block_active().error(), code::kInvalidData);
}

TEST_F(WfpStore, ProbeRendersAgainWhateverDiffersInTheLiveTableAndNothingElse) {
  using platform::TableShape;
  const auto guard_key = key::kGuardedOutboundV4.to_string();
  auto chain = [](TableShape& t, const char* name) -> platform::TableChain& {
    return *std::find_if(t.chains.begin(), t.chains.end(), [&](auto& c) { return c.name == name; });
  };
  const std::pair<const char*, std::function<void(TableShape&)>> edits[] = {
      {"unchanged", [](TableShape&) {}},
      {"table flushed", [](TableShape& t) { for (auto& c : t.chains) c.rules.clear(); }},
      {"one rule deleted", [&](TableShape& t) { std::erase(chain(t, "ale_connect_v4").rules, guard_key); }},
      {"a rule of someone else's", [&](TableShape& t) { chain(t, "ale_connect_v4").rules.insert(chain(t, "ale_connect_v4").rules.begin(), "x"); }},
      {"rules reordered", [&](TableShape& t) { auto& r = chain(t, "ale_connect_v4").rules; std::reverse(r.begin(), r.end()); }},
      {"a chain's policy", [&](TableShape& t) { chain(t, "ale_connect_v6").policy = "drop"; }},
      {"a chain's hook priority", [&](TableShape& t) { chain(t, "outbound_ippacket_v4").priority = 11; }},
      {"a chain deleted", [&](TableShape& t) { std::erase_if(t.chains, [](auto& c) { return c.name == "inbound_transport_v4"; }); }},
  };
  guard();
  for (const auto& [what, edit] : edits) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(sink_.table);
    const TableShape rendered = *sink_.table;
    edit(*sink_.table);
    const bool differs = *sink_.table != rendered;
    const auto batches = sink_.batches.size();
    auto active = wfp_->is_guard_block_active();
    ASSERT_TRUE(active.has_value()) << active.error();
    EXPECT_TRUE(*active);
    EXPECT_EQ(sink_.batches.size(), batches + (differs ? 1 : 0));
    EXPECT_EQ(sink_.table, rendered);
  }
}

TEST_F(WfpStore, CommitCutShortIsFinishedOrForgottenByTheLiveGeneration) {
  // The layout an earlier version left: the whole store in objects.json, a commit in flight as
  // objects.next, no journal.
  guard();
  const auto dir = store_dir();
  const auto committed = whole_store();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000005));
  const auto after = whole_store();
  fs::remove(dir / "objects.journal");

  // The crash came after the ruleset swap: the next store is in force and is kept.
  files::replace_file(dir / "objects.json", committed, {}, 0644);
  files::replace_file(dir / "objects.next", after, {}, 0644);
  EXPECT_TRUE(filter(key::kTunnelInterface));
  EXPECT_FALSE(fs::exists(dir / "objects.next"));

  // The crash came before the swap: the next store is dropped and the ruleset stays.
  files::replace_file(dir / "objects.next", committed, {}, 0644);
  const auto batches = sink_.batches.size();
  EXPECT_TRUE(filter(key::kTunnelInterface));
  EXPECT_EQ(sink_.batches.size(), batches);

  // Such a store takes its next commit in a journal beside it and is not rewritten.
  const auto snapshot = *files::read_file(dir / "objects.json");
  ASSERT_TRUE(wfp_->remove_multihop_filters());
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  EXPECT_EQ(*files::read_file(dir / "objects.json"), snapshot);
  EXPECT_FALSE(journal().empty());
  EXPECT_EQ(filters_seen_afresh(), filters());
  EXPECT_TRUE(filter(key::kCurrentEndpoint));
}

TEST_F(WfpStore, JournalTornAnywhereInItsLastRecordLoadsToTheTransactionBeforeAndTakesTheNextAfterIt) {
  guard();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000005));
  const auto before = filters();
  const std::string whole_before = journal();
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  const auto after = filters();
  const std::string whole = journal();
  ASSERT_GT(whole.size(), whole_before.size());
  ASSERT_EQ(whole.substr(0, whole_before.size()), whole_before);

  // Every cut inside the last record, and the same length filled with zeros (what a power loss can
  // leave of a file whose size reached the disk before its data), reads as the record before it.
  auto read_through = [](const std::string& bytes) {
    auto read = platform::fwstate::read_journal(bytes);
    return read ? read->valid_end : std::size_t{1};
  };
  EXPECT_EQ(read_through(whole), whole.size());
  for (std::size_t cut = whole_before.size(); cut < whole.size(); ++cut) {
    ASSERT_EQ(read_through(whole.substr(0, cut)), whole_before.size()) << "cut at " << cut;
    ASSERT_EQ(read_through(whole.substr(0, cut) + std::string(whole.size() - cut, '\0')), whole_before.size())
        << "zeros from " << cut;
  }
  std::string flipped = whole;
  flipped[whole.size() - 3] ^= 0x20;
  EXPECT_EQ(read_through(flipped), whole_before.size());

  // A torn tail on disk: the store is the transaction before it, and the next commit goes where the
  // torn record began (behind the garbage it would never be read again).
  const std::string torn = whole.substr(0, whole_before.size() + (whole.size() - whole_before.size()) / 2);
  files::replace_file(store_dir() / "objects.journal", torn, {}, 0644);
  EXPECT_EQ(filters_seen_afresh(), before);
  EXPECT_EQ(filters(), before);
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  EXPECT_EQ(filters_seen_afresh(), after);
  EXPECT_EQ(journal(), whole);

  // A record whose checksum holds but which does not follow the snapshot is damage, not a tear.
  files::replace_file(store_dir() / "objects.journal", whole + platform::fwstate::encode_record(1'000'000, {}), {}, 0644);
  EXPECT_EQ(wfp_->is_guard_block_active().error(), code::kInvalidData);
}

// The journal grows by zeros written ahead of its next records (to whole 4 KiB blocks), so most
// records go into space the file already has and their flush carries only data. Zeros past the last
// record are no tear; anything else among them is one, cut off before the next record, which is then
// flushed whatever it holds (it lies where the file was cut).
TEST_F(WfpStore, JournalRecordsGoIntoZerosWrittenAheadAndATearAmongThemIsCutOff) {
  std::vector<std::string> steps;
  auto options = options_;
  options.on_commit_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  firewall_.emplace(options, sink_);
  programs_->settings.system_dns_servers = [] { return WfpResult<std::vector<std::string>>({"192.0.2.53"}); };
  wfp_.emplace(*firewall_, programs_->settings);
  guard();  // the snapshot
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));  // the first record
  const std::string first = journal_file();
  ASSERT_FALSE(journal().empty());
  EXPECT_EQ(first.size() % 4096, 0u);
  EXPECT_GT(first.size(), journal().size());
  auto zeros_after_records = [&] {
    const std::string raw = journal_file(), records = journal();
    auto read = platform::fwstate::read_journal(raw);
    return read && read->valid_end == records.size() && raw.find_first_not_of('\0', records.size()) == std::string::npos;
  };
  EXPECT_TRUE(zeros_after_records());

  // A record that only adds a permit goes into the zeros, unflushed, and every process reads it.
  const std::size_t records_before = journal().size();
  steps.clear();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000002));
  EXPECT_EQ(journal_file().size(), first.size());
  EXPECT_GT(journal().size(), records_before);
  EXPECT_TRUE(zeros_after_records());
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "flushed"), 0);
  EXPECT_EQ(filters_seen_afresh(), filters());

  // A torn record among the zeros (a power loss that left a later block of it on the disk but not
  // its first): the store is the records before it, and the next record, permits only, is written
  // where it began and flushed.
  const std::string records = journal();
  std::string torn = journal_file();
  ASSERT_GT(torn.size(), records.size() + 100);
  torn[torn.size() - 100] = 'x';
  files::replace_file(store_dir() / "objects.journal", torn, {}, 0644);
  EXPECT_EQ(filters_seen_afresh(), filters());
  steps.clear();
  ASSERT_TRUE(wfp_->add_endpoint_dns_bootstrap_filters(programs_->service));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "flushed"), 1);
  EXPECT_EQ(journal().substr(0, records.size()), records);
  EXPECT_TRUE(zeros_after_records());
  EXPECT_EQ(filters_seen_afresh(), filters());
}

// A record the file system refuses to take whole (here: past the file size limit) is cut off again,
// and the cut is flushed before the commit reports its failure: otherwise a power loss could bring
// back, on the disk, a record whose commit failed.
TEST_F(WfpStore, RecordNotWrittenWholeIsCutOffAndTheCutFlushedBeforeTheCommitFails) {
  std::vector<std::string> steps;
  auto options = options_;
  options.on_commit_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  firewall_.emplace(options, sink_);
  wfp_.emplace(*firewall_, programs_->settings);
  guard();  // the snapshot; no journal yet
  const auto before = filters();
  const auto batches = sink_.batches.size();
  steps.clear();
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{}, small{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  small = limit;
  small.rlim_cur = 16;  // the record's first bytes go in, the rest is refused
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = wfp_->add_tunnel_interface_filter(0x6000002);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  EXPECT_EQ(result.error(), code::kGenFailure);
  EXPECT_EQ(steps, (std::vector<std::string>{"loaded", "cut_flushed"}));
  EXPECT_EQ(journal_file(), "");
  EXPECT_EQ(filters(), before);
  EXPECT_EQ(filters_seen_afresh(), before);
  // The kernel was given the committed store back.
  ASSERT_EQ(sink_.batches.size(), batches + 2);
  EXPECT_EQ(sink_.batches.back(), sink_.batches[batches - 1]);
}

// A power loss takes only unflushed records (and every record after the first of them). A restart
// forgets every object that is neither persistent nor boot-time anyway, and a lost add of a kept
// permit or delete of a kept block leaves the restarted machine stricter, never more open: only the
// other transactions must be on the disk when their commit returns. Any other is still written
// (another process reads it) but left to the page cache; the next flushed record carries it.
TEST_F(WfpStore, CommitReturnsFlushedExactlyWhenItsLossCouldOpenWhatARestartKeeps) {
  std::vector<std::string> steps;
  auto options = options_;
  options.on_commit_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  platform::LinuxFirewall firewall(options, sink_);
  auto session = firewall.open_session();
  ASSERT_TRUE(session);
  auto& s = **session;
  auto key = [](std::uint8_t n) {
    Guid g = platform::guid("{5A1E0000-0000-4000-8000-000000000000}");
    g.bytes[15] = n;
    return g;
  };
  const Guid kept_provider = key(1), kept_sublayer = key(2), dynamic_provider = key(3), dynamic_sublayer = key(4);
  auto filter = [&](std::uint8_t n, std::uint32_t flags, const Guid& sublayer = Guid{}, Action action = Action::permit) {
    platform::Filter f;
    f.key = key(n);
    f.name = "flush case";
    f.flags = flags;
    f.provider = kept_provider;
    f.sublayer = sublayer == Guid{} ? key(2) : sublayer;
    f.layer = platform::Layer::ale_auth_connect_v4;
    f.action = action;
    f.conditions = {platform::Condition::remote_address(ip("198.18.0.1"))};
    return f;
  };
  // The store and a journal with a record in it: the first record of an empty journal is always
  // flushed (it lies where the file was cut).
  ASSERT_EQ(s.add_provider({kept_provider, "kept", platform::kObjectFlagPersistent}), 0u);
  ASSERT_EQ(s.add_sublayer({kept_sublayer, "kept", platform::kObjectFlagPersistent, kept_provider, 1}), 0u);
  ASSERT_EQ(s.add_filter(filter(10, platform::kFilterFlagPersistent)), 0u);
  ASSERT_FALSE(journal().empty());

  struct Case {
    const char* name;
    std::function<void()> transaction;
    bool flushed;
  };
  const Case cases[] = {
      {"dynamic filter added", [&] { ASSERT_EQ(s.add_filter(filter(20, 0)), 0u); }, false},
      {"dynamic filter deleted", [&] { ASSERT_EQ(s.delete_filter(key(20)), 0u); }, false},
      {"persistent permit added", [&] { ASSERT_EQ(s.add_filter(filter(21, platform::kFilterFlagPersistent)), 0u); }, false},
      {"hard persistent permit added",
       [&] {
         ASSERT_EQ(s.add_filter(filter(26, platform::kFilterFlagPersistent | platform::kFilterFlagClearActionRight)), 0u);
       },
       false},
      {"boot-time permit added", [&] { ASSERT_EQ(s.add_filter(filter(22, platform::kFilterFlagBoottime)), 0u); }, true},
      {"persistent permit deleted", [&] { ASSERT_EQ(s.delete_filter(key(21)), 0u); }, true},
      {"boot-time permit deleted", [&] { ASSERT_EQ(s.delete_filter(key(22)), 0u); }, true},
      {"persistent block added",
       [&] { ASSERT_EQ(s.add_filter(filter(27, platform::kFilterFlagPersistent, {}, Action::block)), 0u); }, true},
      {"persistent block deleted", [&] { ASSERT_EQ(s.delete_filter(key(27)), 0u); }, false},
      {"boot-time block added",
       [&] { ASSERT_EQ(s.add_filter(filter(28, platform::kFilterFlagBoottime, {}, Action::block)), 0u); }, true},
      {"boot-time block deleted", [&] { ASSERT_EQ(s.delete_filter(key(28)), 0u); }, true},
      {"persistent permit replaced under its key (the old one may let more through)",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.delete_filter(key(26)), 0u);
         ASSERT_EQ(s.add_filter(filter(26, platform::kFilterFlagPersistent)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       true},
      {"persistent block added beside a permit added",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.add_filter(filter(29, platform::kFilterFlagPersistent)), 0u);
         ASSERT_EQ(s.add_filter(filter(30, platform::kFilterFlagPersistent, {}, Action::block)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       true},
      {"persistent block deleted beside a permit added",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.delete_filter(key(30)), 0u);
         ASSERT_EQ(s.add_filter(filter(31, platform::kFilterFlagPersistent)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       false},
      {"persistent block added and deleted in one transaction",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.add_filter(filter(32, platform::kFilterFlagPersistent, {}, Action::block)), 0u);
         ASSERT_EQ(s.delete_filter(key(32)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       true},
      {"dynamic provider and sublayer added",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.add_provider({dynamic_provider, "dynamic", 0}), 0u);
         ASSERT_EQ(s.add_sublayer({dynamic_sublayer, "dynamic", 0, dynamic_provider, 2}), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       false},
      {"persistent filter added and deleted in one transaction, beside a dynamic one",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.add_filter(filter(23, platform::kFilterFlagPersistent)), 0u);
         ASSERT_EQ(s.delete_filter(key(23)), 0u);
         ASSERT_EQ(s.add_filter(filter(24, 0, dynamic_sublayer)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       true},
      {"dynamic filter added and deleted in one transaction",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.add_filter(filter(25, 0)), 0u);
         ASSERT_EQ(s.delete_filter(key(25)), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       false},
      {"dynamic sublayer and provider deleted",
       [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         ASSERT_EQ(s.delete_filter(key(24)), 0u);
         ASSERT_EQ(s.delete_sublayer(dynamic_sublayer), 0u);
         ASSERT_EQ(s.delete_provider(dynamic_provider), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       },
       false},
      {"persistent sublayer deleted", [&] {
         ASSERT_EQ(s.begin_transaction(), 0u);
         for (std::uint8_t n : {10, 26, 29, 31}) ASSERT_EQ(s.delete_filter(key(n)), 0u);
         ASSERT_EQ(s.delete_sublayer(kept_sublayer), 0u);
         ASSERT_EQ(s.commit_transaction(), 0u);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    const std::size_t journal_before = journal().size();
    c.transaction();
    // Written either way, and read by a process without this one's copy of the store.
    EXPECT_GT(journal().size(), journal_before);
    EXPECT_EQ(filters_seen_afresh().size(), filters().size());
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "flushed"), c.flushed ? 1 : 0);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "appended"), 1);
  }
}

// The service's own transactions: its filters are all persistent or boot-time, so only those that add
// nothing but permits (the exceptions a connect adds to a guard in force) may return before their
// record is on the disk.
TEST_F(WfpStore, KillSwitchTransactionsFlushUnlessTheyOnlyAddPermits) {
  std::vector<std::string> steps;
  auto options = options_;
  options.on_commit_step = [&steps](std::string_view step) { steps.emplace_back(step); };
  platform::LinuxFirewall firewall(options, sink_);
  programs_->settings.system_dns_servers = [] { return WfpResult<std::vector<std::string>>({"192.0.2.53"}); };
  Wfp wfp(firewall, programs_->settings);
  const GuardRequest request{ip("203.0.113.7"), programs_->service};
  // The snapshot and the journal's first record (always flushed: it lies where the file was cut).
  ASSERT_TRUE(wfp.apply_guard_filters(request));
  ASSERT_TRUE(wfp.install_maximum_boot_deny());
  const MultihopRequest multihop{0x6000005, 5, ip("198.51.100.30"), 51820, 40001, programs_->service};
  struct Case {
    const char* name;
    std::function<bool()> transaction;
    bool flushed;
  };
  const Case cases[] = {
      {"guard applied again (its permits and blocks replaced)", [&] { return bool(wfp.apply_guard_filters(request)); }, true},
      {"endpoint exception added",
       [&] { return bool(wfp.add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000)); }, false},
      {"tunnel interface exception added", [&] { return bool(wfp.add_tunnel_interface_filter(0x6000002)); }, false},
      {"endpoint exception replaced (the old endpoint's permit goes)",
       [&] { return bool(wfp.add_wireguard_endpoint_filter(ip("198.51.100.21"), 51820, 40000)); }, true},
      {"tunnel interface exception replaced", [&] { return bool(wfp.add_tunnel_interface_filter(0x6000003)); }, true},
      {"DNS bootstrap permits added", [&] { return bool(wfp.add_endpoint_dns_bootstrap_filters(programs_->service)); }, false},
      {"DNS bootstrap permits removed", [&] { return bool(wfp.remove_endpoint_dns_bootstrap_filters()); }, true},
      {"multihop set applied (it adds blocks)", [&] { return bool(wfp.apply_multihop_filters(multihop)); }, true},
      {"multihop set removed (its permits go)", [&] { return bool(wfp.remove_multihop_filters()); }, true},
      {"boot-time deny removed", [&] { return bool(wfp.remove_maximum_boot_deny()); }, true},
      {"guard reset", [&] { return bool(wfp.reset_guard_filters()); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    const std::size_t journal_before = journal().size();
    ASSERT_TRUE(c.transaction());
    EXPECT_GT(journal().size(), journal_before);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "flushed"), c.flushed ? 1 : 0);
    EXPECT_EQ(filters_seen_afresh().size(), filters().size());
  }
}

TEST_F(WfpStore, JournalPastItsBoundIsFoldedIntoTheSnapshotAndReadsTheSameFilters) {
  options_.journal_bound = 4096;
  firewall_.emplace(options_, sink_);
  wfp_.emplace(*firewall_, programs_->settings);
  guard();
  std::size_t folds = 0, longest = 0;
  auto inode = [&] {
    struct stat st {};
    return ::stat((store_dir() / "objects.json").c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto snapshot_ino = inode();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(Ipv4::from_u32(0xC6336400u + static_cast<std::uint32_t>(i) + 1), 51820, 40000));
    if (i % 3 == 0) {
      ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000000u + static_cast<std::uint64_t>(i) + 1));
    }
    if (const auto ino = inode(); ino != snapshot_ino) {
      ++folds;
      snapshot_ino = ino;
    }
    longest = std::max(longest, journal().size());
    EXPECT_EQ(filters_seen_afresh(), filters());
  }
  EXPECT_GE(folds, 2u);
  EXPECT_LE(longest, 4096u);
  EXPECT_FALSE(fs::exists(store_dir() / "objects.json.tmp"));
  const auto endpoint = filter(key::kCurrentEndpoint);
  ASSERT_TRUE(endpoint);
  EXPECT_EQ(endpoint->conditions[0].number, 0xC6336400u + 24);
}

// A transaction stages its changes in the copy of the store the last commit left, when it is of the
// very store in force: a commit of another process, an aborted transaction or a commit that failed
// in between must never let a stale copy stand for the store.
TEST_F(WfpStore, EachTransactionStagesTheStoreInForceWhoeverChangedItLast) {
  auto key = [](std::uint8_t n) {
    Guid g = platform::guid("{5B2E0000-0000-4000-8000-000000000000}");
    g.bytes[15] = n;
    return g;
  };
  auto filter = [&](std::uint8_t n) {
    platform::Filter f;
    f.key = key(n);
    f.name = "staged";
    f.provider = key(1);
    f.sublayer = key(2);
    f.layer = platform::Layer::ale_auth_connect_v4;
    f.action = Action::permit;
    f.weight = n;
    f.conditions = {platform::Condition::remote_address(Ipv4::from_u32(0xC6120000u + n))};
    return f;
  };
  auto session = firewall_->open_session();
  ASSERT_TRUE(session);
  auto& s = **session;
  ASSERT_EQ(s.add_provider({key(1), "p", 0}), 0u);
  ASSERT_EQ(s.add_sublayer({key(2), "l", 0, key(1), 1}), 0u);
  ASSERT_EQ(s.add_filter(filter(10)), 0u);
  ASSERT_EQ(s.add_filter(filter(11)), 0u);
  // Aborted: its filter is in no later transaction.
  ASSERT_EQ(s.begin_transaction(), 0u);
  ASSERT_EQ(s.add_filter(filter(12)), 0u);
  ASSERT_EQ(s.abort_transaction(), 0u);
  // Refused by the kernel: the store and the next transaction stay as they were.
  sink_.refuse = true;
  EXPECT_NE(s.add_filter(filter(13)), 0u);
  sink_.refuse = false;
  ASSERT_EQ(s.delete_filter(key(10)), 0u);
  // Another process commits right after this one.
  {
    RecordingSink sink;
    platform::LinuxFirewall other(options_, sink);
    auto theirs = other.open_session();
    ASSERT_TRUE(theirs);
    ASSERT_EQ((*theirs)->add_filter(filter(14)), 0u);
  }
  ASSERT_EQ(s.begin_transaction(), 0u);
  ASSERT_EQ(s.add_filter(filter(15)), 0u);
  ASSERT_EQ(s.delete_filter(key(11)), 0u);
  ASSERT_EQ(s.commit_transaction(), 0u);
  ASSERT_EQ(s.add_filter(filter(16)), 0u);

  EXPECT_EQ(keys(), sorted({key(14), key(15), key(16)}));
  EXPECT_EQ(filters(), filters_seen_afresh());
  auto listed = s.list_filters();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, filters_seen_afresh());
}

// ---- kill switch -----------------------------------------------------------------------------------

TEST_F(WfpStore, ApplyGuardAddsTheGuardAndRefusesUnusableControlAddresses) {
  ASSERT_TRUE(wfp_->apply_guard_filters(std::nullopt));
  EXPECT_EQ(keys(), sorted({key::kGuardedOutboundV4, key::kGuardedOutboundV6, key::kLoopbackV4, key::kLoopbackV6,
                            key::kDhcpRenewal}));
  const auto batches = sink_.batches.size();
  for (const char* bad : {"127.0.0.1", "0.0.0.0", "239.1.1.1"})
    EXPECT_EQ(wfp_->apply_guard_filters(GuardRequest{ip(bad), programs_->service}).error(), code::kInvalidParameter);
  EXPECT_EQ(sink_.batches.size(), batches);
  // A control program that does not exist fails the whole apply.
  EXPECT_EQ(wfp_->apply_guard_filters(GuardRequest{ip("203.0.113.7"), root_ / "missing"}).error(), code::kFileNotFound);
  EXPECT_FALSE(filter(key::kControlHttps));
}

TEST_F(WfpStore, ApplyRemovesTunnelAndMultihopExceptionsButKeepsBootPairs) {
  guard();
  ASSERT_TRUE(wfp_->install_maximum_boot_deny());
  ASSERT_TRUE(wfp_->install_update_boot_deny());
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000005));
  ASSERT_TRUE(wfp_->apply_multihop_filters({0x6000005, 5, ip("198.51.100.30"), 51820, 40001, programs_->service}));
  EXPECT_EQ(*wfp_->is_multihop_protection_complete(), true);
  guard();
  EXPECT_EQ(keys(), sorted({key::kGuardedOutboundV4, key::kGuardedOutboundV6, key::kLoopbackV4, key::kLoopbackV6,
                            key::kControlHttps, key::kDhcpRenewal, key::kMaximumBootDenyV4, key::kMaximumBootDenyV6,
                            key::kUpdateBootDenyV4, key::kUpdateBootDenyV6}));
  EXPECT_EQ(*wfp_->probe_multihop_filters(), false);
  EXPECT_EQ(*wfp_->is_guard_base_installed(), true);
  EXPECT_EQ(*wfp_->is_tunnel_protection_complete(), false);
}

TEST_F(WfpStore, ResetFollowsTheUserSessionAddress) {
  guard();
  ASSERT_TRUE(wfp_->reset_guard_filters());
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(*wfp_->is_guard_block_active(), false);

  wfp_->store_user_session_address(ip("203.0.113.9"));
  EXPECT_EQ(wfp_->read_user_session_address(), ip("203.0.113.9"));
  ASSERT_TRUE(wfp_->reset_guard_filters());
  const auto row1 = filter(key::kUserSessionHttps);
  const auto row6 = filter(key::kControlHttps);
  ASSERT_TRUE(row1 && row6);
  EXPECT_EQ(row1->conditions[1].number, ip("203.0.113.9").to_u32());
  EXPECT_EQ(row6->conditions[1].number, ip("203.0.113.9").to_u32());
  EXPECT_EQ(row6->conditions[0].app_id.bytes, fs::canonical(programs_->service).string());
  EXPECT_EQ(row1->conditions[0].app_id.bytes, fs::canonical(programs_->settings.desktop_program).string());

  // Without its own path the service cannot re-apply and changes nothing.
  auto settings = programs_->settings;
  settings.own_program_path = [] { return std::optional<fs::path>{}; };
  Wfp lost(*firewall_, settings);
  lost.store_user_session_address(ip("203.0.113.9"));
  EXPECT_EQ(lost.reset_guard_filters().error(), code::kInvalidParameter);
}

TEST_F(WfpStore, UserSessionFilterIsReplacedValidatedAndRemovedWithTheMaximumPair) {
  guard();
  ASSERT_TRUE(wfp_->replace_user_session_filter(ip("203.0.113.10")));
  ASSERT_TRUE(wfp_->replace_user_session_filter(ip("203.0.113.11")));
  EXPECT_EQ(filter(key::kUserSessionHttps)->conditions[1].number, ip("203.0.113.11").to_u32());
  EXPECT_EQ(wfp_->replace_user_session_filter(ip("127.0.0.1")).error(), code::kInvalidParameter);
  ASSERT_TRUE(wfp_->install_maximum_boot_deny());
  ASSERT_TRUE(wfp_->remove_maximum_boot_deny());
  EXPECT_FALSE(filter(key::kUserSessionHttps));
  EXPECT_EQ(*wfp_->is_guard_block_active(), true);
  ASSERT_TRUE(wfp_->replace_user_session_filter(ip("203.0.113.12")));
  ASSERT_TRUE(wfp_->replace_user_session_filter(std::nullopt));
  EXPECT_FALSE(filter(key::kUserSessionHttps));
}

TEST_F(WfpStore, TunnelExceptionsNeedTheGuard) {
  EXPECT_EQ(wfp_->add_tunnel_interface_filter(0x6000005).error(), code::kFilterNotFound);
  EXPECT_EQ(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000).error(), code::kFilterNotFound);
  EXPECT_EQ(wfp_->add_tunnel_interface_filter(0).error(), code::kInvalidParameter);
  EXPECT_EQ(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 0).error(), code::kInvalidParameter);
  EXPECT_EQ(wfp_->add_openvpn_endpoint_filter(ip("224.0.0.5"), 1194, OpenVpnTransport::udp, programs_->openvpn).error(),
            code::kInvalidParameter);
  guard();
  {  // Row 3 missing fails the tunnel interface even with row 2 present.
    auto session = firewall_->open_session();
    ASSERT_EQ((*session)->delete_filter(key::kGuardedOutboundV6), 0u);
  }
  EXPECT_EQ(wfp_->add_tunnel_interface_filter(0x6000005).error(), code::kFilterNotFound);
  guard();
  ASSERT_TRUE(wfp_->add_openvpn_endpoint_filter(ip("198.51.100.20"), 1194, OpenVpnTransport::tcp, programs_->openvpn));
  EXPECT_EQ(filter(key::kCurrentEndpoint)->name, "VUVO current OpenVPN endpoint");
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.21"), 51820, 40000));
  const auto endpoint = filter(key::kCurrentEndpoint);
  EXPECT_EQ(endpoint->name, "VUVO current WireGuard endpoint");
  const auto all = filters();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const auto& f) { return f.key == key::kCurrentEndpoint; }), 1);
}

TEST_F(WfpStore, DnsBootstrapPairIsNotReplacedAndNeedsAUsableResolver) {
  std::vector<std::string> servers = {"127.0.0.1", "192.0.2.53"};
  programs_->settings.system_dns_servers = [&servers] { return WfpResult<std::vector<std::string>>(servers); };
  Wfp wfp(*firewall_, programs_->settings);
  EXPECT_EQ(*wfp.first_system_resolver(), ip("192.0.2.53"));
  ASSERT_TRUE(wfp.apply_guard_filters(GuardRequest{ip("203.0.113.7"), programs_->service}));
  ASSERT_TRUE(wfp.add_endpoint_dns_bootstrap_filters(programs_->service));
  EXPECT_EQ(filter(key::kDnsBootstrapTcp)->conditions[1].number, ip("192.0.2.53").to_u32());
  EXPECT_EQ(wfp.add_endpoint_dns_bootstrap_filters(programs_->service).error(), code::kAlreadyExists);
  ASSERT_TRUE(wfp.remove_endpoint_dns_bootstrap_filters());
  EXPECT_FALSE(filter(key::kDnsBootstrapUdp));

  const std::vector<std::pair<std::vector<std::string>, std::optional<const char*>>> cases = {
      {{"127.0.0.1"}, std::nullopt},
      {{"0.0.0.0", "239.0.0.1", "::1", "x", "198.51.100.53"}, "198.51.100.53"},
      {{}, std::nullopt},
      {std::vector<std::string>(16, "127.0.0.53"), std::nullopt},
  };
  for (const auto& [list, want] : cases) {
    servers = list;
    auto got = wfp.first_system_resolver();
    if (want) EXPECT_EQ(*got, ip(*want));
    else EXPECT_EQ(got.error(), code::kNotFound);
  }
  servers.assign(16, "127.0.0.53");
  servers.push_back("198.51.100.53");  // the seventeenth entry is never looked at
  EXPECT_EQ(wfp.first_system_resolver().error(), code::kNotFound);
  EXPECT_EQ(wfp.add_endpoint_dns_bootstrap_filters(programs_->service).error(), code::kNotFound);

  fs::create_directories(root_ / "etc");
  std::ofstream(root_ / "etc/resolv.conf") << "# local\nnameserver 127.0.0.53\nsearch x\nnameserver 192.0.2.1\n";
  EXPECT_EQ(*read_resolv_conf_servers(root_ / "etc/resolv.conf"), (std::vector<std::string>{"127.0.0.53", "192.0.2.1"}));
}

// ---- boot-time deny, multi-hop and probes ----------------------------------------------------------

TEST_F(WfpStore, BootDenyProbesCheckEveryProperty) {
  ASSERT_TRUE(wfp_->install_update_boot_deny());
  ASSERT_TRUE(wfp_->install_update_boot_deny());
  EXPECT_EQ(filters().size(), 2u);
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), false);  // no kill switch
  guard();
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), true);
  EXPECT_EQ(*wfp_->is_maximum_boot_deny_installed(), false);
  ASSERT_TRUE(wfp_->install_maximum_boot_deny());
  EXPECT_EQ(*wfp_->is_maximum_boot_deny_installed(), true);

  edit(key::kMaximumBootDenyV6, [](platform::Filter& f) { f.flags |= platform::kFilterFlagDisabled; });
  EXPECT_EQ(*wfp_->is_maximum_boot_deny_installed(), false);
  edit(key::kGuardedOutboundV4, [](platform::Filter& f) { f.flags &= ~platform::kFilterFlagPersistent; });
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), false);
  EXPECT_EQ(*wfp_->is_guard_block_active(), true);  // the block probe only asks for presence
  edit(key::kGuardedOutboundV4, [](platform::Filter& f) {
    f.flags |= platform::kFilterFlagPersistent;
    f.conditions.push_back(Condition::protocol(6));
  });
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), false);

  ASSERT_TRUE(wfp_->remove_update_boot_deny());
  EXPECT_FALSE(filter(key::kUpdateBootDenyV4));
  EXPECT_FALSE(filter(key::kUpdateBootDenyV6));
}

TEST_F(WfpStore, MultihopNeedsGuardAndEndpointAndIsProbedPiecewise) {
  const MultihopRequest request{0x6000005, 5, ip("198.51.100.30"), 51820, 40001, programs_->service};
  auto bad = request;
  bad.local_port = 0;
  EXPECT_EQ(wfp_->apply_multihop_filters(bad).error(), code::kInvalidParameter);
  EXPECT_FALSE(fs::exists(root_ / "var/lib/vuvo/wfp/lock"));  // nothing was opened
  EXPECT_EQ(wfp_->apply_multihop_filters(request).error(), code::kFilterNotFound);
  guard();
  EXPECT_EQ(wfp_->apply_multihop_filters(request).error(), code::kFilterNotFound);  // no endpoint yet
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  ASSERT_TRUE(wfp_->apply_multihop_filters(request));
  ASSERT_TRUE(wfp_->apply_multihop_filters(request));
  EXPECT_EQ(*wfp_->is_multihop_protection_complete(), false);  // no tunnel interface filter
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000005));
  EXPECT_EQ(*wfp_->is_multihop_protection_complete(), true);

  {  // A crash left one of the six.
    auto session = firewall_->open_session();
    ASSERT_EQ((*session)->begin_transaction(), 0u);
    for (std::size_t i = 0; i + 1 < kMultihopKeys.size(); ++i) ASSERT_EQ((*session)->delete_filter(kMultihopKeys[i]), 0u);
    ASSERT_EQ((*session)->commit_transaction(), 0u);
  }
  EXPECT_EQ(*wfp_->probe_multihop_filters(), true);
  EXPECT_EQ(*wfp_->is_multihop_protection_complete(), false);
  ASSERT_TRUE(wfp_->remove_multihop_filters());
  EXPECT_EQ(*wfp_->probe_multihop_filters(), false);
}

// ---- emulated boot and rendering -------------------------------------------------------------------

TEST_F(WfpStore, BootFiltersActOnlyInTheBootPhaseAndRestartForgetsNonPersistentOnes) {
  guard();
  ASSERT_TRUE(wfp_->install_update_boot_deny());
  const std::string boot_key = key::kUpdateBootDenyV4.to_string();
  EXPECT_EQ(sink_.batches.back().find(boot_key), std::string::npos);
  edit(key::kLoopbackV6, [](platform::Filter& f) { f.flags &= ~platform::kFilterFlagPersistent; });

  ASSERT_EQ(firewall_->boot_system(), 0u);
  EXPECT_TRUE(firewall_->in_boot_phase());
  EXPECT_NE(sink_.batches.back().find(boot_key), std::string::npos);
  EXPECT_FALSE(filter(key::kLoopbackV6));  // not persistent: gone with the restart
  EXPECT_TRUE(filter(key::kUpdateBootDenyV4));
  // A commit during the boot phase keeps the boot filters in force.
  ASSERT_TRUE(wfp_->add_wireguard_endpoint_filter(ip("198.51.100.20"), 51820, 40000));
  EXPECT_NE(sink_.batches.back().find(boot_key), std::string::npos);

  ASSERT_EQ(firewall_->end_boot_phase(), 0u);
  EXPECT_FALSE(firewall_->in_boot_phase());
  EXPECT_EQ(sink_.batches.back().find(boot_key), std::string::npos);
  EXPECT_EQ(*wfp_->is_update_boot_deny_installed(), true);  // still stored and reported
}

TEST_F(WfpStore, RulesetOrdersEachLayerByWeightAndNamesProgramsByCgroup) {
  guard();
  ASSERT_TRUE(wfp_->add_tunnel_interface_filter(0x6000005));
  const std::string& batch = sink_.batches.back();
  const auto at = [&](const Guid& k) { return batch.find(k.to_string()); };
  // Weights 15, 14, 12, 11, 1 in the IPv4 connect chain.
  EXPECT_LT(at(key::kTunnelInterface), at(key::kControlHttps));
  EXPECT_LT(at(key::kControlHttps), at(key::kLoopbackV4));
  EXPECT_LT(at(key::kLoopbackV4), at(key::kDhcpRenewal));
  EXPECT_LT(at(key::kDhcpRenewal), at(key::kGuardedOutboundV4));
  EXPECT_NE(batch.find("meta oif 5 accept"), std::string::npos);
  auto id = firewall_->get_app_id(programs_->service);
  auto cgroup = firewall_->program_cgroup(*id);
  EXPECT_NE(batch.find("socket cgroupv2 level 2 \"" + cgroup->string() + "\" ip daddr 203.0.113.7 meta l4proto 6 th dport 443 accept"),
            std::string::npos)
      << batch;
  EXPECT_TRUE(batch.starts_with("add table inet vuvo\ndelete table inet vuvo\ntable inet vuvo {"));
  // Nothing stored: the table goes.
  ASSERT_TRUE(wfp_->reset_guard_filters());
  auto session = firewall_->open_session();
  ASSERT_EQ((*session)->delete_sublayer(kSublayerKey), 0u);
  ASSERT_EQ((*session)->delete_provider(kProviderKey), 0u);
  EXPECT_EQ(sink_.batches.back(), "add table inet vuvo\ndelete table inet vuvo\n");
}

// A commit that knows its changes renders only the filters they touch; what it leaves must be exactly
// what the whole rendering gives, rule for rule and in order, with every untouched rule kept (its
// handle unchanged) and only touched ones deleted or added.
TEST(WfpRendering, TouchedRenderingLeavesWhatTheWholeRenderingGivesAndKeepsEveryUntouchedRule) {
  using platform::fwstate::Change;
  namespace fwstate = platform::fwstate;
  std::uint32_t luid_index = 7;
  fwstate::RenderContext context;
  context.luid_to_index = [&](std::uint64_t) -> std::optional<std::uint32_t> { return luid_index; };
  const Guid provider = platform::guid("{7A000000-0000-4000-8000-000000000001}");
  const Guid sublayer = platform::guid("{7A000000-0000-4000-8000-000000000002}");
  fwstate::State state;
  state.providers.push_back({provider, "p", 0});
  state.sublayers.push_back({sublayer, "l", 0, provider, 1});
  std::uint32_t seed = 12345;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  const platform::Layer layers[] = {platform::Layer::ale_auth_connect_v4, platform::Layer::ale_auth_connect_v6,
                                    platform::Layer::outbound_ippacket_v4, platform::Layer::inbound_transport_v4};
  auto make = [&](std::uint32_t n) {
    platform::Filter f;
    f.key = provider;
    f.key.bytes[12] = static_cast<std::uint8_t>(n >> 8);
    f.key.bytes[13] = static_cast<std::uint8_t>(n);
    f.name = "f";
    f.provider = provider;
    f.sublayer = sublayer;
    f.layer = layers[next(4)];
    f.action = next(2) ? Action::permit : Action::block;
    f.weight = static_cast<std::uint8_t>(next(4));
    f.flags = next(8) == 0 ? platform::kFilterFlagDisabled : 0;
    switch (next(4)) {
      case 0: f.conditions = {platform::Condition::remote_address(ip("198.18.0.1"))}; break;
      case 1: f.conditions = {platform::Condition::local_interface(0x6000001)}; break;  // by LUID
      case 2: f.conditions = {platform::Condition::protocol(6), platform::Condition::remote_port(443)}; break;
      default: break;
    }
    return f;
  };
  // The kernel's record as a commit leaves it: every rule with a handle of its own.
  std::uint64_t handles = 100;
  auto recorded = [&](std::vector<platform::fwstate::LiveRule> rules) {
    for (auto& r : rules)
      if (r.handle == 0) r.handle = ++handles;
    return rules;
  };
  std::uint32_t made = 0;
  for (; made < 60; ++made) ASSERT_EQ(fwstate::apply_change(state, {.kind = Change::Kind::add_filter, .filter = make(made)}), 0u);
  auto whole = fwstate::render_with_shape(state, context, false);
  ASSERT_TRUE(whole);
  auto live = recorded(whole->rules);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    fwstate::State staged = state;
    staged.generation = state.generation + 1;
    std::vector<Change> changes;
    const std::uint32_t count = 1 + next(4);
    for (std::uint32_t i = 0; i < count; ++i) {
      Change c;
      if (next(3) == 0 && !staged.filters.empty()) {
        c = {.kind = Change::Kind::delete_filter, .key = staged.filters[next(static_cast<std::uint32_t>(staged.filters.size()))].key};
      } else if (next(2) == 0 && !staged.filters.empty()) {  // replaced under the same key
        const auto key = staged.filters[next(static_cast<std::uint32_t>(staged.filters.size()))].key;
        ASSERT_EQ(fwstate::apply_change(staged, {.kind = Change::Kind::delete_filter, .key = key}), 0u);
        changes.push_back({.kind = Change::Kind::delete_filter, .key = key});
        c = {.kind = Change::Kind::add_filter, .filter = make(made)};
        c.filter.key = key;
      } else {
        c = {.kind = Change::Kind::add_filter, .filter = make(++made)};
      }
      ASSERT_EQ(fwstate::apply_change(staged, c), 0u);
      changes.push_back(c);
    }
    if (round % 25 == 0) luid_index = 7 + static_cast<std::uint32_t>(round);  // the LUID converts anew
    auto touched = fwstate::render_touched(live, state, staged, staged.generation, changes, context);
    ASSERT_TRUE(touched);
    auto expected = fwstate::render_with_shape(staged, context, false);
    ASSERT_TRUE(expected);
    ASSERT_EQ(touched->rules.size(), expected->rules.size());
    std::set<std::uint64_t> kept;
    for (std::size_t i = 0; i < expected->rules.size(); ++i) {
      EXPECT_EQ(touched->rules[i].chain, expected->rules[i].chain);
      EXPECT_EQ(touched->rules[i].key, expected->rules[i].key);
      EXPECT_EQ(touched->rules[i].text, expected->rules[i].text);
      if (touched->rules[i].handle != 0) kept.insert(touched->rules[i].handle);
    }
    // Every rule that went is named in the batch, and no other: an untouched rule stays in place.
    std::size_t gone = 0;
    for (const auto& rule : live)
      if (!kept.contains(rule.handle)) {
        ++gone;
        EXPECT_NE(touched->batch.find(" handle " + std::to_string(rule.handle) + "\n"), std::string::npos);
      }
    EXPECT_EQ(touched->deleted, gone);
    EXPECT_EQ(touched->added, touched->rules.size() - kept.size());
    // With the LUID converting as before, only the filters the transaction added can bring rules.
    if (round % 25 != 0) {
      const auto adds = std::count_if(changes.begin(), changes.end(),
                                      [](const Change& c) { return c.kind == Change::Kind::add_filter; });
      EXPECT_LE(touched->added, static_cast<std::size_t>(adds));
    }
    state = std::move(staged);
    live = recorded(std::move(touched->rules));
  }
}

}  // namespace
}  // namespace vuvo::wfp
