#pragma once
// What the system's administrative scripts do for the service and the recovery tool, as plain
// operations with the same inputs and results: stop the processes running a given program, list the
// product's adapters with their GUIDs, and lock a folder to the administrators (the access-list tool).
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/tap.h"
#include "support/error.h"

namespace vuvo::platform {

// Forcibly stops every process whose program is the file `image` (the same file, by device and
// inode; a process still running a since-deleted file of that path counts too) and waits until
// each has ended. Each process is held by a pidfd before its program is checked, so a reused
// process id is never hit. The number stopped; "stop_failed" when one could not be stopped or
// did not end within `wait`.
Result<std::size_t> stop_processes_by_image(const std::filesystem::path& image,
                                            std::chrono::milliseconds wait = std::chrono::seconds(5));

// The same for every process whose program lies in `folder` or below it.
Result<std::size_t> stop_processes_under_folder(const std::filesystem::path& folder,
                                                std::chrono::milliseconds wait = std::chrono::seconds(5));

// The adapters of these product names, in the order of `names` and then of the interface table,
// with the GUID each keeps; an interface without one is left out (no tool could delete it by GUID).
Result<std::vector<TapAdapter>> find_adapters_by_name(TapAdapters& adapters, std::span<const std::string> names);

// The access-list step: the folder becomes root's, mode 0700 (root alone may enter it; what is
// created inside is reachable by root alone). 0 on success, else the errno of the failing step,
// like a tool's exit code; a symbolic link is refused (ELOOP) and left as it is.
int restrict_folder_to_root(const std::filesystem::path& folder);

}  // namespace vuvo::platform
