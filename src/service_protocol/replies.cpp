/*
 * Builds the two minimal JSON replies as objects with a fixed version of 1, differing in `ok` and
 * the added error code.
 */
#include "service_protocol/replies.h"

#include <string>

namespace vuvo::service_protocol {

json::Reply ok_reply() {
  json::Reply reply = json::Reply::object();
  reply["version"] = 1;
  reply["ok"] = true;
  return reply;
}

json::Reply refusal(std::string_view code) {
  json::Reply reply = json::Reply::object();
  reply["version"] = 1;
  reply["ok"] = false;
  reply["error"] = std::string(code);
  return reply;
}

}  // namespace vuvo::service_protocol
