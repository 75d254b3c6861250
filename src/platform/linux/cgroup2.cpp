/*
 * Finds the cgroup v2 mount from the process's mount list, and names and clears the job folders
 * kept in that hierarchy. A job folder carries its maker's pid in its name, which is the only
 * record remove_abandoned_jobs has to tell whether that process still runs.
 */
#include "platform/linux/cgroup2.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "support/files.h"

namespace vuvo::platform::cgroup2 {

std::optional<Mount> find_mount_in(std::string_view mountinfo) {
  std::istringstream in{std::string(mountinfo)};
  std::string line;
  std::optional<Mount> best;
  while (std::getline(in, line)) {
    // The number of optional fields before " - " varies, so the type is read from behind the
    // separator and the root and mount point by position from the front.
    const auto sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string fstype;
    tail >> fstype;
    if (fstype != "cgroup2") continue;
    std::istringstream head(line.substr(0, sep));
    std::string id, parent, devno, root, mount_point;
    head >> id >> parent >> devno >> root >> mount_point;
    // Counts the names in the root path: "/" gives 0, "/a/b" gives 2.
    unsigned depth = 0;
    for (const auto& part : std::filesystem::path(root))
      if (part != "/" && !part.empty()) ++depth;
    // The first mount found stays unless a later one lies under /sys/fs/cgroup; among several
    // there the last wins.
    if (!best || mount_point.starts_with("/sys/fs/cgroup")) best = Mount{mount_point, depth};
  }
  return best;
}

std::optional<Mount> find_mount() {
  // A failed read gives the same nullopt as a list without a cgroup2 mount.
  auto text = files::read_file("/proc/self/mountinfo", {.max_bytes = 4 << 20, .follow_links = true});
  if (!text) return std::nullopt;
  return find_mount_in(*text);
}

// remove_abandoned_jobs parses this form, so prefix, pid and dash must keep their places.
std::string job_folder_name(pid_t creator, unsigned n) {
  return "job-" + std::to_string(creator) + "-" + std::to_string(n);
}

// A parent that cannot be opened yields no entries, and a folder that rmdir refuses is passed over
// without an error.
void remove_abandoned_jobs(const std::filesystem::path& parent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("job-")) continue;
    // The search starts behind "job-": in "job-4321-0" the dash is at 8 and the pid is the four
    // characters from 4. A dash at 4 means an empty pid.
    const auto dash = name.find('-', 4);
    if (dash == std::string::npos || dash == 4) continue;
    pid_t creator = 0;
    bool digits = true;
    for (char c : std::string_view(name).substr(4, dash - 4)) {
      if (c < '0' || c > '9' || creator > 10000000) digits = false;
      creator = creator * 10 + (c - '0');
    }
    // kill() takes zero and negative numbers as process groups, so they must not reach it.
    if (!digits || creator <= 0) continue;
    // EPERM: the pid runs, as someone we may not signal. A pid taken again by another process keeps
    // the folder until that one ends too, which costs nothing but the folder.
    if (::kill(creator, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(entry.path().c_str());
  }
}

}  // namespace vuvo::platform::cgroup2
