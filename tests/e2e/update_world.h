#pragma once
// The installer-made world with what an update needs from outside the machine: a folder of the
// test's own, the signed release of the next version published on the world's update host, and
// the elevation broker that lets the test consent to that one package.
#include <sys/stat.h>

#include "fixtures/e2e/elevation.h"
#include "fixtures/e2e/update_release.h"
#include "installer_world.h"
#include "update_manager/update_check.h"

namespace vuvo::e2e {

inline const fs::path kTestPrograms = VUVO_TEST_PROGRAMS_DIR;

class UpdateWorld : public InstallerWorld {
 protected:
  void SetUp() override {
    InstallerWorld::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char pattern[] = "/tmp/vuvo-e2e-update-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    work = pattern;
    ::chmod(work.c_str(), 0755);  // the allowed user reads from here
  }
  void TearDown() override {
    broker.reset();
    InstallerWorld::TearDown();
    std::error_code ec;
    if (!work.empty()) fs::remove_all(work, ec);
  }

  // The package runner the automation builds name (beside them) and the broker starts.
  static fs::path runner() { return kTestPrograms / "vuvo-package-runner"; }

  void publish() {
    auto made = publish_update_release(repo, work / "release", VUVO_BIN_DIR, world->service_dir(), kInstallerVersion);
    ASSERT_TRUE(made) << made.error().code << " " << made.error().message;
    release = std::move(*made);
    world->serve_updates(release.state);
  }

  // The update source of the published release: the world's host at its own address, its root.
  update_manager::UpdateSource source() const {
    return {world->update_base_url(), release.root, release.root_sha256, world->provider_ca_file(),
            std::string(kUpdateHostAddress)};
  }

  // The broker, starting `runner_path` as root with the installer's environment.
  void start_broker(const fs::path& runner_path) {
    auto setup = world->machine_process_setup();
    ASSERT_TRUE(setup) << setup.error().message;
    auto environment = installer_environment();
    environment["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
    auto started = ElevationBroker::start({.client_ns = world->client_ns(),
                                           .allowed_uid = world->allowed_uid(),
                                           .runner = runner_path,
                                           .standin = kTestPrograms / "vuvo-e2e-pkexec",
                                           .process_setup = *setup,
                                           .environment = environment,
                                           .work = work});
    ASSERT_TRUE(started) << started.error().code << " " << started.error().message;
    broker = std::move(*started);
  }

  testing::UpdateRepo repo;
  UpdateRelease release;
  fs::path work;
  std::unique_ptr<ElevationBroker> broker;
};

}  // namespace vuvo::e2e
