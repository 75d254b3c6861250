// The OpenVPN backend's services as the production stack gives them to the connection manager: the
// start-up clean-up against real openvpn processes, TUN devices made by the shipped tap tool in a
// namespace of the test's own and real runtime files; the process-alive check against real
// processes, with the tunnel's process id handed to others through ns_last_pid in a pid namespace
// the test makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "fixtures/fake_clock.h"
#include "fixtures/fake_worker_launcher.h"
#include "fixtures/tls/test_ca.h"
#include "manager/connection_manager.h"
#include "net/netns_fixture.h"
#include "platform/random.h"
#include "services/openvpn_bindings.h"
#include "services/service_stack.h"

namespace vuvo::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int sh(const std::string& command) { return vuvo::testing::run_command(command); }
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

constexpr const char* kRuntimeFolders[] = {"OpenVPN-Runtime", "OpenVPN-Entry-Runtime",
                                           "OpenVPN-Exit-Runtime"};

// A service folder laid out as an installation leaves it (the shipped openvpn and tap tool in
// "openvpn"), with the runtime files and adapters a crashed run leaves, inside a network namespace the
// test thread has entered. The production stack is bound to the real OpenVPN bindings.
class OpenVpnStartupNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for TUN devices and other processes";
    ns_ = "ovw" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    inside_.emplace(ns_);
    ASSERT_TRUE(inside_->entered());

    fs::create_directories(root_ / "etc");
    write_text(root_ / "etc/resolv.conf", "nameserver 127.0.0.53\n");
    fs::create_directories(service_ / "openvpn");
    fs::copy_file(VUVO_SHIPPED_OPENVPN, service_ / "openvpn" / "openvpn");
    fs::copy_file(VUVO_SHIPPED_TAPCTL, tool_);
    fs::create_directories(elsewhere_.parent_path());
    fs::copy_file(VUVO_SHIPPED_OPENVPN, elsewhere_);
    for (const char* folder : kRuntimeFolders) {
      fs::create_directories(service_ / folder);
      write_text(service_ / folder / "profile.ovpn", "client\n");
      write_text(service_ / folder / "management.pass", std::string(64, 'f'));
    }

    tap_ = platform::make_linux_tap_adapters(random_);
    watched_.emplace(*system_launcher_);
    cleanup_.emplace(*tap_, *watched_);
    ServiceStackSettings settings;
    settings.root = root_;
    settings.start_filter_renewal = false;
    stack_.emplace(settings, *watched_, *cleanup_);
  }

  void TearDown() override {
    stack_.reset();
    leftovers_.clear();
    jobs_.clear();
    inside_.reset();
    if (!ns_.empty()) sh("ip netns del " + ns_);
  }

  // An openvpn of an earlier run: started by someone else than the service's launcher, in a job the
  // test closes at tear-down.
  platform::Process* start_openvpn(const fs::path& program, const std::string& device) {
    auto job = others_->create_job();
    EXPECT_TRUE(job.has_value());
    if (!job) return nullptr;
    platform::ProcessSpec spec;
    spec.program = program;
    spec.arguments = {"--dev",   device, "--dev-type", "tun", "--local", "127.0.0.1",
                      "--lport", "0",    "--proto",    "udp", "--verb",  "0"};
    auto process = others_->start(spec, job->get());
    EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().code);
    jobs_.push_back(std::move(*job));
    if (!process) return nullptr;
    leftovers_.push_back(std::move(*process));
    return leftovers_.back().get();
  }
  std::string create_adapter(const std::string& name) {
    auto run = platform::run_tool(
        *others_,
        platform::ProcessSpec{.program = tool_,
                              .arguments = {"create", "--hwid", "root\\tap0901", "--name", name},
                              .standard_output = platform::StdStream::piped},
        platform::deadline_after(10s));
    EXPECT_TRUE(run.has_value() && run->exit_code == 0);
    return run ? run->standard_output.substr(0, 38) : "";
  }
  bool device_exists(const std::string& name) { return sh("ip link show dev " + name) == 0; }
  // openvpn holds its TUN device open (and so runs its program) before the clean-up looks for it.
  bool attached(platform::Process* process) {
    if (!process) return false;
    const fs::path fds = "/proc/" + std::to_string(process->id()) + "/fd";
    for (int i = 0; i < 250; ++i) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(fds, ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec) == "/dev/net/tun") return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  manager::TunnelServices& services() { return stack_->tunnel_services(); }

  std::shared_ptr<manager::ConnectionManager> start_manager() {
    manager::ManagerSettings settings;
    settings.service_dir = service_;
    settings.control_host = "203.0.113.7";  // a literal: start-up needs no resolver here
    return manager::start_connection_manager(settings, services(), workers_, clock_);
  }

  vuvo::testing::TempFolder folder_;
  fs::path root_ = folder_.path() / "root";
  fs::path service_ = root_ / "service";
  fs::path tool_ = service_ / "openvpn" / "vuvo-tapctl";
  fs::path elsewhere_ = root_ / "other" / "openvpn";
  std::string ns_;
  std::optional<vuvo::testing::NamespaceEntry> inside_;
  platform::SystemRandom random_;
  std::unique_ptr<platform::TapAdapters> tap_;
  std::unique_ptr<platform::ProcessLauncher> system_launcher_ = platform::make_linux_process_launcher();
  std::unique_ptr<platform::ProcessLauncher> others_ = platform::make_linux_process_launcher();
  std::optional<WatchedProcessLauncher> watched_;
  std::optional<OpenVpnStartupCleanup> cleanup_;
  std::optional<ServiceStack> stack_;
  vuvo::testing::FakeClock clock_;
  vuvo::testing::FakeWorkerLauncher workers_;
  std::vector<std::unique_ptr<platform::Job>> jobs_;
  std::vector<std::unique_ptr<platform::Process>> leftovers_;
};

