/*
 * Implements the host operations of the OpenVPN backend on Linux: checking the program files
 * against their SHA-256 pins, preparing the runtime folder, running the tap tool and looking up or
 * adjusting adapters. The pins in the settings serve both the check of all files and the single
 * tool run. Adapter lookups read whole kernel tables and refuse oversized ones instead of
 * searching a part of them.
 */
#include "openvpn_tunnel/linux_host.h"

#include <linux/rtnetlink.h>

#include <thread>

#include "openvpn_runtime/openvpn_runtime.h"
#include "platform/adapter_names.h"
#include "platform/linux/rtnetlink.h"
#include "platform/script_standins.h"
#include "support/files.h"

namespace vuvo::openvpn_tunnel {
namespace {

constexpr std::size_t kMaxInterfaceRows = 512;
constexpr std::size_t kMaxAddressRows = 1024;
// 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, the read limit for one program file.
constexpr std::size_t kMaxProgramBytes = 64ull << 20;

}  // namespace

LinuxHostSettings shipped_host_settings() {
  LinuxHostSettings settings;
  settings.pins = openvpn_runtime::openvpn_program_pins();
  return settings;
}

// Compares bare file names exactly, so callers pass a name without its folder. An empty result
// means there is no pin, which run_tap_tool treats as a refusal.
std::optional<Sha256Digest> LinuxOpenVpnHost::pin_of(std::string_view file) const {
  for (const auto& [name, digest] : settings_.pins) {
    if (name == file) return digest;
  }
  return std::nullopt;
}

Result<void> LinuxOpenVpnHost::verify_openvpn_binaries(const std::filesystem::path& service_folder) {
  // Without this test an empty pin list would run the loop zero times and report success with
  // nothing checked.
  if (settings_.pins.empty()) return fail("openvpn_missing", "no program pins");
  for (const auto& [name, digest] : settings_.pins) {
    auto bytes =
        files::read_file(service_folder / "openvpn" / name, files::ReadOptions{kMaxProgramBytes, false});
    // A read error of whatever cause is reported as a missing file, with its name; the first file
    // that fails ends the check.
    if (!bytes) return fail("openvpn_missing", name);
    if (sha256(*bytes) != digest) return fail("openvpn_hash_mismatch", name);
  }
  return ok();
}

Result<std::filesystem::path> LinuxOpenVpnHost::prepare_openvpn_runtime_folder(
    const std::filesystem::path& service_folder, OpenVpnRole role) {
  const auto folder = service_folder / runtime_folder_name_for(role);
  std::error_code ec;
  // An existing folder is no error here, and neither is a symbolic link that leads to one. That is
  // why the path is examined again below without following links, before its access rights are
  // changed.
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("runtime_failed", ec.message());
  auto info = files::stat_nofollow(folder);
  if (!info || !info->exists) return fail("runtime_failed");
  if (info->is_symlink) return fail("unsafe_runtime");
  if (!info->is_directory) return fail("runtime_failed");
  if (platform::restrict_folder_to_root(folder) != 0) return fail("runtime_acl_failed");
  return folder;
}

Result<platform::ToolRun> LinuxOpenVpnHost::run_tap_tool(const std::filesystem::path& tool,
                                                         const std::vector<std::string>& arguments) {
  platform::ProcessSpec spec;
  spec.program = tool;
  spec.arguments = arguments;
  spec.standard_output = platform::StdStream::piped;
  spec.expected_sha256 = pin_of(tool.filename().string());
  // An unpinned tool is refused before the launcher is called; otherwise the spec would go out
  // with no expected hash.
  if (!spec.expected_sha256) return fail("hash_mismatch", "the tap tool has no pin");
  return platform::run_tool(launcher_, spec, platform::deadline_after(std::chrono::seconds(30)));
}

std::string LinuxOpenVpnHost::device_name_for(std::string_view adapter_name) {
  return platform::linux_interface_name(adapter_name);
}

std::vector<std::string> LinuxOpenVpnHost::adapter_identities(std::string_view adapter_name) {
  std::vector<std::string> names{std::string(adapter_name)};
  auto found = platform::find_adapters_by_name(adapters_, names);
  std::vector<std::string> identities;
  // A failed lookup and a name without adapters both give an empty list, so the caller cannot tell
  // them apart.
  if (found) {
    for (const platform::TapAdapter& a : *found) identities.push_back(a.guid);
  }
  return identities;
}

std::optional<AdapterHandle> LinuxOpenVpnHost::find_adapter_by_alias(std::string_view name) {
  auto table = ip_.interface_table();
  if (!table || table->size() > kMaxInterfaceRows) return std::nullopt;
  const std::string device = device_name_for(name);
  for (const platform::InterfaceRow& row : *table) {
    // Either name is enough: the alias as given, or the device name derived from it. The interface
    // must also be up, so an existing adapter that is down counts as not found.
    if ((row.alias == name || row.name == device) && row.oper_status == platform::OperStatus::up)
      return AdapterHandle{row.luid, row.index, row.name};
  }
  return std::nullopt;
}

Result<Ipv4> LinuxOpenVpnHost::wait_for_adapter_ipv4(std::uint32_t index) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.address_wait;
  // Woken by the kernel's address announcements, so the address is taken the moment openvpn sets it.
  platform::rtnl::Announcements announced(RTMGRP_IPV4_IFADDR);
  while (true) {
    auto table = ip_.unicast_address_table();
    // An unreadable, empty or oversized table counts as no address yet and is read again until the
    // deadline.
    if (table && !table->empty() && table->size() <= kMaxAddressRows) {
      for (const platform::UnicastAddressRow& row : *table) {
        if (row.interface_index == index && row.state == platform::AddressState::preferred &&
            row.address != Ipv4{} && !in_prefix(row.address, Ipv4{{169, 254, 0, 0}}, 16))
          return row.address;
      }
    }
    // Tested after the look, so the table is read at least once even when address_wait is zero.
    if (std::chrono::steady_clock::now() >= deadline) return fail("adapter_address_failed");
    announced.wait(deadline, std::chrono::milliseconds(100));
  }
}

// Reads the interface entry, changes the two metric fields and writes it back, which leaves its
// other settings as they were read. The automatic metric is turned off along with it so that the
// fixed value 1 applies, a low metric being the preferred one.
Result<void> LinuxOpenVpnHost::set_tunnel_interface_metric(std::uint64_t luid) {
  auto entry = ip_.get_ip_interface(luid);
  if (!entry) return fail("dns_interface_failed");
  entry->use_automatic_metric = false;
  entry->metric = 1;
  if (!ip_.set_ip_interface(luid, *entry)) return fail("dns_interface_failed");
  return ok();
}

}  // namespace vuvo::openvpn_tunnel
