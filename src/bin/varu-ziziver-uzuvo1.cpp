// The desktop program's entry: one instance per user, the window with the embedded page, the tray
// and the command bridge, in the start-up order of desktop_shell::run_app.
#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include VUVO_VERIFIER_PIN_INCLUDE
#include "desktop_runtime/runtime.h"
#include "desktop_session/session_flows.h"
#include "desktop_shell/app.h"
#include "desktop_shell/embedded_assets.h"
#include "gateway/session.h"
#include "gateway/transport_policy_fetch.h"
#include "desktop_state/launch_at_sign_in.h"
#include "pipe_client/service_calls.h"
#include "platform/clock.h"
#include "platform/credentials.h"
#include "platform/https.h"
#include "platform/linux/gtk_shell.h"
#include "platform/local_pipe.h"
#include "platform/package_launch.h"
#include "platform/process.h"
#include "platform/service_control.h"
#include "platform/single_instance.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/state_files.h"
#include "platform/system_root.h"
#include "staging_installer/installer_selection.h"
#include "update_manager/post_update.h"
#include "update_manager/update_check.h"
#include "update_manager/update_guard.h"
#include "update_manager/update_install.h"
#ifdef VUVO_AUTOMATION_UPDATES
#include "automation/test_account_api.h"
#include "automation/test_update_source.h"
#endif

namespace {

namespace ds = vuvo::desktop_shell;
namespace pf = vuvo::platform;
using vuvo::Error;
using vuvo::Result;

// The version this program updates from and confirms: the release's, or, for the older test build
// the end-to-end update starts from (automation builds only), the one that build names.
#ifdef VUVO_PROGRAM_VERSION
static_assert(VUVO_AUTOMATION_UPDATES, "only a test build names its own version");
constexpr std::string_view kProgramVersion = VUVO_PROGRAM_VERSION;
#else
constexpr std::string_view kProgramVersion = ds::kVersion;
#endif

// The flows hand the policy in force to the service through the gateway's refresh, with the user's
// state folder and the window's events.
vuvo::desktop_session::PolicyRefresher transport_policy_refresher(vuvo::gateway::GatewayState& gateway,
                                                                   const vuvo::desktop::StateFolder& state,
                                                                   vuvo::desktop_session::EventEmitter& events) {
  // The handle lives in the function object, which outlives every refresh it starts: the refresh
  // keeps a reference to it while it runs.
  return [&gateway, app = vuvo::gateway::AppHandle{state, events}](bool force) {
    return vuvo::gateway::refresh_transport_policy(app, gateway, force);
  };
}

std::filesystem::path data_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (data_home != nullptr && *data_home == '/')
    base = data_home;
  else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    base = std::filesystem::path(home) / ".local/share";
  return base.empty() ? base : base / std::string(ds::kAppIdentifier);
}

// The folder this program runs from, where the programs it ships (the installer signature verifier,
// the package runner) and its resources lie; empty when it cannot be learnt, and then every update
// installation fails its verification rather than run anything found elsewhere.
std::filesystem::path program_folder() {
  auto own = vuvo::desktop::running_program_path();
  return own ? own->parent_path() : std::filesystem::path{};
}

// The verifier beside this program, held to the digest the build pinned, and this program's own
// copy of the code-signing pin.
vuvo::staging_installer::InstallerTrust installer_trust(const std::filesystem::path& programs) {
  vuvo::staging_installer::InstallerTrust trust;
  const auto& pin = vuvo::desktop_program::generated::kProgramPins.front();
  if (!programs.empty()) trust.verifier = programs / pin.file;
  trust.verifier_sha256 = pin.sha256;
  trust.signer_pin = VUVO_INSTALLER_CODE_PIN;
  return trust;
}

std::optional<std::filesystem::path> resolved_app_data() {
  auto folder = pf::AppDataFolder::for_user(std::string(ds::kAppIdentifier)).resolve();
  return folder ? std::optional(*folder) : std::nullopt;
}

