/*
 * Turns the JSON file named by an environment variable into account API settings.
 * test_account_api_from_environment decides whether there is a file to read and passes its path to
 * read_test_account_api, which checks form, types and values and fills the settings only after all
 * of them pass. Faults leave through refused, so they share one error code and differ in their
 * message.
 */
#include "automation/test_account_api.h"

#include <cstdlib>
#include <string>

#include "automation/test_update_source.h"
#include "support/files.h"
#include "support/json.h"

namespace vuvo::automation {
namespace {

Result<gateway::AccountApiSettings> refused(const std::string& why) {
  return std::unexpected(Error{"test_account_api", "test account API: " + why});
}

// Only lower-case letters, digits, hyphens and dots pass, so a colon, slash or @ cannot bring a
// port, path or user part along with the host.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

}  // namespace

Result<gateway::AccountApiSettings> read_test_account_api(const std::filesystem::path& file) {
  auto text = files::read_file(file, {.max_bytes = 1 << 16, .follow_links = true});
  if (!text) return refused(file.string() + ": " + text.error().message);
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return refused("not one strict JSON object");
  static constexpr json::Field kFields[] = {{"host"}, {"port"}, {"ca_file"}, {"address", false}};
  auto slots = json::read_record(*doc, kFields);
  if (!slots) return refused(slots.error().code);
  // Slots follow the order of kFields. The first three are dereferenced below and so must hold a
  // value; the fourth may be absent, which test_host_address handles.
  for (std::size_t i = 0; i < 3; ++i)
    if (json::is_absent((*slots)[i])) return refused("every key needs a value");
  const auto address = test_host_address((*slots)[3]);
  if (!address) return refused("address is not an IPv4 address");
  auto host = json::as_string(*(*slots)[0]);
  auto port = json::as_u16(*(*slots)[1]);
  auto ca = json::as_string(*(*slots)[2]);
  if (!host || !port || !ca) return refused("a value of the wrong type");
  if (*port == 0) return refused("port 0");
  if (!is_host_name(*host)) return refused("host out of form");
  const std::filesystem::path ca_file(std::string(ca->data(), ca->size()));
  if (!ca_file.is_absolute()) return refused("ca_file is not an absolute path");
  gateway::AccountApiSettings settings;
  settings.host = std::string(*host);
  settings.port = *port;
  settings.ca_file = ca_file;
  settings.resolve_address = *address;
  return settings;
}

std::optional<Result<gateway::AccountApiSettings>> test_account_api_from_environment() {
  const char* file = std::getenv(kTestAccountApiVariable.data());  // a literal, so NUL-terminated
  if (file == nullptr) return std::nullopt;
  // A variable that is set but empty is an error, not the same as unset, so a broken test setup
  // does not quietly fall back.
  if (*file == '\0') return refused(std::string(kTestAccountApiVariable) + " is empty");
  return read_test_account_api(file);
}

}  // namespace vuvo::automation
