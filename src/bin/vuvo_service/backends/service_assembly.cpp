/*
 * Builds the whole service as one object and takes it down again. The platform facilities come
 * first, then the protection stack, the two tunnel backends over it, the worker threads over the
 * backends, and last the connection manager with the core that requests are dispatched to. The
 * parts hold references to one another, so the order of the members is also the order of their
 * lifetimes. Requests and ticks enter through `AssembledServiceCore` and go to the core; on
 * destruction the workers are stopped before anything they use is released.
 */
#include "backends/service_assembly.h"

#include <unistd.h>

#include "backends/dispatch_bindings.h"
#include "backends/entry_routes.h"
#include "backends/openvpn_adapter_dns.h"
#include "backends/program_jobs.h"
#include "backends/tunnel_backends_impl.h"
#include "control_api/session.h"
#include "control_api/session_adapter.h"
#include "manager/handlers.h"
#include "manager/service_core.h"
#include "manager/workers_launcher.h"
#include "openvpn_runtime/openvpn_runtime.h"
#include "openvpn_tunnel/linux_host.h"
#include "openvpn_tunnel/management_socket.h"
#include "openvpn_tunnel/neighbours.h"
#include "platform/clock.h"
#include "platform/dns_settings.h"
#include "platform/https.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/tap.h"
#include "platform/wireguard_driver.h"
#include "platform/wireguard_go_pin.h"
#include "services/firewall_bindings.h"
#include "services/openvpn_bindings.h"
#include "services/service_stack.h"
#include "throughput/helper_pin.h"
#include "wireguard_tunnel/service_parts.h"
#include "wireguard_tunnel/wfp_firewall.h"

namespace vuvo::backends {

namespace fs = std::filesystem;

// Members in the order they are built; each only refers to those before it, so they go in reverse.
class ServiceAssembly {
 public:
  // The object must stay at one address, since its parts refer to its members and some callbacks
  // capture `this`; the owner therefore holds it through a pointer.
  explicit ServiceAssembly(AssemblySettings settings);
  ~ServiceAssembly();

  void stop_workers();

  AssemblySettings settings;
  platform::SystemClock clock;
  platform::SystemRandom random;
  std::unique_ptr<platform::ProcessLauncher> system_launcher = platform::make_linux_process_launcher();
  // Every program the service starts goes through the watch, so the manager's process check knows
  // the tunnel's openvpn by its handle.
  services::WatchedProcessLauncher launcher{*system_launcher};
  std::unique_ptr<platform::TapAdapters> tap = platform::make_linux_tap_adapters(random);
  services::OpenVpnStartupCleanup openvpn_cleanup{*tap, launcher};
  // Filled by the constructor because it depends on the root in `settings`. It stands before the
  // stack, whose leftover clean-up already uses it. The WireGuard driver, both OpenVPN DNS parts
  // and the backends share this one instance.
  std::unique_ptr<platform::DnsSettings> dns_settings;
  std::unique_ptr<LeftoverAdapterDnsCleanup> openvpn_leftovers;
  services::ServiceStack stack;
  // Placed after the stack, whose firewall its destructor still calls, and before the parts that
  // open connections or start jobs. Those are destroyed first, so the process leaves the cgroup
  // only after they are gone.
  OwnProgramCgroup own_cgroup;
  std::unique_ptr<platform::HttpsConnector> https = platform::make_https_connector();
  control_api::ControlApi control_api{*https, control_api::ControlApiSettings{}};
  std::unique_ptr<JobsBeneathProgram> driver_launcher;
  std::unique_ptr<platform::WireGuardDriver> driver;
  // Asked by both backends for the path of the running executable; it answers nullopt when the
  // settings have none.
  std::function<std::optional<fs::path>()> own_program_path;

  // WireGuard.
  services::WfpBootstrapFirewall bootstrap{stack.wfp()};
  // This initializer and those below read `stack` while the object is being built, so these
  // members cannot be moved above it.
  IpHelperEntryRoutes entry_routes{stack.ip_helper(), stack.tunnel_services()};
  wireguard_tunnel::WfpTunnelFirewall wireguard_firewall{stack.wfp()};
  wireguard_tunnel::RouteHelperFacts wireguard_network{stack.routes(), stack.ip_helper(), entry_routes};
  wireguard_tunnel::ServiceTunnelDns wireguard_dns{stack.tunnel_dns()};
  // Optional because the driver it refers to is made only in the constructor's body. It has to be
  // filled before `backends`, which takes a reference to its content.
  std::optional<wireguard_tunnel::WireGuardBackend> wireguard;

