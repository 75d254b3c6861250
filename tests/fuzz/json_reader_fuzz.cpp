// The strict JSON reader every pipe body, own file and provider answer goes through. The first byte
// picks the options (repeated keys kept, wide integers kept, a shallow depth limit). Text the reader
// accepts holds no NUL byte, and the compact text of what it read reads back as the same value.
#include "fuzz/fuzz_target.h"
#include "support/json.h"

using namespace vuvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 4, in)) return 0;
  const std::string_view text = in.text();
  if (in.choice == 0) {
    const auto value = json::parse(text);
    if (!value) return 0;
    VUVO_FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
    const auto compact = value->dump();
    const auto again = json::parse({compact.data(), compact.size()});
    VUVO_FUZZ_REQUIRE(again.has_value());
    VUVO_FUZZ_REQUIRE(*again == *value);
    return 0;
  }
  json::ParseOptions options;
  options.keep_repeated_keys = in.choice == 1 || in.choice == 3;
  options.keep_wide_integers = in.choice == 2 || in.choice == 3;
  if (in.choice == 3) options.max_depth = 4;
  const auto value = json::parse(text, options);
  if (!value) return 0;
  VUVO_FUZZ_REQUIRE(text.find('\0') == std::string_view::npos);
  if (options.keep_wide_integers && value->is_array()) {
    for (const auto& element : *value) {
      if (const auto digits = json::wide_integer_digits(element)) VUVO_FUZZ_REQUIRE(!digits->empty());
      (void)json::as_double(element);
    }
  }
  return 0;
}
