// An adapter goes with the process that created it: a driver made after its creator died (killed, so
// nothing of it closed the adapter) removes the creator's wireguard-go, device, socket, record, endpoint
// rule and DNS settings; the adapters of live creators and records that do not name the very
// processes they were written for stay.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/linux/trusted_file.h"
#include "wg_netns_fixture.h"

namespace vuvo::wgtest {
namespace {

constexpr const char* kHelperTest = "WireGuardOrphanHelper.DISABLED_HoldsAnAdapterUntilKilled";
constexpr const char* kRootFlag = "--orphan-root=";
constexpr const char* kProgramFlag = "--orphan-program=";

// gtest's own main hides argv; the helper finds its flags in the kernel's copy.
std::string own_flag(std::string_view flag) {
  std::ifstream in("/proc/self/cmdline");
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = all.find('\0', at);
    const std::string_view arg(all.data() + at, (end == std::string::npos ? all.size() : end) - at);
    if (arg.starts_with(flag)) return std::string(arg.substr(flag.size()));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return {};
}

// Run by the test below as a child: creates an adapter in the namespace and root it was started for,
// gives it DNS settings, reports "ready <guid>" and waits to be killed.
TEST(WireGuardOrphanHelper, DISABLED_HoldsAnAdapterUntilKilled) {
  const fs::path root = own_flag(kRootFlag);
  const fs::path program = own_flag(kProgramFlag);
  if (root.empty() || program.empty()) GTEST_SKIP() << "only run as the orphan test's helper";
  auto launcher = platform::make_linux_process_launcher();
  auto ip_helper = platform::make_ip_helper(platform::ip_helper_settings_for(root));
  auto dns = platform::make_dns_settings(root);
  platform::SystemRandom random;
  platform::LinuxWireGuardSettings settings;
  settings.root = root;
  settings.dns_settings = dns.get();
  auto driver = platform::make_linux_wireguard_driver(*launcher, *ip_helper, random, settings);
  auto library = driver->load(program, platform::kWireGuardProgramSha256);
  ASSERT_TRUE(library.has_value()) << library.error().message;
  auto adapter = (*library)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
  auto guid = ip_helper->luid_to_guid((*adapter)->luid());
  ASSERT_TRUE(guid.has_value());
  ASSERT_TRUE(dns->set_interface_dns(*guid, kServerTunnel).has_value());
  std::printf("ready %s\n", guid->to_string().c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
}

class WireGuardOrphanNetns : public WireGuardNetns {
 protected:
  fs::path records() const { return root_ / "run" / "vuvo" / "wireguard"; }
  fs::path record() const { return records() / "vuvo-wg"; }

  std::unique_ptr<platform::WireGuardDriver> next_driver() {
    platform::LinuxWireGuardSettings settings;
    settings.root = root_;
    settings.dns_settings = dns_settings_.get();
    return platform::make_linux_wireguard_driver(*launcher_, *ip_helper_, random_, settings);
  }

  static bool endpoint_rule_present() {
    return capture("ip rule show priority 32590").find("fwmark") != std::string::npos;
  }

  static std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(WireGuardOrphanNetns, AKilledCreatorsAdapterGoesWhenTheNextDriverIsMade) {
  platform::ProcessSpec spec;
  spec.program = fs::canonical("/proc/self/exe");
  spec.arguments = {std::string("--gtest_filter=") + kHelperTest, "--gtest_also_run_disabled_tests",
                    kRootFlag + root_.string(), kProgramFlag + (service_dir_ / "wireguard-go").string()};
  spec.standard_output = platform::StdStream::piped;
  auto helper = launcher_->start(spec);
  ASSERT_TRUE(helper.has_value()) << helper.error().message;
  platform::LineReader lines(*(*helper)->standard_output());
  std::string ready;
  for (;;) {
    auto line = lines.next(4096, platform::deadline_after(std::chrono::seconds(30)));
    if (line.status != platform::LineReader::Status::line) break;
    if (line.text.starts_with("ready ")) {
      ready = line.text.substr(6);
      break;
    }
  }
  ASSERT_FALSE(ready.empty()) << "the helper never held an adapter";
  const auto guid = platform::Guid::parse(ready);
  ASSERT_TRUE(guid.has_value()) << ready;

  const std::string record_text = read_text(record());
  const fs::path socket = record_text.substr(0, record_text.find('\n'));
  EXPECT_EQ(socket.parent_path(), fs::path("/var/run/wireguard")) << record_text;
  EXPECT_NE(record_text.find("\nowner " + std::to_string((*helper)->id()) + " "), std::string::npos) << record_text;
  // Should the driver leave it behind, the orphan still goes with the test (its namespace goes in
  // the tear-down, a process does not).
  const auto program_at = record_text.find("\nprogram ");
  ASSERT_NE(program_at, std::string::npos) << record_text;
  const pid_t program = std::atoi(record_text.c_str() + program_at + 9);
  const auto program_start = platform::linux_detail::read_proc_stat(program);
  ASSERT_TRUE(program_start.has_value());
  struct Reaper {
    pid_t pid;
    std::uint64_t start;
    ~Reaper() {
      auto now = platform::linux_detail::read_proc_stat(pid);
      if (now && now->start_time == start) ::kill(pid, SIGKILL);
    }
  } reaper{program, program_start->start_time};
  ASSERT_TRUE(device_exists("vuvo-wg"));
  ASSERT_TRUE(fs::exists(socket));
  ASSERT_TRUE(endpoint_rule_present());
  ASSERT_EQ(wireguard_go_count(), 1);
  ASSERT_EQ(dns_settings_->get_interface_dns(*guid).value_or(""), kServerTunnel);

  ASSERT_TRUE((*helper)->terminate().has_value());
  ASSERT_TRUE((*helper)->wait(platform::deadline_after(std::chrono::seconds(10))).has_value());
  // Nothing of the dead creator closed it: the adapter is still all there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(device_exists("vuvo-wg"));
  ASSERT_EQ(wireguard_go_count(), 1);

  auto driver = next_driver();
  EXPECT_FALSE(device_exists("vuvo-wg"));
  EXPECT_EQ(wireguard_go_count(), 0);
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_FALSE(endpoint_rule_present()) << capture("ip rule show");
  EXPECT_EQ(dns_settings_->get_interface_dns(*guid).value_or("?"), "");

  // The name is free for the new driver's adapter at once.
  auto library = driver->load(service_dir_ / "wireguard-go", platform::kWireGuardProgramSha256);
  ASSERT_TRUE(library.has_value());
  auto adapter = (*library)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
  EXPECT_TRUE(device_exists("vuvo-wg"));
}

TEST_F(WireGuardOrphanNetns, TheAdapterOfALiveCreatorStays) {
  auto library = driver_->load(service_dir_ / "wireguard-go", platform::kWireGuardProgramSha256);
  ASSERT_TRUE(library.has_value());
  auto adapter = (*library)->create_adapter("ROZI VIR", "VUVO", platform::Guid{});
  ASSERT_TRUE(adapter.has_value()) << adapter.error().message;
  const std::string before = read_text(record());

  auto other = next_driver();
  EXPECT_TRUE(device_exists("vuvo-wg"));
  EXPECT_EQ(wireguard_go_count(), 1);
  EXPECT_EQ(read_text(record()), before);
  EXPECT_TRUE(endpoint_rule_present());
  // Still driven through its socket.
  EXPECT_TRUE((*adapter)->set_configuration(client_configuration(0)).has_value());
  EXPECT_TRUE((*adapter)->peers().has_value());
}

// Records of a dead creator whose program is not (or no longer) the process at the recorded pid: a
// live process standing in for it is never killed. A record that does not read as one of ours is
// never acted on.
TEST_F(WireGuardOrphanNetns, OnlyTheRecordedProgramIsEverKilled) {
  platform::ProcessSpec spec;
  spec.program = "/usr/bin/sleep";
  spec.arguments = {"60"};
  auto stranger = launcher_->start(spec);
  ASSERT_TRUE(stranger.has_value()) << stranger.error().message;
  const pid_t pid = static_cast<pid_t>((*stranger)->id());
  auto stat = platform::linux_detail::read_proc_stat(pid);
  ASSERT_TRUE(stat.has_value());
  struct ::stat sleep_exe {}, wg_exe {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &sleep_exe), 0);
  ASSERT_EQ(::stat((service_dir_ / "wireguard-go").c_str(), &wg_exe), 0);
  // The test process with another start time: a creator that ended and whose pid came back.
  const std::string dead_owner = "owner " + std::to_string(::getpid()) + " 1\n";
  auto program_line = [&](std::uint64_t start, const struct ::stat& exe) {
    return "program " + std::to_string(pid) + " " + std::to_string(start) + " " + std::to_string(exe.st_dev) + " " +
           std::to_string(exe.st_ino) + "\n";
  };
  const std::string socket = "/var/run/wireguard/vwg" + id_ + "orphan.sock\n";
  struct Case {
    const char* name;
    std::string text;
    bool record_stays;
  };
  const std::vector<Case> cases = {
      // The pid now belongs to a later process: the recorded one is gone, and so is its device.
      {"vuvo-reused", socket + dead_owner + program_line(stat->start_time + 1, sleep_exe) + "index 999999\n", false},
      // The very process, but it runs another program than the one the record names.
      {"vuvo-other", socket + dead_owner + program_line(stat->start_time, wg_exe) + "index 999998\n", true},
      {"vuvo-old", socket, true},
      {"vuvo-junk", socket + dead_owner + program_line(stat->start_time, sleep_exe) + "index 7 8\n", true},
  };
  fs::create_directories(records());
  for (const auto& c : cases) {
    std::ofstream(records() / c.name) << c.text;
  }

  auto other = next_driver();
  EXPECT_TRUE((*stranger)->alive());
  for (const auto& c : cases) {
    EXPECT_EQ(fs::exists(records() / c.name), c.record_stays) << c.name;
  }
  ASSERT_TRUE((*stranger)->terminate().has_value());
}

}  // namespace
}  // namespace vuvo::wgtest
