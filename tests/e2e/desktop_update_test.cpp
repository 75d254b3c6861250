// The update as a user lives it, through the real window: signed in and protected, the about page
// checks for updates against the world's update host (through the tunnel), downloads and verifies
// the signed package, and installs it; the package starts through the elevation stand-in under the
// armed update guard, its installer replaces the service, and the program ends. Started again, as
// the installer's restart would, the new version resumes the protected connection the guard held
// and confirms the update. The capture on the link, with the machine's own traffic running, must
// see nothing leave outside the tunnel from the protected state to the confirmation.
//
// The program before the update is the older test build (0.2.6); the update installs the build's
// own release (0.2.7, the only version its installer installs). Each runs from the program's place
// (where the firewall's desktop permit looks for it) with its verifier and runner beside it; the new
// one also with the service payload's manifest it confirms the installed service files against.
#include <fstream>

#include "desktop_fixture.h"
#include "update_world.h"

namespace vuvo::e2e {
namespace {

constexpr const char* kPreviousVersion = "0.2.6";
// The program's update state through the page's own bridge (the driver waits for the promise).
constexpr const char* kReadUpdateState =
    "return window.webkit.messageHandlers.vuvo.postMessage(JSON.stringify({command: 'update_get_state', args: {}}))";

std::optional<fs::path> find_file(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
    if (entry.path().filename() == name) return entry.path();
  return std::nullopt;
}

class DesktopUpdate : public WithDesktop<UpdateWorld> {
 protected:
  void before_desktop() override {
    fresh_apply();
    if (HasFatalFailure()) return;
    client = std::make_unique<PipeClient>(world->root());
    publish();
    if (HasFatalFailure()) return;
    start_broker(world->root() / "C/Program Files/ROZI VIR/vuvo-package-runner");
    if (HasFatalFailure()) return;
    broker->expect_package(release.package_sha256);

    // The program's update source: the world's host, reached at its address through the tunnel.
    const nlohmann::json source_file = {{"host", kUpdateHostName},
                                        {"port", 443},
                                        {"root", release.root},
                                        {"root_sha256", release.root_sha256},
                                        {"ca_file", world->provider_ca_file().string()},
                                        {"address", kUpdateHostAddress}};
    ASSERT_TRUE(write_text(work / "update-source.json", source_file.dump()));

    // What the new version's installation lays out beside the program: the service payload's manifest.
    std::error_code ec;
    fs::create_directories(work / "service-payload", ec);
    fs::copy_file(release.payload / "manifest.json", work / "service-payload" / "manifest.json", ec);
    ASSERT_FALSE(ec) << ec.message();
  }

#ifdef VUVO_AUTOMATION_PROGRAM
  DesktopOptions desktop_options() const override {
    auto options = WithDesktop<UpdateWorld>::desktop_options();
    options.program = kTestPrograms / "varu-ziziver-uzuvo1-automation-previous";
    options.environment = {{"VUVO_TEST_UPDATE_SOURCE", (work / "update-source.json").string()}};
    options.mount_setup = broker->pkexec_overlay();
    options.beside = {kTestPrograms / "vuvo-staging-verify", kTestPrograms / "vuvo-package-runner"};
    return options;
  }
#endif

  // Waits until the about page's update section reads `text`; its whole text.
  std::string section_shows(const std::string& text, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string seen;
    std::string last_state;
    while (std::chrono::steady_clock::now() < until) {
      // Every change of the program's update state, as its bridge answers it.
      if (auto state = desktop->execute(kReadUpdateState); state && state->dump() != last_state) {
        last_state = state->dump();
        std::printf("[ program  ] update state: %s\n", last_state.c_str());
      }
      auto read = desktop->text("section.update-section");
      if (read) {
        seen = *read;
        if (seen.find(text) != std::string::npos) {
          std::printf("[ page     ] about: %s\n", seen.c_str());
          return seen;
        }
      }
      std::this_thread::sleep_for(250ms);
    }
    // What the program's update state says, through the page's own bridge, and what the host saw.
    auto state = desktop->execute(kReadUpdateState);
    std::string asked;
    for (const auto& r : world->update_requests()) asked += r + "; ";
    ADD_FAILURE() << "the about page never showed \"" << text << "\"; it showed: " << seen << "\nthe program's state: "
                  << (state ? state->dump() : state.error().message) << "\nthe update host saw: " << asked;
    return seen;
  }

