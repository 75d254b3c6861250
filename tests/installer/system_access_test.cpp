// The installer's system access against the Linux stand-ins: registry types and missing values in
// both views, the console user and its SID from the emulated session map, and setup commands run to
// their end or ended at their deadline with everything they started.
#include "native_installer/windows/system_access.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "installer/installer_fixture.h"
#include "platform/registry.h"
#include "platform/sessions.h"

namespace vuvo::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

constexpr std::string_view kKey = "SOFTWARE\\Vendor\\Product";

class RegistryStrings : public ::testing::Test {
 protected:
  test::TempRoot root;
  std::unique_ptr<platform::Registry> registry =
      platform::make_linux_registry(platform::registry_hives(root.path()));

  // The text read back, "none" for a missing key or value, or the failure text.
  std::string read(std::string_view subkey, RegistryView view, std::string_view name) {
    auto key = open_registry_key(*registry, RegistryRoot::local_machine, subkey, view);
    if (!key) return key.error();
    if (!*key) return "none";
    auto text = query_registry_string(*registry, **key, name);
    if (!text) return text.error();
    return text->value_or("none");
  }
};

TEST_F(RegistryStrings, TypesSizesAndMissingValues) {
  const std::string_view abc_utf16("a\0b\0c\0", 6);
  const struct {
    const char* what;
    RegistryValue value;
    std::string expected;
  } cases[] = {
      {"REG_SZ with its NUL", platform::registry_string("abc"), "abc"},
      {"REG_SZ with two NULs", RegistryValue{platform::kRegSz, std::string(abc_utf16) + std::string(4, '\0')},
       "abc"},
      {"REG_SZ without a NUL", RegistryValue{platform::kRegSz, std::string(abc_utf16)}, "abc"},
      {"REG_SZ empty", RegistryValue{platform::kRegSz, ""}, ""},
      {"REG_SZ outside the BMP", platform::registry_string("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80"},
      {"REG_EXPAND_SZ", RegistryValue{platform::kRegExpandSz, platform::registry_string("abc").data},
       "unexpected registry value"},
      {"REG_DWORD", platform::registry_dword(109), "unexpected registry value"},
      {"REG_MULTI_SZ", RegistryValue{platform::kRegMultiSz, std::string(abc_utf16) + std::string(4, '\0')},
       "unexpected registry value"},
      {"odd size", RegistryValue{platform::kRegSz, std::string("a\0b", 3)}, "unexpected registry value"},
      {"32,768 bytes",
       RegistryValue{platform::kRegSz,
                     [] {
                       std::string s;
                       for (int i = 0; i < 16'384; ++i) s += std::string("x\0", 2);
                       return s;
                     }()},
       std::string(16'384, 'x')},
      {"32,770 bytes", RegistryValue{platform::kRegSz, std::string(32'770, 'x')},
       "unexpected registry value"},
      {"unpaired high surrogate", RegistryValue{platform::kRegSz, std::string("a\0\x00\xD8", 4)},
       "invalid registry string"},
      {"unpaired low surrogate", RegistryValue{platform::kRegSz, std::string("\x00\xDC", 2)},
       "invalid registry string"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(
        registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view64, "value", c.value))
        << c.what;
    EXPECT_EQ(read(kKey, RegistryView::view64, "value"), c.expected) << c.what;
  }
  EXPECT_EQ(read(kKey, RegistryView::view64, "other"), "none");
  EXPECT_EQ(read("SOFTWARE\\Vendor\\Missing", RegistryView::view64, "value"), "none");
  // Key and value names compare without regard to case.
  ASSERT_TRUE(registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view64, "Name",
                                  platform::registry_string("abc")));
  EXPECT_EQ(read("software\\VENDOR\\product", RegistryView::view64, "NAME"), "abc");
}

TEST_F(RegistryStrings, ThirtyTwoBitViewIsRedirected) {
  ASSERT_TRUE(registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view32, "pv",
                                  platform::registry_string("32")));
  EXPECT_EQ(read(kKey, RegistryView::view32, "pv"), "32");
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "none");
  EXPECT_EQ(read("SOFTWARE\\WOW6432Node\\Vendor\\Product", RegistryView::view64, "pv"), "32");
  ASSERT_TRUE(registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view64, "pv",
                                  platform::registry_string("64")));
  EXPECT_EQ(read(kKey, RegistryView::view32, "pv"), "32");
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "64");
  ASSERT_TRUE(registry->delete_value(RegistryRoot::local_machine, kKey, RegistryView::view32, "pv"));
  EXPECT_EQ(read(kKey, RegistryView::view32, "pv"), "none");
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "64");
}

