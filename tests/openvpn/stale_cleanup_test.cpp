// The start-up clean-up of an earlier run's OpenVPN leftovers: processes, adapters, runtime files.
// The netns cases use real TUN devices in a namespace of the test's own and real processes.
#include "openvpn_cleanup/openvpn_cleanup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/tls/test_ca.h"
#include "platform/ip_helper.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/tap.h"

namespace vuvo::openvpn_cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the raw status of std::system, in which an exit code of 1 appears as 256 on Linux, so
// callers compare it with zero and nothing else.
int sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Gives back the prepared text whatever program and arguments it gets, so a test decides which
// adapters appear to exist. The run count shows whether the query was made at all.
class ScriptedQuery final : public StaleQuery {
 public:
  std::string printed;
  int runs = 0;
  Result<std::string> run(const fs::path&, const std::vector<std::string>&) override {
    ++runs;
    return printed;
  }
};

TEST(StaleQueryLines, TrimmedBracedIdentitiesOnlyAreAccepted) {
  // Blanks and carriage returns around a line are trimmed and empty lines dropped. Letter case is
  // kept and duplicates are not merged, so the same identity in upper and lower case yields two
  // entries.
  EXPECT_EQ(stale_query_lines(
                "  {0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0} \r\n\n\r\n{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"),
            (std::vector<std::string>{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                                      "{0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0}"}));
  struct Case {
    std::string line;
    bool ok;
  };
  // The refused forms are, in order: no braces, a G among the hex digits, no closing brace, and a
  // blank in place of the first hyphen with a last group of 11 digits instead of 12.
  for (const Case& c : std::vector<Case>{{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", true},
                                         {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
                                         {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1FG}", false},
                                         {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", false},
                                         {"{0F1E2D3C 4B5A-6978-8796-A5B4C3D2E1F}", false}})
    EXPECT_EQ(is_braced_identity(c.line), c.ok) << c.line;
}

// Gives each case a namespace and a service folder that looks like the remains of an earlier run:
// a tap tool, a program named openvpn and three runtime folders with a profile and a password
// file. The pin is the digest of the tool as copied in SetUp, so clean() accepts the tool until a
// test alters it.
class StaleCleanupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for TUN devices and other processes";
    ns_ = "ovk" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = ::open(("/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    ip_ = platform::make_ip_helper(platform::ip_helper_settings_for(folder_.path()));
    tap_ = platform::make_linux_tap_adapters(random_);

    fs::create_directories(service_ / "openvpn");
    fs::copy_file(VUVO_FAKE_TAPCTL, tool_);
    // A copy of sleep serves as a long-running process under the name openvpn. The same program is
    // copied to a second folder, so the path is all that tells the two apart.
    fs::copy_file("/bin/sleep", service_ / "openvpn" / "openvpn");
    fs::create_directories(elsewhere_);
    fs::copy_file("/bin/sleep", elsewhere_ / "openvpn");
    auto digest = sha256_file(tool_);
    ASSERT_TRUE(digest.has_value());
    pin_ = *digest;
    for (const char* folder : {"OpenVPN-Runtime", "OpenVPN-Entry-Runtime", "OpenVPN-Exit-Runtime"}) {
      fs::create_directories(service_ / folder);
      write_text(service_ / folder / "profile.ovpn", "client\n");
      write_text(service_ / folder / "management.pass", std::string(64, 'f'));
    }
  }
  void TearDown() override {
    jobs_.clear();
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    if (!ns_.empty()) sh("ip netns del " + ns_);
  }

  std::unique_ptr<platform::Process> start(const fs::path& program) {
    auto job = launcher_->create_job();
    EXPECT_TRUE(job.has_value());
    platform::ProcessSpec spec;
    spec.program = program;
    spec.arguments = {"300"};
    auto process = launcher_->start(spec, job->get());
    EXPECT_TRUE(process.has_value());
    // The job moves into the fixture because it has to outlive this call; as a local it would be
    // destroyed on return, while the test still needs the process.
    jobs_.push_back(std::move(*job));
    return process ? std::move(*process) : nullptr;
  }
  std::string create_adapter(const std::string& name) {
    auto run = platform::run_tool(
        *launcher_,
        platform::ProcessSpec{.program = tool_,
                              .arguments = {"create", "--hwid", "root\\tap0901", "--name", name},
                              .standard_output = platform::StdStream::piped},
        platform::deadline_after(10s));
    EXPECT_TRUE(run.has_value() && run->exit_code == 0);
    // A braced identity has 38 characters: 32 hex digits, four hyphens and two braces. What the
    // tool prints after it is cut off.
    return run ? run->standard_output.substr(0, 38) : "";
  }
  // Uses the pin from SetUp rather than a fresh digest, so a tool changed since then is noticed.
  Result<void> clean() {
    LinuxStaleQuery query(*tap_);
    StaleCleanup cleanup{query, *launcher_, OpenVpnPrograms{}, pin_};
    return clean_stale_adapters(cleanup, service_);
  }
  bool device_exists(const std::string& name) { return sh("ip link show dev " + name) == 0; }

  testing::TempFolder folder_;
  // Members are initialised in the order of their declaration, so folder_ has to stay above these
  // paths, and service_ above tool_.
  fs::path service_ = folder_.path() / "service";
  fs::path tool_ = service_ / "openvpn" / "vuvo-tapctl";
  fs::path elsewhere_ = folder_.path() / "other" / "openvpn-copy";
  Sha256Digest pin_{};
  std::string ns_;
  int home_ = -1;
  std::unique_ptr<platform::IpHelper> ip_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::TapAdapters> tap_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_linux_process_launcher();
  std::vector<std::unique_ptr<platform::Job>> jobs_;
};

TEST_F(StaleCleanupNetns, StopsOurOpenVpnOnlyDeletesBothAdaptersAndTheRuntimeFiles) {
  // Both processes have the same name and the same argument. The clean-up must pick this one by
  // the folder its program lies in.
  auto ours = start(service_ / "openvpn" / "openvpn");
  auto other = start(elsewhere_ / "openvpn");
  ASSERT_TRUE(ours && other);
  const std::string single = create_adapter("VUVO-OpenVPN");
  const std::string exit = create_adapter("VUVO-OpenVPN-Exit");
  fs::remove(service_ / "OpenVPN-Exit-Runtime" / "management.pass");  // a missing file is no failure
  // Drops the record of the two create calls, so that what is read from this file below comes from
  // the clean-up alone.
  fs::remove(service_ / "openvpn" / "tapctl-runs");

  auto cleaned = clean();
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().code << " " << cleaned.error().message;
  // The process sleeps for 300 seconds, so an end within two seconds can only mean that it was
  // stopped.
  auto code = ours->wait(platform::deadline_after(2s));
  ASSERT_TRUE(code.has_value()) << "the stale openvpn still runs";
  EXPECT_TRUE(other->alive()) << "a program of the same name elsewhere was stopped";
  EXPECT_FALSE(device_exists("vuvo-ovpn"));
  EXPECT_FALSE(device_exists("vuvo-ovpn-x"));
  const std::string runs = slurp(service_ / "openvpn" / "tapctl-runs");
  EXPECT_NE(runs.find("delete " + single), std::string::npos) << runs;
  EXPECT_NE(runs.find("delete " + exit), std::string::npos) << runs;
  for (const char* folder : {"OpenVPN-Runtime", "OpenVPN-Entry-Runtime", "OpenVPN-Exit-Runtime"}) {
    EXPECT_TRUE(fs::is_directory(service_ / folder));
    EXPECT_FALSE(fs::exists(service_ / folder / "profile.ovpn"));
    EXPECT_FALSE(fs::exists(service_ / folder / "management.pass"));
  }
  // Nothing left: a second run finds nothing and succeeds.
  EXPECT_TRUE(clean().has_value());
}

TEST_F(StaleCleanupNetns, AReplacedTapToolIsRefusedBeforeAnythingIsTouched) {
  auto ours = start(service_ / "openvpn" / "openvpn");
  create_adapter("VUVO-OpenVPN");
  // One added byte changes the SHA-256 digest, and the tool no longer matches the pin.
  std::ofstream(tool_, std::ios::app) << "x";
  auto cleaned = clean();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().code, "cleanup_hash_mismatch");
  // The process, the adapter and the profile are all still there, which shows that the digest is
  // checked before the first of the three clean-up steps.
  EXPECT_TRUE(ours->alive());
  EXPECT_TRUE(device_exists("vuvo-ovpn"));
  EXPECT_TRUE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));
  // A tool that is gone gets a code of its own, distinct from one whose content differs.
  fs::remove(tool_);
  EXPECT_EQ(clean().error().code, "cleanup_artifact_missing");
}

