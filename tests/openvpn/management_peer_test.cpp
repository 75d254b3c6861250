// Launch and handshake against a scripted management peer that runs as the started program itself,
// so the port owner check, the socket time-outs and the process checks are the real ones.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixtures/tls/test_ca.h"
#include "openvpn_tunnel/launch.h"
#include "openvpn_tunnel/management_socket.h"
#include "platform/clock.h"

namespace vuvo::openvpn_tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string rather than an error, so a test that searches
// the result fails on its own expectation.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Port 0 lets the kernel choose a free port, which port_of then reads back. The socket is
// non-blocking so that a later accept returns at once when nobody has connected. A failed bind or
// listen gives -1; otherwise the caller owns the descriptor and must close it.
int listen_on(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port comes back in network byte order, so it is swapped before it is compared or passed on.
std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// A foreign program takes the management port before the started one can: the owner table is
// asked, and at its first question the test's own listener grabs that port.
class PortThief final : public PortOwnerTable {
 public:
  bool is_management_port_owned_by(std::uint32_t pid, std::uint16_t port) override {
    // The port is known only from the question itself, so the grab happens here. If the bind
    // fails, listener stays negative and the next question tries again.
    if (listener < 0) listener = listen_on("127.0.0.1", port);
    ++questions;
    // The real table gives the answer, so a refusal comes from the actual socket owner, which is
    // the test process and not pid.
    return real.is_management_port_owned_by(pid, port);
  }
  ~PortThief() override {
    if (listener >= 0) ::close(listener);
  }
  ProcPortOwnerTable real;
  int listener = -1;
  // Shows whether the launch keeps asking or gives up after the first refusal.
  int questions = 0;
};

// Each test gets its own temporary service folder with the scripted program in it. The path
// members are initialised from the ones above them, so folder_, service_ and runtime_ must stay
// declared in this order.
class ManagementPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(service_ / "openvpn");
    fs::copy_file(VUVO_FAKE_OPENVPN, service_ / "openvpn" / "openvpn");
    fs::permissions(service_ / "openvpn" / "openvpn", fs::perms::owner_all);
    fs::create_directories(runtime_);
    // The file holds the same text as password_, which the launch request also points to. The
    // temporary stream closes at the end of the statement, so the content is on disk before a
    // launch starts.
    std::ofstream(runtime_ / kPasswordFile) << password_.view();
  }
  // The peer takes its steps from the profile path that it is started with. Writing again replaces
  // the earlier script, which lets one test run several launches.
  void script(const std::string& text) { std::ofstream(runtime_ / kProfileFile) << text; }
  // The request carries pointers to the fixture's password and credentials, and the context refers
  // to its launcher and clock, so these members have to outlive the call.
  Result<LaunchedOpenVpn> launch(PortOwnerTable& owners, std::chrono::milliseconds deadline = 10s,
                                 CancelTest cancelled = {}) {
    LaunchContext context{*launcher_, owners, clock_, OpenVpnPrograms{}, {}, deadline};
    LaunchRequest request{service_, runtime_, "vuvo-ovpn", &password_, &credentials_, std::move(cancelled),
                          {}};
    return launch_openvpn(context, request);
  }
  std::string received() const { return slurp(runtime_ / "profile.ovpn.received"); }

  testing::TempFolder folder_;
  fs::path service_ = folder_.path() / "service";
  fs::path runtime_ = service_ / "OpenVPN-Runtime";
  SecretText password_{std::string(64, 'a')};
  // The quote in the user name and the backslash in the password make a missing escape visible in
  // what the peer receives.
  Credentials credentials_{SecretText("vpn\"user"), SecretText("pa\\ss")};
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_linux_process_launcher();
  platform::SystemClock clock_;
  ProcPortOwnerTable owners_;
};

// Shared opening of the scripts: the peer takes the connection and the password, announces a hold
// and goes on after the hold release. A test appends what should happen next.
constexpr const char* kGreeting =
    "listen\naccept\npassword\nsend >INFO:OpenVPN Management Interface Version 5\n"
    "send >HOLD:Waiting for hold release:0\nexpect hold release\n";