  std::string version_row() {
    auto row = desktop->text(".fields dd");
    return row ? *row : "";
  }

  // Signed in and protected through the window, the about page checks, downloads, verifies and
  // installs; the package's installer replaces the service under the guard and the program ends.
  // The pending record it left, and the update host's request count at the protected state.
  void install_from_the_about_page() {
    ASSERT_DONE(desktop->launch());
    ASSERT_NO_FATAL_FAILURE(sign_in_through_the_form());
    must_show([](const PageView& v) { return shows(v, "NOT CONNECTED") && v.button == "Connect"; }, 15s,
              "the overview");
    ASSERT_DONE(desktop->choose_location(kLocationMain));
    world->start_background_traffic();
    ASSERT_DONE(desktop->press_main_button("Connect"));
    const auto on = must_show([](const PageView& v) { return shows(v, "PROTECTED"); }, 60s, "the connect");
    ASSERT_EQ(on.state, "PROTECTED");
    // From here to the confirmation nothing may leave outside the tunnel.
    ASSERT_TRUE(world->reset_capture());
    requests_before = world->update_requests().size();
    shot("update-1-protected");

    // The program's own check after its start (no update pending) finds the release by itself; the
    // user's steps come after it (a check queued behind a download would set the state back).
    const auto checked_until = std::chrono::steady_clock::now() + 60s;
    std::string own_check;
    while (std::chrono::steady_clock::now() < checked_until &&
           own_check.find(R"(\"phase\":\"update_available\")") == std::string::npos) {
      if (auto state = desktop->execute(kReadUpdateState); state) own_check = state->dump();
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_NE(own_check.find(R"(\"phase\":\"update_available\")"), std::string::npos)
        << "the program's start-up check never found the release: " << own_check;
    ASSERT_DONE(desktop->navigate("About & help"));
    section_shows("Version " + std::string(kInstallerVersion) + " is available.", 15s);
    EXPECT_EQ(version_row(), std::string(kPreviousVersion) + " · Windows desktop");
    shot("update-2-about");
    ASSERT_DONE(desktop->click_text("section.update-section button", "Check for updates"));
    section_shows("Version " + std::string(kInstallerVersion) + " is available.", 60s);
    shot("update-3-available");
    ASSERT_DONE(desktop->click_text("section.update-section button", "Download and verify"));
    section_shows("Verified version " + std::string(kInstallerVersion) + " is ready to install.", 180s);
    shot("update-4-ready-to-install");
    if (HasFailure()) return;

    const auto service_before = world->service_pid();
    ASSERT_DONE(desktop->click_text("section.update-section button", "Install update"));
    // The program ends 0.9 s after the package started; the page may show the start before that.
    if (auto started = desktop->text("section.update-section"); started)
      std::printf("[ page     ] about after the install click: %s\n", started->c_str());
    (void)desktop->screenshot("update-5-installing");
    ASSERT_DONE(desktop->wait_for_exit(60s));
    ASSERT_FALSE(broker->decisions().empty());
    EXPECT_EQ(broker->decisions().back(), "started");

    // The package's installer: the guard confirmed, the service stopped and replaced, started again.
    const auto ended = broker->wait_for_runner(180s);
    ASSERT_TRUE(ended) << "the package's phases did not end\n" << broker->runner_log();
    EXPECT_EQ(*ended, 0) << broker->runner_log();
    EXPECT_NE(sc("query ZezaRezEzurede").out.find("RUNNING"), std::string::npos) << sc("query ZezaRezEzurede").out;
    EXPECT_NE(world->service_pid(), service_before) << "the service was not replaced";
    EXPECT_EQ(installer::test::read_text(service_dir / "installed-payload.json"),
              installer::test::read_text(release.payload / "manifest.json"));
    const auto found = find_file(desktop->home(), "production-pending-update.json");
    ASSERT_TRUE(found) << "no pending update record in the user's folder";
    record = *found;
    const auto pending = nlohmann::json::parse(installer::test::read_text(record), nullptr, false);
    EXPECT_EQ(pending.value("to_version", ""), kInstallerVersion) << pending.dump();
    EXPECT_EQ(pending.value("from_version", ""), kPreviousVersion) << pending.dump();
    EXPECT_TRUE(pending.value("protected_before", false)) << pending.dump();
    // The new service answers on its pipe, holding the machine offline under the guard.
    auto held = wait_for_state(*client, {"update_guard"}, 15s);
    EXPECT_TRUE(held.reached) << held.body;
    EXPECT_FALSE(world->fetch_web_page(1s)) << "the web server answered between the update and the reconnection";
  }

  fs::path record;
  std::size_t requests_before = 0;
};

TEST_F(DesktopUpdate, AboutPageUpdateInstallsThePackageAndReplacesTheServiceWithoutALeak) {
  ASSERT_NO_FATAL_FAILURE(install_from_the_about_page());
  if (HasFailure()) return;
  const auto requests = world->update_requests();
  ASSERT_GT(requests.size(), requests_before) << "the about page never reached the update host";
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i].starts_with(std::string(kTunnelExit) + " ")) << requests[i];
  expect_no_leak("the update from the about page to the new service under the guard");
  world->stop_background_traffic();
  stop_cleanly();
}

// The new version started as the installer's restart would start it, in the program's place: it
// resumes the guarded connection and, with the tunnel up, reads the account and the locations itself
// (its lookups follow the resolver configuration the service set for the tunnel, and its requests
// go through the tunnel), so the page comes back protected and signed in, and the update confirmed.
TEST_F(DesktopUpdate, NewVersionResumesTheGuardedConnectionAndConfirmsTheUpdate) {
  ASSERT_NO_FATAL_FAILURE(install_from_the_about_page());
  if (HasFailure()) return;
  const auto account_before = world->account_api_requests().size();
  // The new version, started as the installer's restart would start it.
  desktop->set_program(kTestPrograms / "varu-ziziver-uzuvo1-automation",
                       {kTestPrograms / "vuvo-staging-verify", kTestPrograms / "vuvo-package-runner",
                        work / "service-payload"});
  ASSERT_DONE(desktop->launch());
  const auto back = must_show([](const PageView& v) { return shows(v, "PROTECTED"); }, 120s,
                              "the new version's start after the update");
  if (back.state != "PROTECTED") {
    // What the service and the program's update state say meanwhile, for the failure's reader.
    auto update_state = desktop->execute(kReadUpdateState);
    std::printf("--- the service: %s\n--- the program's update state: %s\n", call(sp::GetConnectionState{}).c_str(),
                update_state ? update_state->dump().c_str() : update_state.error().message.c_str());
  }
  ASSERT_EQ(back.state, "PROTECTED");
  shot("update-6-protected-again");
  // The session renewed through the service while the guard held the machine, then the new
  // program's own reads of the account and the locations, through the tunnel.
  const auto asked = world->account_api_requests();
  const std::vector<std::string> after(asked.begin() + static_cast<std::ptrdiff_t>(account_before), asked.end());
  const auto renewed = std::find(after.begin(), after.end(), "POST session/refresh");
  ASSERT_NE(renewed, after.end()) << "the new version never renewed the session";
  for (const char* wanted : {"GET account", "GET locations"})
    EXPECT_NE(std::find(renewed, after.end(), wanted), after.end()) << wanted << " never asked by the new version";
  ASSERT_DONE(desktop->navigate("About & help"));
  section_shows("Updated version is running. The ROZI VIR service is ready.", 180s);
  EXPECT_EQ(version_row(), std::string(kInstallerVersion) + " · Windows desktop");
  shot("update-7-confirmed");
  EXPECT_FALSE(fs::exists(record)) << "the confirmation left the pending record";

  // The guard settled over the verified payload; the connection is the service's protected one.
  const auto guard = parse(call(sp::GetUpdateGuard{}));
  EXPECT_FALSE(guard["update_guard"].value("active", true)) << guard.dump();
  EXPECT_EQ(state_of(call(sp::GetConnectionState{})), "protected");
  EXPECT_TRUE(world->fetch_web_page()) << "no web page through the tunnel after the update";
  const auto requests = world->update_requests();
  ASSERT_GT(requests.size(), requests_before) << "the about page never reached the update host";
  for (std::size_t i = requests_before; i < requests.size(); ++i)
    EXPECT_TRUE(requests[i].starts_with(std::string(kTunnelExit) + " ")) << requests[i];
  expect_no_leak("the update from the about page to the confirmation");

  world->stop_background_traffic();
  ASSERT_DONE(desktop->quit());
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
