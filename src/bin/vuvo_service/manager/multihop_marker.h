#pragma once
// multihop-experiment.pending: present while a multi-hop connection may be live, so that a service
// restarted after a crash knows a chain may have been up. Only its presence carries meaning.
#include <filesystem>
#include <string_view>

#include "support/error.h"

namespace vuvo::manager {

inline constexpr std::string_view kMultihopMarkerFile = "multihop-experiment.pending";
inline constexpr std::string_view kMultihopMarkerContent = "debug-multihop-intent-v1";

// Created or truncated (never through a link), written and flushed. "recovery_marker_failed".
Result<void> write_multihop_markers(const std::filesystem::path& service_dir);
// A missing marker counts as removed. "recovery_marker_cleanup_failed".
Result<void> remove_multihop_markers(const std::filesystem::path& service_dir);
// False only when the system reports that the marker does not exist.
bool has_multihop_marker(const std::filesystem::path& service_dir);

}  // namespace vuvo::manager
