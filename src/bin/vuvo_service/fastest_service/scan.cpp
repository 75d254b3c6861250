/*
 * Times TCP connects to a list of locations, one after another, and writes the results into the
 * shared FastestTest state. A scan owns that state only while scan_counter equals the generation
 * it started with, so it tests this around its network steps and again under the state lock before
 * each write. The lock is never held during network work. ManagerScanServices supplies address
 * lookup, endpoint lookup and the idle test from the connection manager.
 */
#include "fastest_service/scan.h"

#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "endpoint_dns/dns_socket.h"
#include "net_helpers/route_helpers.h"
#include "openvpn/endpoint.h"

namespace vuvo::fastest_service {
namespace {

using manager::FastestTest;
using service_protocol::Measurement;
using service_protocol::TestState;

// Without the state lock the answer may be out of date at once. cancel_fastest_test_if_current
// moves the counter while holding that lock, so against it a test made under the lock stays true
// until release.
bool is_current(const FastestTest& test, std::uint64_t generation) { return test.scan_counter.load() == generation; }

// The scan's checks before its network steps: superseded, or the manager no longer idle (which ends
// the scan as cancelled).
bool should_stop(FastestTest& test, std::uint64_t generation, ScanServices& services) {
  if (is_current(test, generation) && services.is_idle_without_protection()) return false;
  // For a superseded scan this changes nothing, as the generation is tested again inside; only a
  // scan that is still current becomes cancelled.
  cancel_fastest_test_if_current(test, generation);
  return true;
}

bool ends_scan(const std::optional<std::string>& reason) {
  // An absent reason equals neither code, so a location without an error does not end the scan.
  return reason == "session_expired" || reason == "configuration_rate_limited";
}

// The location's probes. False when the scan must stop (nothing is recorded for the location then).
bool probe_location(FastestTest& test, std::uint64_t generation, const openvpn::Ipv4Endpoint& endpoint,
                    ScanServices& services, const platform::Clock& clock, Measurement& measurement,
                    std::vector<double>& samples) {
  for (std::size_t attempt = 0; attempt < kProbesPerLocation; ++attempt) {
    if (should_stop(test, generation, services)) return false;
    if (auto ms = time_tcp_connect(endpoint, kConnectTimeout, clock)) {
      samples.push_back(*ms);
    } else {
      // A failed attempt does not end the loop, and the reason stays set even if a later attempt
      // connects.
      measurement.reason = "endpoint_unavailable";
    }
    // The connect may have lasted up to kConnectTimeout, so the state is tested again before
    // pausing.
    if (should_stop(test, generation, services)) return false;
    std::this_thread::sleep_for(kProbePause);
  }
  return true;
}

}  // namespace

void cancel_fastest_test_if_current(FastestTest& test, std::uint64_t generation) {
  auto state = test.state.lock();
  if (!is_current(test, generation)) return;
  TestState cancelled;
  // fetch_add returns the old value: a scan running as 7 leaves the counter and the new state at
  // 8, and its later tests against 7 fail. The whole state is replaced, so measurements gathered
  // so far go with it.
  cancelled.generation = test.scan_counter.fetch_add(1) + 1;
  cancelled.status = "cancelled";
  *state = std::move(cancelled);
}

std::optional<double> time_tcp_connect(const openvpn::Ipv4Endpoint& endpoint, std::chrono::milliseconds timeout,
                                       const platform::Clock& clock) {
  endpoint_dns::SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::nullopt;
  // The clock starts after the socket exists, so only the connect is measured.
  const auto started = clock.monotonic_now();
  if (!endpoint_dns::connect_within(fd.get(), endpoint_dns::socket_address(endpoint.address, endpoint.port), timeout))
    return std::nullopt;
  const auto elapsed = clock.monotonic_now() - started;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void scan_fastest_server(FastestTest& test, manager::FastestRun run, ScanServices& services,
                         const platform::Clock& clock) {
  const std::uint64_t generation = run.run;
  std::optional<Ipv4> control_address;
  // Resolved once and used for all locations. A failure or a refused address does not stop the
  // scan; each location is then recorded as "network_unavailable".
  if (auto resolved = services.resolve_control_address();
      resolved && !net_helpers::is_refused_control_address(*resolved)) {
    control_address = *resolved;
  }

  for (const std::string& location_id : run.location_ids) {
    if (should_stop(test, generation, services)) break;
    {
      auto state = test.state.lock();
      if (is_current(test, generation)) state->current_location = location_id;
    }
    Measurement measurement;
    measurement.location_id = location_id;
    std::vector<double> samples;
    if (!control_address) {
      measurement.reason = "network_unavailable";
    } else {
      auto endpoint = services.lookup_endpoint(location_id, run.access_token, *control_address);
      // The lookup can take a while, so its result is dropped if the scan was overtaken or the
      // manager became busy meanwhile.
      if (should_stop(test, generation, services)) break;
      if (!endpoint) {
        // The code is kept as the reason, and ends_scan below decides whether it also stops the
        // scan.
        measurement.reason = endpoint.error().code;
      } else if (!probe_location(test, generation, *endpoint, services, clock, measurement, samples)) {
        break;
      }
    }
    measurement.measured_at = clock.unix_seconds();
    measurement.successful_samples = static_cast<std::uint8_t>(samples.size());
    measurement.reachable = samples.size() == kProbesPerLocation;
    // Samples of 40 and 50 ms give 45. Indexing both relies on kProbesPerLocation being at least
    // 2, since reachable means that every probe succeeded.
    if (measurement.reachable) measurement.setup_latency_ms = (samples[0] + samples[1]) / 2.0;

    auto state = test.state.lock();
    // Tested under the lock, so a scan overtaken since the last check cannot add to its
    // successor's list.
    if (!is_current(test, generation)) break;
    state->measurements.push_back(measurement);
    state->completed += 1;
    if (ends_scan(measurement.reason)) {
      state->status = "failed";
      state->error = "gateway_rejected_scan";
      state->current_location = std::nullopt;
      break;
    }
  }

  {
    auto state = test.state.lock();
    // A scan that broke off as "failed" keeps that status, and a cancelled one no longer matches
    // the generation.
    if (is_current(test, generation) && state->status == "testing") {
      state->status = "complete";
      state->current_location = std::nullopt;
    }
  }
  // The early exits above are breaks, not returns, so they all come through here and the scan's
  // own copy of the token is cleared.
  run.access_token.clear();
}

ManagerScanServices::ManagerScanServices(manager::ConnectionManager& manager, const control_api::ControlApi& api)
    : manager_(manager), api_(api) {}

Result<Ipv4> ManagerScanServices::resolve_control_address() {
  auto resolved = manager_.services.resolve_endpoint_host(manager_.control_host + ":443");
  if (!resolved) return std::unexpected(resolved.error());
  // The resolved address may also be IPv6, but lookup_endpoint takes an Ipv4, so anything else
  // becomes an error.
  if (const Ipv4* v4 = std::get_if<Ipv4>(&resolved->address)) return *v4;
  return fail("control_unavailable", "not an IPv4 address");
}

Result<openvpn::Ipv4Endpoint> ManagerScanServices::lookup_endpoint(std::string_view location_id,
                                                                   const SecretText& access_token,
                                                                   Ipv4 control_address) {
  manager::TunnelServices& services = manager_.services;
  // The endpoint's host is resolved through the same manager services as the control host; the
  // callback only reshapes the result. It holds services by reference, which the manager must keep
  // alive during the call.
  return openvpn::fetch_openvpn_configuration(
      api_, location_id, access_token, control_address,
      [&services](std::string_view host_and_port) -> Result<EndpointAddress> {
        auto resolved = services.resolve_endpoint_host(host_and_port);
        if (!resolved) return std::unexpected(resolved.error());
        return EndpointAddress{resolved->address, resolved->port};
      });
}

bool ManagerScanServices::is_idle_without_protection() { return manager::is_idle_without_protection(manager_); }

}  // namespace vuvo::fastest_service