TEST(PortOwnerCheck, OnlyTheOwningProcessOnLoopbackCounts) {
  ProcPortOwnerTable table;
  // Binding before asking gives the table a socket that the test process surely owns.
  const int mine = listen_on("127.0.0.1", 0);
  ASSERT_GE(mine, 0);
  const std::uint16_t port = port_of(mine);
  EXPECT_TRUE(table.is_management_port_owned_by(static_cast<std::uint32_t>(::getpid()), port));
  EXPECT_FALSE(table.is_management_port_owned_by(1, port));
  EXPECT_FALSE(table.is_management_port_owned_by(static_cast<std::uint32_t>(::getpid()), port + 1));
  ::close(mine);
  // The same port held on another loopback address is not the management port.
  const int other = listen_on("127.0.0.2", port);
  ASSERT_GE(other, 0);
  // Process and port match the first check and only the address differs, so a table that ignored
  // the address would answer true here.
  EXPECT_FALSE(table.is_management_port_owned_by(static_cast<std::uint32_t>(::getpid()), port));
  ::close(other);
}

// The push reply breaks off inside the word dhcp-option and the state line inside SUCCESS, each
// followed by a pause. The launch passes only if it keeps the partial line across reads and joins
// it with the rest.
TEST_F(ManagementPeer, HandshakeAnswersThePromptQuotedAndCollectsASplitPushReply) {
  script(std::string(kGreeting) +
         "send >PASSWORD:Need 'Auth' username/password\nexpect password \"Auth\"\n"
         "send >STATE:1700000000,WAIT,,,,,,\n"
         "send-raw >LOG:1700000000,,PUSH: Received control message: 'PUSH_REPLY,route-gateway "
         "10.8.0.1,dhcp-opt\n"
         "sleep 450\n"
         "send ion DNS 10.8.0.53,dhcp-option DNS 9.9.9.9,dhcp-option DNS 10.8.0.53,topology subnet'\n"
         "send-raw >STATE:1700000000,CONNECTED,SUC\nsleep 300\nsend CESS,10.8.0.2,198.51.100.7,1194,,,\n"
         "wait-stop\n");
  auto launched = launch(owners_);
  ASSERT_TRUE(launched.has_value()) << launched.error().code << " " << launched.error().message;
  ASSERT_TRUE(launched->pushed.gateway.has_value());
  EXPECT_EQ(launched->pushed.gateway->to_string(), "10.8.0.1");
  ASSERT_EQ(launched->pushed.dns_servers.size(), 2u);
  EXPECT_EQ(launched->pushed.dns_servers[0].to_string(), "10.8.0.53");
  EXPECT_EQ(launched->pushed.dns_servers[1].to_string(), "9.9.9.9");
  EXPECT_FALSE(fs::exists(runtime_ / kPasswordFile));
  const std::string sent = received();
  // The management password goes out as a bare line, unlike the credentials below, which are
  // quoted and escaped.
  EXPECT_NE(sent.find(std::string(64, 'a') + "\n"), std::string::npos);
  // State and log reports are switched on before the hold is released, so the lines that the
  // connected wait depends on are not missed.
  EXPECT_NE(sent.find("state on\nlog on\nhold release\n"), std::string::npos);
  EXPECT_NE(sent.find("username \"Auth\" \"vpn\\\"user\"\npassword \"Auth\" \"pa\\\\ss\"\n"),
            std::string::npos);

  // The reader takes over: a state other than connected clears the flag, the stop ends the program.
  ASSERT_TRUE(launched->management->send("signal SIGTERM\n").has_value());
  // The script ends in wait-stop, so the exit code 0 shows that the signal command reached the
  // peer.
  auto code = launched->process->wait(platform::deadline_after(5s));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
}

