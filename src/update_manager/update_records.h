#pragma once
// The update pipeline's records as the window reads them: the update state, the result of an update
// check with its verified download target, the update error and the rejection value of the update
// commands. The pipeline fills them; the window's script reads exactly these keys.
//
// Text writers keep the declaration order of each record and write every key, an absent value as
// null. The one value writer (environment_record_to_json) builds a reply value, whose keys come out
// in ascending byte order like every value the program builds, so UpdateError appears in a different
// order there than inside UpdateState; readers go by key.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json.h"

namespace vuvo::update_manager {

enum class Channel { stable, beta };

std::string_view channel_name(Channel channel);

// From a command argument: "stable" or "beta", or an object whose single key is one of them with the
// value null. Matching is exact ("Stable" is refused). Error codes: "wrong_type", "unknown_variant".
Result<Channel> read_channel(const json::Value& value);

// Appends `"key":"stable"` (or "beta"), without a separator.
void serialize_channel_field(std::string& out, std::string_view key, Channel channel);

struct UpdateError {
  std::string category;  // the error code, for example "local_storage_failure"
  std::string stage;     // the pipeline step that failed, for example "configuration"
  bool retryable = false;
  std::string message;  // a sentence for the user
};

// The rejection value of an update command.
struct UpdateCommandError {
  std::string environment;  // the update environment of the build
  UpdateError error;
};

// The download target as the signed update metadata describes it and the download was checked
// against. (The installer's payload manifest has a record of its own.)
struct VerifiedTarget {
  std::string path;
  std::uint64_t length = 0;
  std::map<std::string, std::string> hashes;  // digest name -> digest text; written in key order
};

struct UpdateCheckResult {
  std::string environment;
  std::string product;
  bool update_available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  Channel channel = Channel::stable;
  std::string platform;
  std::string architecture;
  std::optional<std::string> target;
  bool mandatory = false;
  std::optional<std::string> minimum_supported_version;
  bool below_minimum_supported_version = false;
  // Language -> notes; written in key order, an empty object when there are none.
  std::map<std::string, std::vector<std::string>> release_notes;
  std::optional<std::string> download_path;
  std::optional<VerifiedTarget> verified_target;
};

// Replaced as a whole under the update manager's lock; the state command writes a copy.
struct UpdateState {
  Channel channel = Channel::stable;
  std::string_view phase;  // a static phase name of the pipeline
  std::optional<UpdateCheckResult> result;
  std::optional<UpdateError> error;
};

std::string update_state_json_text(UpdateState state);
std::string update_check_to_json(UpdateCheckResult result);
json::Reply environment_record_to_json(const UpdateCommandError& rejection);

}  // namespace vuvo::update_manager
