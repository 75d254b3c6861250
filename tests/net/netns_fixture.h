#pragma once
// Two network namespaces of the test's own, "client" and "server", linked only to each other by veth
// pairs, and a temporary system root. The test thread itself works inside the client namespace;
// helpers run commands in either. Everything is removed in the tear-down, also after a failure.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vuvo::testing {

inline int run_command(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Moves the calling thread into a named namespace for its lifetime and back again afterwards.
class NamespaceEntry {
 public:
  explicit NamespaceEntry(const std::string& name) {
    original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = original_ >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
  }
  ~NamespaceEntry() {
    if (entered_) (void)::setns(original_, CLONE_NEWNET);
    if (original_ >= 0) ::close(original_);
  }
  NamespaceEntry(const NamespaceEntry&) = delete;
  NamespaceEntry& operator=(const NamespaceEntry&) = delete;
  bool entered() const { return entered_; }

 private:
  int original_ = -1;
  bool entered_ = false;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string tag = std::to_string(::getpid());
    client_ = "vnc" + tag;
    server_ = "vns" + tag;
    root_ = std::filesystem::temp_directory_path() / ("vuvo-net-" + tag);
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "etc");
    ASSERT_EQ(run_command("ip netns add " + client_), 0);
    ASSERT_EQ(run_command("ip netns add " + server_), 0);
    in_client("ip link set lo up");
    in_server("ip link set lo up");
    // "tunnel" link vt0 <-> vt1 and "physical" link vp0 <-> vp1.
    must("ip -n " + client_ + " link add vt0 type veth peer name vt1 netns " + server_);
    must("ip -n " + client_ + " link add vp0 type veth peer name vp1 netns " + server_);
    in_client("ip addr add 10.99.0.2/24 dev vt0");
    in_client("ip link set vt0 up");
    in_client("ip addr add 10.98.0.2/24 dev vp0");
    in_client("ip link set vp0 up");
    in_server("ip addr add 10.99.0.1/24 dev vt1");
    in_server("ip addr add 10.99.0.3/24 dev vt1");
    in_server("ip link set vt1 up");
    in_server("ip addr add 10.98.0.1/24 dev vp1");
    in_server("ip link set vp1 up");
    entry_ = std::make_unique<NamespaceEntry>(client_);
    ASSERT_TRUE(entry_->entered());
    // Let the links settle (carrier and address states) before a test reads them.
    for (int i = 0; i < 50 && run_command("ip netns exec " + client_ + " ping -c1 -W1 10.99.0.1") != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  void TearDown() override {
    entry_.reset();
    if (!client_.empty()) run_command("ip netns del " + client_);
    if (!server_.empty()) run_command("ip netns del " + server_);
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  void must(const std::string& command) { ASSERT_EQ(run_command(command), 0) << command; }
  void in_client(const std::string& command) { must("ip netns exec " + client_ + " " + command); }
  void in_server(const std::string& command) { must("ip netns exec " + server_ + " " + command); }

  std::string client_;
  std::string server_;
  std::filesystem::path root_;
  std::unique_ptr<NamespaceEntry> entry_;
};

}  // namespace vuvo::testing
