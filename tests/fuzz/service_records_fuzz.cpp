// The records the service reads from the pipe's nested values and from its own files, each through
// the strict JSON reader and its record reader; the first byte picks the record. A record the writer
// can put down must read back equal, so what one program writes the other (or the next start) reads.
#include "bin/vuvo_service/manager/service_policy.h"
#include "dns_filtering/dns_filtering.h"
#include "fuzz/fuzz_target.h"
#include "service_protocol/records.h"
#include "service_protocol/update_guard_intent.h"
#include "support/json.h"
#include "transport_policy/transport_policy.h"

using namespace vuvo;

namespace {

// Takes a record through its whole journey: dumped to text, parsed by the strict reader, then
// handed to the given record reader. Each stage has its own check, so a crash message tells
// whether the text would not parse, the record reader refused it, or a value changed on the way.
template <class T, class Read>
void require_reads_back(const json::Record& written, const T& expected, Read read) {
  const std::string text = json::dump(written);
  const auto value = json::parse(text);
  VUVO_FUZZ_REQUIRE(value.has_value());
  const auto again = read(*value);
  VUVO_FUZZ_REQUIRE(again.has_value());
  VUVO_FUZZ_REQUIRE(*again == expected);
}

// Handles choices 0 to 9 on a value that has already parsed. A reader that refuses the value ends
// its check quietly; the properties bind only what was accepted.
void read_value(std::uint8_t choice, const json::Value& v) {
  // Choices 0 to 5 come in pairs that share a body and differ only in this flag: 2 reads with
  // false, 3 with true. From 6 on it is not used.
  const bool empty_object_is_null = choice % 2 == 1;
  switch (choice) {
    case 0:
    case 1:
      // The validity verdict is dropped, so a policy that reads but is not valid must still
      // survive the round trip.
      if (auto policy = read_transport_policy(v, empty_object_is_null)) {
        (void)is_valid_transport_policy(*policy);
        // Cleared before both comparisons below, because a value left here would be missing from
        // the policy read back.
        policy->generated_at.reset();  // never written
        std::string text;
        transport_policy_json_text(*policy, text);
        const auto value = json::parse(text);
        VUVO_FUZZ_REQUIRE(value.has_value());
        // Read back with the flag false even for choice 1, so the written form may not depend on
        // an empty object counting as null.
        const auto again = read_transport_policy(*value, false);
        VUVO_FUZZ_REQUIRE(again.has_value() && *again == *policy);
        require_reads_back(transport_policy_to_record(*policy), *policy,
                           [](const json::Value& w) { return read_transport_policy(w, false); });
      }
      break;
    case 2:
    case 3:
      (void)read_transport(v, empty_object_is_null);
      (void)read_connection_mode(v, empty_object_is_null);
      (void)read_dns_mode(v, empty_object_is_null);
      break;
    case 4:
    case 5:
      if (auto config = read_dns_configuration(v, empty_object_is_null)) {
        (void)is_valid_dns_configuration(*config);
        require_reads_back(dns_configuration_to_record(*config), *config,
                           [](const json::Value& w) { return read_dns_configuration(w, false); });
      }
      // Tried on the same value whether or not the reader above accepted it.
      if (auto custom = read_custom_dns_config(v))
        require_reads_back(custom_dns_config_to_record(*custom), *custom, read_custom_dns_config);
      break;
    case 6:
      if (auto categories = read_categories(v))
        require_reads_back(categories_to_record(*categories), *categories, read_categories);
      break;
    case 7:
      if (auto intent = read_intent(v)) {
        (void)is_valid_filter_intent(*intent);
        require_reads_back(intent_to_record(*intent), *intent, read_intent);
      }
      break;
    case 8:
      // The snapshot is only turned into a record, not compared.
      if (auto snapshot = read_snapshot(v)) (void)snapshot_to_record(*snapshot);
      (void)read_status(v);
      (void)read_qualification(v);
      break;
    case 9:
      if (auto measurement = service_protocol::parse_measurement(v))
        (void)service_protocol::measurement_to_record(*measurement);
      if (auto state = service_protocol::parse_test_state(v)) (void)service_protocol::test_state_to_record(*state);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  // The first byte is taken modulo 12, so 27 picks choice 3. Empty input has no such byte and ends
  // here.
  if (!fuzz::select(data, size, 12, in)) return 0;
  // The two whole-file readers take the text itself.
  if (in.choice == 10) {
    if (auto intent = service_protocol::decode_update_guard_intent(in.text())) {
      (void)service_protocol::is_valid_update_guard_intent(*intent);
      // Decoded from text but read back through the value reader, so the two must agree.
      require_reads_back(service_protocol::update_guard_intent_to_record(*intent), *intent,
                         service_protocol::read_update_guard_intent_value);
    }
    return 0;
  }
  if (in.choice == 11) {
    if (auto policy = manager::parse_service_policy(in.text())) {
      (void)manager::is_valid_service_policy(*policy);
      // This policy has its own text writer and parser, so it is compared directly without a JSON
      // record in between.
      const auto again = manager::parse_service_policy(manager::service_policy_to_text(*policy));
      VUVO_FUZZ_REQUIRE(again.has_value() && *again == *policy);
    }
    return 0;
  }
  const auto value = json::parse(in.text());
  if (value) read_value(in.choice, *value);
  return 0;
}
