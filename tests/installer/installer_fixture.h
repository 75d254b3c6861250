#pragma once
// Pieces shared by the installer's tests: a temporary system root, programs run with exact argv and
// captured output (optionally as another user), and small file helpers.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vuvo::installer::test {

namespace fs = std::filesystem;

// A fresh system root, root-owned 0755, removed at the end.
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/vuvo-installer-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made;
    ::chmod(path_.c_str(), 0755);
  }
  ~TempRoot() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs `program` with exactly these arguments and environment; as `uid` (and its gid) when given.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment,
                              std::optional<uid_t> uid = std::nullopt) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    if (uid) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
    }
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  // Both pipes are small here; reading one after the other is enough for the short outputs we expect.
  run.out = drain(out[0]);
  run.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const fs::path& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

inline struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A POSIX access-list attribute granting user 65534 rwx: something the owned-folder step must take
// away. Version 2 header, then (tag, perm, id) entries: USER_OBJ, USER 65534, GROUP_OBJ, MASK, OTHER.
inline std::string posix_acl_blob() {
  std::string blob;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) blob += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    blob += static_cast<char>(tag & 0xFF);
    blob += static_cast<char>(tag >> 8);
    blob += static_cast<char>(perm & 0xFF);
    blob += static_cast<char>(perm >> 8);
    u32(id);
  };
  u32(2);
  entry(0x01, 7, 0xFFFFFFFF);
  entry(0x02, 7, 65534);
  entry(0x04, 5, 0xFFFFFFFF);
  entry(0x10, 7, 0xFFFFFFFF);
  entry(0x20, 5, 0xFFFFFFFF);
  return blob;
}

// A process leading its own Linux session as `uid`, until killed.
class SessionLeader {
 public:
  explicit SessionLeader(uid_t uid) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      for (;;) ::pause();
    }
    // Wait until it leads its session.
    for (int i = 0; i < 200 && ::getsid(pid_) != pid_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~SessionLeader() { stop(); }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

}  // namespace vuvo::installer::test
