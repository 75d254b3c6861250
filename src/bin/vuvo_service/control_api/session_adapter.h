/*
 * Passes the dispatcher's session call on to the service's session object, translating the mode
 * between the two enums.
 */
#pragma once
// The session call as the request dispatcher reaches it.
#include "control_api/session.h"
#include "manager/dispatch_services.h"

namespace vuvo::control_api {

class DispatcherControlSession final : public manager::ControlSession {
 public:
  explicit DispatcherControlSession(ServiceControlSession& session) : session_(session) {}

  json::Reply exchange_control_session(const std::filesystem::path& service_dir, const SecretText& secret,
                                       manager::ControlSessionMode mode) override {
    // Any mode other than refresh goes out as a login.
    return session_.exchange_control_session(
        service_dir, secret, mode == manager::ControlSessionMode::refresh ? SessionMode::refresh : SessionMode::login);
  }

 private:
  // Held by reference, so the session must outlive this adapter.
  ServiceControlSession& session_;
};

}  // namespace vuvo::control_api
