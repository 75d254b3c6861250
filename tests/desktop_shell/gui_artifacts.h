#pragma once
// Where the window tests leave their screenshots and logs: VUVO_GUI_ARTIFACTS (CTest sets it to
// <build>/gui-artifacts), else gui-artifacts in the working folder.
#include <cstdlib>
#include <filesystem>

namespace vuvo::testing {

inline std::filesystem::path gui_artifacts() {
  const char* dir = std::getenv("VUVO_GUI_ARTIFACTS");
  std::filesystem::path path = dir != nullptr ? dir : "gui-artifacts";
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace vuvo::testing
