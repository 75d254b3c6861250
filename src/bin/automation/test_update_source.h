#pragma once
// The automation build's update source: the update host a test runs, named by the file in
// VUVO_TEST_UPDATE_SOURCE, in place of the built-in one. Compiled into the automation build only
// (test-programs/), never into the shipped program, which has no way to trust another update root.
//
// The file is one JSON object with exactly these keys:
//   {"host": "updates.vuvo.example", "port": 44321,
//    "root": "<the trusted TUF root document, as text>", "root_sha256": "<64 lower-case hex digits>",
//    "ca_file": "/absolute/path/of/the/test/authority.pem"}
// and optionally "address": "<IPv4 address>". The program reaches https://<host>:<port> at that
// address (127.0.0.1 when the key is absent) whatever the host name says, so the override never makes
// the machine's resolver look a name up; the end-to-end world names its update host's address, which
// the machine reaches through its tunnel.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"
#include "support/json.h"
#include "update_manager/update_check.h"

namespace vuvo::automation {

inline constexpr std::string_view kTestUpdateSourceVariable = "VUVO_TEST_UPDATE_SOURCE";

// The source the file describes. Error codes: "test_update_source" with a message naming the fault
// (unreadable file, not strict JSON, a missing, repeated or unknown key, a host, port, digest or
// authority path out of form).
Result<update_manager::UpdateSource> read_test_update_source(const std::filesystem::path& file);

// Where a test's host is reached: loopback for an absent value, else the IPv4 address it names
// (never a name for the machine's resolver); nullopt for anything else.
std::optional<std::string> test_host_address(const json::Value* value);

// nullopt when the variable is not set; else the source its file describes, or why not.
std::optional<Result<update_manager::UpdateSource>> test_update_source_from_environment();

}  // namespace vuvo::automation
