#include "support/json.h"

namespace vuvo::json {

// nlohmann's writer already has the value forms we promise: shortest round-trip floats with ".0" for
// whole numbers, null for non-finite values, \b \t \n \f \r and lower-case \u00xx for other controls,
// everything else (U+007F included) as raw UTF-8.
std::string dump(const Reply& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string dump(const Record& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace vuvo::json