// The account session lives in the user's credential store: without one nothing says why the window
// offers only a retry, so the program says it once, on standard error, off the event loop.
vuvo::desktop_runtime::Task<void> report_missing_credential_store(vuvo::desktop_runtime::BlockingPool& pool) {
  auto probe = pool.run([] { return pf::probe_credential_store(); });
  auto probed = co_await std::move(probe);
  if (!probed || *probed) co_return;
  std::fprintf(stderr,
               "ROZI VIR: the credential store is missing (%s): the account session is kept in the Secret "
               "Service of the session bus (gnome-keyring-daemon, for one), so until one runs, signing in "
               "fails and no saved session can be restored (the window shows \"Session temporarily "
               "unavailable\").\n",
               probed->error().message.c_str());
}

// Runs `work` on a thread with an 8 MiB stack and waits for it.
Result<void> on_large_stack(std::function<Result<void>()> work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return std::unexpected(Error{"thread", "unable to create thread with 8MiB stack"});
  struct Job {
    std::function<Result<void>()> work;
    Result<void> result;
  } job{std::move(work), {}};
  pthread_t thread{};
  const bool made = pthread_attr_setstacksize(&attr, 8u << 20) == 0 && pthread_create(
                                                                           &thread, &attr,
                                                                           +[](void* p) -> void* {
                                                                             auto* j = static_cast<Job*>(p);
                                                                             j->result = j->work();
                                                                             return nullptr;
                                                                           },
                                                                           &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return std::unexpected(Error{"thread", "unable to create thread with 8MiB stack"});
  pthread_join(thread, nullptr);
  return job.result;
}

class LinuxBuilder final : public ds::AppBuilder {
 public:
  explicit LinuxBuilder(pf::GtkShell& shell) : shell_(shell) {}

  void add_url_opener(const ds::UrlOpener&) override {}  // the page reaches it through its messages
  void manage_state(std::string_view) override {}
  bool add_single_instance(std::function<void()> on_second) override {
    on_second_ = std::move(on_second);
    auto folder = pf::SingleInstance::folder_for(ds::kAppIdentifier);
    if (!folder) {
      failure_ = folder.error();
      return true;  // reported as a start-up failure by build_context
    }
    folder_ = *folder;
    auto claimed = pf::SingleInstance::acquire(*folder);
    if (!claimed) {
      failure_ = claimed.error();
      return true;
    }
    instance_ = std::move(*claimed);
    return instance_ != nullptr;
  }
  void set_setup(std::function<Result<void>()> setup) override { setup_ = std::move(setup); }
  void on_close_request(std::function<bool()> listener) override {
    shell_.on_close_request(std::move(listener));
  }
  void set_dispatcher(std::function<void(std::string_view, pf::PageReply)> dispatcher) override {
    shell_.on_page_message(std::move(dispatcher));
  }
  Result<void> build_context() override {
    if (failure_)
      return std::unexpected(Error{failure_->code, "failed to run ROZI VIR: " + failure_->message});
    return on_large_stack([] {
      // The context is the program's own: the embedded files and the policy. Touching them here
      // builds them off the main thread.
      if (ds::embedded_assets().empty())
        return Result<void>(
            std::unexpected(Error{"context", "the application context failed during creation"}));
      (void)ds::content_security_policy();
      return Result<void>{};
    });
  }
  Result<int> build_and_run() override {
    if (!gtk_init_check(nullptr, nullptr))
      return std::unexpected(Error{"display", "cannot open the display"});
    if (auto made = shell_.create_window(); !made) return std::unexpected(made.error());
    if (auto set = setup_(); !set) return std::unexpected(set.error());
    shell_.watch_fd(instance_->listen_fd(), [this] {
      if (instance_->accept_activation() && on_second_) on_second_();
    });
    return shell_.run();
  }

 private:
  pf::GtkShell& shell_;
  std::function<void()> on_second_;
  std::function<Result<void>()> setup_;
  std::filesystem::path folder_;
  std::unique_ptr<pf::SingleInstance> instance_;
  std::optional<Error> failure_;
};

}  // namespace

