#pragma once
// The built-in settings of DNS filtering. The service takes default_filter_settings(); tests hand in
// their own (a fixture host on a loopback port, a throwaway certificate authority, a high forwarder
// port).
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/ipv4.h"

namespace vuvo::filtering {

struct FilterSettings {
  // The DNS filter API host: the URL's host, the TLS server name and the certificate's name.
  std::string api_host;
  std::uint16_t api_port = 443;
  // The provider's resolver, at which the API host is also served; connections are pinned to it.
  Ipv4 resolver_address;
  // Trusted authorities (PEM); empty: the system's bundle.
  std::filesystem::path ca_file;
  // Whole exchange per request (API calls and DoH).
  std::chrono::milliseconds request_limit{5'000};
  // One probe name per category under ".invalid", in the order of Categories.
  std::array<std::string, 6> probe_names;
  // Where the loopback forwarder listens (UDP and TCP).
  Ipv4 listen_address{{127, 0, 0, 1}};
  std::uint16_t listen_port = 53;
  // The renewal waits for the state lock instead of skipping once the credential has this little
  // left; the wait is bounded so the renewal thread is never stuck.
  std::chrono::seconds urgent_renewal_left{30};
  std::chrono::milliseconds urgent_lock_wait{6'000};

  // "https://<host>[:port]/api/v1" and "https://<host>[:port]/dns-query".
  std::string api_base_url() const;
  std::string doh_url() const;
  std::string authority() const;
};

FilterSettings default_filter_settings();

}  // namespace vuvo::filtering
