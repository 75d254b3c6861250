// The real vuvo_service with its real backends, started through vuvo-sc from a temporary system
// root inside a network namespace of the test's own (nothing but loopback in it): it answers the
// idle status and the backend file checks from the program files shipped beside it, and stops
// cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/service_control.h"
#include "service_host/harness.h"

namespace vuvo::backends {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

constexpr const char* kName = "ZezaRezEzurede";

// The op is pasted in without JSON escaping, so it must be a plain word:
// request("get_connection_state") gives {"version":1,"request":{"op":"get_connection_state"}}.
// Framing for the pipe is added later, in ask().
std::string request(std::string_view op) {
  return R"({"version":1,"request":{"op":")" + std::string(op) + R"("}})";
}

// std::system returns a wait status, not an exit code, so it is decoded here. A shell that was
// killed or never started gives -1, which keeps it apart from a command that ran and exited with
// 1.
int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ToolRun {
  int status = -1;
  std::string out;
};

class AssembledService : public ::testing::Test {
 protected:
  // gtest calls TearDown even after a skip or a fatal failure here, so each step has to leave the
  // members in a state TearDown can handle.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for the namespace";
    // The process id keeps runs going on at the same time from colliding on one namespace name.
    ns_ = "vbk" + std::to_string(::getpid());
    ASSERT_EQ(sh("ip netns add " + ns_), 0);
    // Set only once the add has succeeded, so TearDown never deletes a namespace this test did not
    // make.
    ns_made_ = true;
    // Loopback starts out down in a new namespace.
    ASSERT_EQ(sh("ip -n " + ns_ + " link set lo up"), 0);
    service_dir_ = root_.path() / "C/Program Files/ROZI VIR";
    fs::create_directories(service_dir_ / "openvpn");
    const fs::path bin = VUVO_BIN_DIR;
    // Copies rather than links, because the test later alters one of these files and removes
    // another.
    for (const char* file : {"vuvo_service", "wireguard-go", "openvpn/openvpn", "openvpn/vuvo-tapctl"})
      fs::copy_file(bin / file, service_dir_ / file);
    test::log_on_console(root_.path());
  }
  void TearDown() override {
    // The pid is taken before the stop, since the SIGKILL fallback needs it if the service has not
    // reported stopped within 10 seconds.
    if (auto q = manager_.query_service(kName); q && q->pid > 0) {
      (void)manager_.stop_service(kName);
      if (!platform::wait_for_service_state(manager_, kName, ServiceState::stopped, 10s))
        ::kill(q->pid, SIGKILL);
    }
    // Comes after the service is dealt with, as a process still inside would keep the namespace
    // alive behind its deleted name.
    if (ns_made_) (void)sh("ip netns delete " + ns_);
  }

  // The arguments reach a shell as they stand, so callers must quote anything with spaces. Stderr
  // is merged into the output so that a failed assertion can show the tool's message.
  ToolRun sc(const std::string& arguments, bool in_namespace = false) {
    const std::string prefix = in_namespace ? "ip netns exec " + ns_ + " " : std::string();
    const std::string command = prefix + "env VUVO_ROOT='" + root_.path().string() +
                                "' '" VUVO_BIN_DIR "/vuvo-sc' " + arguments + " 2>&1";
    ToolRun run;
    FILE* p = ::popen(command.c_str(), "r");
    // A line longer than 511 characters arrives in pieces, which the loop joins again.
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) run.out += buffer;
    const int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // Only the start command runs inside the namespace. An ASSERT here returns from this helper
  // alone, so the caller must check HasFatalFailure() before going on.
  void start() {
    // The inner quotes keep the service path one argument despite the space in "Program Files".
    auto created = sc(std::string("create ") + kName + " -- '" + (service_dir_ / "vuvo_service").string() +
                      "' --allowed-user-sid S-1-5-21-0-0-0-65534");
    ASSERT_EQ(created.status, 0) << created.out;
    auto started = sc(std::string("start ") + kName, true);
    ASSERT_EQ(started.status, 0) << started.out;
    auto q = platform::wait_for_service_state(manager_, kName, ServiceState::running, 10s);
    ASSERT_TRUE(q) << q.error().message;
  }

  std::string ask(std::string_view op) {
    return test::exchange(root_.path(), test::frame(request(op))).value_or("no reply");
  }

