#include "backends/program_jobs.h"

namespace vuvo::backends {

Result<std::unique_ptr<platform::Job>> JobsBeneathProgram::create_job(const platform::JobOptions& options) {
  if (!options.cgroup_parent.empty() || cgroup_parent_.empty()) return launcher_.create_job(options);
  return launcher_.create_job(platform::JobOptions{cgroup_parent_});
}

std::filesystem::path program_cgroup_of(platform::LinuxFirewall& firewall,
                                        const std::filesystem::path& program) {
  auto id = firewall.get_app_id(program);
  if (!id) return {};
  auto cgroup = firewall.program_cgroup(*id);
  if (!cgroup) return {};
  return *cgroup;
}

}  // namespace vuvo::backends
