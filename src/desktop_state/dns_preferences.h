#pragma once
// The DNS choice, kept in dns-preferences.beta.json. A damaged file never fails a connect: it reads
// as the provider's resolver until the user saves a valid choice.
#include <filesystem>

#include "desktop_state/state_folder.h"
#include "dns_filtering/dns_filtering.h"
#include "support/error.h"
#include "support/json.h"

namespace vuvo::desktop {

inline constexpr std::string_view kDnsPreferencesFile = "dns-preferences.beta.json";
inline constexpr std::size_t kDnsPreferencesMaxBytes = 1024;

Result<std::filesystem::path> dns_preferences_path(const StateFolder& state);
// A missing, oversized, unparsable or invalid file gives the default; only an I/O failure is
// "storage".
Result<DnsConfiguration> load_dns_configuration(const StateFolder& state);
// Errors "invalid_input" (an invalid configuration or a path without a folder; nothing written) and
// the file layer's codes; the save command reports "storage".
Result<void> save_dns_configuration(const std::filesystem::path& path, const DnsConfiguration& config,
                                    platform::StateFiles& files);
// Compact text: mode then custom; custom null or {primary, secondary}.
std::string dns_configuration_json_text(const DnsConfiguration& config);
// The file's text read with the reader the service shares (no {"x": {}} leniency).
Result<DnsConfiguration> parse_dns_configuration_text(std::string_view text);
// The reply of vpn_dns_preferences: {configuration: {custom, mode}, enabled: true}.
Result<json::Reply> dns_preferences_json(const StateFolder& state);

}  // namespace vuvo::desktop
