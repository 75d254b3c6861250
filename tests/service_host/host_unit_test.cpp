// Argument scan, SID mapping, descriptor conversion and the control handler, without sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "bin/vuvo_service/host/service_main.h"
#include "fixtures/fake_clock.h"
#include "platform/accounts.h"

namespace vuvo::service_host {
namespace {

using platform::Identity;
using platform::Principal;

// Each case puts the accepted SID or the error code into one string, so a single comparison covers
// both outcomes. The two cannot be confused, because an accepted SID starts with S-1-5-21-.
TEST(AllowedUserSid, ScanFollowsTheCommandLineRules) {
  // The prefix is 9 characters, so 175 digits make 184, the longest SID the scan accepts. One more
  // digit gives 185 and is refused.
  const std::string at184 = "S-1-5-21-" + std::string(175, '1');
  const std::string at185 = at184 + "1";
  struct Case {
    // The first occurrence of the option decides: a bad first value is an error even when a good
    // one follows. The scan checks prefix, characters and length only, so "S-1-5-21-" with no
    // numbers after it passes here and is refused later, when the descriptor is converted.
    std::vector<std::string> args;
    std::string expected;  // the SID, or the error code
  } cases[] = {
      {{"/svc", "--allowed-user-sid", "S-1-5-21-0-0-0-1000"}, "S-1-5-21-0-0-0-1000"},
      {{"/svc", "--allowed-user-sid", "S-1-5-21-0-0-0-1", "--allowed-user-sid", "S-1-5-21-0-0-0-2"}, "S-1-5-21-0-0-0-1"},
      {{"/svc", "--allowed-user-sid", "bad", "--allowed-user-sid", "S-1-5-21-0-0-0-2"}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid", at184}, at184},
      {{"/svc", "--allowed-user-sid", at185}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid", "S-1-5-21"}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid", "S-1-5-21-"}, "S-1-5-21-"},
      {{"/svc", "--allowed-user-sid", "s-1-5-21-0-0-0-1000"}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid", "S-1-5-21-0-0-0-10a0"}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid", "S-1-5-21-0 0"}, "invalid_account_sid"},
      {{"/svc", "--allowed-user-sid=S-1-5-21-0-0-0-1000"}, "missing_sid"},
      {{"/svc", "--ALLOWED-USER-SID", "S-1-5-21-0-0-0-1000"}, "missing_sid"},
      {{"/svc"}, "missing_sid"},
      {{}, "missing_sid"},
      {{"/svc", "--allowed-user-sid"}, "missing_sid_value"},
      {{"--allowed-user-sid", "S-1-5-21-0-0-0-7"}, "S-1-5-21-0-0-0-7"},  // the first argument is scanned too
  };
  for (const auto& c : cases) {
    auto got = find_allowed_user_sid(c.args);
    // The message shows the value after the option; the shorter command lines have no third
    // element to index.
    EXPECT_EQ(got ? *got : got.error().code, c.expected) << (c.args.size() > 2 ? c.args[2] : "");
  }
}

TEST(PipeDescriptor, ConvertsToTheThreeEntryAccessList) {
  // The text the service builds goes straight into the converter, so a change to either that the
  // other does not follow shows up here.
  auto list = platform::access_list_from_sddl(pipe_sddl("S-1-5-21-0-0-0-1000"));
  ASSERT_TRUE(list);
  // Both rights are asked for at once, so an entry granting only one of them is not enough.
  const std::uint32_t rw = platform::kGenericRead | platform::kGenericWrite;
  // This identity has no groups, so the grant has to come from the entry for uid 0 itself and not
  // from the administrators' entry.
  EXPECT_TRUE(list->allows(Identity{0, {}}, rw));
  EXPECT_TRUE(list->allows(Identity{1000, {1000}}, rw));
  EXPECT_TRUE(list->allows(Identity{1001, {0}}, rw)) << "members of group 0 are administrators";
  EXPECT_FALSE(list->allows(Identity{1001, {1001}}, rw));
  EXPECT_FALSE(list->allows(Identity{1000, {1000}}, platform::kGenericAll)) << "the user gets read and write only";
}

// A socket peer's groups are a look-up of their own: asked for only when the entries naming a user do
// not grant enough, and a look-up that fails grants nothing more.
TEST(PipeDescriptor, PeerGroupsAreLookedUpOnlyWhenTheUserEntriesFallShort) {
  auto list = platform::access_list_from_sddl(pipe_sddl("S-1-5-21-0-0-0-1000"));
  ASSERT_TRUE(list);
  const std::uint32_t rw = platform::kGenericRead | platform::kGenericWrite;
  const std::vector<gid_t> admin{0}, plain{1001};
  struct Case {
    uid_t uid;
    std::uint32_t wanted;
    // Null stands for a look-up that failed, which is not the same as an account with no groups.
    const std::vector<gid_t>* groups;
    bool allowed, looked_up;
  } cases[] = {
      {0, rw, &plain, true, false},             // LocalSystem's own entry
      {1000, rw, &plain, true, false},          // the allowed account's entry
      {1001, rw, &admin, true, true},           // an administrator only through its groups
      {1001, rw, &plain, false, true},
      {1001, rw, nullptr, false, true},         // the groups cannot be had
      {1000, platform::kGenericAll, &admin, true, true},  // the user entry grants less than asked
      {1000, platform::kGenericAll, nullptr, false, true},
  };
  for (const auto& c : cases) {
    int lookups = 0;
    // The callback hands back a pointer to the case's groups and counts its calls. For uid 1000
    // asking for kGenericAll, the user entry gives read and write only, so the groups are fetched
    // once and group 0 supplies the rest.
    const bool allowed = list->allows(c.uid, c.wanted, [&] {
      ++lookups;
      return c.groups;
    });
    EXPECT_EQ(allowed, c.allowed) << c.uid;
    // The exact count also catches a second look-up for the same decision.
    EXPECT_EQ(lookups, c.looked_up ? 1 : 0) << c.uid;
  }
  // Without an entry for the administrators the groups can change nothing, so nobody asks for them.
  auto users_only = platform::access_list_from_sddl("D:P(A;;GRGW;;;S-1-5-21-0-0-0-1000)");
  ASSERT_TRUE(users_only);
  int lookups = 0;
  // The callback would report group 0 if it were called, so the refusal together with a count of
  // zero shows that the missing administrators' entry settled the matter beforehand.
  EXPECT_FALSE(users_only->allows(1001, rw, [&] {
    ++lookups;
    return &admin;
  }));
  EXPECT_EQ(lookups, 0);
}

// What the socket file is given: a gate that lets in everyone allows() lets in (grants of a user's and
// the administrators' entries added up included) and nobody whom no entry could grant both rights.
TEST(PipeDescriptor, ReadWriteGrantsLetInWhomTheListAllowsAndNobodyElse) {
  struct Case {
    std::string sddl;
    // Accounts that get both rights from their own entries alone. The comparison includes the
    // order, so 0 comes before 1000.
    std::vector<uid_t> users;
    // True once a member of the administrators could reach both rights, even if that takes a
    // user's entry as well. With read for BA and write for 7, only 7 inside the group has both, so
    // the group is let in and 7 is not listed.
    bool administrators;
  } cases[] = {
      {pipe_sddl("S-1-5-21-0-0-0-1000"), {0, 1000}, true},
      {"D:P(A;;GRGW;;;S-1-5-21-0-0-0-7)", {7}, false},
      {"D:P(A;;GR;;;S-1-5-21-0-0-0-7)(A;;GW;;;S-1-5-21-0-0-0-7)", {7}, false},
      {"D:P(A;;GR;;;S-1-5-21-0-0-0-7)", {}, false},
      {"D:P(A;;GR;;;BA)", {}, false},
      {"D:P(A;;GR;;;BA)(A;;GW;;;S-1-5-21-0-0-0-7)", {}, true},  // 7 only as an administrator
      {"D:P(A;;GA;;;BA)(A;;GR;;;S-1-5-21-0-0-0-7)", {}, true},
  };
  const std::uint32_t rw = platform::kGenericRead | platform::kGenericWrite;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sddl);
    auto list = platform::access_list_from_sddl(c.sddl);
    ASSERT_TRUE(list);
    const auto grants = list->read_write_grants();
    EXPECT_EQ(grants.users, c.users);
    EXPECT_EQ(grants.administrators, c.administrators);
    // 7 and 1000 are named in some of the lists and 8 in none, so both named accounts and
    // strangers are tried.
    for (uid_t uid : {7u, 8u, 1000u}) {
      for (const std::vector<gid_t>& groups : {std::vector<gid_t>{}, std::vector<gid_t>{0}}) {
        // The only non-empty group list tried is {0}, so having any group means being an
        // administrator here.
        const bool gate = std::ranges::find(grants.users, uid) != grants.users.end() || (grants.administrators && !groups.empty());
        // Checked in one direction only, because the gate may be wider than the list. With read
        // for BA and write for 7, uid 8 in group 0 passes the gate but may only read.
        if (list->allows(Identity{uid, groups}, rw)) {
          EXPECT_TRUE(gate) << uid << " with " << groups.size() << " groups";
        }
      }
    }
  }
}

