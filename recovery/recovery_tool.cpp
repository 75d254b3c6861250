#include "recovery/recovery_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

#include "manager/multihop_marker.h"
#include "service_protocol/update_guard_intent.h"

namespace vuvo::recovery {
namespace {

namespace code = platform::fwcode;

// Each step runs only when the one before it succeeded. The tunnels go first (steps 2 and 3) while the
// firewall still blocks every other way out; the firewall objects go only after them.
int remove_vuvo_owned(RecoveryParts& parts, std::ostream& out, std::ostream& err) {
  // 1. The own folder stands for the service directory.
  const auto own = parts.own_executable ? parts.own_executable() : std::nullopt;
  if (!own || own->parent_path().empty()) return 3;
  const std::filesystem::path folder = own->parent_path();

  // 2. Nothing of the firewall has been touched yet, so a failure here keeps the guard in force.
  if (auto cleaned = parts.clean_openvpn(folder); !cleaned) {
    err << kOpenVpnFailedLine << '\n';
    return 1;
  }

  // 3. Best effort; the run goes on whatever happens.
  if (parts.wireguard_down) parts.wireguard_down(folder);

  // 4. The update-guard marker, when it is there to be seen. Deleted through a link's own entry,
  // never what it points at.
  const auto guard_marker = folder / service_protocol::kUpdateGuardFileName;
  struct stat st {};
  if (::lstat(guard_marker.c_str(), &st) == 0 && ::unlink(guard_marker.c_str()) != 0) return 1;

  // 5. The firewall objects.
  if (auto removed = remove_owned_wfp_objects(parts.wfp); !removed) {
    err << "VUVO-owned WFP cleanup failed (code " << format_code(removed.error()) << ").\n";
    return 1;
  }

  // 6. The multi-hop marker; one that is not there counts as removed.
  const auto multihop_marker = folder / manager::kMultihopMarkerFile;
  if (::unlink(multihop_marker.c_str()) != 0 && errno != ENOENT) {
    err << kMultihopMarkerFailedLine << '\n';
    return 1;
  }

  out << kRemovedLine << '\n';
  return 0;
}

}  // namespace

std::string format_code(WinCode c) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", c);
  return text;
}

int run_recovery_tool(std::span<const std::string> arguments, RecoveryParts& parts, std::ostream& out,
                      std::ostream& err) {
  int exit_code = 2;
  const std::string_view argument = arguments.size() == 1 ? std::string_view(arguments[0]) : std::string_view{};
  if (argument == "--status") {
    auto active = parts.wfp.is_guard_block_active();
    if (active) {
      out << "guard_active=" << (*active ? "true" : "false") << '\n';
      exit_code = 0;
    } else {
      err << "WFP status unavailable (" << format_code(active.error()) << ").\n";
      exit_code = 1;
    }
  } else if (argument == "--update-status") {
    // The installer takes only exit code 0 with the true line as an armed guard; a failed probe
    // prints nothing.
    auto active = parts.wfp.is_update_boot_deny_installed();
    if (active) out << "update_guard_active=" << (*active ? "true" : "false") << '\n';
    exit_code = active && *active ? 0 : 1;
  } else if (argument == "--remove-vuvo-owned") {
    exit_code = remove_vuvo_owned(parts, out, err);
  } else {
    err << kUsageLine << '\n';
  }
  out.flush();
  err.flush();
  return exit_code;
}

platform::FwResult<void> remove_owned_wfp_objects(wfp::Wfp& wfp) {
  // Without a stored address the guard reset deletes and never re-applies. The tool never stores one;
  // cleared here so that holds whoever calls this.
  wfp.store_user_session_address(std::nullopt);
  // The boot-time filters first: while they go, the runtime guard still blocks everything.
  if (auto a = wfp.remove_maximum_boot_deny(); !a) return a;
  if (auto b = wfp.remove_update_boot_deny(); !b) return b;
  // Every runtime filter in one transaction: the blocks and all their exceptions go at one moment,
  // and a failure leaves every one of them in place.
  if (auto c = wfp.reset_guard_filters(); !c) return c;
  // The containers last. A sublayer that still holds another program's filter is in use: its delete
  // fails, and the provider stays with it.
  const WinCode d = wfp::run_wfp_transaction(wfp.firewall(), [](platform::FirewallSession& s) -> WinCode {
    const WinCode sublayer = s.delete_sublayer(wfp::kSublayerKey);
    if (sublayer != code::kSuccess && sublayer != code::kSublayerNotFound) return sublayer;
    const WinCode provider = s.delete_provider(wfp::kProviderKey);
    if (provider != code::kSuccess && provider != code::kProviderNotFound) return provider;
    return code::kSuccess;
  });
  if (d != code::kSuccess) return std::unexpected(d);
  return {};
}

void set_wireguard_adapter_down(platform::WireGuardDriver& driver, const std::filesystem::path& own_folder,
                                const Sha256Digest& pin) {
  // The load hashes the file against the pin before anything of it is used; a differing file is
  // refused there.
  auto library = driver.load(own_folder / platform::kWireGuardLibraryFile, pin);
  if (!library) return;
  auto adapter = (*library)->open_adapter(platform::kWireGuardAdapterName);
  if (!adapter) return;
  (void)(*adapter)->set_state(platform::WireGuardAdapterState::down);
  // An opened adapter is only let go: it stays in place, down.
  (*adapter)->close();
}

}  // namespace vuvo::recovery
