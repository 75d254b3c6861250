/*
 * Adapts route and endpoint helpers to the forms the connect routine takes.
 * make_prepare_configuration packs the configuration fetch into one callable, giving it the
 * firewall's add and remove steps and the resolver wrapped by endpoint_resolver_for.
 */
#include "wireguard_tunnel/service_parts.h"

#include "wireguard/config_fetch.h"

namespace vuvo::wireguard_tunnel {

bool RouteHelperFacts::is_route_via_entry(const EntryLeg& entry, Ipv4 address) {
  return routes_.is_route_via_entry(entry.adapter_luid, entry.interface_index, address);
}

control_api::ResolveEndpointHost endpoint_resolver_for(endpoint_dns::EndpointResolver& resolver) {
  // The resolver is captured by reference and must outlive the returned function. A failed lookup
  // passes its error on unchanged.
  return [&resolver](std::string_view host_and_port) -> Result<EndpointAddress> {
    auto found = resolver.resolve_endpoint_host(host_and_port);
    if (!found) return std::unexpected(found.error());
    return endpoint_dns::to_endpoint_address(*found);
  };
}

PrepareConfiguration make_prepare_configuration(const control_api::ControlApi& api,
                                                endpoint_dns::BootstrapFirewall& bootstrap,
                                                endpoint_dns::EndpointResolver& resolver,
                                                std::filesystem::path service_folder) {
  wireguard::BootstrapFilters filters{
      [&bootstrap](const std::filesystem::path& program) {
        return bootstrap.add_endpoint_dns_bootstrap_filters(program);
      },
      [&bootstrap] { return bootstrap.remove_endpoint_dns_bootstrap_filters(); },
  };
  // api, bootstrap and resolver are held by reference, so they must live as long as this callable.
  // The filters and the folder are moved in and belong to it.
  return [&api, filters = std::move(filters), resolve = endpoint_resolver_for(resolver),
          folder = std::move(service_folder)](std::string_view location_id, const SecretText& access_token,
                                              Ipv4 control_address, const std::filesystem::path& program) {
    return wireguard::prepare_wireguard_configuration(api, folder, location_id, access_token, control_address,
                                                      program, filters, resolve);
  };
}

}  // namespace vuvo::wireguard_tunnel
