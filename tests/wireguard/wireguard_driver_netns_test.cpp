// The driver stand-in against a real WireGuard peer: wireguard-go in the provider namespace, set up
// with wg; the adapter on the client side made, configured and raised through the platform driver.
#include <sys/socket.h>

#include "support/files.h"
#include "wireguard/wg_netns_fixture.h"

namespace vuvo::wgtest {
namespace {

using platform::WireGuardAdapterState;

// Runs in the client namespace, where the fixture's SetUp leaves the test thread. The tests load
// the program copy in service_dir_ through the driver and ask for an adapter named "ROZI VIR",
// whose network device is vuvo-wg. They then compare what the driver reports with what the system
// shows: links, processes, files and the server peer's own view.
class WireGuardDriverNetns : public WireGuardNetns {
 protected:
  // A failed load is recorded with its error code and comes back as null, so callers assert on the
  // pointer before they use it.
  std::shared_ptr<platform::WireGuardLibrary> load() {
    auto library = driver_->load(service_dir_ / "wireguard-go", platform::kWireGuardProgramSha256);
    EXPECT_TRUE(library.has_value()) << (library ? "" : library.error().code);
    return library ? *library : nullptr;
  }

  // Address and route by hand here; the connection routine does this through the IP helper.
  void address_and_route(const std::string& dev) {
    // The adapter must be up first, as the kernel refuses routes through a device that is down. A
    // /32 address brings no route to its neighbours, so both targets get their own. Without the
    // one to kControl, the HTTPS request would leave by the physical default route.
    ASSERT_EQ(sh("ip addr add " + std::string(kClientTunnel) + "/32 dev " + dev), 0);
    ASSERT_EQ(sh("ip route add " + std::string(kServerTunnel) + "/32 dev " + dev), 0);
    ASSERT_EQ(sh("ip route add " + std::string(kControl) + "/32 dev " + dev), 0);
  }

  // Returns the body, or "error ..." with the reason, so a failed comparison in the test shows why
  // the request failed.
  std::string https_get() {
    // The name the certificate is for, pinned to the address behind the tunnel.
    httplib::SSLClient named(kControlHost, 443);
    named.set_ca_cert_path(ca_file_.c_str());
    // Only the address is replaced: the certificate is still checked against kControlHost. The
    // provider's nftables rule then turns port 443 into the TLS fixture's real port.
    named.set_hostname_addr_map({{kControlHost, kControl}});
    named.set_connection_timeout(5);
    auto result = named.Get("/api/vpn-client/v1/public-ip");
    return result ? result->body : std::string("error ") + httplib::to_string(result.error());
  }
};

TEST_F(WireGuardDriverNetns, CarriesPingAndHttpsAndReportsTheHandshake) {
  auto library = load();
  ASSERT_TRUE(library);
  // Lower bound for the handshake time, taken before the adapter exists.
  const auto before = std::chrono::system_clock::now();
  auto adapter = library->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().code << " " << adapter.error().message;
  auto& a = **adapter;
  EXPECT_EQ(a.system_name(), "vuvo-wg");
  EXPECT_EQ(capture("ip -o link show dev vuvo-wg | grep -o 'alias .*'"), "alias ROZI VIR");
  // The IP helper finds the adapter by its alias, not by its device name, and must arrive at the
  // same LUID.
  EXPECT_EQ(a.luid(), *ip_helper_->alias_to_luid("ROZI VIR"));
  EXPECT_EQ(*a.state(), WireGuardAdapterState::down);

  // Before any packet: no handshake.
  ASSERT_TRUE(a.set_configuration(client_configuration(0)).has_value());
  auto peers = a.peers();
  ASSERT_TRUE(peers.has_value());
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->front().public_key, key_bytes(server_keys_.public_hex));
  // Zero stands for "no handshake yet"; a configured peer is listed all the same.
  EXPECT_EQ(peers->front().last_handshake, 0u);

  ASSERT_TRUE(a.set_state(WireGuardAdapterState::up).has_value());
  EXPECT_EQ(*a.state(), WireGuardAdapterState::up);
  address_and_route("vuvo-wg");
  // WireGuard shakes hands only when there is something to send, so this first packet sets off the
  // handshake examined below.
  EXPECT_EQ(sh("ping -c 1 -W 3 " + std::string(kServerTunnel)), 0);
  EXPECT_EQ(https_get(), public_ip_body_);
  EXPECT_EQ(last_remote(), kClientTunnel) << "the request did not come through the tunnel";

  peers = a.peers();
  ASSERT_TRUE(peers.has_value());
  auto handshake = platform::from_windows_file_time(peers->front().last_handshake);
  ASSERT_TRUE(handshake.has_value());
  // The second of slack allows for times kept in whole seconds: with a start at 12.7 s, a
  // handshake at 12.9 s reported as 12 still passes.
  EXPECT_GE(*handshake, before - std::chrono::seconds(1));
  EXPECT_LE(*handshake, std::chrono::system_clock::now() + std::chrono::seconds(1));

  // The server's own view agrees: it saw our key and a handshake.
  EXPECT_NE(capture(in_provider("wg show " + server_name() + " latest-handshakes")).find(client_keys_.public_b64),
            std::string::npos);