TEST_F(ManagementPeer, ReaderClearsTheConnectedFlagOnAReconnectAndEndsOnATlsError) {
  script(std::string(kGreeting) +
         "send >STATE:1,CONNECTED,SUCCESS,10.8.0.2,,,,\nsleep 300\n"
         "send >STATE:2,RECONNECTING,ping-restart,,,,,\nsleep 300\n"
         "send >PASSWORD:Need 'Auth' username/password\nexpect password \"Auth\"\n"
         "send >LOG:3,N,TLS Error: TLS handshake failed\nsleep 5000\n");
  auto launched = launch(owners_);
  ASSERT_TRUE(launched.has_value()) << launched.error().code;
  // Starts as true, the state after a successful launch, so that the reader has something to
  // clear.
  auto connected = std::make_shared<std::atomic<bool>>(true);
  // Stays false for the whole test, so the reader cannot have ended because of a stop request.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    // These credentials differ from the ones used for the launch, so the password "p" found in the
    // peer's record can only come from the reader.
    read_openvpn_management(ReaderContext{std::move(launched->management), connected, stop,
                                          Credentials{SecretText("u"), SecretText("p")}});
    ended = true;
  });
  // Polls for up to two seconds. From here to the join only EXPECT is used, because an early
  // return with the thread still joinable would terminate the program.
  for (int i = 0; i < 100 && connected->load(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(connected->load());
  // Waits up to three seconds, less than the peer's final sleep of five, so the end is due to the
  // TLS line and not to the peer closing.
  for (int i = 0; i < 150 && !ended; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(ended.load()) << "a TLS error ends the reader";
  reader.join();
  EXPECT_NE(received().find("password \"Auth\" \"p\""), std::string::npos)
      << "prompts are answered while running";
}

TEST_F(ManagementPeer, AForeignListenerOnThePortIsNeverConnectedTo) {
  // The peer neither listens nor exits before the deadline of 1.5 seconds, which leaves the
  // foreign listener as the only one on the port.
  script("sleep 8000\n");
  PortThief thief;
  const auto started = std::chrono::steady_clock::now();
  auto launched = launch(thief, 1500ms);
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().code, "management_failed");
  // The launch must wait out its deadline instead of failing at the first refusal; 100 ms are
  // allowed for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  EXPECT_GT(thief.questions, 3);
  ASSERT_GE(thief.listener, 0);
  // A connection would sit in the listener's queue even though nobody accepted it. The
  // non-blocking accept returns a negative value only because that queue is empty, and the check
  // above rules out a bad descriptor.
  EXPECT_LT(::accept(thief.listener, nullptr, nullptr), 0) << "the service connected to a stranger";
}

// The peer sleeps three seconds after a bad line and the deadline is 20 seconds, so ending within
// 2.5 seconds shows that the line itself caused the failure. An exit with code 0 before the
// connection counts as a failure too.
TEST_F(ManagementPeer, FailuresEndTheWaitWithTheirCodes) {
  struct Case {
    std::string script;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"exit 1\n", "process_exited"},
      {std::string(kGreeting) + "send >PASSWORD:Need 'Auth' username/password\nexpect password\n"
                                "send >PASSWORD:Verification Failed: 'Auth'\nsleep 3000\n",
       "openvpn_auth_failed"},
      {std::string(kGreeting) +
           "send >LOG:1,N,TLS Error: TLS key negotiation failed to occur within 60 seconds\n"
           "sleep 3000\n",
       "openvpn_tls_failed"},
      {std::string(kGreeting) + "send " + std::string(kMaxManagementLine, 'x') + "\nsleep 3000\n",
       "management_invalid"},
      {std::string(kGreeting) + "exit 0\n", "process_exited"},
  };
  for (const Case& c : cases) {
    script(c.script);
    // A launch can remove the password file, so it is written anew for each case.
    std::ofstream(runtime_ / kPasswordFile) << password_.view();
    const auto started = std::chrono::steady_clock::now();
    auto launched = launch(owners_, 20s);
    ASSERT_FALSE(launched.has_value()) << c.code;
    EXPECT_EQ(launched.error().code, c.code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms) << c.code;
  }
}

TEST_F(ManagementPeer, CancellationInTheConnectedWaitEndsWithinAReadTimeOut) {
  // WAIT is not a connected state, so the launch is still waiting when the flag is set after 800
  // ms.
  script(std::string(kGreeting) + "send >STATE:1,WAIT,,,,,,\nsleep 10000\n");
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(800ms);
    cancel = true;
  });
  std::chrono::steady_clock::time_point cancelled_at;
  auto launched = launch(owners_, 20s, [&] {
    // A default time point means not yet noted. Only the first call that sees the flag stores the
    // time, so later calls do not move the start of the measurement.
    if (cancel && cancelled_at == std::chrono::steady_clock::time_point{})
      cancelled_at = std::chrono::steady_clock::now();
    return cancel.load();
  });
  // The join comes before the assertions, because an early return would destroy a joinable thread.
  canceller.join();
  ASSERT_FALSE(launched.has_value());
  EXPECT_EQ(launched.error().code, "operation_cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 400ms);
}

}  // namespace
}  // namespace vuvo::openvpn_tunnel
