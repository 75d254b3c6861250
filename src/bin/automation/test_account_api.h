#pragma once
// The automation build's account API: the one a test runs, named by the file in
// VUVO_TEST_ACCOUNT_API, in place of the built-in host. Compiled into the automation build only, never
// into the shipped program, which trusts nothing but the system's authorities for its account API.
//
// The file is one JSON object with exactly these keys:
//   {"host": "api.vuvo.example", "port": 44321, "ca_file": "/absolute/path/of/the/test/authority.pem"}
// and optionally "address": "<IPv4 address>". The program reaches https://<host>:<port> at that address
// (127.0.0.1 when the key is absent), so the machine's resolver is never asked; the certificate is
// still checked for the host, against that authority.
#include <filesystem>
#include <optional>
#include <string_view>

#include "gateway/account_api.h"
#include "support/error.h"

namespace vuvo::automation {

inline constexpr std::string_view kTestAccountApiVariable = "VUVO_TEST_ACCOUNT_API";

// Error code "test_account_api" with a message naming the fault.
Result<gateway::AccountApiSettings> read_test_account_api(const std::filesystem::path& file);

// nullopt when the variable is not set; else the settings its file describes, or why not.
std::optional<Result<gateway::AccountApiSettings>> test_account_api_from_environment();

}  // namespace vuvo::automation
