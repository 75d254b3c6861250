// Everyday behaviour and the update guard through the pipe.
#include <gtest/gtest.h>

#include <filesystem>

#include "dispatcher_fixture.h"

namespace vuvo::testing {
namespace {

sp::ConfigureEverydayBehavior everyday(bool auto_reconnect, bool maximum) {
  return {auto_reconnect, maximum};
}

// A directory occupies the name of the temporary file, so it cannot be opened for writing. The
// policy file already in place stays untouched.
void fail_policy_writes(const std::filesystem::path& dir) {
  std::filesystem::create_directory(dir / "everyday-policy.tmp");
}

// Has to run before boot, because start-up reads the policy. With this content the manager comes
// up in internet_blocked.
void put_maximum_policy(ServiceFolderTest& t) {
  t.put("everyday-policy.json",
        R"({"version":1,"auto_reconnect":true,"maximum":true,"control_ip":")" + kControl + "\"}");
}

// --- configure_everyday_behavior -------------------------------------------------------------------

TEST_F(Dispatch, EverydayOnlyAutoReconnectRewritesTheFileAndTouchesNoFilter) {
  boot();
  // Remembers where the call log stands, so calls made during start-up are not counted against the
  // request.
  const auto before = services.calls().size();
  json::Reply r = ask(everyday(false, false));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"], "disconnected");
  EXPECT_EQ(get("everyday-policy.json"),
            R"({"version":1,"auto_reconnect":false,"maximum":false,"control_ip":null})");
  EXPECT_FALSE(m->live_auto_reconnect.load());
  for (std::size_t i = before; i < services.calls().size(); ++i) {
    // rfind with position 0 is a test for a prefix: each call after the mark may only describe the
    // filter state.
    EXPECT_EQ(services.calls()[i].rfind("describe_filter_state", 0), 0u) << services.calls()[i];
  }
}

TEST_F(Dispatch, EverydayMaximumOnWithoutAnyControlAddressIsRefusedBeforeAnythingChanges) {
  boot();
  {
    Holder worker(*m);  // the connection record cannot be read either
    EXPECT_EQ(error_of(everyday(true, true)), "control_unavailable");
  }
  // Now the record can be read but holds no address, and the answer is the same. Neither the
  // policy file nor a filter may exist afterwards.
  EXPECT_EQ(error_of(everyday(true, true)), "control_unavailable");
  EXPECT_FALSE(file("everyday-policy.json"));
  EXPECT_EQ(services.count("install_maximum_boot_deny"), 0u);
  EXPECT_EQ(services.count("apply_guard_filters"), 0u);
}

TEST_F(Dispatch, EverydayMaximumOnWhileDisconnectedBlocksTheInternet) {
  boot();
  // The address travels from the connection record into both the policy file and the argument of
  // the guard call, which is why the count below matches the full call text.
  set_control_address();
  json::Reply r = ask(everyday(true, true));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["state"], "internet_blocked");
  EXPECT_EQ(r["everyday"]["maximumLeakProtection"], true);
  EXPECT_EQ(get("everyday-policy.json"),
            R"({"version":1,"auto_reconnect":true,"maximum":true,"control_ip":")" + kControl + "\"}");
  EXPECT_EQ(services.count("apply_guard_filters(" + kControl + ")"), 1u);
  EXPECT_TRUE(services.with([](Store& s) { return s.maximum_boot_deny && s.user_session_address; }));
  EXPECT_TRUE(m->state.copy().record.guard_active);
}

// The boot-time deny is added beside the filters of the running tunnel. Applying the guard here
// would replace rules the connection depends on, so that call must not appear.
TEST_F(Dispatch, EverydayMaximumOnWhileProtectedLeavesTheTunnelFilters) {
  boot();
  protect();
  json::Reply r = ask(everyday(true, true));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["state"], "protected");
  EXPECT_EQ(services.count("apply_guard_filters"), 0u);
  EXPECT_TRUE(services.with([](Store& s) { return s.tunnel_filters && s.maximum_boot_deny; }));
}

