#pragma once
// Where the cgroup v2 hierarchy is mounted for this process. The firewall keeps program identities
// there and the process facility makes job groups there, so both must agree on the same mount.
#include <filesystem>
#include <optional>
#include <string_view>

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

}  // namespace vuvo::platform::cgroup2
