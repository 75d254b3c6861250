// The tap tool and the adapter query inside a network namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/adapter_names.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/script_standins.h"
#include "platform/tap.h"

namespace vuvo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Moves this thread (and so every child it starts) into a fresh namespace; back out and delete it at
// the end, which also removes every device made in it.
class TapNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves SetUp at once, but TearDown still runs, so its steps depend on what was
    // really set up.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The process id keeps test processes that run at the same time from sharing a namespace name.
    name_ = "vuvo-tapt-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("ip netns add " + name_).c_str()), 0);
    // A network namespace belongs to a thread, hence thread-self and not self. The descriptor is
    // the way back and must be opened before setns.
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
    ::close(target);
    entered_ = true;
  }
  void TearDown() override {
    // Goes back first: a namespace lives as long as a thread is inside it, so deleting only its
    // name would leave the devices in place.
    if (entered_) ::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
    if (!name_.empty()) std::system(("ip netns del " + name_ + " 2>/dev/null").c_str());
  }

  // Hashes the tool just before the launch and uses that as its pin, so these tests follow
  // whatever build is present. A failed launch is recorded as a test failure and returns exit code
  // -1, which callers expecting a nonzero code would otherwise take for a refusal.
  ToolRun tool(std::vector<std::string> arguments) {
    ProcessSpec spec;
    spec.program = VUVO_TAPCTL_PATH;
    spec.arguments = std::move(arguments);
    spec.expected_sha256 = sha256_file(spec.program).value_or(Sha256Digest{});
    auto run = run_tool(*launcher_, spec, deadline_after(10s));
    EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().message);
    return run.value_or(ToolRun{-1, {}});
  }

  // Returns what ip prints about the device, or empty text when the launch fails. For a device
  // that does not exist ip complains on standard error only, so the result is empty then too.
  // canonical resolves the path where ip is a symbolic link.
  std::string ip_link_show(const std::string& device) {
    ProcessSpec spec;
    spec.program = fs::canonical("/usr/sbin/ip");
    spec.arguments = {"-d", "link", "show", "dev", device};
    auto run = run_tool(*launcher_, spec, deadline_after(10s));
    return run ? run->standard_output : std::string();
  }

  std::string name_;
  int original_ = -1;
  bool entered_ = false;
  std::unique_ptr<ProcessLauncher> launcher_ = make_linux_process_launcher();
  // Must stay declared before adapters_, whose initializer uses it; members are built in
  // declaration order.
  SystemRandom random_;
  std::unique_ptr<TapAdapters> adapters_ = make_linux_tap_adapters(random_);
};

// Gives the text up to the first white space after any leading white space; blank input gives an
// empty string. The casts matter because isspace is undefined for negative char values.
std::string first_word(const std::string& text) {
  std::size_t begin = 0;
  while (begin < text.size() && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
  return text.substr(begin, end - begin);
}

TEST_F(TapNamespace, ToolCreatesATunDeviceWithItsGuidAliasAndDeletesItByGuid) {
  auto created = tool({"create", "--hwid", "root\\tap0901", "--name", "VUVO-OpenVPN"});
  ASSERT_EQ(created.exit_code, 0);
  const std::string guid = first_word(created.standard_output);
  // 38 is the 36 characters of a GUID, hyphens included, plus two braces.
  ASSERT_EQ(guid.size(), 38u) << created.standard_output;
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');

  const std::string shown = ip_link_show("vuvo-ovpn");
  // The GUID is kept as the interface alias, which is how the query further down can report it.
  // "persist on" matters because the tool has already exited: a device without it would vanish
  // with its process.
  EXPECT_NE(shown.find("alias " + guid), std::string::npos) << shown;
  EXPECT_NE(shown.find("tun type tun"), std::string::npos) << shown;
  EXPECT_NE(shown.find("persist on"), std::string::npos) << shown;

  // The same name again is refused; the exit adapter gets its own device and GUID.
  EXPECT_NE(tool({"create", "--hwid", "root\\tap0901", "--name", "VUVO-OpenVPN"}).exit_code, 0);
  // Leaves out --hwid, which create accepts.
  auto exit_adapter = tool({"create", "--name", "VUVO-OpenVPN-Exit"});
  ASSERT_EQ(exit_adapter.exit_code, 0);
  const std::string exit_guid = first_word(exit_adapter.standard_output);
  EXPECT_NE(exit_guid, guid);

  const std::vector<std::string> names = {"VUVO-OpenVPN", "VUVO-OpenVPN-Exit"};
  auto found = find_adapters_by_name(*adapters_, names);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].guid, guid);
  EXPECT_EQ((*found)[0].name, "VUVO-OpenVPN");
  EXPECT_EQ((*found)[0].interface_name, "vuvo-ovpn");
  EXPECT_EQ((*found)[1].guid, exit_guid);
  EXPECT_EQ((*found)[1].interface_name, "vuvo-ovpn-x");

  // Deleted by its GUID in either letter case; the other adapter stays.
  std::string lower = guid;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(tool({"delete", lower}).exit_code, 0);
  EXPECT_EQ(ip_link_show("vuvo-ovpn"), "");
  // The GUID no longer belongs to a device, so a second delete fails, now in its original letter
  // case.
  EXPECT_NE(tool({"delete", guid}).exit_code, 0);
  // A name without a device is left out of the result and is not an error.
  auto left = find_adapters_by_name(*adapters_, names);
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].guid, exit_guid);
  EXPECT_EQ(tool({"delete", exit_guid}).exit_code, 0);
}

