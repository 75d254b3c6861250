#pragma once
// The update host as the pipeline reaches it: its base URL taken apart, and the fetcher through
// which the TUF client downloads metadata and targets over the desktop's HTTPS client (no proxy, no
// redirects, the certificate always checked).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/https.h"
#include "update_manager/tuf/tuf.h"

namespace vuvo::update_manager {

struct UpdateHostUrl {
  std::string base;  // the URL as given: "https://" host [":" port] [path], no trailing slash
  std::string host;
  std::uint16_t port = 443;
  std::string path;  // "" or "/..." without a trailing slash
};

// nullopt for anything but an https URL with a host name or IPv4 address, an optional port and an
// optional path of plain characters, without user, query, fragment or trailing slash.
std::optional<UpdateHostUrl> parse_update_host(std::string_view base_url);

class HttpsFetcher final : public tuf::Fetcher {
 public:
  HttpsFetcher(platform::HttpsClient& client, UpdateHostUrl host) : client_(client), host_(std::move(host)) {}
  std::expected<std::string, tuf::FetchFailure> fetch(const std::string& url, std::size_t max_bytes) override;

 private:
  platform::HttpsClient& client_;
  UpdateHostUrl host_;
};

}  // namespace vuvo::update_manager
