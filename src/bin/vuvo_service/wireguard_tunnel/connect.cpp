/*
 * Brings a WireGuard tunnel up and takes it down again. connect_wireguard first puts the guard
 * filters in force and fetches the configuration, then closes the earlier tunnel, opens route and
 * firewall for the server and hands a new adapter to bring_up_wireguard_adapter, which configures
 * and tests it. Success ends with a WireGuardLive record moved into session.live.
 * session.verification_pending is true from just before the old tunnel closes until that record is
 * in place. No path here lifts the guard filters, not even after a failure.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <variant>

#include "platform/random.h"
#include "wireguard_tunnel/wireguard_tunnel.h"

namespace vuvo::wireguard_tunnel {

namespace {

std::unexpected<Error> cancelled_error() { return fail("operation_cancelled"); }

// A failed probe counts as "not in force", so the kill switch is (re)applied.
bool block_active(TunnelFirewall& firewall) {
  auto active = firewall.is_guard_block_active();
  return active && *active;
}

// Binds a UDP socket with address and port left zero, so the kernel picks a free port, and reads
// the choice back with getsockname. The port must be known before the driver starts because the
// firewall filters are made for that exact number. The socket is closed before returning, which
// leaves the port for the driver to bind.
Result<std::uint16_t> pick_listen_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("port_unavailable");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  socklen_t len = sizeof sa;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.sin_port != 0;
  ::close(fd);
  if (!ok) return fail("port_unavailable");
  // The port is stored in network byte order: bytes C3 50 become 50000.
  return ntohs(sa.sin_port);
}

// The driver's form of the configuration; the keys go straight into secret storage.
platform::WireGuardConfiguration driver_configuration(const wireguard::WireGuardConfig& config) {
  platform::WireGuardConfiguration out;
  out.private_key = SecretBytes(std::span<const std::uint8_t>(config.private_key.bytes));
  // connect_wireguard fills in listen_port before this runs, so the fallback of 0 is not reached
  // from there.
  out.listen_port = config.listen_port.value_or(0);
  out.replace_peers = true;
  platform::WireGuardPeerSettings peer;
  peer.public_key = config.peer.public_key.bytes;
  if (config.peer.preshared_key) {
    peer.preshared_key = SecretBytes(std::span<const std::uint8_t>(config.peer.preshared_key->bytes));
  }
  peer.persistent_keepalive = config.peer.persistent_keepalive;
  peer.endpoint = config.peer.endpoint;
  for (const auto& ip : config.peer.allowed_ips) peer.allowed_ips.push_back({ip.address, ip.prefix_length});
  out.peers.push_back(std::move(peer));
  return out;
}

// Holds references only, so it must not outlive the locals of connect_wireguard. config is not
// const because the keys in it are wiped during the bring-up.
struct BringUp {
  platform::WireGuardAdapter& adapter;
  wireguard::WireGuardConfig& config;
  const std::optional<EntryLeg>& entry_leg;
  bool single_hop;
  const SecretText& access_token;
  Ipv4 control_address;
  const std::vector<std::uint32_t>& physical_interfaces;
  const CancelTest& cancelled;
};

Result<void> add_routes_and_addresses(platform::IpHelper& ip, std::uint64_t luid,
                                      const wireguard::WireGuardConfig& config) {
  auto index = ip.luid_to_index(luid);
  if (!index) return fail("adapter_route_failed", index.error().message);
  // An entry that is already there is as good as a new one, so a prefix or address listed twice
  // does not fail the connect.
  auto accept = [](const Result<void>& r) { return r || r.error().code == "already_exists"; };
  // The IP helper speaks IPv4; IPv6 stays blocked by the kill switch, so its entries get no route.
  for (const auto& allowed : config.peer.allowed_ips) {
    const auto* v4 = std::get_if<Ipv4>(&allowed.address);
    if (v4 == nullptr) continue;
    platform::RouteRow row{*v4, allowed.prefix_length, Ipv4{}, *index, kAllowedIpRouteMetric};
    if (!accept(ip.create_route(row))) return fail("adapter_route_failed", "route");
  }
  for (const auto& address : config.addresses) {
    const auto* v4 = std::get_if<Ipv4>(&address.address);
    if (v4 == nullptr) continue;
    if (!accept(ip.create_unicast_address(luid, *v4, address.prefix_length))) {
      return fail("adapter_route_failed", "address");
    }
  }
  // The tunnel always carries an IPv4 address, so the IPv4 interface entry is the one to set, whatever
  // family the last Address entry has.
  auto entry = ip.get_ip_interface(luid);
  if (!entry) return fail("adapter_route_failed", "interface entry");
  // The entry was read first and is written back whole, so the fields not set here keep their
  // values.
  entry->use_automatic_metric = false;
  entry->metric = 0;
  entry->mtu = kTunnelMtu;
  if (!ip.set_ip_interface(luid, *entry)) return fail("adapter_route_failed", "interface entry");
  return {};
}

// Returns the public address seen through the tunnel. It undoes nothing itself: on any error the
// caller takes the adapter down, closes it and removes the entry route. Cancellation is tested
// between the steps, so a cancelled connect stops at the next test rather than at once.
Result<Ipv4> bring_up_wireguard_adapter(WireGuardBackend& b, const BringUp& u) {
  const std::uint64_t luid = u.adapter.luid();
  if (u.cancelled()) return cancelled_error();
  if (!b.firewall.add_tunnel_interface_filter(luid)) return fail("guard_unavailable", "tunnel-interface filter");
  {
    // The inner scope ends the life of this second copy of the keys right after the driver call.
    auto configuration = driver_configuration(u.config);
    auto set = u.adapter.set_configuration(configuration);
    // The driver has its copy now; ours go at once.
    secure_wipe(u.config.private_key.bytes.data(), u.config.private_key.bytes.size());
    if (u.config.peer.preshared_key) {
      secure_wipe(u.config.peer.preshared_key->bytes.data(), u.config.peer.preshared_key->bytes.size());
    }
    // Tested only after the wipe, so the keys are also erased when the driver refuses the
    // configuration.
    if (!set) return fail("configuration_failed");
  }
  if (u.cancelled()) return cancelled_error();
  // Linux refuses routes on a link that is down, so the adapter goes up before its routes (the kill
  // switch and the tunnel-interface filter are in force already).
  if (!u.adapter.set_state(platform::WireGuardAdapterState::up)) return fail("adapter_failed", "state up");
  if (auto routes = add_routes_and_addresses(b.ip_helper, luid, u.config); !routes) {
    return std::unexpected(routes.error());
  }
  // A tunnel inside another one needs its own MTU. This must follow add_routes_and_addresses,
  // which has just written kTunnelMtu to the same entry and would overwrite the nested value.
  if (u.entry_leg) {
    auto entry = b.ip_helper.get_ip_interface(luid);
    if (!entry) return fail("adapter_mtu_failed");
    entry->mtu = kNestedTunnelMtu;
    if (!b.ip_helper.set_ip_interface(luid, *entry)) return fail("adapter_mtu_failed");
  }
  if (!b.dns.set_interface_dns(luid, u.config.dns_servers)) return fail("dns_unavailable");
  // Reads the setting back, since a successful call alone does not show that the servers are in
  // force.
  if (!b.dns.interface_dns_matches(luid, u.config.dns_servers)) return fail("dns_unavailable");
  // A failed query and an answer of "not complete" both end the connect.
  auto complete = b.firewall.is_tunnel_protection_complete();
  if (!complete || !*complete) return fail("guard_unavailable", "protection incomplete");
  if (u.cancelled()) return cancelled_error();
  // With an entry leg the DNS probe is skipped, and the egress check below is the first test that
  // sends a request of its own.
  if (u.single_hop) {
    if (auto dns = b.dns.verify_tunnel_dns(luid, u.config.tunnel_ipv4, u.config.dns_servers, u.cancelled); !dns) {
      return std::unexpected(dns.error());
    }
  }
  auto egress = check_wireguard_egress(b, u.adapter, u.config.tunnel_ipv4, u.access_token, u.control_address);
  if (!egress) return std::unexpected(egress.error());
  if (u.cancelled()) return cancelled_error();
  // The network may have changed during the bring-up, so the list is taken again and compared with
  // the one from before it. The comparison includes the order: {2, 3} and {3, 2} count as
  // different.
  auto now_physical = b.network.list_physical_interfaces();
  if (!now_physical || *now_physical != u.physical_interfaces) return fail("network_changed");
  if (!b.network.scan_route_table(*now_physical)) return fail("physical_route_unavailable");
  if (!b.network.is_best_route_via_interface(luid)) return fail("tunnel_route_failed");
  return *egress;
}

}  // namespace

// Hashes the whole file and compares it with the pin. connect_wireguard calls this early, so a
// missing or different library is reported before filters or the running tunnel are touched.
Result<void> verify_wireguard_library(const std::filesystem::path& path, const Sha256Digest& pin) {
  auto digest = sha256_file(path);
  if (!digest) return fail("backend_missing", digest.error().message);
  if (*digest != pin) return fail("backend_hash_mismatch");
  return {};
}

// Takes ownership; a null record is accepted and does nothing. The adapter is closed and released
// before the library that created it, and the entry route goes last, once nothing uses it.
void close_wireguard_tunnel(NetworkFacts& network, std::unique_ptr<WireGuardLive> live) {
  if (!live) return;
  if (live->adapter) live->adapter->close();
  live->adapter.reset();
  live->library.reset();
  live->access_token.clear();
  if (live->entry_host_route) network.delete_entry_route(*live->entry_host_route);
  live.reset();
}

// The record leaves the session before anything is closed, so session.live is already null during
// the teardown and a second call does nothing. A failure to set the adapter down is ignored,
// because it is closed next in any case.
void take_and_close_wireguard_tunnel(NetworkFacts& network, WireGuardSession& session) {
  std::unique_ptr<WireGuardLive> live = std::move(session.live);
  if (!live) return;
  if (live->adapter) (void)live->adapter->set_state(platform::WireGuardAdapterState::down);
  close_wireguard_tunnel(network, std::move(live));
}

// Without a live tunnel the token is not kept; the next connect receives its own.
void set_wireguard_access_token(WireGuardSession& session, const SecretText& token) {
  if (session.live) session.live->access_token = token;
}

// Up to the point where verification_pending is set, a failure leaves an existing tunnel running.
// After it the old tunnel is gone, and an error leaves the session without one.
Result<TunnelReport> connect_wireguard(WireGuardBackend& b, WireGuardSession& session, std::string_view location_id,
                                       const SecretText& access_token, const std::filesystem::path& service_folder,
                                       const CancelTest& cancelled) {
  if (cancelled()) return cancelled_error();
  // A failed lookup or a private answer keeps the address the record already has.
  if (!block_active(b.firewall)) {
    if (auto resolved = b.network.resolve_control_address()) session.control_address = *resolved;
  }
  if (auto pin = verify_wireguard_library(service_folder / kLibraryFile, b.library_pin); !pin) {
    return std::unexpected(pin.error());
  }
  const auto program = b.own_program_path();
  if (!program) return fail("service_path_unavailable");
  // Without a control address there is no exception to grant, so the block is applied with none
  // and the connect fails with traffic still guarded.
  if (!session.control_address) {
    if (!block_active(b.firewall) && !b.firewall.apply_guard_filters(std::nullopt)) return fail("guard_unavailable");
    return fail("control_unavailable");
  }
  const Ipv4 control = *session.control_address;
  if (!block_active(b.firewall) && !b.firewall.apply_guard_filters(ControlException{control, *program})) {
    return fail("guard_unavailable");
  }
  auto config = b.prepare_configuration(location_id, access_token, control, *program);
  if (!config) return std::unexpected(config.error());
  const bool single_hop = !session.entry_leg.has_value();
  // A single hop uses the servers chosen in the session; with an entry leg, those from the fetched
  // configuration stay.
  if (single_hop) config->dns_servers = dns_servers_for(session.dns_configuration);
  if (cancelled()) return cancelled_error();
  const auto* server_v4 = std::get_if<Ipv4>(&config->peer.endpoint.address);
  // The filters, the entry route and the route check below take an IPv4 server only.
  if (server_v4 == nullptr) return fail("ipv6_endpoint_not_supported");
  const Ipv4 server = *server_v4;
  const std::uint16_t server_port = config->peer.endpoint.port;
  auto listen_port = pick_listen_port();
  if (!listen_port) return std::unexpected(listen_port.error());
  config->listen_port = *listen_port;
  auto physical = b.network.list_physical_interfaces();
  if (!physical || physical->empty()) return fail("network_unavailable");
  if (!b.network.scan_route_table(*physical)) return fail("physical_route_unavailable");

  // Set before the old tunnel is closed, so an early return below leaves it true and the health
  // check gives no report.
  session.verification_pending = true;
  take_and_close_wireguard_tunnel(b.network, session);
  if (cancelled()) return cancelled_error();

  std::optional<EntryRoute> entry_route;
  if (session.entry_leg) {
    // The route comes before the filters, and is removed again if they cannot be applied, because
    // undo_route does not exist yet at that point.
    auto route = b.network.add_entry_route(*session.entry_leg, server);
    if (!route) return std::unexpected(route.error());
    entry_route = *route;
    MultihopFilterRequest request{session.entry_leg->adapter_luid, session.entry_leg->interface_index, server,
                                  server_port, *listen_port, *program};
    if (!b.firewall.apply_multihop_filters(request)) {
      b.network.delete_entry_route(*entry_route);
      return fail("nested_guard_failed");
    }
  } else {
    // The server must be reached over a physical link, or the encrypted packets could be routed
    // into a tunnel. The test runs after the old tunnel is closed, so its routes do not affect the
    // answer, and before the filter lets the endpoint through.
    if (!b.network.is_route_via_physical_interface(server, *physical)) return fail("endpoint_route_precheck_failed");
    if (!b.firewall.add_wireguard_endpoint_filter(server, server_port, *listen_port)) return fail("guard_unavailable");
  }
  // Everything created from here on is undone on failure, in reverse order.
  auto undo_route = [&] {
    if (entry_route) b.network.delete_entry_route(*entry_route);
  };

  // The pin is passed again, since the file was hashed earlier and much has happened in between.
  // library is declared before adapter, so on an early return the adapter is destroyed first.
  auto library = b.driver.load(service_folder / kLibraryFile, b.library_pin);
  if (!library) {
    undo_route();
    return fail("backend_load_failed", library.error().code);
  }
  platform::Guid guid;
  b.random.fill(guid.bytes);
  auto adapter = (*library)->create_adapter(kAdapterName, kAdapterTunnelType, guid);
  if (!adapter) {
    undo_route();
    return fail("adapter_failed", adapter.error().code);
  }
  BringUp bring_up{**adapter, *config, session.entry_leg, single_hop, access_token, control, *physical, cancelled};
  auto egress = bring_up_wireguard_adapter(b, bring_up);
  if (!egress) {
    (void)(*adapter)->set_state(platform::WireGuardAdapterState::down);
    (*adapter)->close();
    undo_route();
    return std::unexpected(egress.error());
  }
  const auto verified_at = b.clock.system_now();
  // A clock set before 1970 gives a negative count and could not date the verification, so the
  // tunnel is undone although it works.
  if (verified_at.time_since_epoch().count() < 0) {
    (void)(*adapter)->set_state(platform::WireGuardAdapterState::down);
    (*adapter)->close();
    undo_route();
    return fail("clock_failed");
  }

  auto live = std::make_unique<WireGuardLive>();
  live->library = std::move(*library);
  live->adapter = std::move(*adapter);
  live->connected_at_ms = b.clock.unix_millis();
  live->location_id = std::string(location_id);
  live->dns_servers = config->dns_servers;
  live->access_token = access_token;
  live->physical_interfaces = *physical;
  live->entry_host_route = entry_route;
  live->verified_at = verified_at;
  live->verification_attempted_at = b.clock.system_now();
  live->egress_address = *egress;
  live->tunnel_address = config->tunnel_ipv4;
  live->control_address = control;
  live->server_address = server;
  live->single_hop = single_hop;
  take_and_close_wireguard_tunnel(b.network, session);
  session.live = std::move(live);
  // Cleared only once the record is in the session, and before the health check, which gives no
  // report while it is true.
  session.verification_pending = false;

  // An error from here on leaves the new tunnel in session.live; only the report is withheld.
  auto report = check_wireguard_tunnel_health(b, session);
  if (!report) return fail("verification_failed");
  return *report;
}

}  // namespace vuvo::wireguard_tunnel
