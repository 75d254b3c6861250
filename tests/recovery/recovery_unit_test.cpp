// The recovery tool's command line and removal sequence against the real firewall store (a recording
// ruleset sink instead of nftables): every answer, exit code and line, which step stops the run, and
// what a failure in each firewall transaction leaves. The OpenVPN and WireGuard steps are scripted
// here; their real forms run in the namespace tests.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "recovery/faulty_firewall.h"
#include "recovery/recovery_tool.h"
#include "wfp/wfp_fixture.h"

namespace vuvo::recovery {
namespace {

using namespace vuvo::wfp::testing;
using platform::Guid;
namespace key = wfp::key;
namespace code = platform::fwcode;

// The parse result is dereferenced unchecked, so text must be a valid IPv4 literal.
Ipv4 ip(const char* text) { return *parse_ipv4(text); }

constexpr Guid kForeignProvider = platform::guid("{0B6E0A51-1111-4C2D-9E8F-000000000001}");
constexpr Guid kForeignSublayer = platform::guid("{0B6E0A51-1111-4C2D-9E8F-000000000002}");
constexpr Guid kForeignFilter = platform::guid("{0B6E0A51-1111-4C2D-9E8F-000000000003}");

// The tests expect removal to commit in this order: row A, row B, row C with the remaining
// filters, then D with the sublayer and provider. kUserSessionHttps belongs to A with the maximum
// boot-time pair, so it goes before the kill switch's other exceptions.
constexpr std::array<Guid, 3> kRowA{key::kMaximumBootDenyV4, key::kMaximumBootDenyV6, key::kUserSessionHttps};
constexpr std::array<Guid, 2> kRowB{key::kUpdateBootDenyV4, key::kUpdateBootDenyV6};

struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The service and the tool meet in the store and the marker files under root_: service_ writes
// through its own Wfp, and run() builds another on the same store, as a separate program would.
// Tests then check the store through firewall_, past any faulty wrapper.
class Recovery : public ::testing::Test {
 public:
  // The order matters: the programs and the options need root_, the firewall needs the options,
  // and the service's Wfp needs the firewall and the programs' settings.
  void SetUp() override {
    root_ = make_temp_dir("vuvo-recovery");
    programs_.emplace(root_);
    folder_ = programs_->service.parent_path();
    options_.root = root_;
    options_.cgroup2_mount = root_ / "cgroup";
    // Stands in for the system's interface lookup by keeping the low 16 bits: the tunnel seeded
    // below, 0x0006000000000007, gets index 7.
    options_.luid_to_index = [](std::uint64_t luid) { return std::optional<std::uint32_t>(luid & 0xffff); };
    firewall_.emplace(options_, sink_);
    service_.emplace(*firewall_, programs_->settings);
  }
  void TearDown() override {
    fs::remove_all(root_);
  }

  // What the service leaves when it is gone while protected: the kill switch with the user-session
  // and control exceptions and a tunnel's, both boot-time pairs, and the markers.
  void seed_service_objects() {
    service_->store_user_session_address(ip("203.0.113.9"));
    ASSERT_TRUE(service_->apply_guard_filters(wfp::GuardRequest{ip("203.0.113.7"), programs_->service}));
    ASSERT_TRUE(service_->add_tunnel_interface_filter(0x0006000000000007ull));
    ASSERT_TRUE(service_->add_wireguard_endpoint_filter(ip("203.0.113.20"), 51820, 40123));
    ASSERT_TRUE(service_->install_maximum_boot_deny());
    ASSERT_TRUE(service_->install_update_boot_deny());
    // 13 is the 3 keys of row A, the 2 of row B and the 8 that the transaction test lists as
    // seeded_c. A filter added to the seeding changes this number here and in the tests that
    // compare with it.
    ASSERT_EQ(keys().size(), 13u);
    std::ofstream(folder_ / "update-guard.pending.json") << "{}";
    std::ofstream(folder_ / "multihop-experiment.pending") << "debug-multihop-intent-v1";
  }
  // Another program's provider, sublayer and filter; with `in_our_sublayer` its filter sits in ours.
  void seed_foreign(bool in_our_sublayer) {
    auto s = open();
    ASSERT_EQ(s->begin_transaction(), 0u);
    ASSERT_EQ(s->add_provider({kForeignProvider, "Other firewall", platform::kObjectFlagPersistent}), 0u);
    ASSERT_EQ(s->add_sublayer({kForeignSublayer, "Other sublayer", platform::kObjectFlagPersistent,
                               kForeignProvider, 0x100}),
              0u);
    platform::Filter f;
    f.key = kForeignFilter;
    f.name = "Other permit";
    f.flags = platform::kFilterFlagPersistent;
    f.provider = kForeignProvider;
    f.layer = platform::Layer::outbound_transport_v4;
    // In our sublayer the filter still belongs to the foreign provider, so removal must leave it,
    // and its presence then makes the delete of our sublayer answer "in use".
    f.sublayer = in_our_sublayer ? wfp::kSublayerKey : kForeignSublayer;
    f.action = platform::Action::permit;
    f.weight = 3;
    f.conditions = {platform::Condition::remote_port(9)};
    ASSERT_EQ(s->add_filter(f), 0u);
    ASSERT_EQ(s->commit_transaction(), 0u);
  }

