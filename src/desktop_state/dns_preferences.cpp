/*
 * Keeps the DNS choice in one small JSON file and builds the window's reply from it. Loading
 * checks size, text and meaning in turn and falls back to the default configuration when the
 * content is bad, so an error from load_dns_configuration means that the storage itself failed.
 * Saving validates before it touches the disk, then replaces the file whole.
 */
#include "desktop_state/dns_preferences.h"

namespace vuvo::desktop {
namespace fs = std::filesystem;

Result<fs::path> dns_preferences_path(const StateFolder& state) {
  return state_file_path(state, kDnsPreferencesFile);
}

std::string dns_configuration_json_text(const DnsConfiguration& config) {
  std::string text;
  text.reserve(128);
  text += json::dump(dns_configuration_to_record(config));
  return text;
}

Result<DnsConfiguration> parse_dns_configuration_text(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  return read_dns_configuration(*doc, /*empty_object_is_null=*/false);
}

Result<DnsConfiguration> load_dns_configuration(const StateFolder& state) {
  auto path = dns_preferences_path(state);
  if (!path) return std::unexpected(path.error());
  auto size = state.files.file_size(*path);
  if (!size) {
    if (size.error().code == "not_found") return DnsConfiguration{};
    return storage_error(size.error());
  }
  // The limit is inclusive: 1024 bytes are still read, while 1025 give the default without a read.
  if (*size > kDnsPreferencesMaxBytes) return DnsConfiguration{};
  auto text = state.files.read(*path, kDnsPreferencesMaxBytes);
  if (!text) {
    // Grown past the limit since the size check: as oversized. Gone since: as missing.
    if (text.error().code == "too_large" || text.error().code == "not_found") return DnsConfiguration{};
    return storage_error(text.error());
  }
  auto config = parse_dns_configuration_text(*text);
  // Text that parses can still hold refused values, so the check made on saving is repeated here.
  if (!config || !is_valid_dns_configuration(*config)) return DnsConfiguration{};
  return config;
}

Result<void> save_dns_configuration(const fs::path& path, const DnsConfiguration& config,
                                    platform::StateFiles& files) {
  if (!is_valid_dns_configuration(config)) return fail("invalid_input", "invalid DNS configuration");
  if (path.parent_path().empty()) return fail("invalid_input", "no folder in " + path.string());
  fs::path temp = path;
  // Only the last extension is swapped, giving "dns-preferences.beta.pending" in the same folder,
  // so the rename stays within one file system.
  temp.replace_extension("pending");
  // Flushed before the rename, as every other state file.
  return platform::replace_whole_file(files, path, temp, dns_configuration_json_text(config));
}

Result<json::Reply> dns_preferences_json(const StateFolder& state) {
  auto config = load_dns_configuration(state);
  if (!config) return std::unexpected(config.error());
  json::Reply out = json::Reply::object();
  out["configuration"] = dns_configuration_to_reply(*config);
  // Constant: it does not depend on the stored configuration.
  out["enabled"] = true;
  return out;
}

}  // namespace vuvo::desktop
