#pragma once
// Starting a verified installation package with administrator rights, without waiting for it.
//
// Linux stand-in: the package is a Windows PE image, which Linux cannot execute; the package runner
// (a program shipped beside the desktop program) plays the part of the system loading and running
// it. The runner is started as root (directly when this process is root, through pkexec otherwise)
// with the path of the sealed copy of the verified bytes, so what runs is what was verified. The
// launch counts as done once the runner reports on its standard output that it holds the package;
// the package then goes on alone.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sealed_file.h"
#include "support/error.h"
#include "support/hex.h"

namespace vuvo::platform {

class PackageLauncher {
 public:
  virtual ~PackageLauncher() = default;
  // Error codes: "cancelled" (the administrator's consent was not given), "launch_failed".
  virtual Result<void> launch_elevated(const SealedFile& package, const std::vector<std::string>& arguments) = 0;
};

struct LinuxPackageLauncherOptions {
  std::filesystem::path runner;               // the package runner program
  std::filesystem::path pkexec = "/usr/bin/pkexec";
  bool always_ask = false;                    // go through pkexec even as root (tests)
};

// The line the runner prints once it holds the package.
inline constexpr std::string_view kPackageStarted = "package-started";

std::unique_ptr<PackageLauncher> make_linux_package_launcher(LinuxPackageLauncherOptions options);

}  // namespace vuvo::platform