TEST_F(RegistryStrings, UntrustedOrLinkedHiveIsNotRead) {
  ASSERT_TRUE(registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view64, "pv",
                                  platform::registry_string("1")));
  const fs::path hive = root.path() / "var/lib/vuvo/registry";
  const fs::path vendor = hive / "software/vendor";
  ASSERT_EQ(::chmod(vendor.c_str(), 0757), 0);
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "registry access failed");
  ASSERT_EQ(::chmod(vendor.c_str(), 0755), 0);
  ASSERT_EQ(::chown((vendor / "product/values.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "unexpected registry value");
  ASSERT_EQ(::chown((vendor / "product/values.json").c_str(), 0, 0), 0);
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "1");
  // A key folder swapped for a link to a folder of planted values.
  fs::rename(vendor / "product", root.path() / "planted");
  fs::create_directory_symlink(root.path() / "planted", vendor / "product");
  EXPECT_EQ(read(kKey, RegistryView::view64, "pv"), "registry access failed");
  EXPECT_FALSE(registry->set_value(RegistryRoot::local_machine, kKey, RegistryView::view64, "pv",
                                   platform::registry_string("2")));
}

// Root writing another account's hive, as the legacy migration writes the console user's Run value:
// the hive's folders and files are that account's, so it may have planted anything there. What root
// creates is handed over through the descriptor it created, never by a name the account can swap.
class AccountHive : public ::testing::Test {
 protected:
  static constexpr uid_t kAccount = 65534;
  void SetUp() override {
    fs::create_directories(hive);
    ASSERT_EQ(::chown(hive.c_str(), kAccount, kAccount), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0700), 0);
    test::write_text(root_file, "root's own\n", 0600);
  }
  platform::RegistryHives hives() const {
    platform::RegistryHives h;
    h.machine = root.path() / "var/lib/vuvo/registry";
    h.user = hive;
    h.user_owner = std::pair<uid_t, gid_t>{kAccount, kAccount};
    return h;
  }
  std::string set(std::string_view value) {
    auto r = registry->set_value(RegistryRoot::current_user, kKey, RegistryView::view64, "v",
                                 platform::registry_string(value));
    return r ? "ok" : r.error().code;
  }
  // A file of root's elsewhere on the machine: nothing the account plants may make root change it.
  void expect_root_file_untouched() {
    const auto st = test::lstat_of(root_file);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(test::read_text(root_file), "root's own\n");
  }

  test::TempRoot root;
  fs::path hive = root.path() / "home/account/.config/vuvo/registry";
  fs::path root_file = root.path() / "etc/shadow";
  fs::path values = hive / "software/vendor/product/values.json";
  std::unique_ptr<platform::Registry> registry = platform::make_linux_registry(hives());
};

TEST_F(AccountHive, ThePlantedLockIsNeitherFollowedNorGivenAway) {
  // What root makes there is the account's: the lock, the key folders, the values.
  EXPECT_EQ(set("1"), "ok");
  for (const fs::path& made : {hive / ".lock", hive / "software/vendor/product", values})
    EXPECT_EQ(test::lstat_of(made).st_uid, kAccount) << made;
  // The account's own lock from before is used as it is.
  EXPECT_EQ(set("2"), "ok");

  const struct {
    const char* what;
    std::function<void()> plant;
  } plants[] = {
      {"a link to root's file", [&] { fs::create_symlink(root_file, hive / ".lock"); }},
      {"a link to where root's file would be made",
       [&] { fs::create_symlink(root.path() / "etc/new-file", hive / ".lock"); }},
      {"a second name of root's file", [&] { fs::create_hard_link(root_file, hive / ".lock"); }},
  };
  for (const auto& p : plants) {
    SCOPED_TRACE(p.what);
    fs::remove(hive / ".lock");
    p.plant();
    EXPECT_NE(set("3"), "ok");
    expect_root_file_untouched();
    EXPECT_FALSE(fs::exists(root.path() / "etc/new-file"));
  }
}

