#pragma once
// The URL opener of the page: only the maker's three fixed pages, matched exactly, are handed to the
// desktop's opener, started directly with an argument vector (no shell reads the address).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::desktop_shell {

// The maker's web site, its privacy page and its open-source notices page, from ui/maker-pages.json
// (the page's links are built from the same file).
std::vector<std::string> default_maker_pages();

class UrlOpener {
 public:
  using Launch = std::function<Result<void>(const std::vector<std::string>& argv)>;
  UrlOpener(std::vector<std::string> allowed, Launch launch);

  // Error "url_not_allowed" for anything but an exact match; the launcher's error otherwise.
  Result<void> open(std::string_view url) const;

 private:
  std::vector<std::string> allowed_;
  Launch launch_;
};

// posix_spawnp of argv[0] with argv, not waited for beyond the spawn (the child is reaped by a
// detached thread so it does not linger as a zombie).
Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace vuvo::desktop_shell