TEST_F(Dispatch, EverydayMaximumOnGuardFailureKeepsThePolicyAndEntersIssue) {
  boot();
  set_control_address();
  // Fails a filter step that comes after the policy was saved. Maximum stays on in memory and on
  // disk, unlike a failed switch-off, which is rolled back.
  services.set_error("replace_user_session_filter", "filter_engine_failed");
  EXPECT_EQ(error_of(everyday(true, true)), "guard_unavailable");
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(m->policy.copy().maximum);
  EXPECT_NE(get("everyday-policy.json").find("\"maximum\":true"), std::string::npos);
}

TEST_F(Dispatch, EverydayMaximumOffFromInternetBlockedRemovesEveryGuard) {
  put_maximum_policy(*this);
  boot();
  ASSERT_EQ(phase(), Phase::internet_blocked);
  json::Reply r = ask(everyday(true, false));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["state"], "disconnected");
  // All three parts must go: the boot-time deny, the block and the desktop permit. One left over
  // would keep restricting a manager that reports disconnected.
  EXPECT_TRUE(services.with(
      [](Store& s) { return !s.maximum_boot_deny && !s.guard_block && !s.user_session_address; }));
  EXPECT_FALSE(m->policy.copy().maximum);
  EXPECT_NE(get("everyday-policy.json").find("\"maximum\":false"), std::string::npos);
}

TEST_F(Dispatch, EverydayMaximumOffWhileProtectedRemovesOnlyTheBootDeny) {
  put_maximum_policy(*this);
  boot();
  // Replaces the blocked phase from start-up with a live tunnel. Switching maximum off then must
  // not reset the guard, since the tunnel still uses its filters.
  protect();
  json::Reply r = ask(everyday(true, false));
  EXPECT_EQ(r["state"], "protected") << r.dump();
  EXPECT_EQ(services.count("reset_guard_filters"), 0u);
  EXPECT_TRUE(services.with([](Store& s) { return !s.maximum_boot_deny && s.tunnel_filters; }));
}

TEST_F(Dispatch, EverydayWhileAWorkerRunsOnlyKeepsAConfirmedMaximum) {
  put_maximum_policy(*this);
  boot();
  // While a worker runs, switching maximum off is refused because it would change filters. Keeping
  // it on is allowed, even with a different auto_reconnect, as long as the boot-time deny is
  // confirmed.
  m->worker_busy = true;
  EXPECT_EQ(error_of(everyday(true, false)), "operation_busy");
  m->throughput->active = true;
  json::Reply r = ask(everyday(false, true));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(m->throughput->state.copy()["status"], "cancelled") << "maximum on ends the tests";
  // The policy still says maximum but the firewall no longer confirms it. Keeping it would now
  // need filter work, so the same request becomes busy.
  services.with([](Store& s) { s.maximum_boot_deny = false; });
  EXPECT_EQ(error_of(everyday(false, true)), "operation_busy");
  EXPECT_TRUE(m->worker_busy.load()) << "the flag belongs to the worker";
}

// Maximum off cannot be written: the filters go back to what the file still says.
TEST_F(Dispatch, EverydayMaximumOffRollbackInternetBlockedReappliesTheGuard) {
  put_maximum_policy(*this);
  boot();
  // Comes after boot so that start-up runs normally and only the request meets the failure.
  fail_policy_writes(dir_);
  EXPECT_EQ(error_of(everyday(true, false)), "policy_write_failed");
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_TRUE(m->policy.copy().maximum);
  // The block and the permit have to be back along with the boot-time deny, matching the policy
  // file that still says maximum.
  EXPECT_TRUE(
      services.with([](Store& s) { return s.maximum_boot_deny && s.guard_block && s.user_session_address; }));
  EXPECT_GE(services.count("apply_guard_filters(" + kControl + ")"), 2u);  // start-up and the rollback
}