  // Records a test failure and returns null when the store cannot be opened, so it is for tests
  // whose store is intact.
  std::unique_ptr<platform::FirewallSession> open() {
    auto s = firewall_->open_session();
    EXPECT_TRUE(s);
    return s ? std::move(*s) : nullptr;
  }
  // Empty when the store cannot be opened (a test that breaks the store on purpose).
  std::vector<Guid> keys() {
    std::vector<Guid> out;
    // Does not use open(), which would record a failure: the scripted OpenVPN step calls has()
    // even in the test where the store is refused.
    auto session = firewall_->open_session();
    if (!session) return out;
    auto list = (*session)->list_filters();
    EXPECT_TRUE(list);
    if (list)
      for (const auto& f : *list) out.push_back(f.key);
    // Sorted so that the result does not depend on the order in which the store lists its filters.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool has(const Guid& k) {
    const auto all = keys();
    return std::ranges::find(all, k) != all.end();
  }
  // Whether a provider or sublayer exists, asked by a delete that is then aborted.
  bool container_present(const Guid& k, bool provider) {
    auto s = open();
    EXPECT_EQ(s->begin_transaction(), 0u);
    const WinCode c = provider ? s->delete_provider(k) : s->delete_sublayer(k);
    s->abort_transaction();
    // Success means it existed with nothing referring to it, "in use" that it existed and
    // something still does; both count as present, and any other code as absent.
    return c == code::kSuccess || c == code::kInUse;
  }

