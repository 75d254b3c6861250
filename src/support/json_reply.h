#pragma once
// Passing a parsed document on in a reply. The parsed form (json::Value) keeps its strings in wiping
// storage; a reply (json::Reply) does not, so a reply that carries a secret from an answer (session
// tokens) is wiped with wipe_reply_strings once it has been written out.
#include "support/json.h"

namespace vuvo::json {

// The same value as a reply value (objects then write their keys in byte order).
Reply to_reply(const Value& value);

// Overwrites every string value inside the reply (object keys are names, not secrets) and leaves the
// strings empty.
void wipe_reply_strings(Reply& value) noexcept;

}  // namespace vuvo::json