TEST_F(StaleCleanupNetns, ALinkedRuntimeFolderIsRefusedAndNothingBehindItIsDeleted) {
  const fs::path target = folder_.path() / "elsewhere-runtime";
  fs::create_directories(target);
  write_text(target / "profile.ovpn", "keep me\n");
  fs::remove_all(service_ / "OpenVPN-Entry-Runtime");
  fs::create_directory_symlink(target, service_ / "OpenVPN-Entry-Runtime");
  auto cleaned = clean();
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().code, "unsafe_runtime");
  EXPECT_TRUE(fs::exists(target / "profile.ovpn"));
  // The folders are handled one after another, and a refusal at the second does not bring back
  // what was deleted from the first.
  EXPECT_FALSE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"))
      << "the folder before it was cleaned";

  // A linked file inside a real folder is refused the same way.
  fs::remove(service_ / "OpenVPN-Entry-Runtime");
  // The remove above took away the link and left its target alone, so a real folder can take its
  // place for the second half.
  fs::create_directories(service_ / "OpenVPN-Entry-Runtime");
  fs::create_symlink(target / "profile.ovpn", service_ / "OpenVPN-Entry-Runtime" / "profile.ovpn");
  EXPECT_EQ(clean().error().code, "unsafe_runtime");
  EXPECT_TRUE(fs::exists(target / "profile.ovpn"));
}

