// vuvo-tapctl: the TAP adapter tool. The service ships it beside the OpenVPN program and runs it to
// create and delete the tunnel adapters; the installer runs it to add the driver.
//
//   vuvo-tapctl create [--hwid ID] --name NAME   prints the new adapter's braced GUID, then a line feed
//   vuvo-tapctl delete GUID                      removes the adapter carrying that GUID
//   vuvo-tapctl add-driver DRIVER_PACKAGE        makes sure the TUN driver is usable
//
// Exit code 0 on success, 1 on failure (the reason on stderr), 2 on a usage error.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random.h"
#include "platform/tap.h"

namespace {

int usage() {
  std::fputs("usage: vuvo-tapctl create [--hwid ID] --name NAME | delete GUID | add-driver DRIVER_PACKAGE\n", stderr);
  return 2;
}

int failed(const vuvo::Error& error) {
  std::fprintf(stderr, "vuvo-tapctl: %s: %s\n", error.code.c_str(), error.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  vuvo::platform::SystemRandom random;
  auto adapters = vuvo::platform::make_linux_tap_adapters(random);

  if (args[0] == "create") {
    std::string_view name;
    for (std::size_t i = 1; i < args.size(); i += 2) {
      if (i + 1 >= args.size()) return usage();
      if (args[i] == "--name") {
        name = args[i + 1];
      } else if (args[i] != "--hwid") {  // the hardware id names the Windows driver; one driver here
        return usage();
      }
    }
    if (name.empty()) return usage();
    auto created = adapters->create(name);
    if (!created) return failed(created.error());
    std::printf("%s\n", created->guid.c_str());
    return 0;
  }
  if (args[0] == "delete" && args.size() == 2) {
    auto removed = adapters->remove(args[1]);
    return removed ? 0 : failed(removed.error());
  }
  if (args[0] == "add-driver" && args.size() == 2) {
    auto added = adapters->add_driver(std::string(args[1]));
    return added ? 0 : failed(added.error());
  }
  return usage();
}
