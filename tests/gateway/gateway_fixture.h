#pragma once
// The gateway as its tests build it: the fake service under the service manager emulation (for the
// update guard, the guarded control address and the policy hand-over), the fake account API on
// loopback, a credential store in memory whose failures a test chooses, and an injected clock.
//
// Needs root (the service manager emulation).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/account_api/fake_account_api.h"
#include "fixtures/fake_clock.h"
#include "fixtures/fake_service/fake_service.h"
#include "gateway/refresh_token.h"
#include "gateway/session.h"
#include "service_protocol/pipe_frame.h"

namespace vuvo::testing {

class MemoryStore final : public platform::CredentialStore {
 public:
  Result<void> write(const std::string& target, const std::string& user, const SecretText& secret) override {
    if (fail_write) return fail("storage", "injected");
    entries[target + "/" + user] = secret;
    return ok();
  }
  Result<std::optional<SecretText>> read(const std::string& target, const std::string& user) override {
    const auto found = entries.find(target + "/" + user);
    if (found == entries.end()) return std::optional<SecretText>();
    return std::optional<SecretText>(found->second);
  }
  Result<void> remove(const std::string& target, const std::string& user) override {
    if (fail_remove) return fail("storage", "injected");
    entries.erase(target + "/" + user);
    return ok();
  }
  std::optional<std::string> stored() const {
    const auto found = entries.find(std::string(gateway::kRefreshTokenTarget) + "/" + gateway::kRefreshTokenUser);
    if (found == entries.end()) return std::nullopt;
    return std::string(found->second.view());
  }
  std::map<std::string, SecretText> entries;
  bool fail_write = false;
  bool fail_remove = false;
};

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    build(shared_address);
  }
  void TearDown() override { runtime.shutdown(); }

  // The shared client's route: loopback unless a test sends it where nothing answers.
  void build(const std::string& address) {
    gateway::AccountApiSettings s = api.settings();
    s.resolve_address = address;
    auto built = gateway::build_api_client(
        runtime.executor(), locks, gateway::GatewayDeps{{client, runtime.blocking()}, *https, store, clock, s});
    ASSERT_TRUE(built.has_value()) << built.error().message;
    state = std::move(*built);
  }
  template <class T>
  Result<T> run(desktop_runtime::Task<Result<T>> task) {
    auto joined = runtime.block_on(std::move(task));
    if (!joined) return std::unexpected(joined.error());
    return std::move(*joined);
  }
  // Puts a session in place as a sign-in would have left it.
  void hold_session(const std::string& access, const std::string& refresh,
                    std::chrono::seconds lifetime = std::chrono::seconds(600)) {
    auto guard = runtime.block_on([](gateway::GatewayState& s, gateway::ApiSession session) -> desktop_runtime::Task<bool> {
      auto g = co_await s.session.lock();
      *g = std::move(session);
      co_return true;
    }(*state, gateway::ApiSession{SecretText(access), SecretText(refresh), clock.monotonic_now() + lifetime, 900}));
    ASSERT_TRUE(guard.has_value());
    store.entries[std::string(gateway::kRefreshTokenTarget) + "/" + gateway::kRefreshTokenUser] = SecretText(refresh);
  }

  std::string shared_address = "127.0.0.1";
  FakeService fake;
  FakeClock clock;
  platform::LocalPipeConnector connector{fake.root(), std::string(service_protocol::kServicePipeName)};
  pipe_client::ServiceClient client{fake.manager(), connector, clock};
  desktop_runtime::Runtime runtime;
  desktop_runtime::DesktopLocks locks{runtime.executor()};
  FakeAccountApi api;
  MemoryStore store;
  std::unique_ptr<platform::HttpsConnector> https = platform::make_https_connector();
  std::unique_ptr<gateway::GatewayState> state;
};

}  // namespace vuvo::testing
