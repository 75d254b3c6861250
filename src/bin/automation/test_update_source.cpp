/*
 * Builds an update source from a JSON file that a test names in an environment variable. The
 * environment function separates unset, empty and given; read_test_update_source then checks the
 * record key by key and assembles the source only at the end, so a caller never gets a half-filled
 * one. test_host_address is also used by the account API reader, which gives both files the same
 * rule for the address key.
 */
#include "automation/test_update_source.h"

#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/hex.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "update_manager/update_host.h"

namespace vuvo::automation {
namespace {

Result<update_manager::UpdateSource> refused(const std::string& why) {
  return std::unexpected(Error{"test_update_source", "test update source: " + why});
}

}  // namespace

// An absent key and a bad one part ways here: absent gives loopback, while a value that is not a
// string or not IPv4 gives nullopt, which callers must refuse.
std::optional<std::string> test_host_address(const json::Value* value) {
  if (json::is_absent(value)) return std::string("127.0.0.1");
  auto given = json::as_string(*value);
  if (!given || !parse_ipv4(*given)) return std::nullopt;
  return std::string(*given);
}

Result<update_manager::UpdateSource> read_test_update_source(const std::filesystem::path& file) {
  // The limit is 1,048,576 bytes, because the file carries the whole root document inline as a
  // string.
  auto text = files::read_file(file, {.max_bytes = 1 << 20, .follow_links = true});
  if (!text) return refused(file.string() + ": " + text.error().message);
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return refused("not one strict JSON object");
  static constexpr json::Field kFields[] = {{"host"}, {"port"}, {"root"}, {"root_sha256"}, {"ca_file"}, {"address", false}};
  auto slots = json::read_record(*doc, kFields);
  if (!slots) return refused(slots.error().code);
  for (std::size_t i = 0; i < 5; ++i)
    if (json::is_absent((*slots)[i])) return refused("every key needs a value");
  // Loopback unless the file names another IPv4 address (an address of a network namespace the test
  // made).
  const auto address = test_host_address((*slots)[5]);
  if (!address) return refused("address is not an IPv4 address");
  auto host = json::as_string(*(*slots)[0]);
  auto port = json::as_u16(*(*slots)[1]);
  auto root = json::as_string(*(*slots)[2]);
  auto digest = json::as_string(*(*slots)[3]);
  auto ca = json::as_string(*(*slots)[4]);
  if (!host || !port || !root || !digest || !ca) return refused("a value of the wrong type");
  if (*port == 0) return refused("port 0");
  const std::string base = "https://" + std::string(*host) + ":" + std::to_string(*port);
  auto url = update_manager::parse_update_host(base);
  // A path would let the file smuggle more than a host and a port into the URL.
  if (!url || url->host != *host || !url->path.empty()) return refused("host out of form");
  // Only the form of the digest is checked; it is not compared with the root document here, and
  // both are handed on as given.
  if (!is_lower_hex(*digest, 64)) return refused("root_sha256 is not 64 lower-case hex digits");
  if (root->empty()) return refused("empty root");
  const std::filesystem::path ca_file(std::string(ca->data(), ca->size()));
  if (!ca_file.is_absolute()) return refused("ca_file is not an absolute path");
  update_manager::UpdateSource source;
  source.base_url = base;
  source.root_document = std::string(*root);
  source.root_sha256 = std::string(*digest);
  source.ca_file = ca_file;
  source.pinned_address = *address;
  return source;
}

std::optional<Result<update_manager::UpdateSource>> test_update_source_from_environment() {
  const char* file = std::getenv(kTestUpdateSourceVariable.data());  // a literal, so NUL-terminated
  if (file == nullptr) return std::nullopt;
  // Set but empty is refused, so that a test whose setup failed learns of it instead of running as
  // if no source had been named.
  if (*file == '\0') return refused(std::string(kTestUpdateSourceVariable) + " is empty");
  return read_test_update_source(file);
}

}  // namespace vuvo::automation