  ToolResult run(std::vector<std::string> arguments, platform::Firewall* firewall = nullptr) {
    // Without an argument the tool works on the real store; a test passes a FaultyFirewall around
    // that same store to make one delete fail.
    wfp::Wfp tool_wfp(firewall ? *firewall : *firewall_, wfp::default_wfp_settings(root_));
    RecoveryParts parts{
        .wfp = tool_wfp,
        .own_executable = [this]() -> std::optional<fs::path> {
          // Without its own path the tool cannot tell which service folder to clean, and the run
          // is expected to end with exit code 3 before any step.
          if (!own_known) return std::nullopt;
          return folder_ / "vuvo_wfp_recovery";
        },
        .clean_openvpn = [this](const fs::path& f) -> Result<void> {
          // The tool must pass the folder that holds its own executable, here the one the
          // service's program is in.
          EXPECT_EQ(f, folder_);
          // Counts add up over several runs in one test; run() does not reset them.
          ++openvpn_runs;
          // The firewall is untouched while the tunnels are taken down.
          guard_during_openvpn = has(key::kGuardedOutboundV4);
          if (!openvpn_error.empty()) return fail(openvpn_error);
          return {};
        },
        .wireguard_down = [this](const fs::path& f) {
          EXPECT_EQ(f, folder_);
          ++wireguard_runs;
        },
    };
    std::ostringstream out, err;
    ToolResult r;
    r.exit_code = run_recovery_tool(arguments, parts, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  fs::path root_, folder_;
  std::optional<ProgramSet> programs_;
  platform::LinuxFirewallOptions options_;
  RecordingSink sink_;
  std::optional<platform::LinuxFirewall> firewall_;
  std::optional<wfp::Wfp> service_;
  bool own_known = true;
  // Any text makes the OpenVPN step fail with it; empty lets the step succeed.
  std::string openvpn_error;
  int openvpn_runs = 0;
  int wireguard_runs = 0;
  bool guard_during_openvpn = false;
};

TEST_F(Recovery, AnythingButOneKnownArgumentPrintsTheUsageLineAndExits2) {
  seed_service_objects();
  // Matching is exact and takes one argument: a known one given twice, two known ones together,
  // another letter case, missing dashes and an empty string are all refused, as is no argument.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--status", "--status"}, {"--STATUS"}, {"--remove-vuvo-owned", "--status"}, {"status"}, {""}};
  for (const auto& arguments : cases) {
    const ToolResult r = run(arguments);
    EXPECT_EQ(r.exit_code, 2) << ::testing::PrintToString(arguments);
    EXPECT_EQ(r.err, "Usage: vuvo_wfp_recovery --status|--remove-vuvo-owned\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(openvpn_runs, 0);
  EXPECT_EQ(keys().size(), 13u) << "a usage error touched the firewall";
}

// The checks build on each other, each adding or removing something in the same store. --status
// puts its answer in the output and exits 0 either way, while --update-status also gives it as the
// exit code: 0 for active, 1 for not.
TEST_F(Recovery, StatusAnswersWhetherBothGuardedBlocksExistAndUpdateStatusWhetherTheWholeUpdateGuardDoes) {
  struct Expect {
    std::string status;
    std::string update;
    int update_exit;
  };
  auto check = [&](const char* what, const Expect& e) {
    const ToolResult s = run({"--status"});
    EXPECT_EQ(s.exit_code, 0) << what;
    EXPECT_EQ(s.out, "guard_active=" + e.status + "\n") << what;
    EXPECT_EQ(s.err, "") << what;
    const ToolResult u = run({"--update-status"});
    EXPECT_EQ(u.exit_code, e.update_exit) << what;
    EXPECT_EQ(u.out, "update_guard_active=" + e.update + "\n") << what;
    EXPECT_EQ(u.err, "") << what;
  };
  check("nothing installed", {"false", "false", 1});
  ASSERT_TRUE(service_->apply_guard_filters(std::nullopt));
  check("kill switch only", {"true", "false", 1});
  ASSERT_TRUE(service_->install_update_boot_deny());
  check("kill switch and update pair", {"true", "true", 0});
  {
    auto s = open();
    // Deleted without begin_transaction, so the call takes effect by itself; the next check relies
    // on that.
    ASSERT_EQ(s->delete_filter(key::kGuardedOutboundV6), 0u);
  }
  // The update pair is still installed here, yet the update guard counts as inactive: it needs
  // both guarded blocks as well as its own pair.
  check("one guarded block missing", {"false", "false", 1});
}

TEST_F(Recovery, AFailingProbePrintsItsCodeAsEightHexDigitsAndUpdateStatusPrintsNothing) {
  ASSERT_TRUE(service_->apply_guard_filters(std::nullopt));
  // A store others could write is refused with ERROR_ACCESS_DENIED (5) rather than believed.
  fs::permissions(root_ / "var/lib/vuvo/wfp/objects.json", fs::perms(0666));
  const ToolResult s = run({"--status"});
  EXPECT_EQ(s.exit_code, 1);
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "WFP status unavailable (00000005).\n");
  const ToolResult u = run({"--update-status"});
  // The same exit code as for an inactive guard; only the missing output line tells a failed probe
  // from a "false".
  EXPECT_EQ(u.exit_code, 1);
  EXPECT_EQ(u.out, "");
  EXPECT_EQ(u.err, "");
  // The earlier steps do not need the store, so the run gets as far as the firewall and reports
  // that error.
  const ToolResult r = run({"--remove-vuvo-owned"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "VUVO-owned WFP cleanup failed (code 00000005).\n");
  // The letters must be lower case, a detail that code 5 above cannot show.
  EXPECT_EQ(format_code(0x8032000A), "8032000a");
}

TEST_F(Recovery, RemovalTakesEveryOwnedObjectLeavesOthersAndSucceedsAgain) {
  seed_service_objects();
  seed_foreign(false);
  const std::string success = "VUVO-owned WFP objects removed; no unrelated firewall objects touched.\n";
  // The second attempt finds no object and no marker of ours and must still report success, so an
  // administrator can repeat the command.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const ToolResult r = run({"--remove-vuvo-owned"});
    EXPECT_EQ(r.exit_code, 0) << "attempt " << attempt;
    EXPECT_EQ(r.out, success) << "attempt " << attempt;
    EXPECT_EQ(r.err, "") << "attempt " << attempt;
    EXPECT_EQ(keys(), std::vector<Guid>{kForeignFilter}) << "attempt " << attempt;
    EXPECT_FALSE(container_present(wfp::kSublayerKey, false));
    EXPECT_FALSE(container_present(wfp::kProviderKey, true));
    EXPECT_TRUE(container_present(kForeignSublayer, false));
    EXPECT_TRUE(container_present(kForeignProvider, true));
    EXPECT_FALSE(fs::exists(folder_ / "update-guard.pending.json"));
    EXPECT_FALSE(fs::exists(folder_ / "multihop-experiment.pending"));
  }
  // The tunnel steps run on both attempts; they are not skipped because the firewall is already
  // clean.
  EXPECT_EQ(openvpn_runs, 2);
  EXPECT_EQ(wireguard_runs, 2);
  const ToolResult status = run({"--status"});
  EXPECT_EQ(status.out, "guard_active=false\n");
}

// Each row is one transaction, so a failing delete brings back what its own row had already
// removed and nothing from earlier rows. Out of 13 filters, a fault in A leaves 13, in B 10, in C
// 8 and in D none.
TEST_F(Recovery, AFailureInOneTransactionLeavesEarlierOnesCommittedAndLaterOnesUndone) {
  struct Case {
    const char* name;
    testing::Fault fault;
    std::vector<Guid> gone;     // removed by the transactions before the failing one
    std::vector<Guid> present;  // the failing transaction's objects and everything after it
    // True in all four cases: the sublayer and provider go last, and in D the failed sublayer
    // delete keeps the provider too.
    bool containers_present;
  };
  // Only the keys the service put in place (row C also names exceptions a tunnel never made here).
  const std::vector<Guid> seeded_c = {key::kGuardedOutboundV4, key::kGuardedOutboundV6, key::kLoopbackV4,
                                      key::kLoopbackV6,        key::kControlHttps,       key::kCurrentEndpoint,
                                      key::kDhcpRenewal,       key::kTunnelInterface};
  auto join = [](std::initializer_list<std::vector<Guid>> parts) {
    std::vector<Guid> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Guid> a(kRowA.begin(), kRowA.end()), b(kRowB.begin(), kRowB.end());
  const std::vector<Case> cases = {
      {"A", {.filter_delete = key::kMaximumBootDenyV6}, {}, join({a, b, seeded_c}), true},
      {"B", {.filter_delete = key::kUpdateBootDenyV6}, a, join({b, seeded_c}), true},
      {"C", {.filter_delete = key::kTunnelInterface}, join({a, b}), seeded_c, true},
      {"D", {.sublayer_delete = true}, join({a, b, seeded_c}), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_service_objects();
    // Only the tool's run sees the fault; has() and container_present() below ask the real
    // firewall.
    testing::FaultyFirewall faulty(*firewall_, c.fault);
    const ToolResult r = run({"--remove-vuvo-owned"}, &faulty);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // 1f is kGenFailure, the code a Fault carries unless told otherwise.
    EXPECT_EQ(r.err, "VUVO-owned WFP cleanup failed (code 0000001f).\n");
    for (const Guid& k : c.gone) EXPECT_FALSE(has(k)) << k.to_string();
    for (const Guid& k : c.present) EXPECT_TRUE(has(k)) << k.to_string();
    EXPECT_EQ(container_present(wfp::kSublayerKey, false), c.containers_present);
    EXPECT_EQ(container_present(wfp::kProviderKey, true), c.containers_present);
    EXPECT_FALSE(fs::exists(folder_ / "update-guard.pending.json")) << "step 4 comes before the firewall";
    EXPECT_TRUE(fs::exists(folder_ / "multihop-experiment.pending")) << "step 6 ran after a failure";
    // The next case starts from the service's objects again.
    ASSERT_EQ(run({"--remove-vuvo-owned"}).exit_code, 0);
  }
}

// The filters are committed as removed before the sublayer delete fails, so the guard is gone
// although the tool exits 1. 8032000a is the "in use" code of that delete.
TEST_F(Recovery, AnotherProgramsFilterInOurSublayerKeepsSublayerAndProviderAndIsNotDeleted) {
  seed_service_objects();
  seed_foreign(true);
  const ToolResult r = run({"--remove-vuvo-owned"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "VUVO-owned WFP cleanup failed (code 8032000a).\n");
  EXPECT_EQ(keys(), std::vector<Guid>{kForeignFilter});
  EXPECT_TRUE(container_present(wfp::kSublayerKey, false));
  EXPECT_TRUE(container_present(wfp::kProviderKey, true));
  // The multi-hop marker comes after the firewall, so a failure there leaves it for the next run.
  EXPECT_TRUE(fs::exists(folder_ / "multihop-experiment.pending"));
}

// The table follows the order of the steps: own folder, OpenVPN, WireGuard, update-guard marker,
// firewall, multi-hop marker. The last case fails after the firewall step, so there alone the
// filters and the update-guard marker are already gone.
TEST_F(Recovery, StepsBeforeTheFirewallStopTheRunWithTheGuardInForce) {
  struct Case {
    const char* name;
    std::function<void(Recovery&)> arrange;
    int exit_code;
    std::string err;
    int openvpn_runs;
    int wireguard_runs;
    bool firewall_kept;
    bool guard_marker_kept;
  };
  const std::vector<Case> cases = {
      {"own folder unknown", [](Recovery& t) { t.own_known = false; }, 3, "", 0, 0, true, true},
      {"OpenVPN clean-up fails", [](Recovery& t) { t.openvpn_error = "cleanup_hash_mismatch"; }, 1,
       "VUVO OpenVPN cleanup failed; guard retained.\n", 1, 0, true, true},
      // A marker that exists but cannot be deleted (a folder of that name, with something inside).
      {"update-guard marker undeletable",
       [](Recovery& t) {
         // The file has to go first, since a folder cannot be created over it. The inner folder
         // matters too: an empty one could be deleted like a file.
         fs::remove(t.folder_ / "update-guard.pending.json");
         fs::create_directories(t.folder_ / "update-guard.pending.json" / "x");
       },
       1, "", 1, 1, true, true},
      {"multi-hop marker undeletable",
       [](Recovery& t) {
         fs::remove(t.folder_ / "multihop-experiment.pending");
         fs::create_directories(t.folder_ / "multihop-experiment.pending" / "x");
       },
       1, "VUVO Multi-Hop recovery marker cleanup failed.\n", 1, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_service_objects();
    own_known = true;
    openvpn_error.clear();
    openvpn_runs = wireguard_runs = 0;
    // Comes after the seeding and the resets: the seeding writes the markers that some cases
    // replace with folders, and the resets would undo own_known and openvpn_error.
    c.arrange(*this);
    const ToolResult r = run({"--remove-vuvo-owned"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(openvpn_runs, c.openvpn_runs);
    EXPECT_EQ(wireguard_runs, c.wireguard_runs);
    EXPECT_EQ(keys().size() == 13u, c.firewall_kept);
    EXPECT_EQ(has(key::kGuardedOutboundV4), c.firewall_kept);
    EXPECT_EQ(fs::exists(folder_ / "update-guard.pending.json"), c.guard_marker_kept);
    // The flag is set only by the OpenVPN step, which the first case never reaches.
    if (c.openvpn_runs) {
      EXPECT_TRUE(guard_during_openvpn);
    }
    // Back to a clean folder for the next case.
    fs::remove_all(folder_ / "update-guard.pending.json");
    fs::remove_all(folder_ / "multihop-experiment.pending");
    // Both switches go back before the clean-up run, which would otherwise stop at the same step
    // and leave the 13 filters in place.
    own_known = true;
    openvpn_error.clear();
    ASSERT_EQ(run({"--remove-vuvo-owned"}).exit_code, 0);
  }
}

// Nothing is seeded, so no owned filter, sublayer, provider or marker exists; absence must count
// as done in every step, not as an error.
TEST_F(Recovery, RemovalOnACleanMachineSucceeds) {
  const ToolResult r = run({"--remove-vuvo-owned"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "VUVO-owned WFP objects removed; no unrelated firewall objects touched.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(keys().empty());
}

}  // namespace
}  // namespace vuvo::recovery
