/*
 * Compares the JSON of update records with golden texts, byte for byte, so a change in key order,
 * escaping or null handling fails here. Two builders supply the input: a stored error and a fully
 * filled check result. The table then runs them, and a nearly empty result, through the state,
 * check result and rejection writers. The channel field writer is checked apart from the table
 * because it appends to a string instead of returning a text.
 */
#include "update_manager/update_records.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::update_manager {
namespace {

// Used both in a failed state and in a rejection, so one value shows both key orders: the state
// writes stage second, the rejection sorts it last.
UpdateError storage_error() {
  return UpdateError{"local_storage_failure", "configuration", true, "Update storage is unavailable."};
}

UpdateCheckResult checked() {
  UpdateCheckResult r;
  r.environment = "production";
  r.product = "vuvo";
  r.update_available = true;
  r.current_version = "1.4.0";
  r.latest_version = "1.5.0-beta.2";
  r.channel = Channel::beta;
  r.platform = "linux";
  r.architecture = "x86_64";
  r.target = "vuvo-1.5.0-beta.2.run";
  r.mandatory = false;
  r.minimum_supported_version = "1.2.0";
  r.below_minimum_supported_version = false;
  // Added out of order: the writer puts them in byte order ("de" < "en" < "en-GB").
  r.release_notes["en-GB"] = {"Colour fixes."};
  r.release_notes["en"] = {"Faster connect.", "Fixes \"quotes\"."};
  // A language without notes must still appear, as "de":[], and not be dropped.
  r.release_notes["de"] = {};
  r.download_path = "/home/u/.local/share/vuvo/updates/vuvo-1.5.0-beta.2.run";
  VerifiedTarget target;
  target.path = "vuvo-1.5.0-beta.2.run";
  // The largest 64-bit unsigned value, 2^64 - 1: a writer that went through a signed integer would
  // print -1, and one through a double would round it up to 18446744073709551616.
  target.length = 18'446'744'073'709'551'615ull;
  // Also added out of order; the text must list sha256 before sha512.
  target.hashes["sha512"] = "cd";
  target.hashes["sha256"] = "ab";
  r.verified_target = target;
  return r;
}

TEST(UpdateRecords, GoldenTexts) {
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Only the environment is set, so its golden text shows the defaults: unset optionals become
  // null, while plain strings stay "".
  UpdateCheckResult bare;
  bare.environment = "staging";
  const Case cases[] = {
      {"a fresh state: result and error null",
       update_state_json_text(UpdateState{Channel::stable, "idle", {}, {}}),
       R"({"channel":"stable","phase":"idle","result":null,"error":null})"},
      {"a failed state: the error in declaration order",
       update_state_json_text(UpdateState{Channel::beta, "failed", {}, storage_error()}),
       R"({"channel":"beta","phase":"failed","result":null,"error":{"category":"local_storage_failure",)"
       R"("stage":"configuration","retryable":true,"message":"Update storage is unavailable."}})"},
      {"a check result: 15 keys, notes and hashes in byte order", update_check_to_json(checked()),
       R"({"environment":"production","product":"vuvo","update_available":true,"current_version":"1.4.0",)"
       R"("latest_version":"1.5.0-beta.2","channel":"beta","platform":"linux","architecture":"x86_64",)"
       R"("target":"vuvo-1.5.0-beta.2.run","mandatory":false,"minimum_supported_version":"1.2.0",)"
       R"("below_minimum_supported_version":false,"release_notes":{"de":[],"en":["Faster connect.",)"
       R"("Fixes \"quotes\"."],"en-GB":["Colour fixes."]},)"
       R"("download_path":"/home/u/.local/share/vuvo/updates/vuvo-1.5.0-beta.2.run",)"
       R"("verified_target":{"path":"vuvo-1.5.0-beta.2.run","length":18446744073709551615,)"
       R"("hashes":{"sha256":"ab","sha512":"cd"}}})"},
      {"absent values written as null, no notes an empty object", update_check_to_json(bare),
       R"({"environment":"staging","product":"","update_available":false,"current_version":"",)"
       R"("latest_version":null,"channel":"stable","platform":"","architecture":"","target":null,)"
       R"("mandatory":false,"minimum_supported_version":null,"below_minimum_supported_version":false,)"
       R"("release_notes":{},"download_path":null,"verified_target":null})"},
      {"the state nests the same result text",
       update_state_json_text(UpdateState{Channel::stable, "ready", bare, {}}),
       R"({"channel":"stable","phase":"ready","result":)" + update_check_to_json(bare) + R"(,"error":null})"},
      {"the rejection value sorts its keys, the error's too",
       json::dump(environment_record_to_json(UpdateCommandError{"production", storage_error()})),
       R"({"environment":"production","error":{"category":"local_storage_failure",)"
       R"("message":"Update storage is unavailable.","retryable":true,"stage":"configuration"}})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every broken text by its
  // description. The nested state case builds its expected text with update_check_to_json(bare),
  // so it proves only the nesting; the case before it fixes the content.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.what;

  // The writer appends to what is there and leaves the object open: "{" becomes {"channel":"beta"
  // with no comma or brace after it, which stay the caller's job.
  std::string field = "{";
  serialize_channel_field(field, "channel", Channel::beta);
  EXPECT_EQ(field, R"({"channel":"beta")");
}

}  // namespace
}  // namespace vuvo::update_manager
