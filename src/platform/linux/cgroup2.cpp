#include "platform/linux/cgroup2.h"

#include <sstream>
#include <string>

#include "support/files.h"

namespace vuvo::platform::cgroup2 {

std::optional<Mount> find_mount_in(std::string_view mountinfo) {
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  std::optional<Mount> best;
  while (std::getline(in, line)) {
    const auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, devno, root, mount_point;
    head >> id >> parent >> devno >> root >> mount_point;
    unsigned depth = 0;
    for (const auto& part : std::filesystem::path(root))
      if (part != "/" && !part.empty()) ++depth;
    if (!best || mount_point.starts_with("/sys/fs/cgroup")) best = Mount{mount_point, depth};
  }
  return best;
}

std::optional<Mount> find_mount() {
  auto text = files::read_file("/proc/self/mountinfo", {.max_bytes = 4 << 20, .follow_links = true});
  if (!text) return std::nullopt;
  return find_mount_in(*text);
}

}  // namespace vuvo::platform::cgroup2
