/*
 * Shared fixture for the manager tests. A test scripts the fakes and puts files in the temporary
 * service folder, then calls start, which builds the manager over that same folder and those same
 * fakes, so whatever start-up should find has to be in place before the call.
 */
#pragma once
// One manager over a scripted firewall, a recording launcher, a hand-moved clock and a temporary
// service folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/fake_clock.h"
#include "fixtures/fake_tunnel_services.h"
#include "fixtures/fake_worker_launcher.h"
#include "manager/connection_manager.h"
#include "service_protocol/update_guard_intent.h"
#include "support/hex.h"
#include "temp_folder.h"

namespace vuvo::testing {

inline constexpr std::string_view kExecutable = "/opt/vuvo/vuvo_service";
inline constexpr std::string_view kControlHost = "api.vuvo.test";

class ManagerTest : public ServiceFolderTest {
 public:
  // Passing false leaves executable_path empty, which lets a test start a manager that does not
  // know its own program file.
  std::shared_ptr<manager::ConnectionManager> start(bool executable_known = true) {
    manager::ManagerSettings settings{dir_, std::string(kControlHost), std::nullopt};
    if (executable_known) settings.executable_path = std::filesystem::path(kExecutable);
    return manager::start_connection_manager(std::move(settings), services, launcher, clock);
  }

  service_protocol::UpdateGuardIntent intent() {
    service_protocol::UpdateGuardIntent i;
    i.version = "1.4.0";
    i.installer_sha256 = std::string(64, 'a');
    i.control_ip = Ipv4{{203, 0, 113, 9}};
    i.location_id = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
    i.protected_before = true;
    return i;
  }
  void write_intent() { ASSERT_TRUE(service_protocol::write_update_guard_intent(dir_, intent())); }
  // The inventory of an installed payload of one file, for the intent's version.
  void write_payload(std::string_view version = "1.4.0") {
    // The digest is taken from the same literal as the file content, so only the version can
    // disagree with the intent: "1.4.1" gives a sound inventory for the wrong version.
    put("vuvo_service", "service bytes");
    put("installed-payload.json", R"({"version":")" + std::string(version) +
                                      R"(","files":[{"path":"vuvo_service","sha256":")" +
                                      sha256_hex("service bytes") + R"("}]})");
  }

  // Public because table rows in derived tests reach these through a reference to the fixture,
  // where protected access would not compile.
  FakeTunnelServices services;
  FakeWorkerLauncher launcher;
  FakeClock clock;
};

}  // namespace vuvo::testing
