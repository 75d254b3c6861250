/*
 * Moves the service process into its program's firewall cgroup and back, and steers jobs into such
 * a cgroup. `own_cgroup_folder` finds where the process started, `OwnProgramCgroup` remembers that
 * place for its destructor, and `JobsBeneathProgram` fills in a parent, as found by
 * `program_cgroup_of`, for jobs that name none.
 */
#include "backends/program_jobs.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/linux/cgroup2.h"
#include "support/files.h"

namespace vuvo::backends {

namespace {

// This process's cgroup v2 folder ("0::<path>" of /proc/self/cgroup, beneath the mount).
std::filesystem::path own_cgroup_folder() {
  const auto mount = platform::cgroup2::find_mount();
  auto text = files::read_file("/proc/self/cgroup", {.max_bytes = 64 * 1024});
  if (!mount || !text) return {};
  const auto at = text->find("0::/");
  // The match must begin a line: in "10::/x" the text is found at position 1, after a "1", and is
  // rejected.
  if (at == std::string::npos || (at != 0 && (*text)[at - 1] != '\n')) return {};
  const auto end = text->find('\n', at);
  // Skipping four characters drops the leading slash as well, so "0::/a/b" gives "a/b". An
  // absolute path would replace the mount point when the two are joined below.
  const std::filesystem::path relative(text->substr(at + 4, end == std::string::npos ? end : end - at - 4));
  // A mount of part of the hierarchy names folders relative to its own root, which /proc does not.
  if (mount->root_depth != 0) return {};
  return mount->mount_point / relative;
}

}  // namespace

OwnProgramCgroup::OwnProgramCgroup(platform::LinuxFirewall& firewall,
                                   const std::optional<std::filesystem::path>& program)
    : firewall_(firewall) {
  if (!program) return;
  // Read before the move, because afterwards /proc names the new cgroup.
  auto origin = own_cgroup_folder();
  if (firewall_.place_process(::getpid(), *program) == platform::fwcode::kSuccess) origin_ = std::move(origin);
}

OwnProgramCgroup::~OwnProgramCgroup() {
  if (origin_.empty()) return;
  // Writing the pid to cgroup.procs moves the process. The flush brings a refused write to light
  // before the stream is tested, and only a cgroup without processes can be removed.
  std::ofstream procs(origin_ / "cgroup.procs");
  procs << ::getpid() << '\n';
  procs.flush();
  if (procs) (void)firewall_.remove_unused_program_cgroups();
}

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
