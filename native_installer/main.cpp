// vuvo_installer: one phase of the service's installation, update or removal per run, as root. The
// outcome is the exit code, at most one line on standard error and the result file.
#include <unistd.h>

#include <string_view>
#include <vector>

#include "native_installer/options.h"
#include "native_installer/phase_runner.h"
#include "native_installer/phases.h"
#include "platform/system_root.h"

int main(int argc, char** argv) {
  using namespace vuvo;
  // The program name in argv[0] is left out because the parser steps through name and value pairs
  // from the first element; keeping it would put each option name in a value's place.
  std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto root = platform::system_root_from_environment();

  platform::EmulatedServiceManager services(root);
  auto registry = platform::make_linux_registry(platform::registry_hives(root));
  auto console = platform::make_linux_console_identity(root);
  platform::SystemClock clock;
  auto launcher = platform::make_linux_process_launcher();
  const installer::InstallerPaths paths = installer::installer_paths(root);
  installer::InstallerPhaseSteps steps(installer::PhaseEnvironment{
      paths, *registry, installer::linux_user_registry(root), *console, *launcher, clock,
      installer::built_in_legacy_releases()});
  // The context keeps references to the registry, service manager, console, clock and steps, not
  // copies, so these locals have to be built before it and live until the run returns.
  installer::InstallerContext context{paths,  *registry, services, *console,
                                      clock,  steps,     installer::web_runtime_library_dirs()};

  return installer::run_installer(
      arguments,
      [&](const installer::InstallerOptions& options) {
        return installer::run_installer_phase(options, context);
      },
      [](std::string_view line) {
        std::size_t done = 0;
        while (done < line.size()) {
          // One write may take only part of the line, so the loop goes on from the bytes already
          // taken. Zero or an error ends it; the exit code still reports the failure.
          const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      });
}
