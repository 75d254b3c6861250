/*
 * Gives the program its file operations for saved state and finds the folder that state lives in.
 * AppDataFolder works out the folder from a fixed path or from the environment. replace_whole_file
 * drives a StateFiles object through a fixed order: make the folders, write a temporary file,
 * flush it, close it, then rename it over the target. Failures from the system are reduced to a
 * few codes, chiefly "not_found" and "io_error", with the path in the message.
 */
#include "platform/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/files.h"

namespace vuvo::platform {
namespace fs = std::filesystem;
namespace {

Error errno_error(int err, const fs::path& path) {
  // A missing folder on the way (ENOTDIR when a component is a file) is "not there" to the caller,
  // like a missing file.
  const bool missing = err == ENOENT || err == ENOTDIR;
  return Error{missing ? "not_found" : "io_error", path.string() + ": " + std::strerror(err)};
}

// Owns the descriptor. The destructor closes it without reporting errors, so a caller that must
// know about a late write error has to call close itself.
class LinuxWritableFile final : public WritableFile {
 public:
  LinuxWritableFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  ~LinuxWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> write(std::string_view data) override {
    auto written = files::write_all(fd_, data, path_);
    if (!written) return fail("io_error", written.error().message);
    return {};
  }

  Result<void> flush() override {
    if (::fsync(fd_) != 0) return std::unexpected(errno_error(errno, path_));
    return {};
  }

  Result<void> close() override {
    const int fd = fd_;
    // Cleared before the call so that neither a second close nor the destructor closes a number
    // that may by then belong to another file.
    fd_ = -1;
    // close(2) may report a delayed write error; the descriptor is gone either way.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(errno_error(errno, path_));
    return {};
  }

 private:
  int fd_;
  fs::path path_;
};

class LinuxStateFiles final : public StateFiles {
 public:
  Result<std::uint64_t> file_size(const fs::path& path) override {
    auto info = files::stat_nofollow(path);
    if (!info) return std::unexpected(Error{"io_error", info.error().message});
    if (!info->exists) return fail("not_found", path.string());
    if (!info->is_regular) return fail("io_error", path.string() + ": not a regular file");
    return info->size;
  }

  Result<std::string> read(const fs::path& path, std::size_t max_bytes) override {
    auto text = files::read_file(path, {.max_bytes = max_bytes, .follow_links = false});
    if (text) return text;
    const std::string& code = text.error().code;
    // These two codes pass through unchanged because callers can act on them; what remains is
    // checked once more below and otherwise becomes "io_error".
    if (code == "not_found" || code == "too_large") return text;
    // A file standing where a folder should be (ENOTDIR) still means the file is not there.
    if (auto info = files::stat_nofollow(path); info && !info->exists)
      return fail("not_found", text.error().message);
    return std::unexpected(Error{"io_error", text.error().message});
  }

  // Walks the path from the front: "/a/b" tries "/", "/a" and "/a/b". Folders that already exist
  // keep their mode; only new ones are asked for with 0700.
  Result<void> create_folders(const fs::path& path) override {
    fs::path walked;
    for (const auto& part : path) {
      walked /= part;
      if (::mkdir(walked.c_str(), 0700) == 0) continue;
      if (errno != EEXIST) return std::unexpected(errno_error(errno, walked));
      struct stat st {};
      // stat follows links, so a symbolic link to a folder is accepted as a part of the path.
      if (::stat(walked.c_str(), &st) != 0) return std::unexpected(errno_error(errno, walked));
      if (!S_ISDIR(st.st_mode)) return fail("io_error", walked.string() + ": not a folder");
    }
    return {};
  }

  Result<std::unique_ptr<WritableFile>> create_truncated(const fs::path& path) override {
    // The mode counts only when the file is created; an existing file is emptied and keeps its
    // mode. A symbolic link as the last part makes the open fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(errno_error(errno, path));
    return std::unique_ptr<WritableFile>(std::make_unique<LinuxWritableFile>(fd, path));
  }

  Result<void> rename_over(const fs::path& from, const fs::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno_error(errno, to));
    // The new name must reach the disk too, or a power loss could bring the old file back after the
    // program went on as if it were replaced.
    fs::path parent = to.parent_path();
    // A bare name such as "state" has an empty parent, which stands for the current folder.
    if (parent.empty()) parent = ".";
    const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }
};

}  // namespace

AppDataFolder AppDataFolder::for_user(std::string identifier) {
  AppDataFolder f;
  f.identifier_ = std::move(identifier);
  return f;
}

// An empty folder counts as not set, and with no identifier either, resolve then answers
// "not_found".
AppDataFolder AppDataFolder::at(fs::path folder) {
  AppDataFolder f;
  f.fixed_ = std::move(folder);
  return f;
}

Result<fs::path> AppDataFolder::resolve() const {
  if (!fixed_.empty()) return fixed_;
  if (identifier_.empty()) return fail("not_found", "no application identifier");
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over and HOME is tried. With XDG_DATA_HOME=/data and
  // identifier "app" the result is /data/app; with only HOME=/home/u it is
  // /home/u/.local/share/app.
  if (data != nullptr && *data == '/') return fs::path(data) / identifier_;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return fs::path(home) / ".local/share" / identifier_;
  return fail("not_found", "neither XDG_DATA_HOME nor HOME names an absolute folder");
}

Result<void> replace_whole_file(StateFiles& files, const fs::path& target, const fs::path& temp,
                                std::string_view data) {
  const fs::path folder = target.parent_path();
  // Both names must share one folder, because rename cannot move a file between file systems.
  if (folder.empty() || temp.parent_path() != folder) return fail("invalid_input", target.string());
  if (auto made = files.create_folders(folder); !made) return made;
  auto file = files.create_truncated(temp);
  if (!file) return std::unexpected(file.error());
  if (auto w = (*file)->write(data); !w) return w;
  // The data must be on disk before the rename, or a power loss could leave the new name on a file
  // with missing contents. Each failure up to here returns before the rename, and the temporary
  // file stays behind to be truncated by the next attempt.
  if (auto f = (*file)->flush(); !f) return f;
  if (auto c = (*file)->close(); !c) return c;
  return files.rename_over(temp, target);
}

std::unique_ptr<StateFiles> make_linux_state_files() { return std::make_unique<LinuxStateFiles>(); }

}  // namespace vuvo::platform
