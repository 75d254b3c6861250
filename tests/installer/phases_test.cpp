// The installer's phases run in-process over a temporary system root: real files, the service
// manager emulation with a real service process that serves the service's pipe (pipe_service.cpp),
// real child processes for the driver tool, the recovery tool and the earlier edition's uninstaller
// (shell scripts), and the registry emulation.
#include "native_installer/phases.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <cstdlib>
#include <thread>

#include "installer/installer_fixture.h"
#include "native_installer/windows/file_access.h"
#include "native_installer/windows/service_manager.h"
#include "platform/accounts.h"
#include "platform/local_pipe.h"
#include "platform/sessions.h"
#include "support/hex.h"

namespace vuvo::installer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ServiceState;

std::string sha_of(const std::string& bytes) { return to_hex(sha256(bytes)); }

std::string file_sha(const fs::path& path) { return sha_of(test::read_text(path)); }

class Phases : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(writer.assign(console_user.pid(), 3));
    ASSERT_TRUE(writer.set_active_console_session(3));
    test::write_text(runtime_dir / std::string(kWebRuntimeLibrary), "elf");
    // The driver tool: records each call and succeeds.
    test::write_text(paths.system_dir / "pnputil.exe",
                     "#!/bin/sh\necho \"$@\" >> '" + (root.path() / "pnputil.log").string() + "'\n", 0755);
    build_payload("0.2.7");
  }
  void TearDown() override {
    if (auto q = services.query_service(kServiceName); q && q->pid > 0) {
      (void)services.stop_service(kServiceName);
      if (!platform::wait_for_service_state(services, kServiceName, ServiceState::stopped, 5s))
        ::kill(q->pid, SIGKILL);
    }
  }

  // A payload folder with the service, the recovery tool (a script), the TAP driver package and a
  // nested file, and its manifest.
  void build_payload(const std::string& version,
                     const std::string& recovery_output = "update_guard_active=true\n",
                     int recovery_exit = 0) {
    fs::remove_all(payload);
    fs::create_directories(payload / "drivers/tap");
    fs::copy_file(VUVO_PIPE_SERVICE_BINARY, payload / "vuvo_service.exe");
    std::string printf_arg;
    for (char c : recovery_output)
      printf_arg += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    test::write_text(payload / "vuvo_wfp_recovery.exe",
                     "#!/bin/sh\n[ \"$1\" = --update-status ] || exit 2\nprintf '" + printf_arg + "'\nexit " +
                         std::to_string(recovery_exit) + "\n",
                     0755);
    test::write_text(payload / "drivers/tap/OemVista.inf", "[Version]\n");
    test::write_text(payload / "web/index.html", "<html>" + version + "</html>");
    files = {"vuvo_service.exe", "vuvo_wfp_recovery.exe", "drivers\\tap\\OemVista.inf", "web\\index.html"};
    write_manifest(version);
  }
  std::string manifest_text(const std::string& version, const std::string& profile = "production-stable") {
    std::string text = "{\"version\":\"" + version + "\",\"profile\":\"" + profile + "\",\"files\":[";
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string local = files[i];
      std::replace(local.begin(), local.end(), '\\', '/');
      std::string escaped;
      for (char c : files[i]) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
      text += std::string(i ? "," : "") + "{\"path\":\"" + escaped + "\",\"sha256\":\"" +
              file_sha(payload / local) + "\"}";
    }
    return text + "]}";
  }
  void write_manifest(const std::string& version) {
    test::write_text(payload / "manifest.json", manifest_text(version));
  }

  PhaseEnvironment environment() {
    PhaseEnvironment env{paths,
                         *registry,
                         [this](std::string_view, bool) -> Outcome<std::unique_ptr<platform::Registry>> {
                           platform::RegistryHives hives = platform::registry_hives(root.path());
                           hives.user = user_hive;
                           hives.user_owner = std::pair<uid_t, gid_t>{65534, 65534};
                           return platform::make_linux_registry(hives);
                         },
                         *console,
                         *launcher,
                         clock,
                         legacy_releases,
                         timing};
    return env;
  }
  std::string run(InstallationPhase phase, std::optional<std::string> installer_path = std::nullopt) {
    InstallerOptions options;
    options.phase = phase;
    if (phase != InstallationPhase::Remove) options.expected_version = "0.2.7";
    if (phase == InstallationPhase::Apply) options.payload = payload.string();
    if (phase == InstallationPhase::Prepare)
      options.installer_path = installer_path.value_or(package.string());
    InstallerPhaseSteps steps(environment());
    InstallerContext context{paths, *registry, services, *console, clock, steps, {runtime_dir}};
    auto r = run_installer_phase(options, context);
    return r ? "ok" : r.error();
  }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    std::istringstream in(test::read_text(paths.service_dir / "update-installer-events.jsonl"));
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find("\"event\":\"") + 9;
      names.push_back(line.substr(start, line.find('"', start) - start));
    }
    return names;
  }
  platform::ServiceQuery service() {
    auto q = services.query_service(kServiceName);
    return q ? *q : platform::ServiceQuery{};
  }
  void set_mode(const std::string& mode) {
    test::write_text(paths.service_dir / "test-service-mode", mode + "\n");
  }
  void arm_guard(const std::string& version = "0.2.7") {
    test::write_text(package, "the installation package");
    test::write_text(paths.service_dir / std::string(kGuardFile),
                     "{\"version\":\"" + version + "\",\"installer_sha256\":\"" + file_sha(package) + "\"}");
  }
  // A fresh installation whose service runs.
  void install() {
    ASSERT_EQ(run(InstallationPhase::Apply), "ok");
    ASSERT_EQ(service().status.current_state, ServiceState::running);
  }

  test::TempRoot root;
  InstallerPaths paths = installer_paths(root.path());
  fs::path payload = root.path() / "srv/payload";
  fs::path package = root.path() / "srv/setup.exe";
  fs::path runtime_dir = root.path() / "usr-lib";
  fs::path user_hive = root.path() / "home/user/.config/vuvo/registry";
  std::vector<std::string> files;
  platform::EmulatedServiceManager services{root.path()};
  std::unique_ptr<platform::Registry> registry =
      platform::make_linux_registry(platform::registry_hives(root.path()));
  std::unique_ptr<platform::ConsoleIdentity> console = platform::make_linux_console_identity(root.path());
  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_linux_process_launcher();
  platform::SystemClock clock;
  platform::SessionMapWriter writer{root.path()};
  test::SessionLeader console_user{65534};
  ApprovedLegacyReleases legacy_releases = built_in_legacy_releases();
  PhaseTiming timing{.start_wait = 5s,
                     .start_settle = 200ms,
                     .stop_wait = 5s,
                     .poll = 20ms,
                     .ack_wait = 5s,
                     .pipe_connect = 3s,
                     .pipe_retry = 25ms};
};