TEST_F(Dispatch, EverydayMaximumOffRollbackWhileProtectedKeepsTheLiveTunnelFilters) {
  put_maximum_policy(*this);
  boot();
  protect();
  // Start-up has already applied the guard for the blocked phase, so the test compares with this
  // count rather than with zero.
  const auto applied = services.count("apply_guard_filters");
  fail_policy_writes(dir_);
  EXPECT_EQ(error_of(everyday(true, false)), "policy_write_failed");
  EXPECT_EQ(services.count("apply_guard_filters"), applied)
      << "the tunnel's endpoint and interface filters stay";
  EXPECT_TRUE(services.with(
      [](Store& s) { return s.tunnel_filters && s.maximum_boot_deny && s.user_session_address; }));
  EXPECT_EQ(services.count("replace_user_session_filter"), 1u) << "the desktop's permit comes back";
  EXPECT_EQ(phase(), Phase::issue);
}

// Three different answers: no maximum gives a null address with ok true, a confirmed guard gives
// the address, and a policy without its boot-time deny gives ok false with an error.
TEST_F(Dispatch, GuardedControlAddressAlwaysCarriesError) {
  boot();
  EXPECT_EQ(ask_text(sp::GetGuardedControlAddress{}),
            R"({"control_ip":null,"error":null,"ok":true,"version":1})");
  put_maximum_policy(*this);
  // The new policy file is only taken up by a start, so the service is stopped and booted again
  // over the same folder.
  stop();
  running = true;
  boot();
  EXPECT_EQ(ask_text(sp::GetGuardedControlAddress{}),
            R"({"control_ip":")" + kControl + R"(","error":null,"ok":true,"version":1})");
  services.with([](Store& s) { s.maximum_boot_deny = false; });
  EXPECT_EQ(ask_text(sp::GetGuardedControlAddress{}),
            R"({"control_ip":null,"error":"guard_unavailable","ok":false,"version":1})");
}

// --- prepare_update_stop --------------------------------------------------------------------------

TEST_F(Dispatch, PrepareUpdateStopWithoutIntentSaysWhetherAnythingProtects) {
  boot();
  // The status text is the same in all three replies; ok alone tells whether stopping would remove
  // protection. It is true only when nothing protects.
  EXPECT_EQ(ask_text(sp::PrepareUpdateStop{}), R"({"ok":true,"status":"update_unprotected","version":1})");
  protect();
  EXPECT_EQ(ask_text(sp::PrepareUpdateStop{}), R"({"ok":false,"status":"update_unprotected","version":1})");
  // The phase does not decide by itself: the filters that protect put into the firewall still
  // count, so ok remains false.
  set_phase(Phase::disconnected);  // the block filters are still there
  EXPECT_EQ(ask_text(sp::PrepareUpdateStop{}), R"({"ok":false,"status":"update_unprotected","version":1})");
  m->restart_disconnect_pending = true;
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "restart_requires_disconnect");
}

TEST_F(Dispatch, PrepareUpdateStopWithIntentRefusesInOrder) {
  write_intent();
  boot();
  // Supplies the boot-time deny and the block that a stop under the guard relies on. From here
  // each step lifts the previous obstacle before it sets the next.
  services.with([](Store& s) { s.update_boot_deny = s.guard_block = true; });
  m->worker_busy = true;
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "update_guard_unavailable") << "a worker runs";
  m->worker_busy = false;
  services.set_error("is_update_boot_deny_installed", "engine_closed");
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "update_guard_unavailable") << "probe failed";
  // An injected error stays until it is cleared; otherwise the following requests would fail at
  // this same probe.
  services.with([](Store& s) { s.errors.clear(); });
  {
    Holder worker(*m);
    EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "operation_busy");
  }
  services.set_error("apply_guard_filters", "transaction_aborted");
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "guard_unavailable");
  services.with([](Store& s) { s.errors.clear(); });
  // Overwrites the valid intent with one that lacks its fields. This comes last because the test
  // has no use for the original any more.
  put("update-guard.pending.json", "{}");
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "update_marker_invalid");
  EXPECT_NE(phase(), Phase::issue) << "refusals change nothing";
}

TEST_F(Dispatch, PrepareUpdateStopWithoutOwnPathIsRefused) {
  write_intent();
  // The filters are prepared as in the successful case below, so the unknown path of the service's
  // own executable is the only reason for the refusal.
  boot(/*executable_known=*/false);
  services.with([](Store& s) { s.update_boot_deny = s.guard_block = true; });
  EXPECT_EQ(error_of(sp::PrepareUpdateStop{}), "service_path_unavailable");
}

