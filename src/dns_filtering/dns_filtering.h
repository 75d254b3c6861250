#pragma once
// DNS configuration of a connection and the records of DNS filtering, as the desktop program, the
// service, the service's files and the filter API exchange them. Both programs build this module.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/ipv4.h"
#include "support/json.h"

namespace vuvo {

enum class DnsMode { vuvo, custom };

std::string_view dns_mode_name(DnsMode m);

struct CustomDnsConfig {
  Ipv4 primary;
  std::optional<Ipv4> secondary;
  bool operator==(const CustomDnsConfig&) const = default;
};

struct DnsConfiguration {
  DnsMode mode = DnsMode::vuvo;
  std::optional<CustomDnsConfig> custom;  // present exactly when mode is custom, in a valid value
  bool operator==(const DnsConfiguration&) const = default;
};

// The provider's own resolver, the only server in mode vuvo. A build setting
// (VUVO_PROVIDER_RESOLVER_ADDRESS).
Ipv4 provider_resolver_address();

// True when the category is to be blocked.
struct Categories {
  bool ads = false;
  bool tracking = false;
  bool malware = false;
  bool gambling = false;
  bool adult_content = false;
  bool social_media = false;
  bool operator==(const Categories&) const = default;
};

// What the desktop program asks the service to filter.
struct Intent {
  std::string installation_id;
  std::optional<std::string> profile_id;
  std::optional<std::uint64_t> revision;
  Categories categories;
  // A changed choice still to be applied; when present, activation takes it instead of categories.
  std::optional<Categories> pending;
  bool operator==(const Intent&) const = default;
};

enum class Status { off, loading, pending, applied, error, unavailable, disabled };

std::string_view status_name(Status s);

// Whether each check of the DNS credential renewal has succeeded.
struct Qualification {
  bool old_dns_token_rejected = false;
  bool new_dns_token_verified = false;
  bool profile_isolated = false;
  bool operator==(const Qualification&) const = default;
};

// The DNS-filter state as the service reports it.
struct Snapshot {
  Categories desired;
  std::optional<Categories> applied;
  std::optional<std::string> profile_id;
  std::optional<std::uint64_t> revision;
  std::optional<std::string> expires_at;
  Status status = Status::off;
  bool active = false;
  bool available = false;
  std::optional<std::string> error;
  std::uint64_t rotations = 0;
  std::optional<Qualification> qualification;
  bool operator==(const Snapshot&) const = default;
};

bool is_valid_dns_configuration(const DnsConfiguration& config);
// One or two servers; does not validate (a custom mode without servers yields the provider resolver).
std::vector<Ipv4> dns_servers_for(const DnsConfiguration& config);

// May the address serve as a public DNS server (reserved, private, shared, documentation, multicast
// and higher ranges refused).
bool is_public_ipv4(Ipv4 addr);
// Identifier forms of an intent; categories and pending are not looked at.
bool is_valid_filter_intent(const Intent& intent);

// Readers: object or array form, unknown and repeated keys refused in every record. The DnsMode
// enumeration takes {"name": {}} as {"name": null} only with empty_object_is_null: true inside a pipe
// request, false for the update-guard intent file.
Result<DnsMode> read_dns_mode(const json::Value& v, bool empty_object_is_null);
Result<CustomDnsConfig> read_custom_dns_config(const json::Value& v);
Result<DnsConfiguration> read_dns_configuration(const json::Value& v, bool empty_object_is_null);
// The same reader serves requests and the filter API reply: an unknown category is refused in both,
// even where the reply around it skips unknown keys.
Result<Categories> read_categories(const json::Value& v);
Result<Intent> read_intent(const json::Value& v);
// An IPv4 address value: a JSON string in strict dotted-decimal form. Error "invalid_ipv4".
Result<Ipv4> read_ipv4(const json::Value& v);

// Records written as text keep declaration order and write an absent optional as null.
json::Record custom_dns_config_to_record(const CustomDnsConfig& custom);
json::Record dns_configuration_to_record(const DnsConfiguration& config);
json::Record categories_to_record(const Categories& categories);
json::Record intent_to_record(const Intent& intent);

// Reply values (keys come out sorted when the reply is written).
json::Reply dns_configuration_to_reply(const DnsConfiguration& config);
json::Reply categories_to_reply(const Categories& categories);
json::Reply qualification_to_reply(const Qualification& qualification);
json::Reply filter_state_to_json(const Snapshot& snapshot);

// The filter state as the service reports it. Unlike the records above, Snapshot and Qualification
// skip keys they do not know (a newer service may report more); the array form of a Snapshot may
// leave `qualification` off its end. Status is its text or {"text": null}, matched exactly.
Result<Status> read_status(const json::Value& v);
Result<Qualification> read_qualification(const json::Value& v);
Result<Snapshot> read_snapshot(const json::Value& v);
// Declaration order, absent optionals as null: the form the window receives.
json::Record snapshot_to_record(const Snapshot& snapshot);

}  // namespace vuvo