TEST(PipeDescriptor, RefusesMalformedSidsAndUnknownSyntax) {
  // In turn: nothing after the last dash, an empty number, a number above 4294967295, and 16
  // sub-authorities where a SID holds at most 15.
  for (const char* sid : {"S-1-5-21-", "S-1-5-21--1", "S-1-5-21-0-0-0-99999999999", "S-1-5-21-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"}) {
    EXPECT_FALSE(platform::access_list_from_sddl(pipe_sddl(sid))) << sid;
  }
  // Anything outside the small accepted syntax fails the whole conversion. Skipping an entry
  // instead could change who gets in, for example by dropping a deny entry.
  for (const char* sddl : {"O:SYD:P(A;;GA;;;SY)", "D:P(D;;GA;;;SY)", "D:P(A;;XX;;;SY)", "D:P(A;;GA;;;WD)", "D:P(A;;GA;;SY)",
                           "D:P(A;;GA;;;SY"}) {
    EXPECT_FALSE(platform::access_list_from_sddl(sddl)) << sddl;
  }
  // A well-formed SID of another machine converts but matches nobody here.
  auto foreign = platform::access_list_from_sddl(pipe_sddl("S-1-5-21-111-222-333-1000"));
  ASSERT_TRUE(foreign);
  // The last number equals the uid, but 111-222-333 is not the 0-0-0 used for local accounts, so
  // even read alone is refused.
  EXPECT_FALSE(foreign->allows(Identity{1000, {1000}}, platform::kGenericRead));
}

