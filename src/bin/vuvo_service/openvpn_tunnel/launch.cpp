/*
 * Starts one OpenVPN process inside a job and drives it over a loopback management connection
 * until it reports the connected state. launch_openvpn picks a port, creates the job, starts the
 * program, connects, sends the management password, releases the hold and feeds each further line
 * to ConnectedWait. Its three waits share one deadline, and a failure in them goes through release
 * before the error is returned. On success the caller receives the process, job, connection and
 * pushed options together.
 */
#include "openvpn_tunnel/launch.h"

#include <thread>

#include "support/files.h"

namespace vuvo::openvpn_tunnel {
namespace {

void pause(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

// The process is ended by its job; this only keeps the order of the releases.
void release(LaunchedOpenVpn& launched) {
  launched.management.reset();
  if (launched.job) launched.job->close();
  launched.job.reset();
  launched.process.reset();
}

}  // namespace

std::vector<std::string> openvpn_arguments(const std::filesystem::path& runtime_folder,
                                           const std::string& device_name, std::uint16_t management_port) {
  // --management takes the three values after it: address, port and password file. With
  // --management-query-passwords openvpn asks for the tunnel credentials over that connection, and
  // with --management-hold it stays idle until launch_openvpn sends its hold release.
  return {"--config",
          (runtime_folder / kProfileFile).string(),
          "--dev",
          device_name,
          "--dev-type",
          "tun",
          "--disable-dco",
          "--management",
          "127.0.0.1",
          std::to_string(management_port),
          (runtime_folder / kPasswordFile).string(),
          "--management-query-passwords",
          "--management-hold",
          "--management-signal"};
}

Result<LaunchedOpenVpn> launch_openvpn(LaunchContext& context, const LaunchRequest& request) {
  auto port = pick_management_port();
  if (!port) return std::unexpected(port.error());

  LaunchedOpenVpn launched;
  launched.management_port = *port;
  // The job is made before the process because start takes it, so there is no moment at which
  // openvpn runs outside a job.
  auto job = context.launcher.create_job(context.job_options);
  if (!job) return fail("job_failed", job.error().message);
  launched.job = std::move(*job);

  platform::ProcessSpec spec;
  spec.program = request.service_folder / "openvpn" / context.programs.openvpn;
  spec.arguments = openvpn_arguments(request.runtime_folder, request.device_name, *port);
  spec.working_folder = request.service_folder / "openvpn";
  spec.expected_sha256 = request.program_pin;
  auto process = context.launcher.start(spec, launched.job.get());
  if (!process) {
    release(launched);
    return fail("process_start_failed", process.error().code);
  }
  launched.process = std::move(*process);

  // Counted from after the start and shared by all three waits. With the default of 70 s, a
  // connection that takes 5 s leaves 65 s for the password and the connected state together.
  const auto deadline = context.clock.monotonic_now() + context.deadline;
  const auto failed = [&launched](Error error) -> Result<LaunchedOpenVpn> {
    release(launched);
    return std::unexpected(std::move(error));
  };

  // Connect wait: only to a port that the started process itself listens on, so the password never
  // goes to whoever else grabbed the port.
  while (true) {
    if (context.clock.monotonic_now() >= deadline)
      return failed({"management_failed", "no management connection"});
    if (request.cancelled && request.cancelled()) {
      (void)launched.process->terminate();
      return failed({"operation_cancelled", ""});
    }
    if (launched.process->exit_code()) return failed({"process_exited", "openvpn ended"});
    // A false answer also covers the time before openvpn listens, so it means look again, not
    // failure; only the deadline, a cancellation or the exit of the process ends this wait.
    if (!context.port_owners.is_management_port_owned_by(launched.process->id(), *port)) {
      pause(kConnectWaitPause);
      continue;
    }
    auto connection = connect_management(*port, kManagementConnectTimeout);
    if (!connection) {
      pause(kConnectWaitPause);
      continue;
    }
    launched.management = std::move(*connection);
    // Set before the first read, because the later waits test the deadline and the cancellation
    // only between reads; a read without a time-out could hold them up for as long as openvpn
    // stays silent.
    if (auto set = launched.management->set_timeouts(kManagementReadTimeout, kManagementWriteTimeout); !set)
      return failed(set.error());
    break;
  }

  {
    // The block keeps this copy of the password alive only for the one send. The line feed is what
    // completes the password line for openvpn.
    SecretText line(request.management_password->view());
    line.push_back('\n');
    if (auto sent = launched.management->send(line.view()); !sent) return failed(sent.error());
  }
  while (true) {
    if (context.clock.monotonic_now() >= deadline)
      return failed({"management_auth_failed", "management password not confirmed"});
    if (request.cancelled && request.cancelled()) return failed({"operation_cancelled", ""});
    auto line = launched.management->read_line();
    if (!line) return failed(line.error());
    // A read that timed out gives an empty value, and other lines may come before the
    // confirmation; both just lead to another turn.
    if (*line && confirms_management_password((*line)->view())) break;
  }
  (void)files::remove_file(request.runtime_folder / kPasswordFile);

  // Reporting is switched on before the hold is released, so the state changes and log lines of
  // the connect, including the push reply, are delivered from its beginning.
  if (auto sent = launched.management->send("state on\nlog on\nhold release\n"); !sent)
    return failed(sent.error());

  ConnectedWait wait(*request.credentials);
  while (true) {
    if (context.clock.monotonic_now() >= deadline)
      return failed({"openvpn_connect_timeout", "no connected state in time"});
    if (request.cancelled && request.cancelled()) return failed({"operation_cancelled", ""});
    if (launched.process->exit_code()) {
      // openvpn ends right after it reports a refused credential or a TLS failure; what it said
      // before it went is still on the connection and names the cause better than its exit.
      while (true) {
        auto line = launched.management->read_line();
        if (!line || !*line) break;
        // Only a failure matters here: an answer can no longer reach the ended process, so
        // step.write is left unsent.
        ConnectedWait::Step step = wait.on_line((*line)->view());
        if (step.failure) return failed(*step.failure);
      }
      return failed({"process_exited", "openvpn ended"});
    }
    auto line = launched.management->read_line();
    if (!line) return failed(line.error());
    if (!*line) continue;
    ConnectedWait::Step step = wait.on_line((*line)->view());
    // A step can hold both an answer and a failure, so the answer goes out before the failure is
    // looked at.
    if (step.write) {
      if (auto sent = launched.management->send(step.write->view()); !sent) return failed(sent.error());
    }
    if (step.failure) return failed(*step.failure);
    if (step.connected) break;
  }
  // Filled while the wait ran, and possibly empty: the connected state does not depend on a push
  // reply having been seen.
  launched.pushed = wait.pushed();
  return launched;
}

}  // namespace vuvo::openvpn_tunnel