TEST_F(AccountHive, ValuesSwappedAfterTheRenameAreNotGivenAway) {
  ASSERT_EQ(set("1"), "ok");
  // The account watches the key folder and, the moment the new values file is renamed into place,
  // puts a second name of root's file there instead; a change of owner by name would reach it.
  const fs::path folder = values.parent_path();
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_MOVED_TO), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread account([&] {
    alignas(inotify_event) char events[4096];
    while (!stop) {
      pollfd p{watch, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(watch, events, sizeof events);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(events + at);
        if (e->len > 0 && std::string_view(e->name) == "values.json" &&
            test::lstat_of(values).st_ino != test::lstat_of(root_file).st_ino) {
          (void)::link(root_file.c_str(), (folder / "swap").c_str());
          if (::rename((folder / "swap").c_str(), values.c_str()) == 0) ++swaps;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  });
  // A round may find the swap of the one before in place (a values file that is not one): only what
  // happens to root's file counts.
  for (int round = 0; round < 20 && test::lstat_of(root_file).st_uid == 0; ++round) {
    fs::remove(values);
    (void)set("2");
  }
  stop = true;
  account.join();
  ::close(watch);
  EXPECT_GT(swaps, 0);
  expect_root_file_untouched();
}

TEST(ConsoleUser, SidOfTheSessionAtTheConsole) {
  test::TempRoot root;
  auto console = platform::make_linux_console_identity(root.path());
  auto sid = [&] {
    auto s = resolve_console_user_sid(*console);
    return s ? *s : s.error();
  };
  // No session map: nobody is at the console.
  EXPECT_EQ(sid(), "interactive console user required");

  platform::SessionMapWriter writer(root.path());
  test::SessionLeader user(65534);
  ASSERT_TRUE(writer.assign(user.pid(), 3));
  EXPECT_EQ(sid(), "interactive console user required");  // session 3 is not the console's yet
  ASSERT_TRUE(writer.set_active_console_session(3));
  EXPECT_EQ(sid(), "S-1-5-21-0-0-0-65534");

  // Root at the console has the system's SID, which is no account the service can be bound to.
  test::SessionLeader admin(0);
  ASSERT_TRUE(writer.assign(admin.pid(), 4));
  ASSERT_TRUE(writer.set_active_console_session(4));
  EXPECT_EQ(sid(), "unsupported interactive account");

  // The console's session whose leader has gone has nobody signed in.
  ASSERT_TRUE(writer.set_active_console_session(3));
  user.stop();
  EXPECT_EQ(sid(), "interactive console user required");
}

class SetupCommands : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = root.path() / name;
    test::write_text(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  std::string run(const SetupCommand& command, std::span<const int> accepted, SetupTiming timing = {}) {
    auto r = run_setup_command(*launcher, command, accepted, timing);
    return r ? "ok" : r.error();
  }
  test::TempRoot root;
  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_linux_process_launcher();
};

TEST_F(SetupCommands, ExitCodesDecide) {
  static constexpr std::array<int, 3> kAccepted{0, 3010, 7};
  // A Linux exit status has 8 bits: 3010 cannot arrive, and its low byte (194) is not taken for it.
  const struct {
    int code;
    std::string expected;
  } cases[] = {
      {0, "ok"}, {7, "ok"}, {1, "native setup command failed"}, {194, "native setup command failed"}};
  for (const auto& c : cases) {
    EXPECT_EQ(run({script("exit.sh", "exit $1"), {std::to_string(c.code)}}, kAccepted), c.expected) << c.code;
  }
  EXPECT_EQ(run({root.path() / "missing", {}}, kAccepted), "native setup command failed");
  // The arguments arrive as given, one each, and no output handle is open to the caller.
  const fs::path seen = root.path() / "seen";
  EXPECT_EQ(
      run({script("args.sh", "printf '%s|' \"$@\" > " + seen.string() + "; echo out; echo err >&2; exit 0"),
           {"/add-driver", "C:\\a b\\x.inf"}},
          kAccepted),
      "ok");
  EXPECT_EQ(test::read_text(seen), "/add-driver|C:\\a b\\x.inf|");
}

TEST_F(SetupCommands, PastTheDeadlineTheCommandAndItsChildrenAreEnded) {
  static constexpr std::array<int, 1> kAccepted{0};
  const fs::path pids = root.path() / "pids";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({script("hang.sh",
                        "sleep 60 & echo $! > " + pids.string() + "; echo $$ >> " + pids.string() + "; wait"),
                 {}},
                kAccepted, SetupTiming{400ms, 50ms}),
            "native setup command deadline");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
  std::istringstream list(test::read_text(pids));
  int count = 0;
  for (pid_t pid; list >> pid; ++count) {
    // Ended, not merely signalled: neither the command nor the sleep it started still runs (a zombie
    // waiting for its reaper has ended).
    auto running = [pid] {
      const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
      return !stat.empty() && stat.find(") Z") == std::string::npos;
    };
    for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(running()) << "pid " << pid << " still runs";
  }
  EXPECT_EQ(count, 2);
}

TEST_F(SetupCommands, TapDriverRunsThePlatformDriverTool) {
  const fs::path system = system_directory(root.path());
  const fs::path service = root.path() / "C/Program Files/ROZI VIR Dev Service";
  const fs::path seen = root.path() / "seen";
  auto tool = [&](int code) {
    test::write_text(
        system / "pnputil.exe",
        "#!/bin/sh\nprintf '%s|' \"$@\" > " + seen.string() + "\nexit " + std::to_string(code) + "\n", 0755);
    auto r = add_tap_driver(*launcher, system, service);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(tool(0), "ok");
  EXPECT_EQ(test::read_text(seen), "/add-driver|" + (service / "drivers/tap/OemVista.inf").string() + "|");
  EXPECT_EQ(tool(1), "native setup command failed");
  fs::remove(system / "pnputil.exe");
  auto missing = add_tap_driver(*launcher, system, service);
  EXPECT_EQ(missing ? std::string("ok") : missing.error(), "native setup command failed");
}

TEST_F(SetupCommands, TapDriverStepWithThePlatformDriverTool) {
  const fs::path system = system_directory(root.path());
  const fs::path service = root.path() / "C/Program Files/ROZI VIR Dev Service";
  fs::create_directories(system);
  fs::copy_file(VUVO_PNPUTIL_BINARY, system / "pnputil.exe");
  auto step = [&] {
    auto r = add_tap_driver(*launcher, system, service);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(step(), "native setup command failed");  // no driver package in the service directory
  test::write_text(service / "drivers/tap/OemVista.inf", "[Version]\n");
  EXPECT_EQ(step(), "ok");
}

}  // namespace
}  // namespace vuvo::installer
