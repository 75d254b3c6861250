#pragma once
// Starting the OpenVPN program for one tunnel and taking it to the connected state through its
// management interface, under one deadline, with the cancellation and the process checked on every
// turn of every wait.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "openvpn_tunnel/management_protocol.h"
#include "openvpn_tunnel/management_socket.h"
#include "openvpn_runtime/openvpn_runtime.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/error.h"
#include "support/hex.h"
#include "support/secret.h"

namespace vuvo::openvpn_tunnel {

using CancelTest = std::function<bool()>;

inline constexpr std::chrono::seconds kHandshakeDeadline{70};
// The management port cannot announce itself (nothing tells of a listening socket), so the wait for
// it looks again at this pace: short beside openvpn's start, long beside one look.
inline constexpr std::chrono::milliseconds kConnectWaitPause{5};
using openvpn_runtime::kPasswordFile;
using openvpn_runtime::kProfileFile;
using openvpn_runtime::OpenVpnPrograms;

// The program's command line. The adapter is the TUN device the tap tool made beforehand, given by
// its system name; openvpn configures its address and routes itself, as it does on the adapter it is
// given elsewhere. Everything about the management interface stays as the service needs it.
std::vector<std::string> openvpn_arguments(const std::filesystem::path& runtime_folder,
                                           const std::string& device_name, std::uint16_t management_port);

struct LaunchRequest {
  std::filesystem::path service_folder;
  std::filesystem::path runtime_folder;
  std::string device_name;
  const SecretText* management_password = nullptr;
  const Credentials* credentials = nullptr;
  CancelTest cancelled;
  std::optional<Sha256Digest> program_pin;  // the openvpn program is run only as this file
};

struct LaunchContext {
  platform::ProcessLauncher& launcher;
  PortOwnerTable& port_owners;
  platform::Clock& clock;
  OpenVpnPrograms programs;
  platform::JobOptions job_options;
  std::chrono::milliseconds deadline = kHandshakeDeadline;
};

// The running program: the job ends it when it goes. Members are declared so that destruction
// closes the management connection, then the job, then the process.
struct LaunchedOpenVpn {
  std::unique_ptr<platform::Process> process;
  std::unique_ptr<platform::Job> job;
  std::unique_ptr<ManagementConnection> management;
  PushedOptions pushed;
  std::uint16_t management_port = 0;
};

// Codes: "management_failed", "process_start_failed", "job_failed", "operation_cancelled",
// "process_exited", "management_invalid", "management_auth_failed", "openvpn_auth_failed",
// "invalid_credentials", "openvpn_connect_timeout", "openvpn_tls_failed".
Result<LaunchedOpenVpn> launch_openvpn(LaunchContext& context, const LaunchRequest& request);

}  // namespace vuvo::openvpn_tunnel