  // A missing log file reads as an empty string.
  std::string log() {
    std::ifstream in(root_.path() / "var/lib/vuvo/scm" / (std::string(kName) + ".log"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before manager_, which is built from its path.
  test::TempRoot root_;
  fs::path service_dir_;
  std::string ns_;
  bool ns_made_ = false;
  platform::EmulatedServiceManager manager_{root_.path()};
};

TEST_F(AssembledService, AnswersIdleStatusAndBackendChecksThenStopsCleanly) {
  start();
  if (HasFatalFailure()) return;

  // A fresh installation: nothing protects, nothing runs, no network in the namespace.
  EXPECT_EQ(
      ask("get_connection_state"),
      R"({"connected_since":null,"everyday":{"autoReconnect":true,"error":null,"maximumDesired":false,)"
      R"("maximumLeakProtection":false},"location_id":null,"ok":true,"protection":{"backend_type":null,)"
      R"("connected_since":null,"current_location":null,"dns_configuration":{"custom":null,"mode":"vuvo"},)"
      R"("dns_protected":false,"egress_verified":false,"egress_verified_at":null,"endpoint_state":"inactive",)"
      R"("filtering":{"active":false,"applied":null,"available":false,"desired":{"ads":false,)"
      R"("adult_content":false,"gambling":false,"malware":false,"social_media":false,"tracking":false},)"
      R"("error":null,"expires_at":null,"profile_id":null,"qualification":null,"revision":null,"rotations":0,)"
      R"("status":"off"},"generation":0,"guard_active":false,"handshake_healthy":false,)"
      R"("ipv4_protected":false,"ipv6_state":"unavailable","multihop":null,"network_available":false,)"
      R"("process_healthy":false,"route_valid":false,"state":"disconnected","transport_mode":"automatic",)"
      R"("tunnel_active":false,"vpn_ip":null},"rotation":{"attempts":0,"enabled":false,"failed":false,)"
      R"("interval_minutes":0,"remaining_seconds":null,"selected_count":0},"state":"disconnected",)"
      R"("version":1,"vpn_ip":null})")
      << log();
  // The shipped copies match the pins the build took from them.
  EXPECT_EQ(ask("get_backend_capabilities"),
            R"({"kill_switch":false,"multihop_entry_location":null,"multihop_experiment":true,)"
            R"("multihop_selection_known":true,"ok":true,"openvpn":true,"version":1,"wireguard":true})")
      << log();
  // Nothing at start-up called for a filter, so the namespace's ruleset was left alone.
  EXPECT_EQ(sh("ip netns exec " + ns_ + " nft list table inet vuvo >/dev/null 2>&1"), 1);

  // Checked afresh on each request: a program changed in place, or one gone, is no longer accepted.
  std::ofstream(service_dir_ / "wireguard-go", std::ios::app) << "x";
  // Losing this helper alone turns "openvpn" false although the openvpn program is untouched; the
  // byte appended above does the same for "wireguard".
  fs::remove(service_dir_ / "openvpn/vuvo-tapctl");
  EXPECT_EQ(ask("get_backend_capabilities"),
            R"({"kill_switch":false,"multihop_entry_location":null,"multihop_experiment":true,)"
            R"("multihop_selection_known":true,"ok":true,"openvpn":false,"version":1,"wireguard":false})");

  // Read while the service still runs, for the process check at the end.
  const auto pid = manager_.query_service(kName)->pid;
  auto stopped = sc(std::string("stop ") + kName);
  ASSERT_EQ(stopped.status, 0) << stopped.out;
  auto q = platform::wait_for_service_state(manager_, kName, ServiceState::stopped, 10s);
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->status.win32_exit_code, 0u);
  EXPECT_EQ(q->status.service_specific_exit_code, 0u);
  EXPECT_FALSE(fs::exists(root_.path() / "run/vuvo/pipe/ZezaRezEzurede.v1"));
  // The process itself has ended, not only its report.
  for (int i = 0; i < 300 && ::kill(pid, 0) == 0; ++i) ::usleep(10'000);
  // Signal 0 delivers nothing and only tests whether the pid exists. The loop above allows about 3
  // seconds (300 waits of 10 ms) for that.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vuvo::backends
