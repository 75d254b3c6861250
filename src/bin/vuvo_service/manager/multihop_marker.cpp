/*
 * Creates, removes and looks for the marker file. A write succeeds only if the whole content went
 * out in one call and the flush worked. A failed write does not delete the file, so the marker may
 * still be found afterwards.
 */
#include "multihop_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "folder_files.h"
#include "support/files.h"

namespace vuvo::manager {

Result<void> write_multihop_markers(const std::filesystem::path& service_dir) {
  const auto path = service_dir / kMultihopMarkerFile;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("recovery_marker_failed", path.string());
  bool written = false;
  for (;;) {
    const ssize_t n = ::write(fd, kMultihopMarkerContent.data(), kMultihopMarkerContent.size());
    // An interrupted call has written nothing, so starting again from the first byte cannot
    // duplicate content. A short write is not continued; it ends the loop as a failure.
    if (n < 0 && errno == EINTR) continue;
    written = n == static_cast<ssize_t>(kMultihopMarkerContent.size());
    break;
  }
  if (written && ::fsync(fd) != 0) written = false;
  ::close(fd);
  if (!written) return fail("recovery_marker_failed", path.string());
  return {};
}

Result<void> remove_multihop_markers(const std::filesystem::path& service_dir) {
  if (auto removed = files::remove_file(service_dir / kMultihopMarkerFile); !removed) {
    return fail("recovery_marker_cleanup_failed", removed.error().message);
  }
  return {};
}

bool has_multihop_marker(const std::filesystem::path& service_dir) {
  return detail::may_exist(service_dir / kMultihopMarkerFile);
}

}  // namespace vuvo::manager
