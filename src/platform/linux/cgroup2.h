#pragma once
// Where the cgroup v2 hierarchy is mounted for this process. The firewall keeps program identities
// there and the process facility makes job groups there, so both must agree on the same mount.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vuvo::platform::cgroup2 {

struct Mount {
  std::filesystem::path mount_point;
  // How deep the mounted folder lies in the hierarchy (0 when the whole hierarchy is mounted).
  unsigned root_depth = 0;
};

// The cgroup2 mount listed in a mountinfo text. A mount beneath /sys/fs/cgroup is preferred (nft
// names cgroups relative to that folder, also on hybrid layouts with /sys/fs/cgroup/unified);
// otherwise the last one listed. nullopt when there is none.
std::optional<Mount> find_mount_in(std::string_view mountinfo);

// The same for /proc/self/mountinfo.
std::optional<Mount> find_mount();

// A job group's folder name, "job-<pid of the process that made it>-<n>".
std::string job_folder_name(pid_t creator, unsigned n);

// Removes the job groups directly beneath `parent` that their maker left behind: empty, and made by a
// process that no longer runs (a crashed or killed one never closed them). A live maker's job may be
// empty for a moment before its first process joins, so it stays; so does anything still populated
// (the kernel refuses to remove it).
void remove_abandoned_jobs(const std::filesystem::path& parent);

}  // namespace vuvo::platform::cgroup2