TEST(Accounts, SidMappingRoundTrips) {
  // Uid 0 has a SID of its own and does not follow the S-1-5-21-0-0-0-N pattern of the other
  // accounts.
  EXPECT_EQ(platform::sid_for_uid(0), "S-1-5-18");
  EXPECT_EQ(platform::sid_for_uid(1000), "S-1-5-21-0-0-0-1000");
  EXPECT_EQ(*platform::principal_from_sid("S-1-5-21-0-0-0-1000"), (Principal{Principal::Kind::user, 1000}));
  EXPECT_EQ(*platform::principal_from_sid("S-1-5-18"), (Principal{Principal::Kind::user, 0}));
  EXPECT_EQ(platform::principal_from_sid("S-1-5-32-544")->kind, Principal::Kind::administrators);
}

// Records every status report; the dispatcher runs main on the calling thread.
class RecordingDispatcher final : public platform::ServiceDispatcher {
 public:
  // Because main runs inside this call, everything it reported is in place once the program's run
  // returns, and the test reads it without a lock.
  Result<void> run(std::string_view, platform::ServiceMainRoutine main) override {
    main({"ZezaRezEzurede"});
    return {};
  }
  Result<void> register_control_handler(std::string_view name, platform::ServiceControlHandler h) override {
    EXPECT_EQ(name, "ZezaRezEzurede");
    // Kept after run returns, so a test can still send controls while the program object exists.
    handler = std::move(h);
    return {};
  }
  Result<void> set_status(const platform::ServiceStatus& s) override {
    reports.push_back(s);
    return {};
  }
  platform::ServiceControlHandler handler;
  std::vector<platform::ServiceStatus> reports;
};

