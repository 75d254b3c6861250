#pragma once
// Jobs made beneath one program's firewall cgroup. The WireGuard driver's wireguard-go stands in for
// a driver that works inside the service, so its jobs carry the service's own identity: the exit leg
// of a chain is permitted through its entry for the service's program only.
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/firewall.h"
#include "platform/process.h"

namespace vuvo::backends {

class JobsBeneathProgram final : public platform::ProcessLauncher {
 public:
  // `launcher` must outlive this object. An empty `cgroup_parent` leaves the launcher's default.
  JobsBeneathProgram(platform::ProcessLauncher& launcher, std::filesystem::path cgroup_parent)
      : launcher_(launcher), cgroup_parent_(std::move(cgroup_parent)) {}

  // A job asked for without a place of its own is made beneath the program's cgroup.
  Result<std::unique_ptr<platform::Job>> create_job(const platform::JobOptions& options = {}) override;
  Result<std::unique_ptr<platform::Process>> start(const platform::ProcessSpec& spec,
                                                   platform::Job* job = nullptr) override {
    return launcher_.start(spec, job);
  }

 private:
  platform::ProcessLauncher& launcher_;
  std::filesystem::path cgroup_parent_;
};

// The running process placed in its program's firewall cgroup for its life. At its end it goes back
// to the cgroup it came from, so that the program's cgroup can go too once no filter names it.
class OwnProgramCgroup {
 public:
  OwnProgramCgroup(platform::LinuxFirewall& firewall, const std::optional<std::filesystem::path>& program);
  ~OwnProgramCgroup();
  OwnProgramCgroup(const OwnProgramCgroup&) = delete;
  OwnProgramCgroup& operator=(const OwnProgramCgroup&) = delete;

 private:
  platform::LinuxFirewall& firewall_;
  std::filesystem::path origin_;  // empty when the process was not placed
};

// The firewall cgroup of a program file; empty when it cannot be had (its jobs then carry no identity
// and the filters that name the program do not let them through: blocked, never open).
std::filesystem::path program_cgroup_of(platform::LinuxFirewall& firewall,
                                        const std::filesystem::path& program);

}  // namespace vuvo::backends