int main() {
  namespace sp = vuvo::service_protocol;
  const auto root = pf::system_root_from_environment();
  pf::SystemClock clock;
  pf::EmulatedServiceManager services(root);
  pf::LocalPipeConnector connector(root, std::string(sp::kServicePipeName));
  const vuvo::pipe_client::ServiceClient client(services, connector, clock);

  const auto data = data_folder();
  if (data.empty()) {
    std::fprintf(stderr, "failed to run ROZI VIR: no user data folder\n");
    return ds::kStartupFailure;
  }
  namespace um = vuvo::update_manager;
#ifdef VUVO_AUTOMATION_UPDATES
  // The automation build alone takes the update host a test names; a named source that cannot be
  // read ends the start rather than fall back to the built-in host.
  auto test_source = vuvo::automation::test_update_source_from_environment();
  if (test_source && !*test_source) {
    std::fprintf(stderr, "failed to run ROZI VIR: %s\n", test_source->error().message.c_str());
    return ds::kStartupFailure;
  }
  const um::UpdateSource update_source = test_source ? **test_source : um::built_in_update_source();
  // Likewise the account API a test names, so that a sign-in through the window reaches it.
  auto test_api = vuvo::automation::test_account_api_from_environment();
  if (test_api && !*test_api) {
    std::fprintf(stderr, "failed to run ROZI VIR: %s\n", test_api->error().message.c_str());
    return ds::kStartupFailure;
  }
  const vuvo::gateway::AccountApiSettings account_api = test_api ? **test_api : vuvo::gateway::AccountApiSettings{};
#else
  const um::UpdateSource& update_source = um::built_in_update_source();
  const vuvo::gateway::AccountApiSettings account_api;
#endif
  auto runtime_folder = pf::SingleInstance::folder_for(ds::kAppIdentifier);

  pf::GtkShellOptions options;
  options.title = std::string(ds::kProductName);
  options.app_id = std::string(ds::kAppIdentifier);
  options.assets = {ds::embedded_assets().begin(), ds::embedded_assets().end()};
  options.content_security_policy = ds::content_security_policy();
  options.data_folder = data;
  options.icon_folder = runtime_folder ? *runtime_folder / "icons" : data / "icons";
  pf::GtkShell shell(std::move(options));

  auto state_files = pf::make_linux_state_files();
  pf::SystemRandom random;
  const vuvo::desktop::StateFolder state{*state_files, pf::AppDataFolder::for_user(std::string(ds::kAppIdentifier)),
                                         random};

  vuvo::desktop_runtime::Runtime runtime;
  vuvo::desktop_runtime::DesktopLocks locks(runtime.executor());
  const vuvo::pipe_client::ServicePipe pipe{client, runtime.blocking()};

  // The gateway's state comes first of the managed states; without its HTTPS client the program
  // cannot sign in at all, so start-up ends here.
  auto https = pf::make_https_connector();
  auto credentials = pf::make_credential_store();
  auto gateway = vuvo::gateway::build_api_client(
      runtime.executor(), locks, vuvo::gateway::GatewayDeps{pipe, *https, *credentials, clock, account_api});
  if (!gateway) {
    std::fprintf(stderr, "HTTPS client initialization failed\n");
    runtime.shutdown();
    return ds::kStartupFailure;
  }
  vuvo::desktop_session::ProcessState process;
  vuvo::desktop_session::EverydayRuntime everyday(locks.preferences_lock);
  ds::CommandContext context{runtime, pipe, state};
  context.locks = &locks;
  context.process = &process;
  context.everyday = &everyday;
  context.gateway = gateway->get();
  auto registry = pf::make_linux_registry(pf::registry_hives(root));
  const vuvo::desktop::LaunchAtSignIn launch{*registry, vuvo::desktop::installed_program_path(root)};
  context.launch = &launch;
  // The update pipeline: the update source, the user's data folder, the throughput wait, and the
  // installer check over the pinned verifier shipped beside this program.
  um::UpdateManager update_manager(runtime.executor());
  vuvo::desktop_runtime::SteadySleeper sleeper;
  um::UpdatePipeline updates{
      update_manager, runtime.blocking(), *https, update_source,
      pf::AppDataFolder::for_user(std::string(ds::kAppIdentifier)), std::string(kProgramVersion),
      [&]() -> vuvo::desktop_runtime::Task<vuvo::Result<void>> {
        auto wait = vuvo::pipe_client::await_throughput_test_idle({client, runtime.blocking()}, locks.throughput_lock,
                                                                 process.throughput_generation, sleeper);
        co_return co_await std::move(wait);
      },
      [&clock] { return static_cast<std::int64_t>(clock.unix_seconds()); }, nullptr};
  const auto programs = program_folder();
  const auto trust = installer_trust(programs);
  auto processes = pf::make_linux_process_launcher();
  updates.select_verified_installer = [&trust, &processes](const um::UpdateCheckResult& selected,
                                                           const std::string& running) -> um::UpdateResult<void> {
    auto verified = vuvo::staging_installer::select_verified_installer(selected, running, trust, *processes);
    if (!verified) return std::unexpected(verified.error());
    return {};
  };
  context.updates = &updates;
  // The installation: the same verification, the service's guard, the pending record in the user's
  // data folder, the package runner beside this program, and the end of the program once the package
  // started (on the event-loop thread, which owns the window).
  auto packages = pf::make_linux_package_launcher(
      {programs.empty() ? std::filesystem::path{} : programs / "vuvo-package-runner"});
  const auto app_data = resolved_app_data();
  um::InstallEnvironment install{update_manager, pipe,  locks.throughput_lock, process.throughput_generation,
                                 sleeper,        std::string(kProgramVersion), app_data, trust, *processes, *packages,
                                 clock,          [&shell] { shell.post([&shell] { shell.quit(0); }); }};
  context.install = &install;
  // The confirmation after an update: the payload manifest among this program's resources, the
  // service's files under the system root, and the ordinary check (stable) when nothing is pending.
  um::ConfirmEnvironment confirm{
      update_manager, client, sleeper, std::string(kProgramVersion), app_data,
      programs.empty() ? std::nullopt : std::optional(programs), root / "C/Program Files",
      [&updates]() -> vuvo::desktop_runtime::Task<void> {
        auto check = um::check_for_update(updates, um::Channel::stable);
        (void)co_await std::move(check);
      }};
  context.update_guard_file = um::update_guard_file(root);
  ds::CommandBridge bridge(std::move(context), [&shell](std::function<void()> work) { shell.post(std::move(work)); });
  ds::UrlOpener opener(ds::default_maker_pages(), ds::spawn_detached);

  // The flows need the window's event emitter and the setup step needs the flows: the flows are made
  // once the app exists, before the setup step runs.
  std::optional<vuvo::desktop_session::SessionFlows> flows;
  std::optional<vuvo::desktop_session::SessionOwnerThread> owner;
  ds::BackgroundStarts starts;
  starts.report_missing_credential_store = [&] {
    asio::co_spawn(asio::make_strand(runtime.executor()), report_missing_credential_store(runtime.blocking()),
                   asio::detached);
  };
  starts.spawn_startup_restore = [&] { vuvo::desktop_session::spawn_startup_restore(*flows, runtime); };
  starts.start_session_owner_thread = [&] { return owner->start(); };
  // Detached like the restore: nobody waits for it, and it ends with the runtime.
  starts.spawn_post_update_startup = [&] {
    asio::co_spawn(asio::make_strand(runtime.executor()), um::run_post_update_startup(confirm), asio::detached);
  };
  ds::DesktopApp app(shell, bridge, opener, std::move(starts));
  bridge.context().events = &app;
  flows.emplace(vuvo::desktop_session::SessionFlows{**gateway, everyday, process, state, app, sleeper,
                                                    transport_policy_refresher(**gateway, state, app)});
  bridge.context().flows = &*flows;
  owner.emplace(*flows, runtime);

  LinuxBuilder builder(shell);
  const int code = ds::run_app(builder, app, opener, [](std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  });
  // The owner's thread ends between two passes, before the runtime and the state it uses go.
  owner.reset();
  runtime.shutdown();
  return code;
}