// Knows no session for any process and no console session; the startup failures tested with it end
// before a client matters.
class NullSessions final : public platform::Sessions {
 public:
  Result<std::uint32_t> process_session(pid_t) const override { return fail("no_session"); }
  std::uint32_t active_console_session() const override { return platform::kNoConsoleSession; }
};

TEST(ServiceProgram, StartupFailureReportsRunningThenStoppedWithItsCode) {
  struct Case {
    std::vector<std::string> command_line;
    // The last two cases fail at different stages: the lower-case SID is refused by the argument
    // scan, while "S-1-5-21-" passes it and fails when the descriptor is converted.
    StartupFailure failure;
  } cases[] = {
      {{"/svc"}, StartupFailure::missing_sid},
      {{"/svc", "--allowed-user-sid"}, StartupFailure::missing_sid_value},
      {{"/svc", "--allowed-user-sid", "s-1-5-21-1"}, StartupFailure::invalid_account_sid},
      {{"/svc", "--allowed-user-sid", "S-1-5-21-"}, StartupFailure::invalid_security_descriptor},
  };
  for (const auto& c : cases) {
    RecordingDispatcher dispatcher;
    NullSessions sessions;
    testing::FakeClock clock;
    bool core_started = false;
    // The environment holds plain pointers and reference captures, so the dispatcher, sessions,
    // clock and flag are declared first and outlive the program.
    ServiceProgram program(ServiceEnvironment{
        .root = "/nonexistent",
        .dispatcher = &dispatcher,
        .sessions = &sessions,
        .clock = &clock,
        .command_line = [&] { return Result<std::vector<std::string>>(c.command_line); },
        .executable_path = [] { return Result<std::filesystem::path>("/opt/svc/vuvo_service"); },
        .start_core = [&](const std::filesystem::path&) -> std::shared_ptr<ServiceCore> {
          core_started = true;
          return std::make_shared<IdleServiceCore>();
        },
    });
    // The same failure number is expected twice: as the exit code here and inside the stopped
    // report below.
    EXPECT_EQ(program.run(), static_cast<int>(c.failure));
    ASSERT_EQ(dispatcher.reports.size(), 2u);
    EXPECT_EQ(dispatcher.reports[0], (platform::ServiceStatus{0x10, platform::ServiceState::running, 1, 0, 0, 0, 0}));
    // The failure's own number travels in the field after 1066; the running report before it
    // carries zeros in both.
    EXPECT_EQ(dispatcher.reports[1], (platform::ServiceStatus{0x10, platform::ServiceState::stopped, 1, 1066,
                                                              static_cast<std::uint32_t>(c.failure), 0, 0}));
    // The arguments and the descriptor are judged before the core is created, so a refused start
    // leaves no core behind.
    EXPECT_FALSE(core_started);
    // Only Stop is a control this service knows.
    EXPECT_EQ(dispatcher.handler(platform::kServiceControlInterrogate), 120u);
    EXPECT_EQ(dispatcher.handler(0xFFFF), 120u);
    // Neither the failed startup nor the refused controls clear this flag. It has to be read
    // before Stop is sent, since Stop is what turns it false.
    EXPECT_TRUE(program.service_running());
    EXPECT_EQ(dispatcher.handler(platform::kServiceControlStop), 0u);
    EXPECT_FALSE(program.service_running());
  }
}

}  // namespace
}  // namespace vuvo::service_host
