// The update check's release records and the records the installation keeps: a version text, a
// release target's custom metadata (the input's first line is the target's name, the rest its custom
// value), the pending-update record and the verifier's identity output. The first byte picks the
// reader.
//
// Properties: an accepted release's version reads back from its own text, and a pending-update record
// that reads is written back to a text that reads equal.
#include "fuzz/fuzz_target.h"
#include "staging_installer/installer_selection.h"
#include "support/json.h"
#include "update_manager/update_check.h"
#include "update_manager/update_install.h"

using namespace vuvo;
using namespace vuvo::update_manager;

namespace {

void check_release(std::string_view input) {
  const auto line_end = input.find('\n');
  if (line_end == std::string_view::npos) return;
  tuf::TargetInfo target;
  target.name = std::string(input.substr(0, line_end));
  target.length = 18;
  target.hashes["sha256"] = std::string(64, 'a');
  if (auto custom = json::parse(input.substr(line_end + 1))) target.custom = std::move(*custom);
  for (const Channel channel : {Channel::stable, Channel::beta}) {
    const auto candidate = validate_release_target(target, channel);
    if (!candidate || !*candidate) continue;
    const auto again = parse_version_text((*candidate)->version_text);
    VUVO_FUZZ_REQUIRE(again.has_value());
    if ((*candidate)->minimum_text) VUVO_FUZZ_REQUIRE(parse_version_text(*(*candidate)->minimum_text).has_value());
  }
}

void check_pending(std::string_view input) {
  const auto pending = decode_pending(input);
  if (!pending) return;
  const auto again = decode_pending(pending_to_json(*pending));
  VUVO_FUZZ_REQUIRE(again.has_value());
  VUVO_FUZZ_REQUIRE(again->from_version == pending->from_version && again->to_version == pending->to_version &&
                    again->sha256 == pending->sha256 && again->started_at == pending->started_at &&
                    again->protected_before == pending->protected_before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 4, in)) return 0;
  const std::string_view text = in.text();
  switch (in.choice) {
    case 0:
      (void)parse_version_text(text);
      break;
    case 1:
      check_release(text);
      break;
    case 2:
      check_pending(text);
      break;
    default:
      (void)staging_installer::decode_identity(text);
      break;
  }
  return 0;
}
