#pragma once
// The one mapping between the product's adapter names and Linux interface names. Linux allows at most
// 15 characters and no spaces, so the product's names cannot be used as they stand; every facility
// (tunnel adapters, the tap tool, the clean-up, the recovery tool) goes through these two functions
// so that all of them find the same interfaces.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vuvo::platform {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAdapterNameTable{{
    {"VUVO-OpenVPN", "vuvo-ovpn"},
    {"VUVO-OpenVPN-Exit", "vuvo-ovpn-x"},
    {"ROZI VIR", "vuvo-wg"},
}};

// A name usable as a Linux interface name as it stands.
inline bool is_linux_interface_name(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == ':' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return true;
}

// The interface name of a product adapter; a name outside the table passes unchanged when Linux
// accepts it. Nothing (empty) when there is no usable name.
inline std::string linux_interface_name(std::string_view adapter_name) {
  for (const auto& [product, system] : kAdapterNameTable)
    if (product == adapter_name) return std::string(system);
  return is_linux_interface_name(adapter_name) ? std::string(adapter_name) : std::string();
}

// The product's name of an interface: the table read backwards, else the interface name itself.
inline std::string adapter_name_of(std::string_view interface_name) {
  for (const auto& [product, system] : kAdapterNameTable)
    if (system == interface_name) return std::string(product);
  return std::string(interface_name);
}

}  // namespace vuvo::platform
