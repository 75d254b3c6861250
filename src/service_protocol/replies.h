#pragma once
// The two plain reply forms of the pipe protocol, for every part of the service that answers a
// request (the dispatcher's arms and the modules they hand a request on to). Keys come out sorted
// on the wire.
#include <string_view>

#include "support/json.h"

namespace vuvo::service_protocol {

// {"ok":true,"version":1}
json::Reply ok_reply();
// {"error":<code>,"ok":false,"version":1}
json::Reply refusal(std::string_view code);

}  // namespace vuvo::service_protocol