TEST_F(Dispatch, PrepareUpdateStopWithIntentClosesTheTunnelUnderTheGuard) {
  write_intent();
  boot();
  services.with([](Store& s) { s.update_boot_deny = s.guard_block = true; });
  const auto generation = m->generation.load();
  EXPECT_EQ(ask_text(sp::PrepareUpdateStop{}), R"({"ok":true,"status":"update_guard_active","version":1})");
  // Exactly one step: the stop opens a single new generation. The transition mark checked below is
  // still set after the reply.
  EXPECT_EQ(m->generation.load(), generation + 1);
  EXPECT_EQ(services.count("deactivate_filtering"), 1u);
  EXPECT_EQ(phase(), Phase::update_guard);
  EXPECT_TRUE(m->connection.lock()->tunnel_transition);
}

// --- begin_update_guard ---------------------------------------------------------------------------

sp::BeginUpdateGuard begin(std::string digest = std::string(64, 'a')) { return {"1.4.0", std::move(digest)}; }

TEST_F(Dispatch, BeginUpdateGuardUnprotectedWritesNothing) {
  boot();
  EXPECT_EQ(
      ask_text(begin()),
      R"({"ok":true,"status":"update_unprotected","update_guard":{"active":false,"guard_verified":false},"version":1})");
  EXPECT_FALSE(file("update-guard.pending.json"));
  // Although no file is written, the update is now pending, and that alone keeps a throughput test
  // from starting.
  EXPECT_TRUE(m->update_pending.load());
}

TEST_F(Dispatch, BeginUpdateGuardArmsAVerifiedConnectionAndAcceptsOnlyAnExactRepeat) {
  boot();
  protect();
  // The mode and the location of the last connect end up in the written intent, so they are
  // checked against udp and A. The control address comes from protect.
  m->connection.lock()->connect_target = manager::ConnectParameters{
      location('A'), token(), std::string("port_") + std::string(24, 'P'), ConnectionMode::udp};
  json::Reply r = ask(begin());
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["update_guard"]["active"], true);
  EXPECT_EQ(r["update_guard"]["guard_verified"], true);
  EXPECT_EQ(r["update_guard"]["state"], "update_guard");
  EXPECT_EQ(r["update_guard"]["intent"]["mode"], "udp");
  EXPECT_EQ(r["update_guard"]["intent"]["control_ip"], kControl);
  EXPECT_EQ(r["update_guard"]["intent"]["location_id"], location('A'));
  // Kept to show that neither the accepted repeat nor the refused one rewrites the file.
  const std::string written = get("update-guard.pending.json");
  EXPECT_EQ(phase(), Phase::update_guard);

  EXPECT_EQ(ask(begin())["update_guard"]["active"], true) << "the same update again";
  // The digest is compared exactly as text: 64 times A does not match 64 times a, so this counts
  // as another update.
  EXPECT_EQ(error_of(begin(std::string(64, 'A'))), "update_handoff_unresolved") << "other letter case";
  EXPECT_EQ(get("update-guard.pending.json"), written);
}

TEST_F(Dispatch, BeginUpdateGuardRefusalsBeforeAnyChange) {
  boot();
  protect();
  // One second past the limit. The next call to protect sets the age back to 10 s, which clears
  // this refusal for the steps after it.
  m->state.lock()->record.egress_verified_at = clock.unix_seconds() - 301;
  EXPECT_EQ(error_of(begin()), "verified_protection_required") << "egress older than 300 s";
  protect();
  m->connection.lock()->multihop_entry = location('E');
  EXPECT_EQ(error_of(begin()), "multihop_update_unqualified");
  m->connection.lock()->multihop_entry.reset();
  m->throughput->active = true;
  EXPECT_EQ(error_of(begin()), "operation_busy") << "the test is cancelled but still cleaning up";
  m->throughput->active = false;
  m->worker_busy = true;
  EXPECT_EQ(error_of(begin()), "operation_busy");
  m->worker_busy = false;
  // The last obstacle is a probe that fails. Not being able to tell whether the block is active is
  // refused like a missing one, before any file or phase changes.
  services.set_error("is_guard_block_active", "engine_closed");
  EXPECT_EQ(error_of(begin()), "guard_unavailable");
  EXPECT_FALSE(file("update-guard.pending.json"));
  EXPECT_EQ(phase(), Phase::protected_);
}