TEST_F(TapNamespace, ToolRefusesBadInputWithAFailingExitCode) {
  // Covers an overlong name with spaces, a missing name, text that is not a GUID, a driver file
  // that does not exist and an unknown command.
  const std::vector<std::vector<std::string>> cases = {
      {"create", "--name", "a name with spaces that is far too long"},
      {"create"},
      {"delete", "not-a-guid"},
      {"delete", "{00000000-0000-0000-0000-000000000000}"},
      {"add-driver", "/nonexistent/OemVista.inf"},
      {"frobnicate"},
  };
  for (const auto& args : cases) EXPECT_NE(tool(args).exit_code, 0) << args[0];
}

TEST_F(TapNamespace, DriverAddSucceedsWhenThePackageIsThereAndTunIsUsable) {
  char pattern[] = "/tmp/vuvo-tap-driver-XXXXXX";
  // Creates an empty file. add-driver succeeds with it, so the file has to exist but its content
  // does not count.
  const int fd = ::mkstemp(pattern);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(tool({"add-driver", pattern}).exit_code, 0);
  ::unlink(pattern);
}

TEST_F(TapNamespace, QueryLeavesOutInterfacesWithoutAGuid) {
  // The name is the one VUVO-OpenVPN maps to, but a device made by ip directly carries no alias
  // and so no GUID.
  ASSERT_EQ(std::system("ip tuntap add dev vuvo-ovpn mode tun"), 0);
  const std::vector<std::string> names = {"VUVO-OpenVPN"};
  auto found = find_adapters_by_name(*adapters_, names);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->empty());
}

TEST(AdapterNames, MapsProductNamesToValidLinuxNamesAndBack) {
  // An empty second text means the name is refused. Linux allows 15 characters in an interface
  // name, so the 16 of "sixteen-chars-xx" are one too many. A valid name outside the product's
  // own, such as eth0, maps to itself.
  const std::pair<const char*, const char*> table[] = {
      {"VUVO-OpenVPN", "vuvo-ovpn"}, {"VUVO-OpenVPN-Exit", "vuvo-ovpn-x"}, {"ROZI VIR", "vuvo-wg"},
      {"eth0", "eth0"},              {"has space", ""},                    {"sixteen-chars-xx", ""},
  };
  for (const auto& [product, system] : table) {
    EXPECT_EQ(linux_interface_name(product), system) << product;
    if (*system != '\0') {
      EXPECT_TRUE(is_linux_interface_name(system));
      EXPECT_EQ(adapter_name_of(system), product);
    }
  }
}

}  // namespace
}  // namespace vuvo::platform
