#pragma once
// Scripted services for the throughput runner: grants per call, network tables that a test can change
// while a run is going, the manager's idle test and the marker file's presence.
#include <atomic>
#include <functional>
#include <mutex>

#include "throughput_service/runner.h"

namespace vuvo::testing {

class FakeThroughputServices final : public throughput_service::ThroughputServices {
 public:
  Result<throughput_service::HelperInput> fetch_helper_tunnel_config(std::string_view location_id,
                                                                     const SecretText& access_token) override {
    std::function<Result<void>(int)> hook;
    int call = 0;
    {
      std::lock_guard lock(mu);
      call = ++fetches;
      fetched_locations.emplace_back(location_id);
      fetched_tokens.emplace_back(access_token.view());
      hook = on_fetch;
    }
    if (hook) {
      if (auto r = hook(call); !r) return std::unexpected(r.error());
    }
    throughput_service::HelperInput input;
    input.private_key = SecretText(std::string(64, 'a'));
    input.public_key = SecretText(std::string(64, 'b'));
    input.preshared_key = SecretText(std::string(64, 'c'));
    input.endpoint = "203.0.113.9:51820";
    input.address = "10.64.0.2";
    input.dns = {"10.64.0.1"};
    return input;
  }
  std::optional<std::vector<std::uint32_t>> list_physical_interfaces() override {
    std::lock_guard lock(mu);
    return interfaces;
  }
  std::optional<std::vector<manager::DefaultRoute>> scan_route_table(const std::vector<std::uint32_t>&) override {
    std::lock_guard lock(mu);
    return routes;
  }
  bool is_idle_without_protection() override { return idle.load(); }
  // The watch's last question, so a count of finished watch cycles that found nothing.
  bool has_update_guard_intent() override {
    ++quiet_watch_cycles;
    return marker.load();
  }

  std::mutex mu;
  int fetches = 0;
  std::vector<std::string> fetched_locations;
  std::vector<std::string> fetched_tokens;
  std::function<Result<void>(int call)> on_fetch;
  std::optional<std::vector<std::uint32_t>> interfaces = std::vector<std::uint32_t>{2, 3};
  std::optional<std::vector<manager::DefaultRoute>> routes = std::vector<manager::DefaultRoute>{{2, 100}};
  std::atomic<bool> idle{true};
  std::atomic<bool> marker{false};
  std::atomic<int> quiet_watch_cycles{0};
};

}  // namespace vuvo::testing
