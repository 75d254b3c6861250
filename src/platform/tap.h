#pragma once
// TAP adapters as the tap tool makes them. On Linux an adapter is a persistent TUN device named by
// adapter_names.h; it carries the braced GUID it was given as its interface alias, which is how it is
// found again for deletion and by the clean-up (Linux interfaces have no GUID of their own).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/random.h"
#include "support/error.h"

namespace vuvo::platform {

struct TapAdapter {
  std::string name;            // the product's adapter name
  std::string interface_name;  // the Linux name
  std::string guid;            // braced, upper case; empty when the interface carries none
  std::uint32_t index = 0;
};

class TapAdapters {
 public:
  virtual ~TapAdapters() = default;
  // Errors "invalid_name", "adapter_exists", "adapter_failed".
  virtual Result<TapAdapter> create(std::string_view adapter_name) = 0;
  // The adapter whose GUID this is (braces and letter case as given). Errors "invalid_guid",
  // "not_found", "adapter_failed".
  virtual Result<void> remove(std::string_view guid) = 0;
  // Every interface of this network namespace, with the GUID where its alias is one.
  virtual Result<std::vector<TapAdapter>> list() = 0;
  // The driver-add step: the driver package must exist, and the TUN driver must be usable here.
  // Errors "driver_package_missing", "driver_failed".
  virtual Result<void> add_driver(const std::filesystem::path& driver_package) = 0;
};

// Works in the network namespace of the calling thread.
std::unique_ptr<TapAdapters> make_linux_tap_adapters(Random& random);

}  // namespace vuvo::platform
