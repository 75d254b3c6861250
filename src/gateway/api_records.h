#pragma once
// The account API's answers as the desktop program reads them, and the JSON the window gets from them.
//
// Readers are strict about types and lenient about extra keys: a record is an object (keys in any
// order, undeclared keys skipped, a repeated key refused) or an array of its values in declaration
// order; a wrong type, a missing required member, a negative, fractional or too wide integer, or
// anything after the one JSON value (but white space) refuses the whole record. Callers report their
// own code for a refusal and never show its message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"
#include "support/secret.h"

namespace vuvo::gateway {

struct SessionResponse {
  SecretText access_token;
  SecretText refresh_token;
  std::uint64_t expires_in = 0;
};

struct ApiErrorEnvelope {
  std::optional<std::string> code;  // error.code; none when error or code is absent or null
};

struct Account {
  std::string username;
  std::string status;
  std::optional<std::string> expires_at;
  std::optional<std::uint32_t> plan_days;
};

struct Location {
  std::string id;
  std::string country_code;
  std::string country_name;
  std::string city;
  std::optional<std::string> availability;
};

struct Port {
  std::string id;
  std::uint16_t port = 0;
  std::string protocol;
  std::string label;
};

struct LocationsResponse {
  std::vector<Location> locations;
  std::vector<Port> ports;
};

// The signed-in account as the window receives it.
struct AccountCatalog {
  Account account;
  std::vector<Location> locations;
  std::vector<Port> ports;
};

Result<SessionResponse> read_session_response(std::string_view body);
// The session the service relays while an update is in progress, already parsed.
Result<SessionResponse> read_session_value(const json::Value& value);
Result<ApiErrorEnvelope> read_api_error_envelope(std::string_view body);
// The `account` member of the "account" answer.
Result<Account> read_account_response(std::string_view body);
Result<LocationsResponse> read_locations_response(std::string_view body);

// Compact JSON, keys in declaration order, every optional member written (null when none).
std::string locations_to_json(const AccountCatalog& catalog);
// The restore command's answer: the catalogue, or null without a session.
std::string restore_reply_json(const std::optional<AccountCatalog>& catalog);
std::string logout_reply_json(bool server_revoked);
// The rejection value of the desktop commands: {"kind": code}.
std::string command_error_json(std::string_view code);

}  // namespace vuvo::gateway
