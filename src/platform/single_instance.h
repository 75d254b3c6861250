#pragma once
// One instance of the desktop program per user: a lock file and a path-based Unix socket in the
// user's runtime folder ($XDG_RUNTIME_DIR/<identifier>/, mode 0700, owned by the user). The first
// start holds the lock and listens; a later start finds the lock taken, tells the first through the
// socket to show itself and ends. Both ends check that the other side runs as the same uid, so
// another local user can neither activate the window nor pose as the running instance.
#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "support/error.h"

namespace vuvo::platform {

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Null when another instance holds the lock; it has then been asked to show itself (or could not be
  // reached: the caller ends the same way). Error codes: "runtime_dir" (the folder is missing, not ours
  // or open to others), "lock_failed", "listen_failed".
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& folder);

  // The folder for `identifier` under $XDG_RUNTIME_DIR; error "runtime_dir" when that is unset.
  static Result<std::filesystem::path> folder_for(std::string_view identifier);

  // Watched by the event loop: readable when a later start connects.
  int listen_fd() const { return listen_fd_; }
  // Accepts one connection; true when it came from a process of our own uid and asked for "show".
  bool accept_activation();

  // The later start's side: connects, checks that the listener runs as our uid, sends "show".
  // Error "peer_refused" for a listener of another uid, "unreachable" when nothing answers.
  static Result<void> notify_running(const std::filesystem::path& folder);

 private:
  SingleInstance(int lock_fd, int listen_fd) : lock_fd_(lock_fd), listen_fd_(listen_fd) {}
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace vuvo::platform