TEST_F(Dispatch, BeginUpdateGuardWriteFailureEntersIssueAndKeepsWhatWasDone) {
  boot();
  protect();
  // Occupies the name of the temporary file, so the intent cannot be written and no boot-time
  // filter may be installed.
  std::filesystem::create_directory(dir_ / "update-guard.pending.tmp");
  EXPECT_EQ(error_of(begin()), "update_guard_failed");
  EXPECT_EQ(phase(), Phase::issue);
  EXPECT_EQ(services.count("install_update_boot_deny"), 0u) << "the file comes before any filter";

  std::filesystem::remove(dir_ / "update-guard.pending.tmp");
  // The failed attempt left the phase at issue; a new attempt needs a verified connection again.
  protect();
  services.set_error("install_update_boot_deny", "transaction_aborted");
  EXPECT_EQ(error_of(begin()), "update_guard_failed");
  EXPECT_TRUE(file("update-guard.pending.json")) << "a written file stays";
  services.with([](Store& s) { s.errors.clear(); });
  // The file names this same update, but its filter was never installed, so the repeat is not
  // accepted as already armed.
  EXPECT_EQ(error_of(begin()), "update_handoff_unresolved") << "no confirmed boot-time block behind the file";
}

// --- cancel_update_guard, disable_update_protection ---------------------------------------------------

TEST_F(Dispatch, CancelUpdateGuardStartsOneRecovery) {
  boot();
  // Only a pending update, no intent file: cancelling clears the flag and needs no recovery, so
  // the reply has no status.
  m->update_pending = true;
  EXPECT_EQ(ask_text(sp::CancelUpdateGuard{}), R"({"ok":true,"version":1})");
  EXPECT_FALSE(m->update_pending.load());

  write_intent();
  const auto generation = m->generation.load();
  EXPECT_EQ(ask_text(sp::CancelUpdateGuard{}), R"({"ok":true,"status":"recovering","version":1})");
  EXPECT_EQ(phase(), Phase::reconnecting);
  ASSERT_EQ(launcher.update_cancels().size(), 1u);
  // The recovery runs under the generation that the cancel itself opened, one above the value read
  // before.
  EXPECT_EQ(launcher.update_cancels()[0], generation + 1);
  // The first recovery still owns the busy flag, so a second cancel is refused and launches
  // nothing.
  EXPECT_EQ(error_of(sp::CancelUpdateGuard{}), "operation_busy");
  EXPECT_TRUE(m->worker_busy.load()) << "still the recovery's";
  EXPECT_EQ(launcher.update_cancels().size(), 1u);
}

TEST_F(Dispatch, DisableUpdateProtectionRemovesBootDenyThenIntentThenDisconnects) {
  write_intent();
  boot();
  m->worker_busy = true;
  EXPECT_EQ(error_of(sp::DisableUpdateProtection{}), "operation_busy");
  m->worker_busy = false;
  // The boot-time deny goes first. If that fails the intent file must stay, or the block would
  // remain with nothing recording why.
  services.set_error("remove_update_boot_deny", "transaction_aborted");
  EXPECT_EQ(error_of(sp::DisableUpdateProtection{}), "guard_cleanup_failed");
  EXPECT_TRUE(file("update-guard.pending.json"));
  services.with([](Store& s) { s.errors.clear(); });
  // Once the intent is gone the normal disconnect can run; with the file still there it would be
  // refused.
  json::Reply r = ask(sp::DisableUpdateProtection{});
  EXPECT_EQ(r["state"], "disconnecting") << r.dump();
  EXPECT_FALSE(file("update-guard.pending.json"));
  EXPECT_FALSE(services.with([](Store& s) { return s.update_boot_deny; }));
  EXPECT_EQ(launcher.disconnects().size(), 1u);
}

}  // namespace
}  // namespace vuvo::testing
