#pragma once
// Small file steps shared by the service-folder files. The folder is root-owned and not writable by
// users, but every step still refuses to follow a link at the final name.
#include <filesystem>

#include "support/error.h"

namespace vuvo::manager::detail {

// True unless the system reports that nothing is at the path; an error while looking counts as
// present, because every caller treats presence as the answer that keeps protection on.
bool may_exist(const std::filesystem::path& path);

// Removes a plain file left behind by an interrupted write; a link or anything else stays and is
// reported as "exists".
Result<void> remove_leftover_file(const std::filesystem::path& path);

// rename(2) over the target, then a flush of the folder so the new name survives a crash.
Result<void> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// link(2) to a name that must not exist yet ("exists" when it does), then a flush of the folder.
Result<void> link_new_name(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vuvo::manager::detail
