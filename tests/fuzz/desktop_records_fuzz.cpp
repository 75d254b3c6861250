// The desktop program's own state files and the records it reads from the providers: the DNS choice,
// the everyday preferences, a fetched transport policy, the cached policy and an update channel
// argument. The first byte picks the reader. What it writes back must read back equal.
#include "desktop_state/dns_preferences.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/transport_policy_cache.h"
#include "fuzz/fuzz_target.h"
#include "support/json.h"
#include "update_manager/update_records.h"

using namespace vuvo;
using namespace vuvo::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 5, in)) return 0;
  switch (in.choice) {
    case 0:
      if (const auto config = parse_dns_configuration_text(in.text())) {
        const auto again = parse_dns_configuration_text(dns_configuration_json_text(*config));
        VUVO_FUZZ_REQUIRE(again.has_value() && *again == *config);
      }
      return 0;
    case 1:
      if (auto policy = parse_transport_policy(in.text())) VUVO_FUZZ_REQUIRE(is_valid_transport_policy(*policy));
      return 0;
    default:
      break;
  }
  const auto value = json::parse(in.text());
  if (!value) return 0;
  if (in.choice == 2) {
    if (const auto preferences = read_preferences(*value)) {
      (void)validate_connect_selection(*preferences);
      const auto written = json::parse(preferences_json_text(*preferences));
      VUVO_FUZZ_REQUIRE(written.has_value());
      const auto again = read_preferences(*written);
      VUVO_FUZZ_REQUIRE(again.has_value() && *again == *preferences);
    }
  } else if (in.choice == 3) {
    if (const auto cached = read_cached_policy(*value)) {
      const auto written = json::parse(cached_policy_json_text(*cached));
      VUVO_FUZZ_REQUIRE(written.has_value());
      const auto again = read_cached_policy(*written);
      VUVO_FUZZ_REQUIRE(again.has_value() && *again == *cached);
    }
  } else {
    (void)update_manager::read_channel(*value);
  }
  return 0;
}
