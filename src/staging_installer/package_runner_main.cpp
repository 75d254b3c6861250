// The package runner: the Linux stand-in for the system loading an installation package. It runs
// as root, is given the path of the sealed copy of the verified package (never a plain file, whose
// bytes could change after the check), reports that it holds the package, and then does what the
// package does for an update: unpacks the installer program and the service payload it carries
// into a private folder and runs the installer's phases, Prepare then Apply.
//
// The package's cargo follows the marker "NullsoftInst" in its data section: "VUVOCARGO1", then
// entries of a 32-bit name length, the name (a relative path), a 64-bit size and the bytes, all
// little-endian, ended by a zero name length. It carries "vuvo_installer", "version" and files
// under "payload/". Marker and cargo are looked for only in the signed bytes, before the certificate
// table: the table is outside the image digest, so a cargo added there would run unsigned.
#define _GNU_SOURCE 1
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/package_launch.h"
#include "staging_installer/pe_image.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRefused = 2;

std::optional<std::string> read_sealed(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const int seals = ::fcntl(fd, F_GET_SEALS);
  const int needed = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  std::string bytes;
  if (seals >= 0 && (seals & needed) == needed) {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) bytes.clear();
  }
  ::close(fd);
  if (bytes.empty()) return std::nullopt;
  return bytes;
}

bool safe_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  for (const auto& part : fs::path(name)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

std::optional<std::map<std::string, std::string>> read_cargo(std::string_view package) {
  namespace pe = vuvo::staging_installer;
  const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(package.data()), package.size());
  auto layout = pe::read_pe_layout(file);
  if (!layout) return std::nullopt;
  const auto signed_bytes = pe::signed_contents(file, *layout);
  const auto marker = pe::find_package_marker(signed_bytes);
  if (!marker) return std::nullopt;
  std::string_view rest = package.substr(0, signed_bytes.size()).substr(*marker + pe::kPackageMarker.size());
  if (!rest.starts_with("VUVOCARGO1")) return std::nullopt;
  rest.remove_prefix(10);
  auto take = [&](std::size_t n) -> std::optional<std::uint64_t> {
    if (rest.size() < n) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(rest[i])) << (8 * i);
    rest.remove_prefix(n);
    return v;
  };
  std::map<std::string, std::string> entries;
  while (true) {
    auto name_length = take(4);
    if (!name_length) return std::nullopt;
    if (*name_length == 0) return entries;
    if (rest.size() < *name_length) return std::nullopt;
    std::string name(rest.substr(0, *name_length));
    rest.remove_prefix(*name_length);
    auto size = take(8);
    if (!size || rest.size() < *size || !safe_name(name) || entries.contains(name)) return std::nullopt;
    entries.emplace(std::move(name), std::string(rest.substr(0, *size)));
    rest.remove_prefix(*size);
  }
}

// Folders and files are given their modes explicitly, whatever the caller's file-creation mask:
// under a mask such as 002 they would otherwise be group-writable, and the installer refuses a
// payload that anyone but root could change.
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kProgramMode = 0700;

bool make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::chmod(path.c_str(), kFolderMode) == 0;
}

// `name` relative to `folder`; its missing parent folders are made first.
bool write_file(const fs::path& folder, const fs::path& name, std::string_view bytes, mode_t mode) {
  fs::path reached = folder;
  for (const auto& part : name.parent_path()) {
    if (!make_folder(reached /= part)) return false;
  }
  const fs::path target = folder / name;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || std::string_view(argv[1]) != "--package") return kRefused;
  std::vector<std::string> options(argv + 3, argv + argc);
  const bool update = !options.empty() && options.front() == "/UPDATE";

  auto package = read_sealed(argv[2]);
  if (!package) return kRefused;
  auto cargo = read_cargo(*package);
  if (!cargo || !cargo->contains("vuvo_installer") || !cargo->contains("version")) return kRefused;

  // The launcher waits for this line and nothing after it.
  std::printf("%s\n", std::string(vuvo::platform::kPackageStarted).c_str());
  std::fflush(stdout);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0) ::dup2(null_fd, 1);

  std::string folder_template = (fs::temp_directory_path() / "vuvo-package-XXXXXX").string();
  if (!::mkdtemp(folder_template.data())) return 1;
  const fs::path folder = folder_template;
  int result = 1;
  {
    bool written = ::chmod(folder.c_str(), kFolderMode) == 0;
    for (const auto& [name, bytes] : *cargo) {
      // The cargo keeps no file modes; a program (an ELF image or a script) is made executable, as
      // the installer installs programs by their mode and the service could not start otherwise.
      const bool program = name == "vuvo_installer" || bytes.starts_with("\x7f" "ELF") || bytes.starts_with("#!");
      written = write_file(folder, name, bytes, program ? kProgramMode : kFileMode) && written;
    }
    written = write_file(folder, "package.exe", *package, kFileMode) && written;
    const std::string version = cargo->at("version");
    const std::string installer = (folder / "vuvo_installer").string();
    if (written && update) {
      result = run({installer, "--phase", "Prepare", "--installer-path", (folder / "package.exe").string(),
                    "--expected-version", version});
      if (result == 0) {
        result = run({installer, "--phase", "Apply", "--payload", (folder / "payload").string(), "--expected-version",
                      version});
      }
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return result;
}
