#pragma once
// A started manager over the scripted firewall, scripted tunnel routines and a hand-moved clock, with
// the launchers' side of each worker (busy flag, generation, phase) done by small helpers. Every
// tunnel request checks that the kill switch is in force while it runs.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/fake_tunnel_backends.h"
#include "manager/connect_orchestration.h"
#include "manager/manager_fixture.h"
#include "manager/rotation.h"
#include "manager/tunnel_session.h"
#include "manager/workers.h"

namespace vuvo::testing {

inline const std::string kLocA = "loc_AAAAAAAAAAAAAAAAAAAAAAAA";
inline const std::string kLocB = "loc_BBBBBBBBBBBBBBBBBBBBBBBB";
inline const std::string kLocC = "loc_CCCCCCCCCCCCCCCCCCCCCCCC";
inline const std::string kEntry = "loc_EEEEEEEEEEEEEEEEEEEEEEEE";
inline const std::string kPort = "port_PPPPPPPPPPPPPPPPPPPPPPPP";
inline const std::string kToken = "tok-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
inline const Ipv4 kControl{{203, 0, 113, 50}};

class WorkersTest : public ManagerTest {
 public:
  void SetUp() override {
    ManagerTest::SetUp();
    services.with([](FakeTunnelServices::Store& s) { s.resolved = manager::EndpointAddress{kControl, 443}; });
    m = start();
    *m->transport_policy.lock() = all_transports();
    backends.on_connect([this](const manager::LegRequest& r) {
      EXPECT_TRUE(services.with([](FakeTunnelServices::Store& s) { return s.guard_block; }))
          << "tunnel " << r.location_id << " brought up without the kill switch";
      if (hook) hook(r);
    });
  }

  // A fresh manager, firewall and tunnel script for the next row of a table.
  void restart() {
    m.reset();
    TearDown();
    services.with([](FakeTunnelServices::Store& s) { s = FakeTunnelServices::Store{}; });
    backends.reset();
    hook = nullptr;
    SetUp();
  }

  static TransportPolicy all_transports() {
    TransportPolicy p = default_transport_policy();
    p.single_hop.automatic_order = {Transport::wireguard, Transport::openvpn_udp, Transport::openvpn_tcp};
    return p;
  }

  // What the connect handler does before it starts the worker.
  manager::ConnectJob connect_job(const std::string& location, ConnectionMode mode = ConnectionMode::automatic,
                                  std::optional<std::string> port = std::nullopt) {
    m->worker_busy = true;
    const std::uint64_t g = m->next_generation();
    {
      auto st = m->state.lock();
      st->record.generation = g;
      manager::set_phase_unverified(st->record, st->record.state == manager::Phase::protected_
                                                    ? manager::Phase::switching
                                                    : manager::Phase::preparing);
    }
    manager::ConnectJob job;
    job.generation = g;
    job.location_id = location;
    job.mode = mode;
    job.port_id = std::move(port);
    job.access_token = SecretText(kToken);
    return job;
  }
  void connect(const std::string& location) { manager::run_connect_attempt(*m, backends, connect_job(location)); }

  // What launch_disconnect does before it starts the worker.
  std::uint64_t begin_disconnect() {
    const std::uint64_t g = m->next_generation();
    auto st = m->state.lock();
    st->record.generation = g;
    manager::set_phase_unverified(st->record, manager::Phase::disconnecting);
    return g;
  }

  manager::Phase phase() { return m->state.lock()->record.state; }
  service_protocol::ConnectionState record() { return m->state.lock()->record; }

  // (event, code) in file order.
  std::vector<std::pair<std::string, std::string>> events() {
    std::vector<std::pair<std::string, std::string>> out;
    const std::string text = get("service-events.jsonl");
    static const std::regex line(R"re(\{"code":"([^"]*)","event":"([^"]*)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
      out.emplace_back((*it)[2], (*it)[1]);
    }
    return out;
  }
  std::vector<Transport> tried() {
    std::vector<Transport> out;
    for (const auto& r : backends.requests()) out.push_back(r.transport);
    return out;
  }
  bool guard_block() { return services.with([](FakeTunnelServices::Store& s) { return s.guard_block; }); }

  FakeTunnelBackends backends{services, clock};
  std::function<void(const manager::LegRequest&)> hook;
  // Last, so it goes first: the legs its tunnel slot still holds report their close to `backends`.
  std::shared_ptr<manager::ConnectionManager> m;
};

}  // namespace vuvo::testing