  // OpenVPN.
  openvpn_tunnel::WfpOpenVpnFirewall openvpn_firewall{stack.wfp()};
  ChainRouteOpenVpnNetwork openvpn_network{stack.routes(), stack.ip_helper(), stack.tunnel_services()};
  std::unique_ptr<openvpn_tunnel::PlatformOpenVpnDns> openvpn_dns;
  openvpn_tunnel::LinuxOpenVpnHost openvpn_host;
  // Wraps `openvpn_host` and is what the OpenVPN backend receives, so that an adapter deleted by
  // the backend loses its DNS settings too.
  AdapterDnsClearingHost openvpn_adapters{openvpn_host, *dns_settings};
  openvpn_tunnel::ProcPortOwnerTable port_owners;
  std::optional<openvpn_tunnel::OpenVpnBackend> openvpn;

  std::unique_ptr<ProductionTunnelBackends> backends;
  // Declared after `backends`, which its threads work on, and so destroyed before it.
  std::unique_ptr<manager::WorkerThreads> workers;

  // The dispatcher's services.
  std::unique_ptr<control_api::ServiceControlSession> control_session;
  std::unique_ptr<control_api::DispatcherControlSession> dispatcher_session;
  FilterContextControl filter_control{stack.filtering()};
  PinnedBackendFiles backend_files;