TEST_F(Phases, FreshInstallUpdateAndRemovalRoundTrip) {
  install();
  // Every file is there with the payload's bytes, the inventory is the manifest's bytes, and the
  // registration is bound to the console user.
  for (const auto& f :
       {"vuvo_service.exe", "vuvo_wfp_recovery.exe", "drivers/tap/OemVista.inf", "web/index.html"}) {
    EXPECT_EQ(file_sha(paths.service_dir / f), file_sha(payload / f)) << f;
  }
  EXPECT_EQ(test::read_text(paths.service_dir / "installed-payload.json"),
            test::read_text(payload / "manifest.json"));
  EXPECT_NE(test::lstat_of(paths.service_dir / "vuvo_service.exe").st_mode & 0111, 0u);
  auto config = services.query_config(kServiceName);
  ASSERT_TRUE(config);
  EXPECT_EQ(registered_command_line(root.path(), *config),
            "\"C:\\Program Files\\ROZI VIR Dev Service\\vuvo_service.exe\" --allowed-user-sid "
            "S-1-5-21-0-0-0-65534");
  EXPECT_EQ(config->start_type, platform::StartType::automatic);
  EXPECT_EQ(test::read_text(root.path() / "pnputil.log"),
            "/add-driver " + (paths.service_dir / "drivers/tap/OemVista.inf").string() + "\n");
  EXPECT_EQ(events(), (std::vector<std::string>{"installer_payload_replace_begin",
                                                "installer_payload_verified", "installer_service_started"}));

  // Prepare without a guard: the running service acknowledges over its pipe and is stopped.
  const pid_t first = service().pid;
  EXPECT_EQ(run(InstallationPhase::Prepare), "ok");
  EXPECT_EQ(service().status.current_state, ServiceState::stopped);
  for (int i = 0; i < 200 && ::kill(first, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(first, 0), 0);
  EXPECT_EQ(events().back(), "installer_service_stop_end");

  // The update: new bytes, the existing registration started, no second driver add, no new
  // registration (the one there is kept as it was).
  build_payload("0.2.7");
  test::write_text(payload / "web/index.html", "<html>updated</html>");
  write_manifest("0.2.7");
  ASSERT_EQ(services.delete_service(kServiceName).has_value(), true);
  ASSERT_TRUE(services.create_service({std::string(kServiceName),
                                       paths.service_dir / "vuvo_service.exe",
                                       {"--allowed-user-sid", "S-1-5-21-0-0-0-4242"},
                                       platform::StartType::automatic}));
  EXPECT_EQ(run(InstallationPhase::Apply), "ok");
  EXPECT_EQ(test::read_text(paths.service_dir / "web/index.html"), "<html>updated</html>");
  EXPECT_EQ(service().status.current_state, ServiceState::running);
  EXPECT_NE(registered_command_line(root.path(), *services.query_config(kServiceName)).find("4242"),
            std::string::npos);
  EXPECT_EQ(test::read_text(root.path() / "pnputil.log"),
            "/add-driver " + (paths.service_dir / "drivers/tap/OemVista.inf").string() + "\n");

  // Remove: acknowledged stop, then nothing of the installation is left.
  EXPECT_EQ(run(InstallationPhase::Remove), "ok");
  EXPECT_FALSE(services.query_config(kServiceName));
  EXPECT_FALSE(fs::exists(paths.service_dir));
  EXPECT_TRUE(fs::exists(paths.service_dir.parent_path()));
  EXPECT_NE(test::read_text(paths.result_dir / "result.json").find("\"success\""), std::string::npos);
}

TEST_F(Phases, ApplyRefusesBeforeChangingAnything) {
  const std::string good = manifest_text("0.2.7");
  const struct {
    const char* what;
    std::string manifest;
    std::string expected;
  } cases[] = {
      // The service reads its inventory up to 1 MiB and without a byte-order mark.
      {"above the service's limit", good.substr(0, good.size() - 1) + std::string(1'048'576, ' ') + "}",
       "payload manifest size limit"},
      {"above the read limit", std::string(2'097'153, ' '), "JSON file size limit"},
      {"byte-order mark", "\xEF\xBB\xBF" + good, "invalid payload manifest"},
      {"profile in other case", manifest_text("0.2.7", "Production-stable"), "unexpected payload profile"},
      {"other version", manifest_text("0.2.8"), "unexpected payload version or inventory"},
  };
  for (const auto& c : cases) {
    test::write_text(payload / "manifest.json", c.manifest);
    EXPECT_EQ(run(InstallationPhase::Apply), c.expected) << c.what;
    EXPECT_FALSE(fs::exists(paths.service_dir / "vuvo_service.exe")) << c.what;
  }
  // One wrong hash among many: nothing copied, no event written.
  write_manifest("0.2.7");
  test::write_text(payload / "web/index.html", "changed after the manifest was made");
  EXPECT_EQ(run(InstallationPhase::Apply), "payload hash mismatch");
  EXPECT_FALSE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "update-installer-events.jsonl"));
  // A listed folder, or a listed file behind a linked folder.
  build_payload("0.2.7");
  fs::remove(payload / "web/index.html");
  fs::create_directory(payload / "web/index.html");
  EXPECT_EQ(run(InstallationPhase::Apply), "regular file required");
  build_payload("0.2.7");
  fs::rename(payload / "web", root.path() / "elsewhere");
  fs::create_directory_symlink(root.path() / "elsewhere", payload / "web");
  EXPECT_EQ(run(InstallationPhase::Apply), "linked installer path refused");
  EXPECT_FALSE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  // A payload another user could have changed (the manifest is not signed) is not installed: a
  // folder others may write, or a file owned by another user.
  build_payload("0.2.7");
  ASSERT_EQ(::chmod((payload / "web").c_str(), 0777), 0);
  EXPECT_EQ(run(InstallationPhase::Apply), "payload writable by other users");
  ASSERT_EQ(::chmod((payload / "web").c_str(), 0755), 0);
  ASSERT_EQ(::chown((payload / "manifest.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(run(InstallationPhase::Apply), "payload writable by other users");
  ASSERT_EQ(::chown((payload / "manifest.json").c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((payload / "web/index.html").c_str(), 65534, 65534), 0);
  EXPECT_EQ(run(InstallationPhase::Apply), "payload writable by other users");
  EXPECT_FALSE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  // Below a sticky folder (as /tmp, the test root's parent, is) a root-owned payload is fine: only
  // root can rename or remove what root owns there.
  ASSERT_EQ(::chown((payload / "web/index.html").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((payload / "web").c_str(), 01777), 0);
  EXPECT_EQ(run(InstallationPhase::Apply), "ok");
}

TEST_F(Phases, UpdateApplyChecksTheStoppedServiceAndTheGuard) {
  install();
  // A running registered service is never replaced.
  EXPECT_EQ(run(InstallationPhase::Apply), "service must remain stopped during replacement");
  ASSERT_EQ(run(InstallationPhase::Prepare), "ok");
  // A guard for another version, or whose digest is upper case, does not fit this payload.
  test::write_text(paths.service_dir / std::string(kGuardFile),
                   "{\"version\":\"0.2.7\",\"installer_sha256\":\"" + std::string(64, 'A') + "\"}");
  EXPECT_EQ(run(InstallationPhase::Apply), "payload does not match guarded update version");
  test::write_text(paths.service_dir / std::string(kGuardFile),
                   "{\"version\":\"0.2.6\",\"installer_sha256\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(run(InstallationPhase::Apply), "payload does not match guarded update version");
  EXPECT_EQ(service().status.current_state, ServiceState::stopped);
  // With a byte-order mark and the right version it is read and the update goes on.
  test::write_text(
      paths.service_dir / std::string(kGuardFile),
      "\xEF\xBB\xBF{\"version\":\"0.2.7\",\"installer_sha256\":\"" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(run(InstallationPhase::Apply), "ok");
}

// A destination that cannot be replaced fails the update with the call and its cause in the text:
// a failure met once under load must say what the system refused.
TEST_F(Phases, UpdateApplyKeepsTheCauseWhenADestinationCannotBeReplaced) {
  install();
  ASSERT_EQ(run(InstallationPhase::Prepare), "ok");
  const fs::path destination = paths.service_dir / "web/index.html";
  fs::remove(destination);
  fs::create_directories(destination / "kept");
  EXPECT_EQ(run(InstallationPhase::Apply),
            "payload destination unavailable (rename over " + destination.string() + ": Is a directory)");
  EXPECT_TRUE(fs::is_directory(destination / "kept")) << "the folder in the way was changed";
  EXPECT_FALSE(fs::exists(paths.service_dir / ("web/.index.html.tmp-" + std::to_string(::getpid()))))
      << "the temporary copy was left behind";
}

TEST_F(Phases, ServiceThatEndsWithinTheSettleTimeFailsTheStart) {
  timing.start_settle = 2s;
  // The service reads its behaviour from its folder: this payload makes it end after one second.
  files.push_back("test-service-mode");
  test::write_text(payload / "test-service-mode", "exit-at-1s\n");
  write_manifest("0.2.7");
  EXPECT_EQ(run(InstallationPhase::Apply), "service restart failed");
  EXPECT_EQ(events(),
            (std::vector<std::string>{"installer_payload_replace_begin", "installer_payload_verified"}));
  EXPECT_TRUE(services.query_config(kServiceName));                       // the registration stays
  EXPECT_TRUE(fs::exists(paths.service_dir / "installed-payload.json"));  // and so does the payload
}

TEST_F(Phases, StopHandshakeFailuresLeaveTheServiceRunning) {
  install();
  timing.ack_wait = 1s;
  const struct {
    const char* mode;
    std::string expected;
  } cases[] = {
      {"silent", "service stop acknowledgement deadline"},
      {"refuse", "explicit service update-stop acknowledgement required"},
      {"long", "invalid service response length"},
  };
  for (const auto& c : cases) {
    set_mode(c.mode);
    const pid_t before = service().pid;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(InstallationPhase::Prepare), c.expected) << c.mode;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.mode;
    EXPECT_EQ(service().status.current_state, ServiceState::running) << c.mode;
    EXPECT_EQ(service().pid, before) << c.mode;
    const auto names = events();
    EXPECT_EQ(std::count(names.begin(), names.end(), "installer_service_stop_begin"), 0) << c.mode;
    // The silent service holds its one pipe instance for a while; start it afresh for the next case.
    ASSERT_TRUE(services.stop_service(kServiceName));
    ASSERT_TRUE(platform::wait_for_service_state(services, kServiceName, ServiceState::stopped, 5s));
    for (int i = 0; i < 200 && ::kill(before, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(services.start_service(kServiceName, {}));
    ASSERT_TRUE(platform::wait_for_service_state(services, kServiceName, ServiceState::running, 5s));
  }
  // "update_unprotected" is an acknowledgement too.
  set_mode("unprotected");
  EXPECT_EQ(run(InstallationPhase::Prepare), "ok");
  EXPECT_EQ(service().status.current_state, ServiceState::stopped);
}

TEST_F(Phases, ServiceProcessChangedAfterTheAcknowledgementIsNotStopped) {
  install();
  // The process that took the connection ends once it has read the request; a child of it keeps the
  // connection and answers only after the service was started again with a new process.
  set_mode("handover");
  const pid_t acknowledged = service().pid;
  std::thread restarter([&] {
    for (int i = 0; i < 500 && ::kill(acknowledged, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
    test::write_text(paths.service_dir / "test-service-mode", "ack\n");
    for (int i = 0; i < 300 && !services.start_service(kServiceName, {}); ++i)
      std::this_thread::sleep_for(10ms);
    (void)platform::wait_for_service_state(services, kServiceName, ServiceState::running, 3s);
    test::write_text(paths.service_dir / "handover-go", "");
  });
  EXPECT_EQ(run(InstallationPhase::Prepare), "service changed after stop acknowledgement");
  restarter.join();
  EXPECT_NE(service().pid, acknowledged);
  EXPECT_GT(service().pid, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(service().status.current_state, ServiceState::running);  // the new process was left alone
  const auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "installer_service_stop_begin"), 0);
}

TEST_F(Phases, PipeServedByAnotherProcessOrNotAtAllIsRefused) {
  install();
  ASSERT_TRUE(services.stop_service(kServiceName));
  ASSERT_TRUE(platform::wait_for_service_state(services, kServiceName, ServiceState::stopped, 5s));
  std::this_thread::sleep_for(100ms);
  {
    // This test process takes the pipe's name first; the service then runs without it.
    auto stranger = platform::PipeServer::create(root.path(), kServicePipe,
                                                 *platform::access_list_from_sddl("D:P(A;;GA;;;SY)"));
    ASSERT_TRUE(stranger);
    ASSERT_TRUE(services.start_service(kServiceName, {}));
    ASSERT_TRUE(platform::wait_for_service_state(services, kServiceName, ServiceState::running, 5s));
    std::thread server([&] { (void)stranger->accept_client(5s); });
    EXPECT_EQ(run(InstallationPhase::Prepare), "service pipe identity mismatch");
    server.join();
  }
  // No pipe at all: the open is retried until its deadline.
  timing.pipe_connect = 300ms;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(InstallationPhase::Prepare), "service pipe connection deadline");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(service().status.current_state, ServiceState::running);
}

TEST_F(Phases, GuardedPrepareNeedsThePackageAndTheRecoveryToolsConfirmation) {
  const struct {
    const char* what;
    std::string output;
    int exit_code;
    bool accepted;
  } cases[] = {
      {"plain line", "guard_active=true\nupdate_guard_active=true\n", 0, true},
      {"CR LF", "update_guard_active=true\r\n", 0, true},
      {"trailing space", "update_guard_active=true \n", 0, false},
      {"upper case", "UPDATE_GUARD_ACTIVE=TRUE\n", 0, false},
      {"exit 1", "update_guard_active=true\n", 1, false},
      {"false", "update_guard_active=false\n", 0, false},
      {"above 8,192 bytes", std::string(8200, 'x') + "\nupdate_guard_active=true\n", 0, false},
  };
  for (const auto& c : cases) {
    TearDown();
    (void)services.delete_service(kServiceName);
    fs::remove_all(paths.service_dir);
    build_payload("0.2.7", c.output, c.exit_code);
    install();
    arm_guard();
    EXPECT_EQ(run(InstallationPhase::Prepare), c.accepted ? "ok" : "persistent update guard unavailable")
        << c.what;
    EXPECT_EQ(service().status.current_state, c.accepted ? ServiceState::stopped : ServiceState::running)
        << c.what;
  }
  // The guard names another package: refused before the tool runs or the service is asked (the last
  // case left the service running).
  ASSERT_EQ(service().status.current_state, ServiceState::running);
  arm_guard();
  test::write_text(package, "another package");
  EXPECT_EQ(run(InstallationPhase::Prepare), "installer does not match TUF-authorized guard version/hash");
  arm_guard();
  // A recovery tool edited after installation is not run.
  test::write_text(paths.service_dir / "vuvo_wfp_recovery.exe", "#!/bin/sh\necho update_guard_active=true\n",
                   0755);
  EXPECT_EQ(run(InstallationPhase::Prepare), "installed recovery helper changed");
  // Remove while the guard is armed: refused before the service is asked anything.
  const pid_t pid = service().pid;
  EXPECT_EQ(run(InstallationPhase::Remove), "explicitly disable update protection before uninstalling");
  EXPECT_EQ(service().pid, pid);
  EXPECT_EQ(service().status.current_state, ServiceState::running);
  EXPECT_TRUE(fs::exists(paths.service_dir / "vuvo_service.exe"));
}

TEST_F(Phases, RemoveDeletesOnlyWhatItInstalledAndNeverReportsSuccessOverLeftovers) {
  install();
  // An owned file edited after installation: nothing deleted, the service stays registered.
  test::write_text(paths.service_dir / "web/index.html", "edited");
  EXPECT_EQ(run(InstallationPhase::Remove), "changed owned file requires repair");
  EXPECT_TRUE(services.query_config(kServiceName));
  EXPECT_TRUE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  EXPECT_EQ(service().status.current_state,
            ServiceState::stopped);  // it was stopped after its acknowledgement

  // An earlier removal that failed after deleting the registration left the files: the next Remove
  // finds no registration and must still check and delete them, not report success.
  EXPECT_TRUE(services.delete_service(kServiceName));
  EXPECT_EQ(run(InstallationPhase::Remove), "changed owned file requires repair");
  EXPECT_TRUE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  EXPECT_NE(test::read_text(paths.result_dir / "result.json").find("\"failed\""), std::string::npos);
  test::write_text(paths.service_dir / "web/index.html", "<html>0.2.7</html>");
  // A file already gone is skipped; residue files go; a residue that is a folder, a file nobody
  // listed and a linked folder stay, and so do the folders that hold them.
  fs::remove(paths.service_dir / "drivers/tap/OemVista.inf");
  test::write_text(paths.service_dir / "service-events.jsonl", "{}\n");
  // (A residue name that is a folder is skipped; the folder walk then removes it only when empty.)
  test::write_text(paths.service_dir / "everyday-policy.json/inside", "x");
  test::write_text(paths.service_dir / "multihop.pending", "x");
  fs::create_directories(root.path() / "outside");
  test::write_text(root.path() / "outside/keep", "x");
  fs::create_directory_symlink(root.path() / "outside", paths.service_dir / "linked");
  EXPECT_EQ(run(InstallationPhase::Remove), "ok");
  EXPECT_FALSE(fs::exists(paths.service_dir / "vuvo_service.exe"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "installed-payload.json"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "service-events.jsonl"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "update-installer-events.jsonl"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "drivers"));
  EXPECT_FALSE(fs::exists(paths.service_dir / "web"));
  EXPECT_TRUE(fs::is_directory(paths.service_dir / "everyday-policy.json"));
  EXPECT_TRUE(fs::exists(paths.service_dir / "multihop.pending"));
  EXPECT_TRUE(fs::is_symlink(paths.service_dir / "linked"));
  EXPECT_TRUE(fs::exists(root.path() / "outside/keep"));
  // Nothing installed remains: a further Remove has nothing to do.
  EXPECT_EQ(run(InstallationPhase::Remove), "ok");
}

TEST_F(Phases, InventoriedFileBelowALinkedFolderStopsTheRemoval) {
  install();
  fs::rename(paths.service_dir / "web", root.path() / "web-real");
  fs::create_directory_symlink(root.path() / "web-real", paths.service_dir / "web");
  EXPECT_EQ(run(InstallationPhase::Remove), "linked installer path refused");
  EXPECT_TRUE(services.query_config(kServiceName));
  EXPECT_TRUE(fs::exists(root.path() / "web-real/index.html"));
}

// ---- the earlier edition

class LegacyMigration : public Phases {
 public:
  void SetUp() override {
    Phases::SetUp();
    fs::remove(root.path() / "uninstall.args");
    // The fake uninstaller records its arguments, removes its registration and exits as told.
    const fs::path key =
        root.path() /
        "var/lib/vuvo/registry/software/microsoft/windows/currentversion/uninstall/rozi vir windows beta";
    write_uninstaller("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root.path() / "uninstall.args").string() +
                      "'\nrm -rf '" + key.string() + "'\nexit 0\n");
    set_string(kLegacyUninstallKey, "DisplayVersion", "0.2.2");
    set_string(kLegacyUninstallKey, "DisplayName", "ROZI VIR Windows Beta");
    set_string(kLegacyUninstallKey, "UninstallString",
               "\"C:\\Program Files\\ROZI VIR Windows Beta\\uninstall.exe\"");
    user_registry = environment().user_registry("S-1-5-21-0-0-0-65534", false).value();
  }
  void write_uninstaller(const std::string& script) {
    test::write_text(uninstaller, script, 0755);
    legacy_releases[1].uninstaller_sha256 = file_sha(uninstaller);
  }
  void set_string(std::string_view key, std::string_view name, const std::string& value) {
    ASSERT_TRUE(registry->set_value(platform::RegistryRoot::local_machine, key,
                                    platform::RegistryView::view64, name, platform::registry_string(value)));
  }
  void set_run_value(const std::string& value) {
    ASSERT_TRUE(user_registry->set_value(platform::RegistryRoot::current_user, kRunKeySuffix,
                                         platform::RegistryView::view64, kRunValueName,
                                         platform::registry_string(value)));
  }
  std::optional<std::string> run_value() {
    auto key = user_registry->open_key(platform::RegistryRoot::current_user, kRunKeySuffix,
                                       platform::RegistryView::view64);
    if (!key || !*key) return std::nullopt;
    auto v = query_registry_string(*user_registry, **key, kRunValueName);
    return v ? *v : std::nullopt;
  }
  // Detection then migration, as Prepare runs them around the stop.
  std::string detect_and_migrate(const std::function<void()>& between = {}) {
    InstallerPhaseSteps steps(environment());
    auto found = steps.detect_legacy_installation("0.2.7");
    if (!found) return found.error();
    if (between) between();
    auto migrated = steps.migrate_legacy_installation(*found);
    return migrated ? "ok" : migrated.error();
  }

  fs::path uninstaller = root.path() / "C/Program Files/ROZI VIR Windows Beta/uninstall.exe";
  std::unique_ptr<platform::Registry> user_registry;
  const std::string legacy_run =
      "\"C:\\Program Files\\ROZI VIR Windows Beta\\varu-ziziver-uzuvo1.exe\" --autostart";
};

TEST_F(LegacyMigration, ApprovedReleaseIsUninstalledAndItsStartupChoiceCarriedOver) {
  set_run_value(legacy_run);
  // Through the whole Prepare of a fresh machine.
  fs::remove_all(paths.service_dir);
  EXPECT_EQ(run(InstallationPhase::Prepare), "ok");
  EXPECT_EQ(test::read_text(root.path() / "uninstall.args"),
            "/UPDATE\n/S\n_?=" + (root.path() / "C/Program Files/ROZI VIR Windows Beta").string() + "\n");
  // In the desktop program's own form, so it reads launch at sign-in as on.
  EXPECT_EQ(run_value(), "\"" + (root.path() / "C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe").string() + "\" --autostart");
  // The value root wrote in the user's hive is the user's own.
  auto st = test::lstat_of(user_hive / "software/microsoft/windows/currentversion/run/values.json");
  EXPECT_EQ(st.st_uid, 65534u);
  // Gone now: the next Prepare finds nothing to migrate.
  EXPECT_EQ(detect_and_migrate(), "ok");
}

TEST_F(LegacyMigration, DetectionRefusesAnythingButTheExactApprovedRelease) {
  const std::string uninstall_path = "C:\\Program Files\\ROZI VIR Windows Beta\\uninstall.exe";
  const struct {
    const char* what;
    std::string_view name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"unapproved version", "DisplayVersion", "0.2.3", "unrecognized legacy installation"},
      {"other product", "DisplayName", "ROZI VIR Windows", "unexpected legacy product"},
      {"arguments after the path", "UninstallString", uninstall_path + " /S",
       "unexpected legacy uninstall command"},
      {"unquoted path", "UninstallString", uninstall_path, "ok"},
  };
  for (const auto& c : cases) {
    SetUp();
    set_string(kLegacyUninstallKey, c.name, c.value);
    EXPECT_EQ(detect_and_migrate(), c.expected) << c.what;
    EXPECT_EQ(fs::exists(root.path() / "uninstall.args"), c.expected == "ok") << c.what;
    fs::remove(root.path() / "uninstall.args");
  }
  // An approved version whose uninstaller is not the approved file.
  SetUp();
  legacy_releases[1].uninstaller_sha256 = std::string(64, '0');
  EXPECT_EQ(detect_and_migrate(), "legacy uninstaller is not the exact approved release");
  // The current product registered beside it.
  SetUp();
  set_string(kCurrentUninstallKey, "DisplayName", "ROZI VIR");
  EXPECT_EQ(detect_and_migrate(), "multiple VUVO registrations require explicit repair");
  EXPECT_FALSE(fs::exists(root.path() / "uninstall.args"));
}

TEST_F(LegacyMigration, MigrationRechecksRunsAndConfirms) {
  // A Run value that differs from the earlier edition's in case, or lacks the flag, is not carried.
  for (const std::string& value :
       {std::string("\"c:\\program files\\rozi vir windows beta\\varu-ziziver-uzuvo1.exe\" --autostart"),
        std::string("\"C:\\Program Files\\ROZI VIR Windows Beta\\varu-ziziver-uzuvo1.exe\"")}) {
    SetUp();
    set_run_value(value);
    EXPECT_EQ(detect_and_migrate(), "ok");
    EXPECT_EQ(run_value(), value);
  }
  // The uninstaller changed between detection and migration: nothing runs.
  SetUp();
  EXPECT_EQ(detect_and_migrate([&] { test::write_text(uninstaller, "#!/bin/sh\nexit 0\n", 0755); }),
            "legacy uninstaller changed");
  EXPECT_FALSE(fs::exists(root.path() / "uninstall.args"));
  // It fails, or it leaves its registration: no Run value is written.
  SetUp();
  set_run_value(legacy_run);
  write_uninstaller("#!/bin/sh\nexit 1\n");
  EXPECT_EQ(detect_and_migrate(), "native setup command failed");
  EXPECT_EQ(run_value(), legacy_run);
  write_uninstaller("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(detect_and_migrate(), "legacy registration remains; migration unconfirmed");
  EXPECT_EQ(run_value(), legacy_run);
}

// The Linux form of HKEY_USERS\<SID>: the account's own hive in its home, reached from the SID.
TEST(UserRegistry, TheAccountsHomeHiveIsWrittenAsTheAccounts) {
  test::TempRoot root;
  const UserRegistryOpener open = linux_user_registry(root.path());
  for (const char* sid : {"S-1-5-18", "S-1-5-21-1-2-3-1000", "S-1-5-21-0-0-0-x", "S-1-5-21-0-0-0-"}) {
    auto r = open(sid, false);
    ASSERT_FALSE(r) << sid;
    EXPECT_EQ(r.error(), "registry access failed") << sid;
  }
  // An account whose home does not exist (nobody's is /nonexistent): nothing is made for it.
  EXPECT_FALSE(open("S-1-5-21-0-0-0-65534", true));
  EXPECT_FALSE(fs::exists("/nonexistent"));
  // A real account with a home of its own: made for the test, removed after.
  const std::string name = "vuvoreg" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("useradd --create-home --home-dir " + (root.path() / "home" / name).string() + " " +
                         name + " >/dev/null 2>&1")
                            .c_str()),
            0);
  struct Cleanup {
    std::string name;
    ~Cleanup() { (void)std::system(("userdel " + name + " >/dev/null 2>&1").c_str()); }
  } cleanup{name};
  const passwd* account = ::getpwnam(name.c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const fs::path home = account->pw_dir;
  auto hive = open("S-1-5-21-0-0-0-" + std::to_string(uid), true);
  ASSERT_TRUE(hive) << hive.error();
  ASSERT_TRUE((*hive)->set_value(platform::RegistryRoot::current_user, kRunKeySuffix,
                                 platform::RegistryView::view64, kRunValueName,
                                 platform::registry_string("x")));
  for (const fs::path& made :
       {home / ".config", home / ".config/vuvo", home / ".config/vuvo/registry",
        home / ".config/vuvo/registry/software/microsoft/windows/currentversion/run/values.json"}) {
    EXPECT_EQ(test::lstat_of(made).st_uid, uid) << made;
  }
  // The account reads it back through its own hive, as the desktop program does.
  auto own = open("S-1-5-21-0-0-0-" + std::to_string(uid), false);
  ASSERT_TRUE(own);
  auto key =
      (*own)->open_key(platform::RegistryRoot::current_user, kRunKeySuffix, platform::RegistryView::view64);
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(query_registry_string(**own, **key, kRunValueName).value(), "x");
}

}  // namespace
}  // namespace vuvo::installer
