/*
 * Brings up one OpenVPN tunnel, alone or as a leg of a chain, and returns a session that owns what
 * was set up. `connect_openvpn` verifies the binaries, fetches and sanitises the configuration,
 * fits it to the role, prepares routes, filters, runtime folder and adapter, launches openvpn,
 * then sets DNS and starts the management reader. Until the session record exists a failure simply
 * returns; afterwards it goes through `failed`, which closes the session. An exit leg depends on
 * an entry session that is already up, whose address and interface it uses.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "endpoint_dns/endpoint_dns.h"
#include "openvpn/config_request.h"
#include "openvpn_tunnel/openvpn_tunnel.h"
#include "support/files.h"

namespace vuvo::openvpn_tunnel {
namespace {

// The callback is optional; a request without one never counts as cancelled.
bool cancelled(const OpenVpnConnectRequest& r) { return r.cancelled && r.cancelled(); }

// The port the system gives a UDP socket bound to the entry's address; the exit leg's openvpn binds
// there so that its traffic can be told apart from the entry's own.
Result<std::uint16_t> free_udp_port_on(Ipv4 address) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started by other threads in the meantime.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("multihop_bind_failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address.to_u32());
  socklen_t length = sizeof a;
  // `sin_port` is still 0, which asks the kernel to pick a free port. `getsockname` then
  // overwrites `a` with the port given, so it has to follow the bind.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0;
  ::close(fd);
  // The socket is closed by now, because openvpn has to bind the same address and port itself.
  if (!bound || a.sin_port == 0) return fail("multihop_bind_failed");
  // The port is stored in network order: 40000 is 0x9C40, which a little-endian machine would read
  // as 0x409C, or 16540, without the conversion.
  return ntohs(a.sin_port);
}

Credentials tunnel_credentials(const service_protocol::Credentials& c) {
  return Credentials{c.username, c.password};
}

// The sanitiser runs while the bootstrap filters let the service's own resolver out; the filters go
// again whatever its outcome, before anything else happens.
Result<openvpn::SanitisedProfile> sanitise_in_resolution_window(OpenVpnBackend& b,
                                                                const SecretText& configuration,
                                                                Transport transport) {
  // The filters are opened for this program path, so without one the function fails before any
  // name is resolved. An unset callback is treated like a path that cannot be found.
  const auto program = b.own_program_path ? b.own_program_path() : std::nullopt;
  if (!program) return fail("service_path_unavailable");
  return endpoint_dns::with_bootstrap_filters<openvpn::SanitisedProfile>(b.firewall, *program, [&] {
    return openvpn::sanitize_openvpn_profile(configuration.view(), transport, b.resolve_endpoint_host);
  });
}

}  // namespace

// The entry leg shares the single-hop name, so a chain needs just two adapter names, whereas each
// of the three roles has a runtime folder of its own.
std::string_view adapter_name_for(OpenVpnRole role) {
  return role == OpenVpnRole::Exit ? kExitAdapterName : kSingleAdapterName;
}

std::string_view runtime_folder_name_for(OpenVpnRole role) {
  switch (role) {
    case OpenVpnRole::Single:
      return openvpn_runtime::kSingleRuntimeFolder;
    case OpenVpnRole::Entry:
      return openvpn_runtime::kEntryRuntimeFolder;
    case OpenVpnRole::Exit:
      return openvpn_runtime::kExitRuntimeFolder;
  }
  // Reached only by a value outside the three enumerators.
  return openvpn_runtime::kSingleRuntimeFolder;
}

// Takes the first word of the tap tool's output as the new adapter's GUID and ignores what follows
// it. Empty output, or a first word of another shape, gives no value.
std::optional<std::string> read_adapter_identity(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  std::string_view rest = text;
  const std::size_t start = rest.find_first_not_of(" \t\r\n\v\f");
  if (start == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(start);
  // When no space follows the word, `find_first_of` returns npos and `substr` takes the rest of
  // the text.
  const std::string_view word = rest.substr(0, rest.find_first_of(" \t\r\n\v\f"));
  if (word.size() != 38 || word.front() != '{') return std::nullopt;
  for (char c : word) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-' && c != '{' && c != '}') return std::nullopt;
  }
  return std::string(word);
}

// Blocks until the tunnel is up or has failed. `r.access_token` is dereferenced without a test, so
// it must be set. `r.cancelled` is asked directly once below and is then handed to the launch and
// the final verification.
Result<std::unique_ptr<OpenVpnSession>> connect_openvpn(OpenVpnBackend& b, const OpenVpnConnectRequest& r) {
  const bool exit_role = r.role == OpenVpnRole::Exit;
  // Comes first, so that a wrong program file stops the connect before any request is sent or
  // anything on the machine changes.
  if (auto pins = b.host.verify_openvpn_binaries(r.service_folder); !pins)
    return std::unexpected(pins.error());
  if (cancelled(r)) return fail("operation_cancelled");

  auto client =
      control_api::build_control_client(b.control_api, std::nullopt, r.control_address, kControlTimeout);
  if (!client) return fail("network_unavailable");
  auto config =
      openvpn::request_openvpn_configuration(*client, r.location_id, r.transport, r.port_id, *r.access_token);
  if (!config) return std::unexpected(config.error());
  Credentials credentials = tunnel_credentials(config->credentials);
  for (const SecretText* c : {&credentials.username, &credentials.password}) {
    // The quoted text is thrown away: this only finds out early whether the management channel can
    // carry the credentials, before an adapter or filter exists.
    if (auto q = quote_management_credential(c->view()); !q) return std::unexpected(q.error());
  }

  auto profile = sanitise_in_resolution_window(b, config->configuration, r.transport);
  if (!profile) return std::unexpected(profile.error());
  // The raw configuration can hold inline keys and is not needed once sanitised, so it is wiped
  // here and not at the end of the connect.
  config->configuration.clear();

  std::optional<openvpn::Ipv4Endpoint> local_bind;
  // The exit leg's openvpn binds to the entry tunnel's own address. The port chosen here goes both
  // into the profile and into the multi-hop filters, and the two must agree.
  if (exit_role) {
    if (!r.entry) return fail("entry_unhealthy");
    auto entry_address = b.host.wait_for_adapter_ipv4(r.entry->interface_index);
    if (!entry_address) return std::unexpected(entry_address.error());
    auto port = free_udp_port_on(*entry_address);
    if (!port) return std::unexpected(port.error());
    local_bind = openvpn::Ipv4Endpoint{*entry_address, *port};
  }
  if (auto adjusted = openvpn::adjust_profile_for_role(*profile, r.role, local_bind); !adjusted)
    return std::unexpected(adjusted.error());
  const openvpn::Ipv4Endpoint server = profile->endpoint;
  if (r.port_id) {
    if (auto port =
            openvpn::check_selected_port(*client, *r.port_id, r.transport, *r.access_token, server.port);
        !port)
      return std::unexpected(port.error());
  }

  auto physical = b.network.list_physical_interfaces();
  // An empty list is as fatal as a failed one, since the route check below and the session both
  // work from it.
  if (!physical || physical->empty()) return fail("network_unavailable");

  // From here a session record collects what is set up, so that every failure undoes it with the
  // same teardown a live tunnel gets.
  auto session = std::make_unique<OpenVpnSession>();
  session->network = &b.network;
  session->role = r.role;
  session->transport = r.transport;
  session->location_id = r.location_id;
  session->access_token = *r.access_token;
  session->physical_interfaces = *physical;
  session->control_address = r.control_address;
  session->server_address = server.address;
  // An entry leg leaves the machine's resolvers alone; the single tunnel or the exit leg sets
  // them.
  session->manages_dns = r.role != OpenVpnRole::Entry;
  // Captures `session` by reference and moves it away, so the pointer is empty after a call and
  // the caller must return at once.
  const auto failed = [&session](Error error) -> Result<std::unique_ptr<OpenVpnSession>> {
    close_openvpn_session(std::move(session));
    return std::unexpected(std::move(error));
  };
  const std::filesystem::path openvpn_program = r.service_folder / "openvpn" / b.programs.openvpn;

  // A single or entry tunnel must reach its server over a physical interface. An exit leg must
  // reach its server through the entry, so it gets a host route there instead.
  if (!exit_role) {
    if (!b.network.is_route_via_physical_interface(server.address, *physical))
      return failed({"endpoint_route_precheck_failed", ""});
  } else {
    auto route = b.network.add_entry_route(*r.entry, server.address);
    if (!route) return failed(route.error());
    // Recorded before the filters are applied, so that if they fail the teardown knows the route.
    session->entry_host_route = *route;
    MultihopFilterRequest filters{r.entry->adapter_luid, r.entry->interface_index, server.address,
                                  server.port,           local_bind->port,         openvpn_program};
    if (!b.firewall.apply_multihop_filters(filters)) return failed({"nested_guard_failed", ""});
  }

  auto runtime = b.host.prepare_openvpn_runtime_folder(r.service_folder, r.role);
  if (!runtime) return failed(runtime.error());
  const std::filesystem::path tap_tool = r.service_folder / "openvpn" / b.programs.tap_tool;
  // Created before the adapter, so that its GUID can be handed over as soon as it is known and
  // later failures find it in the session.
  session->runtime_guard = std::make_unique<OpenVpnRuntimeGuard>(b.host, *runtime, tap_tool);

  const std::string adapter_name(adapter_name_for(r.role));
  auto created = b.host.run_tap_tool(
      tap_tool, {"create", "--hwid", std::string(kTapHardwareId), "--name", adapter_name});
  if (!created) return failed({"adapter_failed", "the tap tool did not run: " + created.error().code});
  if (created->exit_code != 0)
    return failed({"adapter_failed", "tap tool exit " + std::to_string(created->exit_code)});
  auto guid = read_adapter_identity(created->standard_output);
  if (!guid) {
    // An adapter we cannot name by its identity would still hold the role's name and block every
    // later create; it is found by that name and deleted by the identity it keeps.
    for (const std::string& identity : b.host.adapter_identities(adapter_name))
      (void)b.host.run_tap_tool(tap_tool, {"delete", identity});
    return failed({"adapter_identity_failed", ""});
  }
  session->runtime_guard->hold_adapter(*guid);

  // New for each connect. The password file and the launch request both get this value, since
  // openvpn and the service must agree on it.
  const SecretText password = platform::random_secret_hex(b.random, 32);
  // Both files must be in place before the launch, as openvpn is started on this folder.
  if (!files::replace_file(*runtime / kProfileFile, profile->text.view()) ||
      !files::replace_file(*runtime / kPasswordFile, password.view()))
    return failed({"runtime_failed", ""});
  profile->text.clear();

  // The exit leg already has its multi-hop filters. The others get theirs before the launch, so
  // that openvpn's first packets to the server can pass.
  if (!exit_role &&
      !b.firewall.add_openvpn_endpoint_filter(server.address, server.port, r.transport, openvpn_program))
    return failed({"guard_unavailable", "endpoint filter"});

  LaunchContext launch{b.launcher, b.port_owners, b.clock, b.programs, b.job_options, b.handshake_deadline};
  // Holds pointers to `password` and `credentials`, so both must stay alive and unmoved until
  // `launch_openvpn` returns.
  LaunchRequest request{r.service_folder, *runtime,     b.host.device_name_for(adapter_name),
                        &password,        &credentials, r.cancelled,
                        b.openvpn_pin};
  auto launched = launch_openvpn(launch, request);
  if (!launched) return failed(launched.error());
  // Moved into the session straight away, so that a failure in the steps below also ends the
  // running process.
  session->process = std::move(launched->process);
  session->job = std::move(launched->job);
  session->management = std::move(launched->management);
  session->management_port = launched->management_port;

  auto adapter = b.host.find_adapter_by_alias(adapter_name);
  if (!adapter) return failed({"adapter_failed", "adapter not found after connect"});
  session->tunnel_luid = adapter->luid;
  session->tunnel_device = adapter->device_name;
  auto tunnel_address = b.host.wait_for_adapter_ipv4(adapter->index);
  if (!tunnel_address) return failed(tunnel_address.error());
  session->tunnel_address = *tunnel_address;
  (void)b.dns.record_pushed_dns(adapter->luid, launched->pushed.dns_servers);

  if (r.role == OpenVpnRole::Entry) {
    // An entry leg is of no use without a pushed gateway, so this fails the connect. The gateway
    // is kept in the session, which an exit leg later receives as `r.entry`.
    if (!launched->pushed.gateway) return failed({"entry_gateway_unavailable", ""});
    session->entry_gateway_known = true;
    session->entry_gateway = *launched->pushed.gateway;
    session->dns_servers = launched->pushed.dns_servers;
  } else {
    // These servers come from the request's DNS choice, not from what the server pushed; the entry
    // branch stores the pushed ones without applying them.
    session->dns_servers = dns_servers_for(r.dns);
    if (!b.host.set_tunnel_interface_metric(adapter->luid)) return failed({"dns_interface_failed", ""});
    if (session->dns_servers.empty()) return failed({"dns_unavailable", "no DNS servers"});
    if (!b.firewall.add_tunnel_interface_filter(adapter->luid))
      return failed({"guard_unavailable", "tunnel filter"});
    if (!b.dns.set_interface_dns(adapter->luid, session->dns_servers)) return failed({"dns_unavailable", ""});
  }
  (void)files::remove_file(*runtime / kProfileFile);

  // Both flags are shared pointers because the session and the reader thread each hold them, and
  // neither has to outlive the other.
  session->connected = std::make_shared<std::atomic<bool>>(true);
  session->stop = std::make_shared<std::atomic<bool>>(false);
  // The duplicate must be made before the original moves to the reader; it then takes the
  // original's place in the session, which keeps a management connection of its own.
  auto duplicate = session->management->duplicate();
  if (!duplicate) return failed(duplicate.error());
  ReaderContext context{std::move(session->management), session->connected, session->stop,
                        std::move(credentials)};
  session->management = std::move(*duplicate);
  try {
    // Starting a thread can throw when the system has no resources left; the catch turns that into
    // an ordinary failure with teardown.
    session->reader = std::thread(read_openvpn_management, std::move(context));
  } catch (...) {
    return failed({"management_failed", "reader thread"});
  }

  const auto now = b.clock.system_now();
  // A clock set before 1970 gives a negative count, and as an unsigned number -1 ms would become
  // 18446744073709551615.
  if (now < std::chrono::system_clock::time_point{}) return failed({"clock_failed", ""});
  session->connected_at_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());

  // Comes last, when the filters, DNS and reader it may depend on are in place. An entry leg is
  // returned without this check.
  if (r.role != OpenVpnRole::Entry) {
    if (auto verified = verify_openvpn_tunnel(b, *session, r.cancelled); !verified)
      return failed(verified.error());
  }
  return session;
}

}  // namespace vuvo::openvpn_tunnel
