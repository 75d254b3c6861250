/*
 * Builds a two-leg tunnel in stages and decides when it counts as up. The entry leg comes first
 * and is returned in a new chain; the exit leg is then connected with the live entry's details in
 * its request, stored in the same chain and judged by the health check, whose report is the
 * result. Both builders and the check probe the entry through entry_leg(), where an empty answer
 * means it cannot carry an exit. Because an exit build drops only the old exit, one entry can
 * serve several exits in turn.
 */
#include "multihop.h"

#include <utility>

#include "service_protocol/validation.h"

namespace vuvo::manager {
namespace {

// The legs always ask for the provider's resolver: a custom pair is refused before a chain is tried.
DnsConfiguration provider_dns() { return DnsConfiguration{}; }

bool valid_route(std::string_view entry, std::string_view exit) {
  return entry != exit && service_protocol::is_location_id(entry) && service_protocol::is_location_id(exit);
}

}  // namespace

bool is_supported_multihop_intent(std::string_view entry_location, std::string_view exit_location,
                                  ConnectionMode mode, const std::optional<std::string>& port_id) {
  return mode == ConnectionMode::automatic && !port_id && valid_route(entry_location, exit_location);
}

// All three conditions are needed before an entry can be reused: the location may match while the
// leg is absent or no longer answers the probe. The pointer is tested before it is used, so a
// chain without an entry gives false.
bool is_same_live_entry(MultihopChain& chain, std::string_view entry_location) {
  return chain.entry_location == entry_location && chain.entry && chain.entry->entry_leg().has_value();
}

Result<std::unique_ptr<MultihopChain>> build_multihop_openvpn_leg(TunnelBackends& backends, const platform::Clock& clock,
                                                                   std::string_view entry_location,
                                                                   std::string_view exit_location,
                                                                   const SecretText& access_token,
                                                                   std::optional<Ipv4> control_address,
                                                                   const std::filesystem::path& data_folder,
                                                                   const Cancellation& cancel) {
  if (!valid_route(entry_location, exit_location)) return fail("invalid_multihop_route");
  const auto started = clock.monotonic_now();
  LegRequest request;
  request.location_id = std::string(entry_location);
  // The request holds a pointer to the caller's token, not a copy, so the token must stay alive
  // for the whole connect call.
  request.access_token = &access_token;
  request.transport = Transport::openvpn_udp;
  request.control_address = control_address;
  request.data_folder = data_folder;
  request.role = LegRole::entry;
  request.dns = provider_dns();
  auto leg = backends.connect_openvpn(request, cancel);
  if (!leg) return std::unexpected(leg.error());
  if (!(*leg)->entry_leg()) return fail("entry_unhealthy");  // the leg closes as it goes out of scope
  auto chain = std::make_unique<MultihopChain>();
  chain->entry = std::move(*leg);
  chain->entry_location = std::string(entry_location);
  // The time is taken after the probe, so it covers both the connect and the check that the entry
  // is usable.
  chain->entry_setup_ms = elapsed_ms(clock.monotonic_now() - started);
  // The exit builder takes no control address of its own; it reads the one kept here.
  chain->control_address = control_address;
  return chain;
}

Result<TunnelReport> build_multihop_chain(TunnelBackends& backends, TunnelServices& services,
                                          const platform::Clock& clock, MultihopChain& chain,
                                          std::string_view exit_location, const SecretText& access_token,
                                          const std::filesystem::path& data_folder, Transport exit_transport,
                                          const Cancellation& cancel) {
  if (!valid_route(chain.entry_location, exit_location)) return fail("invalid_multihop_route");
  // From here until the new leg is stored, a failure leaves the chain without an exit. The
  // location is cleared along with the leg so that it cannot name an exit that is gone. An invalid
  // route returns earlier and leaves the old exit in place.
  chain.exit.reset();
  chain.exit_location.reset();
  if (cancel.cancelled()) return fail("operation_cancelled");
  auto entry = chain.entry ? chain.entry->entry_leg() : std::nullopt;
  if (!entry) return fail("entry_unhealthy");
  const auto started = clock.monotonic_now();

  LegRequest request;
  request.location_id = std::string(exit_location);
  request.access_token = &access_token;
  request.control_address = chain.control_address;
  request.data_folder = data_folder;
  request.role = LegRole::exit;
  request.dns = provider_dns();
  request.entry = entry;
  // This error is the answer for a transport that has no connect call below: openvpn_tcp just
  // breaks, so the value set here survives the switch and is returned.
  Result<std::unique_ptr<TunnelLeg>> leg = fail("multihop_requires_app_update");
  switch (exit_transport) {
    case Transport::wireguard:
      request.transport = Transport::wireguard;
      leg = backends.connect_wireguard(request, cancel);
      break;
    case Transport::openvpn_udp:
      request.transport = Transport::openvpn_udp;
      leg = backends.connect_openvpn(request, cancel);
      break;
    case Transport::openvpn_tcp:
      break;
  }
  if (!leg) return std::unexpected(leg.error());
  // The exit may have come up over an entry that died meanwhile, or after a newer operation began.
  if (!chain.entry->entry_leg() || cancel.cancelled()) return fail("entry_unhealthy");

  // Until now only the local result owned the new leg, so a failed check above drops it and the
  // chain holds just its entry.
  chain.exit_setup_ms = elapsed_ms(clock.monotonic_now() - started);
  chain.exit_location = std::string(exit_location);
  chain.exit = std::move(*leg);
  // The location and the leg must both be stored before this call, since the check returns nothing
  // when either is missing. If it fails, the new exit stays in the chain, and the caller decides
  // what happens to it.
  auto report = check_chain_health(chain, services);
  if (!report) return fail("chain_verification_failed");
  return *report;
}

std::optional<TunnelReport> check_chain_health(MultihopChain& chain, TunnelServices& services) {
  auto entry = chain.entry ? chain.entry->entry_leg() : std::nullopt;
  if (!entry || !chain.exit) return std::nullopt;
  auto report = chain.exit->check_health();
  // The server address is required because the route check below asks whether that very address is
  // reached through the entry adapter.
  if (!report || !report->server_address) return std::nullopt;
  if (!services.is_route_via_entry(entry->luid, entry->index, *report->server_address)) return std::nullopt;
  auto complete = services.is_multihop_protection_complete();
  // A query that failed and a query that answered "not complete" count the same: the chain is not
  // reported as healthy.
  if (!complete || !*complete) return std::nullopt;
  if (!chain.exit_location) return std::nullopt;
  // The upkeep watches the entry's process: an exit process that dies shows in this check instead.
  report->process_id = chain.entry->process_id();
  report->connected_flag = chain.entry->connected_flag();
  service_protocol::MultihopMetrics metrics;
  metrics.entry_location = chain.entry_location;
  metrics.exit_location = *chain.exit_location;
  metrics.entry_setup_ms = chain.entry_setup_ms;
  metrics.exit_setup_ms = chain.exit_setup_ms;
  // These flags are set without a further test because each of the conditions behind them has
  // already passed above; a report with one of them false never leaves this function.
  metrics.entry_healthy = metrics.exit_healthy = metrics.transport_via_entry = true;
  report->multihop = std::move(metrics);
  report->multihop_route = MultihopRoute{entry->luid, entry->index, *report->server_address};
  return report;
}

}  // namespace vuvo::manager