TEST_F(OpenVpnStartupNetns, StopsOurLeftoverOpenVpnOnlyAndRemovesAdaptersAndRuntimeFiles) {
  create_adapter("VUVO-OpenVPN");
  create_adapter("VUVO-OpenVPN-Exit");
  ASSERT_TRUE(device_exists("vuvo-ovpn") && device_exists("vuvo-ovpn-x"));
  platform::Process* ours = start_openvpn(service_ / "openvpn" / "openvpn", "vuvo-ovpn");
  platform::Process* other = start_openvpn(elsewhere_, "vuvo-other");
  ASSERT_TRUE(ours && other);
  ASSERT_TRUE(attached(ours) && attached(other));

  auto cleaned = services().clean_stale_adapters(service_);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().code << " " << cleaned.error().message;
  EXPECT_TRUE(ours->wait(platform::deadline_after(2s)).has_value()) << "the leftover openvpn still runs";
  EXPECT_TRUE(other->alive()) << "an openvpn of another folder was stopped";
  EXPECT_FALSE(device_exists("vuvo-ovpn"));
  EXPECT_FALSE(device_exists("vuvo-ovpn-x"));
  EXPECT_TRUE(device_exists("vuvo-other"));
  for (const char* folder : kRuntimeFolders) {
    EXPECT_TRUE(fs::is_directory(service_ / folder)) << folder;
    EXPECT_FALSE(fs::exists(service_ / folder / "profile.ovpn")) << folder;
    EXPECT_FALSE(fs::exists(service_ / folder / "management.pass")) << folder;
  }
  // A start-up after a clean one finds nothing and its first phase is no issue.
  auto manager = start_manager();
  EXPECT_NE(manager->state.lock()->record.state, service_protocol::Phase::issue);
}

TEST_F(OpenVpnStartupNetns, ATapToolThatFailsItsPinIsReportedAndTouchesNothing) {
  create_adapter("VUVO-OpenVPN");
  platform::Process* ours = start_openvpn(service_ / "openvpn" / "openvpn", "vuvo-ovpn");
  ASSERT_TRUE(attached(ours));
  std::ofstream(tool_, std::ios::app) << "x";

  auto cleaned = services().clean_stale_adapters(service_);
  ASSERT_FALSE(cleaned.has_value());
  EXPECT_EQ(cleaned.error().code, "cleanup_hash_mismatch");
  EXPECT_TRUE(ours->alive());
  EXPECT_TRUE(device_exists("vuvo-ovpn"));
  EXPECT_TRUE(fs::exists(service_ / "OpenVPN-Runtime" / "profile.ovpn"));

  // The manager's start-up takes the failure into its first phase.
  auto manager = start_manager();
  EXPECT_EQ(manager->state.lock()->record.state, service_protocol::Phase::issue);
}

// ---- the process-alive check

// Runs `scenario` as the first process of a pid namespace of its own, where writing ns_last_pid
// chooses the next pid without racing any process outside. Returns the lines it printed.
std::vector<std::string> in_own_pid_namespace(const std::function<std::vector<std::string>()>& scenario) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"pipe failed"};
  clone_args args{};
  args.flags = CLONE_NEWPID;
  args.exit_signal = SIGCHLD;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(30);
    std::string text;
    for (const std::string& line : scenario()) text += line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    return {"clone3 failed"};
  }
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(static_cast<pid_t>(child), &status, 0);
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (std::size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
    lines.push_back(text.substr(begin, end - begin));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("scenario did not end cleanly");
  return lines;
}