  ASSERT_TRUE(a.set_state(WireGuardAdapterState::down).has_value());
  // Bound to the device with -I, because an unbound ping would now follow the physical default
  // route to the provider, which could answer for the tunnel address itself.
  EXPECT_NE(sh("ping -c 1 -W 1 -I vuvo-wg " + std::string(kServerTunnel)), 0);
}

TEST_F(WireGuardDriverNetns, ClosingTheAdapterEndsItsProcessDeviceAndSocket) {
  auto library = load();
  ASSERT_TRUE(library);
  auto adapter = library->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value());
  // The count matches the service folder's path, so the server peer, started from /usr/bin, is not
  // in it.
  EXPECT_EQ(wireguard_go_count(), 1);
  EXPECT_TRUE(device_exists("vuvo-wg"));
  // The record names this adapter's own control socket; other tests' sockets share the folder.
  auto record = vuvo::files::read_file(root_ / "run" / "vuvo" / "wireguard" / "vuvo-wg", {.max_bytes = 512});
  ASSERT_TRUE(record.has_value());
  // The socket path is the record's first line; without a newline the whole text is taken.
  const fs::path socket = record->substr(0, record->find('\n'));
  EXPECT_TRUE(fs::exists(socket)) << socket;
  (*adapter)->close();
  // Checked straight after close() with no waiting: the process must be gone by the time the call
  // returns.
  EXPECT_EQ(wireguard_go_count(), 0);
  EXPECT_FALSE(device_exists("vuvo-wg"));
  EXPECT_FALSE(fs::exists(socket)) << socket;
  EXPECT_FALSE(fs::exists(root_ / "run" / "vuvo" / "wireguard" / "vuvo-wg"));
  // The name is free again at once.
  auto again = library->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Dropping the last reference closes it too.
  again->reset();
  EXPECT_EQ(wireguard_go_count(), 0);
  EXPECT_FALSE(device_exists("vuvo-wg"));
}

TEST_F(WireGuardDriverNetns, OpenedByNameAnotherProcessSetsItDownAndLeavesIt) {
  auto library = load();
  ASSERT_TRUE(library);
  auto adapter = library->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value());
  ASSERT_TRUE((*adapter)->set_configuration(client_configuration(0)).has_value());
  ASSERT_TRUE((*adapter)->set_state(WireGuardAdapterState::up).has_value());

  // What the recovery tool does: its own driver and library, the adapter by its name.
  auto tool_driver = platform::make_linux_wireguard_driver(*launcher_, *ip_helper_, random_, {.root = root_});
  auto tool_library = tool_driver->load(service_dir_ / "wireguard-go", platform::kWireGuardProgramSha256);
  ASSERT_TRUE(tool_library.has_value());
  auto opened = (*tool_library)->open_adapter("ROZI VIR");
  ASSERT_TRUE(opened.has_value()) << opened.error().code;
  // Both handles stand for one device, although the second driver shares only root_, the launcher,
  // the IP helper and the random source with the first.
  EXPECT_EQ((*opened)->luid(), (*adapter)->luid());
  ASSERT_TRUE((*opened)->set_state(WireGuardAdapterState::down).has_value());
  EXPECT_TRUE((*opened)->peers().has_value());
  (*opened)->close();
  // The creator's handle last set the state to up itself, so reading down here shows that state()
  // reflects the device and not its own last call.
  EXPECT_EQ(*(*adapter)->state(), WireGuardAdapterState::down);
  EXPECT_TRUE(device_exists("vuvo-wg"));
  // Closing an opened handle gives up only that handle; the process ends when the creator's
  // adapter is closed.
  EXPECT_EQ(wireguard_go_count(), 1);

  EXPECT_EQ((*tool_library)->open_adapter("VUVO-OpenVPN").error().code, "not_found");
}

TEST_F(WireGuardDriverNetns, AProgramThatDiffersFromThePinNeverRuns) {
  const fs::path changed = service_dir_ / "wireguard-go";
  {
    // One byte appended at the end is enough to change the hash while the rest of the program
    // stays as it was.
    std::FILE* f = std::fopen(changed.c_str(), "ab");
    std::fputc(0, f);
    std::fclose(f);
  }
  auto library = driver_->load(changed, platform::kWireGuardProgramSha256);
  ASSERT_FALSE(library.has_value());
  EXPECT_EQ(library.error().code, "backend_hash_mismatch");
  // A file that is absent has its own code, distinct from one with the wrong contents.
  EXPECT_EQ(driver_->load(service_dir_ / "missing", platform::kWireGuardProgramSha256).error().code,
            "backend_missing");

  // Swapped after the load: the launcher hashes what it runs, so nothing starts.
  fs::copy_file(shipped_program(), changed, fs::copy_options::overwrite_existing);
  // With the unchanged copy back in place the load succeeds, so the failure below can only come
  // from the change made after it.
  auto loaded = driver_->load(changed, platform::kWireGuardProgramSha256);
  ASSERT_TRUE(loaded.has_value());
  std::FILE* f = std::fopen(changed.c_str(), "ab");
  std::fputc(0, f);
  std::fclose(f);
  auto adapter = (*loaded)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_FALSE(adapter.has_value());
  EXPECT_EQ(adapter.error().code, "adapter_failed");
  // The refusal must leave nothing half made: no device and no process.
  EXPECT_FALSE(device_exists("vuvo-wg"));
  EXPECT_EQ(wireguard_go_count(), 0);
}

TEST_F(WireGuardDriverNetns, AnAdapterNameInUseIsRefused) {
  // Takes the device name with an unrelated tun device that has no alias, so the clash is over
  // vuvo-wg and not over "ROZI VIR".
  ASSERT_EQ(sh("ip tuntap add dev vuvo-wg mode tun"), 0);
  auto library = load();
  ASSERT_TRUE(library);
  auto adapter = library->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_FALSE(adapter.has_value());
  EXPECT_EQ(adapter.error().code, "adapter_exists");
  EXPECT_EQ(wireguard_go_count(), 0);
}

}  // namespace
}  // namespace vuvo::wgtest
