/*
 * Shuts an OpenVPN session down and tells whether a running one can still serve as an entry leg.
 * Teardown works from the process outwards: openvpn is stopped and the reader thread joined, then
 * the job is closed, the runtime guard removes files and adapter, and the entry route goes last.
 */
#include <thread>

#include "openvpn_tunnel/openvpn_tunnel.h"
#include "support/files.h"

namespace vuvo::openvpn_tunnel {

// The flag is set before the work, so later calls do nothing. Results are dropped on purpose of
// order: a file that cannot be removed does not keep the adapter from being deleted.
void OpenVpnRuntimeGuard::release() {
  if (released_) return;
  released_ = true;
  (void)files::remove_file(runtime_folder_ / kProfileFile);
  (void)files::remove_file(runtime_folder_ / kPasswordFile);
  if (adapter_guid_) (void)host_->run_tap_tool(tap_tool_, {"delete", *adapter_guid_});
  adapter_guid_.reset();
}

OpenVpnSession::~OpenVpnSession() {
  // A session is meant to go through close_openvpn_session; a thread left joinable here would end
  // the process, so it is let go instead.
  if (reader.joinable()) reader.detach();
}

// Both flags change before the signal is sent, so a thread watching them can already tell that the
// stop was asked for. Openvpn gets kStopGrace to end by itself before terminate is called.
void stop_openvpn_process(OpenVpnSession& s) {
  if (s.connected) s.connected->store(false);
  if (s.stop) s.stop->store(true);
  if (s.management) (void)s.management->send("signal SIGTERM\n");
  if (s.process) {
    // Told of the end by the process itself (its pidfd), within the same grace.
    (void)s.process->wait(std::chrono::steady_clock::now() + kStopGrace);
    (void)s.process->terminate();
    (void)s.process->wait(platform::kNoDeadline);
  }
  if (s.reader.joinable()) s.reader.join();
}

void close_openvpn_session(std::unique_ptr<OpenVpnSession> s) {
  if (!s) return;
  stop_openvpn_process(*s);
  s->process.reset();
  if (s->job) s->job->close();
  s->job.reset();
  // Released only after the process has been stopped, because openvpn works with these files and
  // this adapter while it runs.
  if (s->runtime_guard) s->runtime_guard->release();
  s->runtime_guard.reset();
  s->connected.reset();
  s->stop.reset();
  if (s->reader.joinable()) s->reader.detach();
  s->management.reset();
  s->access_token.clear();
  s->dns_servers.clear();
  s->physical_interfaces.clear();
  if (s->entry_host_route && s->network) s->network->delete_entry_route(*s->entry_host_route);
  s->entry_host_route.reset();
}

void set_openvpn_access_token(OpenVpnSession& s, const SecretText& token) {
  s.access_token = SecretText(token.view());
}

std::optional<EntryLeg> check_openvpn_session_alive(OpenVpnBackend& b, OpenVpnSession& s) {
  if (!s.connected || !s.connected->load()) return std::nullopt;
  if (!s.process || s.process->exit_code()) return std::nullopt;
  // Compared with the list that verify_openvpn_tunnel recorded: a changed set of physical
  // interfaces disqualifies the session even while openvpn still runs.
  auto physical = b.network.list_physical_interfaces();
  if (!physical || *physical != s.physical_interfaces) return std::nullopt;
  if (!s.entry_gateway_known) return std::nullopt;
  auto index = b.network.luid_to_index(s.tunnel_luid);
  if (!index) return std::nullopt;
  return EntryLeg{s.tunnel_luid, *index, s.entry_gateway, s.server_address};
}

}  // namespace vuvo::openvpn_tunnel
