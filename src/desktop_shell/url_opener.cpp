/*
 * Opens web pages from a fixed list: a requested URL is looked up in the list and, if found,
 * passed to xdg-open through the launcher given at construction. spawn_detached starts a program
 * without waiting for it.
 */
#include "desktop_shell/url_opener.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "desktop_shell/maker_pages.h"

extern char** environ;

namespace vuvo::desktop_shell {

std::vector<std::string> default_maker_pages() {
  return {maker_pages::kSite, maker_pages::kPrivacy, maker_pages::kNotices};
}

UrlOpener::UrlOpener(std::vector<std::string> allowed, Launch launch)
    : allowed_(std::move(allowed)), launch_(std::move(launch)) {}

Result<void> UrlOpener::open(std::string_view url) const {
  // Compared as whole text, so even an extra trailing slash is refused.
  if (std::find(allowed_.begin(), allowed_.end(), url) == allowed_.end())
    return std::unexpected(Error{"url_not_allowed", "not one of the maker's pages"});
  return launch_({"xdg-open", std::string(url)});
}

Result<void> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected(Error{"spawn_failed", "no program"});
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // posix_spawnp needs a null-terminated array; its pointers borrow from argv.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(Error{"spawn_failed", std::strerror(rc)});
  // Reaps the child when it exits, so no zombie remains; EINTR only restarts the wait.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vuvo::desktop_shell