// The next process made in this pid namespace gets `pid`.
bool hand_out_next(std::uint32_t pid) {
  std::ofstream out("/proc/sys/kernel/ns_last_pid");
  out << (pid - 1);
  out.flush();
  return static_cast<bool>(out);
}

TEST(WatchedProcessLauncher, AnswersForItsOwnProcessesAndNeverForAStrangerUnderTheirId) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a pid namespace and ns_last_pid";
  const auto lines = in_own_pid_namespace([] {
    std::vector<std::string> out;
    auto say = [&out](const std::string& what, bool alive) {
      out.push_back(what + ": " + (alive ? "alive" : "not alive"));
    };
    auto system_launcher = platform::make_linux_process_launcher();
    WatchedProcessLauncher watched(*system_launcher);
    platform::ProcessSpec sleeper{.program = "/bin/sleep", .arguments = {"300"}};

    auto first = watched.start(sleeper);
    if (!first) return std::vector<std::string>{"start failed: " + first.error().code};
    const std::uint32_t pid = (*first)->id();
    say("running", watched.is_process_alive(pid));
    say("this process", watched.is_process_alive(static_cast<std::uint32_t>(::getpid())));

    // Killed and not waited for by anyone: the check itself sees the end (and reaps it).
    (void)(*first)->terminate();
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
      ended = !watched.is_process_alive(pid);
      if (!ended) std::this_thread::sleep_for(10ms);
    }
    say("killed", !ended);
    out.push_back((*first)->exit_code() == 128 + SIGKILL ? "its code kept" : "its code lost");

    // A stranger takes the id while the ended process is still held.
    if (!hand_out_next(pid)) out.push_back("ns_last_pid refused");
    const pid_t stranger = ::fork();
    if (stranger == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    out.push_back(static_cast<std::uint32_t>(stranger) == pid && ::kill(stranger, 0) == 0
                      ? "stranger has the id"
                      : "stranger missed the id");
    say("stranger under the id", watched.is_process_alive(pid));
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);

    // A process of our own takes the id while the ended one is still held: which one the caller
    // means cannot be told, so the answer is the one that keeps traffic blocked.
    if (!hand_out_next(pid)) out.push_back("ns_last_pid refused");
    auto second = watched.start(sleeper);
    if (!second) return std::vector<std::string>{"start failed: " + second.error().code};
    out.push_back((*second)->id() == pid ? "ours has the id" : "ours missed the id");
    say("ours beside the ended one", watched.is_process_alive(pid));
    first->reset();
    say("ours alone", watched.is_process_alive(pid));
    second->reset();
    say("ours dropped", watched.is_process_alive(pid));

    // A process that ends by itself, waited for by its owner.
    auto third = watched.start(platform::ProcessSpec{.program = "/bin/true"});
    if (!third) return std::vector<std::string>{"start failed: " + third.error().code};
    (void)(*third)->wait(platform::deadline_after(5s));
    say("ended by itself", watched.is_process_alive((*third)->id()));
    return out;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "running: alive",
                       "this process: not alive",
                       "killed: not alive",
                       "its code kept",
                       "stranger has the id",
                       "stranger under the id: not alive",
                       "ours has the id",
                       "ours beside the ended one: not alive",
                       "ours alone: alive",
                       "ours dropped: not alive",
                       "ended by itself: not alive",
                   }));
}

// Through the production stack: the manager's check reaches the launcher the stack was given.
TEST_F(OpenVpnStartupNetns, TheStacksProcessCheckFollowsTheWatchedLauncher) {
  auto started = watched_->start(platform::ProcessSpec{.program = "/bin/sleep", .arguments = {"300"}});
  ASSERT_TRUE(started.has_value());
  const std::uint32_t pid = (*started)->id();
  EXPECT_TRUE(services().is_process_alive(pid));
  platform::Process* foreign = start_openvpn(elsewhere_, "vuvo-other");
  ASSERT_TRUE(foreign);
  EXPECT_FALSE(services().is_process_alive(foreign->id())) << "a process the service did not start";
  ASSERT_TRUE((*started)->terminate());
  ASSERT_TRUE((*started)->wait(platform::deadline_after(5s)).has_value());
  EXPECT_FALSE(services().is_process_alive(pid));
}

}  // namespace
}  // namespace vuvo::services