TEST_F(StaleCleanupNetns, QueryLinesDecideWhatIsDeleted) {
  ScriptedQuery query;
  StaleCleanup cleanup{query, *launcher_, OpenVpnPrograms{}, pin_};
  const std::string single = create_adapter("VUVO-OpenVPN");
  // The first line has no braces and ends the run, so the valid identity after it is not acted on.
  query.printed = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n" + single + "\n";
  EXPECT_EQ(clean_stale_adapters(cleanup, service_).error().code, "cleanup_identity_failed");
  EXPECT_TRUE(device_exists("vuvo-ovpn")) << "lines after a refused one are not handled";
  // Now the valid line comes first, with blanks around it, and its adapter is deleted. The second
  // line is well formed but matches no adapter, so the run still fails, this time with the adapter
  // code.
  query.printed = "  " + single + " \r\n{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}\r\n";
  EXPECT_EQ(clean_stale_adapters(cleanup, service_).error().code, "cleanup_adapter_failed");
  EXPECT_FALSE(device_exists("vuvo-ovpn"));
  // A failed adapter deletion also ends the run before the runtime folders are reached.
  EXPECT_TRUE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));

  // Without the program folder there is nothing to do, and the runtime folders are not looked at.
  fs::remove_all(service_ / "openvpn");
  // Set back to zero so that the count below speaks for the last call alone.
  query.runs = 0;
  EXPECT_TRUE(clean_stale_adapters(cleanup, service_).has_value());
  EXPECT_EQ(query.runs, 0);
  EXPECT_TRUE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));
}

}  // namespace
}  // namespace vuvo::openvpn_cleanup
