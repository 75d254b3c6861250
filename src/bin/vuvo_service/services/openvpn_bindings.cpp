#include "services/openvpn_bindings.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "openvpn_runtime/openvpn_runtime.h"

namespace vuvo::services {

// The processes held right now, by id. Shared with the processes so that either side may go first.
struct WatchedProcessLauncher::Table {
  std::mutex mutex;
  std::unordered_multimap<std::uint32_t, platform::Process*> held;
};

namespace {

using Table = WatchedProcessLauncher::Table;

// A started process as its owner sees it, listed in the table from its start until its object goes.
class WatchedProcess final : public platform::Process {
 public:
  WatchedProcess(std::shared_ptr<Table> table, std::unique_ptr<platform::Process> process)
      : table_(std::move(table)), process_(std::move(process)), id_(process_->id()) {
    std::lock_guard lock(table_->mutex);
    table_->held.emplace(id_, process_.get());
  }
  // Out of the table first: the query then never reaches a process being stopped and reaped.
  ~WatchedProcess() override {
    std::lock_guard lock(table_->mutex);
    auto [first, last] = table_->held.equal_range(id_);
    for (auto it = first; it != last; ++it) {
      if (it->second == process_.get()) {
        table_->held.erase(it);
        break;
      }
    }
  }
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  std::uint32_t id() const override { return id_; }
  Result<int> wait(platform::Deadline deadline) override { return process_->wait(deadline); }
  std::optional<int> exit_code() override { return process_->exit_code(); }
  Result<void> terminate() override { return process_->terminate(); }
  platform::InputPipe* standard_input() override { return process_->standard_input(); }
  platform::OutputPipe* standard_output() override { return process_->standard_output(); }
  platform::OutputPipe* standard_error() override { return process_->standard_error(); }

 private:
  std::shared_ptr<Table> table_;
  std::unique_ptr<platform::Process> process_;
  std::uint32_t id_;
};

}  // namespace

WatchedProcessLauncher::WatchedProcessLauncher(platform::ProcessLauncher& launcher)
    : launcher_(launcher), table_(std::make_shared<Table>()) {}

WatchedProcessLauncher::~WatchedProcessLauncher() = default;

Result<std::unique_ptr<platform::Job>> WatchedProcessLauncher::create_job(
    const platform::JobOptions& options) {
  return launcher_.create_job(options);
}

Result<std::unique_ptr<platform::Process>> WatchedProcessLauncher::start(const platform::ProcessSpec& spec,
                                                                         platform::Job* job) {
  auto started = launcher_.start(spec, job);
  if (!started) return std::unexpected(started.error());
  // Listed before anyone can wait for it: until then the child is unreaped, so its id is still its own.
  return std::unique_ptr<platform::Process>(std::make_unique<WatchedProcess>(table_, std::move(*started)));
}

bool WatchedProcessLauncher::is_process_alive(std::uint32_t pid) {
  std::lock_guard lock(table_->mutex);
  auto [first, last] = table_->held.equal_range(pid);
  if (first == last) return false;
  // The exit code is asked through the process's own handle (the platform's process keeps its own
  // lock for it, so this is safe beside a wait on another thread). A process found ended here is
  // reaped by this very call and keeps its code, so it stays "not alive" after its id is reused.
  for (auto it = first; it != last; ++it)
    if (it->second->exit_code().has_value()) return false;
  return true;
}

OpenVpnStartupCleanup::OpenVpnStartupCleanup(platform::TapAdapters& adapters,
                                             platform::ProcessLauncher& launcher)
    : cleanup_(adapters, launcher) {}

Result<void> OpenVpnStartupCleanup::clean_stale_adapters(const std::filesystem::path& service_dir) {
  return cleanup_.clean(service_dir);
}

}  // namespace vuvo::services
