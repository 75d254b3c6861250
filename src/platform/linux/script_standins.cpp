// The scripts' process, adapter and access-list steps as direct system calls.
#include "platform/script_standins.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/adapter_names.h"
#include "platform/linux/process_detail.h"

namespace vuvo::platform {
namespace fs = std::filesystem;
using linux_detail::UniqueFd;

namespace {

// Empty when the link cannot be read, for instance because the process has ended or is a kernel
// thread.
std::optional<std::string> exe_link(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::nullopt;
  return target.string();
}

// The kernel adds this mark to the link once the program file is unlinked: "/opt/a (deleted)"
// becomes "/opt/a".
std::string without_deleted_mark(std::string path) {
  constexpr std::string_view mark = " (deleted)";
  if (path.ends_with(mark)) path.resize(path.size() - mark.size());
  return path;
}

// Stops every other process for which `matches(pid)` holds once it is held by its pidfd.
template <class Match>
Result<std::size_t> stop_matching(Match matches, std::chrono::milliseconds wait) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail("stop_failed", "process list");
  std::vector<UniqueFd> stopped;
  bool refused = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are wholly a positive number are processes; "self" and the like drop out
    // here, as does this process itself.
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    UniqueFd held(linux_detail::pidfd_open_process(static_cast<pid_t>(pid)));
    if (!held.valid() || !matches(static_cast<pid_t>(pid))) continue;
    // Checked while held: if the pid was reused between the listing and pidfd_open, the check
    // looked at the new process, and the signal goes to exactly that one.
    if (!linux_detail::kill_by_pidfd(held.get())) refused = true;
    // Kept even when the signal was refused, so the wait below covers it too. A refusal does not
    // end the walk: the other matches are still stopped, and the failure is reported at the end.
    stopped.push_back(std::move(held));
  }
  ::closedir(proc);
  // One deadline for all: with a wait of 2 seconds, five processes get 2 seconds together, not 10.
  // A pidfd becomes readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (const auto& fd : stopped) {
    auto ended = linux_detail::poll_until(fd.get(), POLLIN, deadline);
    if (!ended) refused = true;
  }
  if (refused) return fail("stop_failed", "a process could not be stopped");
  return stopped.size();
}

}  // namespace

// Finds a process in two ways: by device and inode while the file exists, which also works through
// links and other names, and by path once the running file was unlinked. After an upgrade replaced
// the file, the old process has another inode, and only its link with the deleted mark still names
// the image.
Result<std::size_t> stop_processes_by_image(const fs::path& image, std::chrono::milliseconds wait) {
  struct stat want {};
  const bool present = ::stat(image.c_str(), &want) == 0;
  std::error_code ec;
  const fs::path absolute = fs::absolute(image, ec).lexically_normal();
  return stop_matching(
      [&](pid_t pid) {
        struct stat have {};
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        if (present && ::stat(exe.c_str(), &have) == 0 && have.st_dev == want.st_dev && have.st_ino == want.st_ino)
          return true;
        auto link = exe_link(pid);
        return link && link->ends_with(" (deleted)") && without_deleted_mark(*link) == absolute.string();
      },
      wait);
}

Result<std::size_t> stop_processes_under_folder(const fs::path& folder, std::chrono::milliseconds wait) {
  std::error_code ec;
  // The exe link shows a path with its links resolved, so the folder is resolved the same way
  // before the texts are compared.
  const fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return fail("stop_failed", "folder: " + ec.message());
  // The closing slash keeps "/opt/app" from matching "/opt/application/x".
  const std::string prefix = base.string() + (base.string().ends_with('/') ? "" : "/");
  return stop_matching(
      [&](pid_t pid) {
        auto link = exe_link(pid);
        return link && without_deleted_mark(*link).starts_with(prefix);
      },
      wait);
}

// Results follow the order of `names`, and a name given twice gives its adapters twice. Names that
// yield no interface name and adapters without a GUID are passed over; finding nothing is not an
// error.
Result<std::vector<TapAdapter>> find_adapters_by_name(TapAdapters& adapters, std::span<const std::string> names) {
  auto all = adapters.list();
  if (!all) return std::unexpected(all.error());
  std::vector<TapAdapter> found;
  for (const std::string& name : names) {
    const std::string ifname = linux_interface_name(name);
    for (const TapAdapter& adapter : *all)
      if (!ifname.empty() && adapter.interface_name == ifname && !adapter.guid.empty()) found.push_back(adapter);
  }
  return found;
}

// Returns 0 or an errno. Both changes go through one descriptor, so they reach the same folder
// even if its name is changed meanwhile; a link in the last place is not followed.
int restrict_folder_to_root(const fs::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return errno == 0 ? EIO : errno;
  // Owner first: until the folder is root's, its old owner could set the mode back.
  if (::fchown(fd.get(), 0, 0) != 0) return errno;
  if (::fchmod(fd.get(), 0700) != 0) return errno;
  return 0;
}

}  // namespace vuvo::platform
