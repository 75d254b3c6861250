#pragma once
// The system root under which every machine-wide path lives (VUVO_ROOT, default "/"). Programs read it
// once in main and pass it down; nothing below main calls this.
#include <cstdlib>
#include <filesystem>

namespace vuvo::platform {

inline std::filesystem::path system_root_from_environment() {
  const char* root = std::getenv("VUVO_ROOT");
  if (root == nullptr || *root == '\0') return "/";
  return std::filesystem::path(root);
}

}  // namespace vuvo::platform
