#pragma once
// The service's one entry for pipe requests. Every operation of the protocol has exactly one door in
// the table of dispatcher.cpp; a request that decoded and passed validation goes through its door and
// always comes back as one reply object.
//
// Lock discipline of every door: `operation_lock` outermost (taken by the state-changing arms and by
// the launchers they call), `connection` only ever tried, busy flags claimed by an atomic exchange
// and given back on every refusal after a claim.
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "connection_manager.h"
#include "dispatch_services.h"
#include "service_protocol/replies.h"
#include "service_protocol/request.h"
#include "support/json.h"

namespace vuvo::manager {

struct DispatchContext {
  ConnectionManager& manager;
  const DispatchServices& services;
};

// One door: the operation's wire name and its arm. The arm owns the request it is handed.
struct Door {
  std::string_view name;
  json::Reply (*arm)(DispatchContext&, service_protocol::ServiceRequest&);
};

// The 31 doors in operation order.
std::span<const Door> service_doors();

json::Reply dispatch_request(ConnectionManager& manager, const DispatchServices& services,
                             service_protocol::RequestEnvelope envelope);

// Reply forms shared by the arms (the protocol's own, also used by modules below the manager).
using service_protocol::ok_reply;
using service_protocol::refusal;
// The status object; the one failure of the status builder becomes a refusal with its code.
json::Reply status_reply(ConnectionManager& manager);

}  // namespace vuvo::manager
