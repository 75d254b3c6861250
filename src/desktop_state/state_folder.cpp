/*
 * Joins a state file's name to the data folder, which is resolved on each call.
 */
#include "desktop_state/state_folder.h"

namespace vuvo::desktop {

Result<std::filesystem::path> state_file_path(const StateFolder& state, std::string_view name) {
  auto folder = state.folder.resolve();
  if (!folder) return storage_error(folder.error());
  return *folder / name;
}

}  // namespace vuvo::desktop
