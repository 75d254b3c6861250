/*
 * Gives each test a running service that it can drive as a client and also reach into from inside.
 * boot builds the manager, the core, the request processor and the pipe context in that order and
 * serves from a separate thread; ask_text, ask and error_of send one request and return the raw
 * reply, the parsed reply or just its error code. Tests arrange state by writing into the manager,
 * the fakes and the clock, so their own locks must be released before they send. The server thread
 * uses fixture members through pointers, so stop must join it before they go away.
 */
#pragma once
// A manager over the scripted firewall and launcher, behind the real pipe server in a temporary
// system root: every request goes through framing, decoding, validation and the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bin/vuvo_service/host/pipe_server.h"
#include "bin/vuvo_service/host/request_processing.h"
#include "bin/vuvo_service/host/service_main.h"
#include "fixtures/fake_dispatch_services.h"
#include "manager/handlers.h"
#include "manager/manager_fixture.h"
#include "manager/service_core.h"
#include "manager/test_state.h"
#include "platform/accounts.h"
#include "service_host/harness.h"

namespace vuvo::testing {

namespace sp = service_protocol;
using manager::Phase;
using Store = FakeTunnelServices::Store;

inline std::string location(char c) { return "loc_" + std::string(24, c); }
inline SecretText token(char c = 'T') { return SecretText(std::string(43, c)); }
inline const std::string kControl = "203.0.113.9";

class Dispatch : public ManagerTest {
 public:
  void SetUp() override {
    ManagerTest::SetUp();
    // Starts from an empty firewall, also when a test calls SetUp again for its next case.
    services.with([](Store& s) { s = Store{}; });
    test::log_on_console(root.path());
  }
  void TearDown() override {
    // The server thread has to end before the manager is released.
    stop();
    m.reset();
    ManagerTest::TearDown();
  }

  // Start-up runs on whatever the test put into the folder and the firewall first.
  void boot(bool executable_known = true) {
    m = start(executable_known);
    // Must precede the thread: after an earlier stop the flag is still false.
    running = true;
    core = std::make_unique<manager::ManagerServiceCore>(
        m, manager::DispatchServices{session, filtering, backends, random});
    processor = std::make_unique<service_host::ProtocolProcessor>(*core, clock);
    auto access = platform::access_list_from_sddl(service_host::pipe_sddl("S-1-5-21-0-0-0-4242"));
    ASSERT_TRUE(access);
    context = service_host::PipeServerContext{root.path(),
                                              std::string(service_host::kPipeName),
                                              *access,
                                              &sessions,
                                              processor.get(),
                                              &running,
                                              {std::chrono::seconds(3), std::chrono::seconds(3)}};
    // A second boot needs stop first, because assigning to a thread that is still joinable ends
    // the process.
    server = std::thread([this] { service_host::serve_pipe(context); });
  }
  void stop() {
    // Makes stop harmless before boot and when repeated, so TearDown may follow an explicit stop.
    if (!server.joinable()) return;
    // Clear the flag first, then connect once: the connection wakes a server that is waiting for a
    // client, and it then finds the flag cleared.
    running = false;
    (void)platform::open_pipe(root.path(), service_host::kPipeName);
    server.join();
  }

  // One request over the pipe; the reply body as sent.
  std::string ask_text(sp::ServiceRequest request) {
    const SecretText body = sp::encode_request_frame(sp::RequestEnvelope{1, std::move(request)});
    auto reply = test::exchange(root.path(), test::frame(body.view()));
    EXPECT_TRUE(reply) << "no reply";
    return reply.value_or("");
  }
  json::Reply ask(sp::ServiceRequest request) { return json::Reply::parse(ask_text(std::move(request))); }
  std::string error_of(sp::ServiceRequest request) {
    // Also empty when the key is present but null, as in a successful GetGuardedControlAddress
    // reply.
    json::Reply r = ask(std::move(request));
    return r.contains("error") && r["error"].is_string() ? r["error"].get<std::string>() : "";
  }

  // A verified single-hop connection with its filters, egress checked 10 s ago, control address known.
  void protect() {
    services.with([](Store& s) { s.guard_block = s.guard_base = s.tunnel_filters = true; });
    {
      auto st = m->state.lock();
      auto& r = st->record;
      r.state = Phase::protected_;
      r.process_healthy = r.guard_active = r.tunnel_active = r.handshake_healthy = r.dns_protected = true;
      r.ipv4_protected = r.network_available = r.route_valid = r.egress_verified = true;
      r.ipv6_state = sp::Ipv6State::blocked;
      r.endpoint_state = "verified";
      // Well within the 300 s that BeginUpdateGuard accepts.
      r.egress_verified_at = clock.unix_seconds() - 10;
      r.current_location = location('A');
      r.vpn_ip = "10.64.0.2";
      st->tunnel_luid = 0x77;
      st->physical_interfaces = {3};
      st->default_routes = {{3, 25}};
    }
    set_control_address();
  }
  void set_control_address() { m->connection.lock()->control_address = *parse_ipv4(kControl); }
  void set_phase(Phase p) { m->state.lock()->record.state = p; }
  Phase phase() { return m->state.copy().record.state; }
  bool file(std::string_view name) { return present(name); }

  // Holds `connection` from another thread, as a connection worker does, until released.
  class Holder {
   public:
    explicit Holder(manager::ConnectionManager& m) {
      thread_ = std::thread([this, &m] {
        // Declared outside the wait, so the record stays locked until the thread function returns.
        auto slot = m.connection.lock();
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return release_; });
      });
      std::unique_lock lock(mu_);
      // Returns only once the lock is really held, so the next request is certain to meet it.
      cv_.wait(lock, [&] { return held_; });
    }
    ~Holder() {
      {
        // Set under the mutex so that the wake-up cannot be missed; after the join the record is
        // free again.
        std::lock_guard lock(mu_);
        release_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false, release_ = false;
    std::thread thread_;
  };

  test::TempRoot root;
  platform::EmulatedSessions sessions{root.path()};
  FakeControlSession session;
  FakeDnsFilteringControl filtering;
  FakeBackendFiles backends;
  CountingRandom random;
  std::shared_ptr<manager::ConnectionManager> m;
  std::unique_ptr<manager::ManagerServiceCore> core;
  std::unique_ptr<service_host::ProtocolProcessor> processor;
  std::atomic<bool> running{true};
  service_host::PipeServerContext context;
  std::thread server;
};

}  // namespace vuvo::testing
