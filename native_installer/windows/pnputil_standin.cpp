// vuvo-pnputil: the Linux stand-in for the system's driver-package tool at
// <system folder>/pnputil.exe, as far as the installer uses it: "/add-driver <information file>".
// The package file must exist and the TUN driver must be usable (the platform's driver-add step).
// Exit codes: 0 added, 1 failed (reason on stderr), 2 usage.
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/random.h"
#include "platform/tap.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "/add-driver") {
    std::fputs("usage: pnputil /add-driver INF_FILE\n", stderr);
    return 2;
  }
  vuvo::platform::SystemRandom random;
  auto adapters = vuvo::platform::make_linux_tap_adapters(random);
  auto added = adapters->add_driver(std::string(argv[2]));
  if (!added) {
    std::fprintf(stderr, "pnputil: %s: %s\n", added.error().code.c_str(), added.error().message.c_str());
    return 1;
  }
  return 0;
}
