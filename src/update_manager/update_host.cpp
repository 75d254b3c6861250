/*
 * Splits the update host's base URL into host, port and path under a narrow character set, then
 * uses those parts to turn full URLs from the TUF client into request paths. The parser keeps the
 * URL text unchanged as the base, and the fetcher relies on it as the prefix that each URL must
 * carry.
 */
#include "update_manager/update_host.h"

#include <charconv>

namespace vuvo::update_manager {
namespace {

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool path_char(char c) { return host_char(c) || c == '/' || c == '_' || c == '~'; }

}  // namespace

std::optional<UpdateHostUrl> parse_update_host(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (!url.starts_with(scheme) || url.ends_with('/')) return std::nullopt;
  UpdateHostUrl out;
  out.base = std::string(url);
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  const auto colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') return std::nullopt;
  for (char c : host)
    if (!host_char(c)) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first non-digit, so the end check refuses "443x"; an empty port
    // after the colon and port 0 are refused too.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  for (char c : path)
    if (!path_char(c)) return std::nullopt;
  if (path.find("//") != std::string_view::npos) return std::nullopt;
  out.host = std::string(host);
  out.path = std::string(path);
  return out;
}

std::expected<std::string, tuf::FetchFailure> HttpsFetcher::fetch(const std::string& url, std::size_t max_bytes) {
  if (!url.starts_with(host_.base) || url.size() == host_.base.size() || url[host_.base.size()] != '/')
    return std::unexpected(tuf::FetchFailure{false, "a URL outside the update host"});
  platform::HttpsRequest request;
  request.path = host_.path + url.substr(host_.base.size());
  request.max_body_bytes = max_bytes;
  auto response = client_.send(request);
  if (!response) return std::unexpected(tuf::FetchFailure{false, response.error().code});
  // The flag is true only for these two statuses; a redirect falls through to the plain failure
  // below.
  if (response->status == 404 || response->status == 403)
    return std::unexpected(tuf::FetchFailure{true, "not found"});
  if (response->status < 200 || response->status > 299)
    return std::unexpected(tuf::FetchFailure{false, "status " + std::to_string(response->status)});
  return std::string(response->body.view());
}

}  // namespace vuvo::update_manager
