/*
 * Derives the API and DoH URLs from one authority string, so both follow the same host and port,
 * and supplies the built-in settings.
 */
#include "filtering/filter_settings.h"

#include "dns_filtering/dns_filtering.h"

namespace vuvo::filtering {

std::string FilterSettings::authority() const {
  // The https default port is left out; port 8443 would append ":8443".
  return api_port == 443 ? api_host : api_host + ":" + std::to_string(api_port);
}

std::string FilterSettings::api_base_url() const { return "https://" + authority() + "/api/v1"; }

std::string FilterSettings::doh_url() const { return "https://" + authority() + "/dns-query"; }

FilterSettings default_filter_settings() {
  // Fields not assigned below keep their in-class defaults, such as port 443.
  FilterSettings s;
  s.api_host = "filter.vuvo-dns.net";
  s.resolver_address = provider_resolver_address();
  s.probe_names = {"ads.probe.vuvo-filter.invalid",      "tracking.probe.vuvo-filter.invalid",
                   "malware.probe.vuvo-filter.invalid",  "gambling.probe.vuvo-filter.invalid",
                   "adult.probe.vuvo-filter.invalid",    "social.probe.vuvo-filter.invalid"};
  return s;
}

}  // namespace vuvo::filtering
