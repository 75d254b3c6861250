#pragma once
// One embedded file of the page.
#include <string_view>

namespace vuvo::platform {

struct Asset {
  std::string_view bytes;
  std::string_view mime;
};

}  // namespace vuvo::platform
