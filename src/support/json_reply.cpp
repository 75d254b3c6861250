/*
 * Turns parsed values into replies through to_sorted, and wipes replies by recursing through
 * arrays and object values to each string, leaving keys untouched.
 */
#include "support/json_reply.h"

#include <string>

#include "support/secret.h"

namespace vuvo::json {

Reply to_reply(const Value& value) { return to_sorted<Reply>(value); }

void wipe_reply_strings(Reply& value) noexcept {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
    return;
  }
  if (value.is_object() || value.is_array()) {
    for (auto& member : value) wipe_reply_strings(member);
  }
}

}  // namespace vuvo::json
