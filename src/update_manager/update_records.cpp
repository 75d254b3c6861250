/*
 * Builds JSON for the update records by filling an ordered record key by key, so the sequence of
 * assignments is the sequence of keys in the text. The state writer nests the check result and the
 * error, and the check result nests its verified target; absent parts become null instead of
 * disappearing. The rejection differs: it is built as a Reply, and its error is converted from the
 * ordered form. One name table serves both writing and reading a channel.
 */
#include "update_manager/update_records.h"

#include <array>
#include <utility>

namespace vuvo::update_manager {
namespace {

// Indexed by Channel in both directions, so the order must match the enum: beta is written from
// index 1 and read back as 1.
constexpr std::array<std::string_view, 2> kChannelNames = {"stable", "beta"};

template <class T>
json::Record nullable_text(const std::optional<T>& text) {
  // Both branches name json::Record because the conditional operator needs one common type for the
  // text and the null.
  return text ? json::Record(*text) : json::Record(nullptr);
}

json::Record channel_value(Channel channel) { return json::Record(std::string(channel_name(channel))); }

json::Record error_record(const UpdateError& error) {
  json::Record out = json::Record::object();
  out["category"] = error.category;
  out["stage"] = error.stage;
  out["retryable"] = error.retryable;
  out["message"] = error.message;
  return out;
}

json::Record target_record(const VerifiedTarget& target) {
  json::Record hashes = json::Record::object();
  for (const auto& [name, digest] : target.hashes) hashes[name] = digest;  // map order: byte order
  json::Record out = json::Record::object();
  out["path"] = target.path;
  out["length"] = target.length;
  out["hashes"] = std::move(hashes);
  return out;
}

json::Record check_record(const UpdateCheckResult& r) {
  json::Record notes = json::Record::object();
  // A language whose list is empty still gets its key, with an empty array.
  for (const auto& [language, lines] : r.release_notes) notes[language] = lines;
  json::Record out = json::Record::object();
  out["environment"] = r.environment;
  out["product"] = r.product;
  out["update_available"] = r.update_available;
  out["current_version"] = r.current_version;
  out["latest_version"] = nullable_text(r.latest_version);
  out["channel"] = channel_value(r.channel);
  out["platform"] = r.platform;
  out["architecture"] = r.architecture;
  out["target"] = nullable_text(r.target);
  out["mandatory"] = r.mandatory;
  out["minimum_supported_version"] = nullable_text(r.minimum_supported_version);
  out["below_minimum_supported_version"] = r.below_minimum_supported_version;
  out["release_notes"] = std::move(notes);
  out["download_path"] = nullable_text(r.download_path);
  out["verified_target"] = r.verified_target ? target_record(*r.verified_target) : json::Record(nullptr);
  return out;
}

std::string text_of(const json::Record& record) {
  std::string out;
  out.reserve(128);
  out += json::dump(record);
  return out;
}

}  // namespace

std::string_view channel_name(Channel channel) { return kChannelNames[static_cast<std::size_t>(channel)]; }

Result<Channel> read_channel(const json::Value& value) {
  // The name's position in the table is the enum value, so a cast is enough to turn it into a
  // Channel; a refusal keeps the error of as_enum.
  auto index = json::as_enum(value, kChannelNames, /*empty_object_is_null=*/false);
  if (!index) return std::unexpected(index.error());
  return static_cast<Channel>(*index);
}

void serialize_channel_field(std::string& out, std::string_view key, Channel channel) {
  // The key goes through the JSON writer too, so a quote or backslash in it comes out escaped.
  out += json::dump(json::Record(std::string(key)));
  out += ':';
  out += json::dump(json::Record(std::string(channel_name(channel))));
}

std::string update_state_json_text(UpdateState state) {
  json::Record out = json::Record::object();
  out["channel"] = channel_value(state.channel);
  out["phase"] = std::string(state.phase);
  out["result"] = state.result ? check_record(*state.result) : json::Record(nullptr);
  out["error"] = state.error ? error_record(*state.error) : json::Record(nullptr);
  return text_of(out);
}

std::string update_check_to_json(UpdateCheckResult result) { return text_of(check_record(result)); }

json::Reply environment_record_to_json(const UpdateCommandError& rejection) {
  json::Reply out = json::Reply::object();
  out["environment"] = rejection.environment;
  out["error"] = json::Reply(error_record(rejection.error));
  return out;
}

}  // namespace vuvo::update_manager