  std::shared_ptr<manager::ConnectionManager> manager;
  std::unique_ptr<manager::ManagerServiceCore> core;
};

namespace {

// Only the root is carried over; the other stack settings keep their defaults.
services::ServiceStackSettings stack_settings(const AssemblySettings& s) {
  services::ServiceStackSettings out;
  out.root = s.root;
  return out;
}

}  // namespace

// The parameter is moved from by the first initializer, so everything after it reads the member
// `settings` and not `s`.
ServiceAssembly::ServiceAssembly(AssemblySettings s)
    : settings(std::move(s)),
      dns_settings(platform::make_dns_settings(settings.root)),
      openvpn_leftovers(std::make_unique<LeftoverAdapterDnsCleanup>(openvpn_cleanup, *tap, *dns_settings)),
      stack(stack_settings(settings), launcher, *openvpn_leftovers),
      // The service's own sockets must carry its firewall identity (the guard's HTTPS permit names the
      // program): it joins its program's cgroup before it opens any. A failure leaves it blocked by its
      // own guard, never open.
      own_cgroup(stack.firewall(), settings.executable),
      openvpn_host(stack.ip_helper(), *tap, launcher, openvpn_tunnel::shipped_host_settings()),
      backend_files(openvpn_host, platform::kWireGuardProgramSha256) {
  own_program_path = [exe = settings.executable] { return exe; };

  platform::LinuxWireGuardSettings driver_settings;
  driver_settings.root = settings.root;
  driver_settings.dns_settings = dns_settings.get();
  // Without an executable, or without a cgroup for it, the parent is empty and the driver's jobs
  // go to the launcher's default place.
  driver_launcher = std::make_unique<JobsBeneathProgram>(
      launcher, settings.executable ? program_cgroup_of(stack.firewall(), *settings.executable) : fs::path());
  driver =
      platform::make_linux_wireguard_driver(*driver_launcher, stack.ip_helper(), random, driver_settings);
  wireguard.emplace(
      wireguard_tunnel::WireGuardBackend{wireguard_firewall, wireguard_network, wireguard_dns,
                                         stack.ip_helper(), *driver, clock, random, control_api,
                                         wireguard_tunnel::make_prepare_configuration(
                                             control_api, bootstrap, stack.resolver(), settings.service_dir),
                                         own_program_path, platform::kWireGuardProgramSha256});

  openvpn_dns = std::make_unique<openvpn_tunnel::PlatformOpenVpnDns>(stack.tunnel_dns(), *dns_settings,
                                                                     stack.ip_helper());
  // openvpn's sockets must carry the identity the endpoint filter permits; without its cgroup its
  // jobs still start, and the kill switch blocks them (a connect then fails, nothing leaks).
  platform::JobOptions job_options;
  // When no options can be had, `job_options` keeps its defaults.
  if (auto options = openvpn_tunnel::openvpn_job_options(stack.firewall(), settings.service_dir)) {
    job_options = *options;
  }
  // The backend is given the watched launcher and not the system one; an openvpn started past the
  // watch would be unknown to the manager's process check.
  openvpn.emplace(openvpn_tunnel::OpenVpnBackend{
      openvpn_firewall, openvpn_network, *openvpn_dns, openvpn_adapters, launcher, port_owners, clock, random,
      control_api, wireguard_tunnel::endpoint_resolver_for(stack.resolver()), own_program_path,
      openvpn_tunnel::OpenVpnPrograms{}, openvpn_runtime::openvpn_program_pin(), job_options,
      openvpn_tunnel::kHandshakeDeadline});

  backends = std::make_unique<ProductionTunnelBackends>(TunnelBackendParts{
      *wireguard, *openvpn, stack.wfp(), stack.filtering(), *dns_settings, control_api, launcher, clock,
      // The helper shipped beside the service runs only as the file this build pinned.
      throughput_service::RunnerSettings{throughput_service::kHelperProgramSha256}});
  // The callback uses this object's `random`, so it must not run once the members are being
  // destroyed; waiting for idle workers in the destructor ensures that.
  workers = std::make_unique<manager::WorkerThreads>(
      *backends, [this](std::shared_ptr<manager::ConnectionManager> m) {
        manager::launch_rotation_switch(*m, random, std::nullopt);
      });

  // The lambda defers the question to the firewall until the session asks it, so the answer is not
  // frozen at start-up.
  control_session = std::make_unique<control_api::ServiceControlSession>(
      control_api, [this] { return wfp::to_result(stack.wfp().is_update_boot_deny_installed()); });
  dispatcher_session = std::make_unique<control_api::DispatcherControlSession>(*control_session);

  // Comes after the stack, the backends and the workers, because the manager's start-up runs
  // inside this call and may already need them. A clock from the settings takes the place of the
  // system clock for the manager alone; the backends keep the latter.
  manager = manager::start_connection_manager(
      manager::ManagerSettings{settings.service_dir, control_api.settings.host, settings.executable},
      stack.tunnel_services(), *workers, settings.manager_clock ? *settings.manager_clock : clock);
  // The core is handed the manager's shared pointer, so the destructor has to release both.
  core = std::make_unique<manager::ManagerServiceCore>(
      manager, manager::DispatchServices{*dispatcher_session, filter_control, backend_files, random});
}

// The generation has to move before the wait. In the other order the wait would last until running
// workers finished by themselves, as nothing would have told them to stop.
void ServiceAssembly::stop_workers() {
  if (!manager) return;
  (void)manager->next_generation();
  workers->wait_idle();
}

// The core goes before the manager because it shares ownership of it. Both are reset in the body,
// while the backends, the firewall and the DNS parts still exist for closing a live tunnel; the
// remaining members follow in reverse order.
ServiceAssembly::~ServiceAssembly() {
  stop_workers();
  core.reset();
  manager.reset();
}

AssembledServiceCore::AssembledServiceCore(std::unique_ptr<ServiceAssembly> assembly)
    : assembly_(std::move(assembly)) {}

// Defaulted here because deleting a `ServiceAssembly` needs the complete class, which the header
// only declares.
AssembledServiceCore::~AssembledServiceCore() = default;

json::Reply AssembledServiceCore::dispatch_request(service_protocol::RequestEnvelope envelope) {
  return assembly_->core->dispatch_request(std::move(envelope));
}

void AssembledServiceCore::tick() { assembly_->core->tick(); }

const std::shared_ptr<manager::ConnectionManager>& AssembledServiceCore::manager() const {
  return assembly_->manager;
}

// The assembly is complete, with its manager started, before the core that wraps it exists, so no
// request can reach a half-built service.
std::shared_ptr<AssembledServiceCore> start_service_core(AssemblySettings settings) {
  return std::make_shared<AssembledServiceCore>(std::make_unique<ServiceAssembly>(std::move(settings)));
}

}  // namespace vuvo::backends
