#include "openvpn_tunnel/linux_host.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "support/files.h"

namespace vuvo::openvpn_tunnel {
namespace {

constexpr std::size_t kMaxInterfaceRows = 512;
constexpr std::size_t kMaxAddressRows = 1024;
constexpr std::size_t kMaxProgramBytes = 64ull << 20;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signal_pidfd(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::optional<std::filesystem::path> executable_of(pid_t pid) {
  std::array<char, 4096> buffer{};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(n)));
}

}  // namespace

int restrict_folder_to_root(const std::filesystem::path& folder) {
  if (::chown(folder.c_str(), 0, 0) != 0) return errno == 0 ? 1 : errno;
  if (::chmod(folder.c_str(), 0700) != 0) return errno == 0 ? 1 : errno;
  return 0;
}

std::optional<Sha256Digest> LinuxOpenVpnHost::pin_of(std::string_view file) const {
  for (const auto& [name, digest] : settings_.pins) {
    if (name == file) return digest;
  }
  return std::nullopt;
}

Result<void> LinuxOpenVpnHost::verify_openvpn_binaries(const std::filesystem::path& service_folder) {
  if (settings_.pins.empty()) return fail("openvpn_missing", "no program pins");
  for (const auto& [name, digest] : settings_.pins) {
    auto bytes = files::read_file(service_folder / "openvpn" / name, files::ReadOptions{kMaxProgramBytes, false});
    if (!bytes) return fail("openvpn_missing", name);
    if (sha256(*bytes) != digest) return fail("openvpn_hash_mismatch", name);
  }
  return ok();
}

Result<std::filesystem::path> LinuxOpenVpnHost::prepare_openvpn_runtime_folder(
    const std::filesystem::path& service_folder, OpenVpnRole role) {
  const auto folder = service_folder / runtime_folder_name_for(role);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("runtime_failed", ec.message());
  auto info = files::stat_nofollow(folder);
  if (!info || !info->exists) return fail("runtime_failed");
  if (info->is_symlink) return fail("unsafe_runtime");
  if (!info->is_directory) return fail("runtime_failed");
  if (restrict_folder_to_root(folder) != 0) return fail("runtime_acl_failed");
  return folder;
}

Result<platform::ToolRun> LinuxOpenVpnHost::run_tap_tool(const std::filesystem::path& tool,
                                                         const std::vector<std::string>& arguments) {
  platform::ProcessSpec spec;
  spec.program = tool;
  spec.arguments = arguments;
  spec.standard_output = platform::StdStream::piped;
  spec.expected_sha256 = pin_of(tool.filename().string());
  if (!spec.expected_sha256) return fail("hash_mismatch", "the tap tool has no pin");
  return platform::run_tool(launcher_, spec, platform::deadline_after(std::chrono::seconds(30)));
}

std::string LinuxOpenVpnHost::device_name_for(std::string_view adapter_name) {
  const auto it = settings_.device_names.find(adapter_name);
  return it == settings_.device_names.end() ? std::string(adapter_name) : it->second;
}

std::optional<AdapterHandle> LinuxOpenVpnHost::find_adapter_by_alias(std::string_view name) {
  auto table = ip_.interface_table();
  if (!table || table->size() > kMaxInterfaceRows) return std::nullopt;
  const std::string device = device_name_for(name);
  for (const platform::InterfaceRow& row : *table) {
    if ((row.alias == name || row.name == device) && row.oper_status == platform::OperStatus::up)
      return AdapterHandle{row.luid, row.index, row.name};
  }
  return std::nullopt;
}

Result<Ipv4> LinuxOpenVpnHost::wait_for_adapter_ipv4(std::uint32_t index) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.address_wait;
  while (true) {
    auto table = ip_.unicast_address_table();
    if (table && !table->empty() && table->size() <= kMaxAddressRows) {
      for (const platform::UnicastAddressRow& row : *table) {
        if (row.interface_index == index && row.state == platform::AddressState::preferred &&
            row.address != Ipv4{} && !in_prefix(row.address, Ipv4{{169, 254, 0, 0}}, 16))
          return row.address;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("adapter_address_failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<void> LinuxOpenVpnHost::set_tunnel_interface_metric(std::uint64_t luid) {
  auto entry = ip_.get_ip_interface(luid);
  if (!entry) return fail("dns_interface_failed");
  entry->use_automatic_metric = false;
  entry->metric = 1;
  if (!ip_.set_ip_interface(luid, *entry)) return fail("dns_interface_failed");
  return ok();
}

Result<void> stop_processes_running(const std::filesystem::path& program) {
  std::error_code ec;
  const auto wanted = std::filesystem::weakly_canonical(program, ec);
  if (ec) return ok();  // nothing can run from a folder that cannot be resolved
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return fail("cleanup_query_failed", "process list");
  std::vector<int> stopped;
  bool refused = false;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == ::getpid()) continue;
    // Held first, checked second: the identity checked is the one signalled.
    const int fd = open_pidfd(static_cast<pid_t>(pid));
    if (fd < 0) continue;
    const auto exe = executable_of(static_cast<pid_t>(pid));
    if (!exe || *exe != wanted) {
      ::close(fd);
      continue;
    }
    if (signal_pidfd(fd, SIGKILL) != 0 && errno != ESRCH) refused = true;
    stopped.push_back(fd);
  }
  ::closedir(proc);
  // Gone means gone: the adapters they held are deleted next.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int fd : stopped) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 50) == 0 && std::chrono::steady_clock::now() < deadline) {
    }
    if ((p.revents & POLLIN) == 0) refused = true;
    ::close(fd);
  }
  if (refused) return fail("cleanup_query_failed", "an openvpn process could not be stopped");
  return ok();
}

Result<std::string> LinuxStaleQuery::run(const std::filesystem::path& openvpn_program,
                                         const std::vector<std::string>& adapter_names) {
  if (auto stopped = stop_processes_running(openvpn_program); !stopped) return std::unexpected(stopped.error());
  auto table = ip_.interface_table();
  if (!table) return fail("cleanup_query_failed", "interface table");
  std::string printed;
  for (const platform::InterfaceRow& row : *table) {
    for (const std::string& name : adapter_names) {
      const auto device = device_names_.find(name);
      if (row.name == (device == device_names_.end() ? name : device->second)) {
        printed += row.alias;
        printed += '\n';
      }
    }
  }
  return printed;
}

}  // namespace vuvo::openvpn_tunnel
