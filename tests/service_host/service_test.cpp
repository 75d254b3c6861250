// The real vuvo_service binary under the service manager emulation, driven through vuvo-sc and the
// manager interface, talked to over its socket.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/service_control.h"
#include "service_host/harness.h"

namespace vuvo::service_host {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::ServiceState;

// The tests also spell this name out in the socket path "run/vuvo/pipe/ZezaRezEzurede.v1", so
// changing it here means changing those literals too. The service's log file is found by the same
// name.
constexpr const char* kName = "ZezaRezEzurede";
// Replies are compared as whole strings, so the order of the keys and the absence of spaces are
// part of what is tested.
constexpr std::string_view kInvalid = R"({"error":"invalid_request","ok":false,"version":1})";
constexpr std::string_view kStatusRequest = R"({"version":1,"request":{"op":"get_service_status"}})";

// The status stays -1 unless the command exits by itself, so a tool ended by a signal can't be
// mistaken for one that returned 0.
struct ToolRun {
  int status = -1;
  std::string out;
};

// gtest builds a new fixture for each test, so every test has its own root, its own copy of the
// service binary and its own manager. No service registration carries over from one test to the
// next.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The space in "Program Files" is why the service's path is put in single quotes wherever it
    // goes into a shell command.
    service_dir = root.path() / "C/Program Files/VUVO";
    std::filesystem::create_directories(service_dir);
    // Running a copy under this root gives the process an executable path of its own, which lets
    // runs_program tell it from a service started by another test.
    std::filesystem::copy_file(VUVO_SERVICE_BINARY, service_dir / "vuvo_service");
    test::log_on_console(root.path());
  }
  void TearDown() override {
    // Never leave a service behind, whatever failed.
    if (auto q = manager.query_service(kName); q && q->pid > 0) {
      (void)manager.stop_service(kName);
      // The pid comes from the query made before the stop, so it is still at hand when the service
      // fails to stop within 5 seconds and has to be killed.
      if (!platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s)) ::kill(q->pid, SIGKILL);
    }
    // The service reports stopped before its process has ended, and its last steps still touch the
    // root's files: the root is removed only once no process runs the service's program.
    const auto program = service_dir / "vuvo_service";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runs_program(program) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }

  // What the service wrote to its output, for a failure's message.
  std::string service_log() const {
    // If the service never wrote a log, the stream yields nothing and the message is just its
    // heading.
    std::ifstream in(platform::service_store_path(root.path()) / (std::string(kName) + ".log"));
    std::ostringstream text;
    text << in.rdbuf();
    return "service output:\n" + text.str();
  }

  // Compares each process's /proc/<pid>/exe link with the program's path. Entries that aren't
  // processes, processes that have just ended and links that can't be read all give an error and
  // are skipped.
  static bool runs_program(const std::filesystem::path& program) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code link_ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", link_ec);
      if (!link_ec && exe == program) return true;
    }
    return false;
  }

  // The arguments are pasted into a shell command as they stand, so callers must quote anything
  // with spaces. Error output is merged into the captured text, which lets a failed expectation
  // show the tool's own message.
  ToolRun sc(const std::string& arguments) {
    const std::string command = "VUVO_ROOT='" + root.path().string() + "' '" VUVO_SC_BINARY "' " + arguments + " 2>&1";
    ToolRun run;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) run.out += buffer;
    // pclose returns a wait status rather than an exit code, and WEXITSTATUS has meaning only when
    // WIFEXITED holds.
    const int status = ::pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }

  // ASSERT_EQ returns from this helper only; a test that calls it carries on after a failed create
  // and fails again at a later step.
  void create(const std::string& service_arguments) {
    auto run = sc(std::string("create ") + kName + " -- '" + (service_dir / "vuvo_service").string() + "' " + service_arguments);
    ASSERT_EQ(run.status, 0) << run.out;
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On failure the
  // caller gets a default query, so tests that go on to use the pid check that it is above 0.
  platform::ServiceQuery start_running(const std::string& service_arguments = "--allowed-user-sid S-1-5-21-0-0-0-1000") {
    create(service_arguments);
    auto run = sc(std::string("start ") + kName);
    EXPECT_EQ(run.status, 0) << run.out;
    auto q = platform::wait_for_service_state(manager, kName, ServiceState::running, 5s);
    EXPECT_TRUE(q) << q.error().message;
    // Serving once the socket answers.
    auto c = test::open_retrying(root.path());
    EXPECT_TRUE(c);
    return q ? *q : platform::ServiceQuery{};
  }

  // A successful stop command means only that the stop was accepted; the service may still be
  // finishing a client, so the final exit codes are read after waiting for the stopped state.
  platform::ServiceQuery stop_and_wait() {
    auto run = sc(std::string("stop ") + kName);
    EXPECT_EQ(run.status, 0) << run.out;
    auto q = platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s);
    EXPECT_TRUE(q) << (q ? "" : q.error().message);
    return q ? *q : platform::ServiceQuery{};
  }

  // Must be declared before the manager, whose initialiser reads the root's path. Members are
  // destroyed in reverse, so the root also outlives the manager.
  test::TempRoot root;
  std::filesystem::path service_dir;
  platform::EmulatedServiceManager manager{root.path()};
};

TEST_F(ServiceTest, RunsUnderTheManagerAnswersAndStopsCleanly) {
  const auto running = start_running();
  EXPECT_GT(running.pid, 0);
  auto query = sc(std::string("query ") + kName);
  EXPECT_NE(query.out.find("STATE              : 4  RUNNING"), std::string::npos) << query.out;

  // The server's pid, as a client sees it, is the one the manager reports.
  auto c = test::open_retrying(root.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->peer_pid(), running.pid);
  test::send_text(*c, test::frame(kStatusRequest));
  EXPECT_EQ(test::read_reply(*c).value_or("none"), R"({"ok":true,"status":"ready","version":1})");

  const auto stopped = stop_and_wait();
  EXPECT_EQ(stopped.status.win32_exit_code, 0u);
  EXPECT_EQ(stopped.status.service_specific_exit_code, 0u);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "run/vuvo/pipe/ZezaRezEzurede.v1"));
  EXPECT_EQ(sc(std::string("delete ") + kName).status, 0);
  EXPECT_NE(sc(std::string("query ") + kName).status, 0);
}

// In the NUL case the s suffix keeps the whole literal. Without it the string would end at the
// NUL, leaving a valid request plus one space, which is answered as ready.
TEST_F(ServiceTest, FramesAreCheckedBeforeAnythingIsDecoded) {
  start_running();
  EXPECT_EQ(test::exchange(root.path(), test::frame("1")).value_or("none"), kInvalid);
  EXPECT_EQ(test::exchange(root.path(), test::frame(R"({"version":2,"request":{"op":"get_service_status"}})")).value_or("none"), kInvalid);
  EXPECT_EQ(test::exchange(root.path(), test::frame(std::string(kStatusRequest) + " \t\r\n")).value_or("none"),
            R"({"ok":true,"status":"ready","version":1})");
  EXPECT_EQ(test::exchange(root.path(), test::frame(std::string(kStatusRequest) + "x")).value_or("none"), kInvalid);
  // A NUL byte does not end the body: what follows it is still trailing data.
  EXPECT_EQ(test::exchange(root.path(), test::frame(std::string(kStatusRequest) + " \0{\"op\":1}"s))
                .value_or("none"),
            kInvalid);
  // 8192 bytes of a valid request padded with white space is answered; 8193 and 0 are dropped unread.
  std::string padded(kStatusRequest);
  // The request is 51 bytes long, so this appends 8141 spaces.
  padded.resize(8192, ' ');
  EXPECT_EQ(test::exchange(root.path(), test::frame(padded)).value_or("none"), R"({"ok":true,"status":"ready","version":1})");
  // A bad count gets no reply at all, unlike a bad body, which is answered with kInvalid.
  for (std::uint32_t count : {0u, 8193u}) {
    auto c = test::open_retrying(root.path());
    ASSERT_TRUE(c);
    test::send_text(*c, test::count_only(count));
    EXPECT_FALSE(test::read_reply(*c)) << count;
  }
  // Two requests on one connection: one answer.
  auto c = test::open_retrying(root.path());
  ASSERT_TRUE(c);
  // Both frames are sent together, so the second request isn't simply late when the connection
  // yields no second answer.
  test::send_text(*c, test::frame(kStatusRequest) + test::frame(kStatusRequest));
  EXPECT_TRUE(test::read_reply(*c));
  EXPECT_FALSE(test::read_reply(*c, 500));
}

TEST_F(ServiceTest, OtherUsersAndOtherSessionsGetNoReply) {
  // The last number of the SID is matched to the client's uid: with 4242 here, uid 4242 is
  // admitted and 4243 is refused at connect.
  start_running("--allowed-user-sid S-1-5-21-0-0-0-4242");
  const auto socket = root.path() / "run/vuvo/pipe/ZezaRezEzurede.v1";
  const std::string request = test::frame(kStatusRequest);
  EXPECT_EQ(test::raw_client_in_child(socket, request, false, 4243), 5) << "uid not on the access list: refused at connect";
  EXPECT_EQ(test::raw_client_in_child(socket, request, false, 4242), 1) << "the allowed account";
  // Only the session flag differs from the call before. The result is 0 and not 5, so this client
  // gets past connect but goes unanswered.
  EXPECT_EQ(test::raw_client_in_child(socket, request, true, 4242), 0) << "the allowed account outside the console session";
}

TEST_F(ServiceTest, SilentClientIsCutAtTheDeadlineAndTheNextIsServed) {
  start_running();
  auto silent = test::open_retrying(root.path());
  ASSERT_TRUE(silent);
  const auto began = std::chrono::steady_clock::now();
  auto next = test::open_retrying(root.path(), 1000);  // busy until the silent one is cut
  ASSERT_TRUE(next);
  // The lower bound shows that the second client had to wait for the first to be cut, so clients
  // are served one at a time.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 4s);
  test::send_text(*next, test::frame(kStatusRequest));
  EXPECT_TRUE(test::read_reply(*next));
}

TEST_F(ServiceTest, StopWhileServingStillWritesTheReply) {
  start_running();
  auto c = test::open_retrying(root.path());
  ASSERT_TRUE(c);
  const std::string request = test::frame(kStatusRequest);
  // Ten bytes leave the frame incomplete, so the service is still waiting for the rest when the
  // stop arrives.
  test::send_text(*c, request.substr(0, 10));
  auto stop = sc(std::string("stop ") + kName);
  ASSERT_EQ(stop.status, 0) << stop.out;
  // Gives the stop time to reach the service before the request is completed. stop_and_wait would
  // not do here, since the remaining bytes must be sent between the stop and the wait.
  std::this_thread::sleep_for(200ms);
  test::send_text(*c, request.substr(10));
  EXPECT_EQ(test::read_reply(*c).value_or("none"), R"({"ok":true,"status":"ready","version":1})");
  auto q = platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status.win32_exit_code, 0u);
}

// Code 1 means the option wasn't found, which includes the form joined with "=", as the option
// must be a word of its own. Code 2 is an option without a value, 3 a SID with a lower-case "s",
// and 4 a SID that breaks off after "S-1-5-21-".
TEST_F(ServiceTest, BadAllowedUserSidStopsAtOnceWithItsCode) {
  struct Case {
    std::string arguments;
    std::uint32_t code;
  } cases[] = {
      {"", 1},
      {"--allowed-user-sid", 2},
      {"--allowed-user-sid s-1-5-21-0-0-0-1000", 3},
      {"--allowed-user-sid=S-1-5-21-0-0-0-1000", 1},
      {"--allowed-user-sid S-1-5-21-", 4},
  };
  for (const auto& c : cases) {
    create(c.arguments);
    // The start itself succeeds even with bad arguments; the refusal shows only in the stopped
    // service's status.
    ASSERT_EQ(sc(std::string("start ") + kName).status, 0);
    auto q = platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s);
    ASSERT_TRUE(q) << c.arguments;
    // This general code says that the real reason is in the service-specific field, so both are
    // checked.
    EXPECT_EQ(q->status.win32_exit_code, platform::kErrorServiceSpecificError) << c.arguments;
    EXPECT_EQ(q->status.service_specific_exit_code, c.code) << c.arguments;
    EXPECT_FALSE(std::filesystem::exists(root.path() / "run/vuvo/pipe/ZezaRezEzurede.v1"));
    // Frees the name for the next case's create.
    ASSERT_EQ(sc(std::string("delete ") + kName).status, 0);
  }
  // A start parameter is not the command line.
  create("");
  ASSERT_EQ(sc(std::string("start ") + kName + " --allowed-user-sid S-1-5-21-0-0-0-1000").status, 0);
  auto q = platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->status.service_specific_exit_code, 1u);
}

TEST_F(ServiceTest, StartedOutsideTheManagerExitsZeroAndServesNothing) {
  const std::string command = "VUVO_ROOT='" + root.path().string() + "' '" + (service_dir / "vuvo_service").string() +
                              "' --allowed-user-sid S-1-5-21-0-0-0-1000";
  // std::system waits for the process to end and returns its wait status, which is 0 only for a
  // normal exit with code 0.
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(root.path() / "run/vuvo/pipe/ZezaRezEzurede.v1"));
}

TEST_F(ServiceTest, BootStartsAutomaticServices) {
  // Registered by hand because the create helper has no place for "--start auto", which must come
  // before the "--".
  auto run = sc(std::string("create ") + kName + " --start auto -- '" + (service_dir / "vuvo_service").string() +
                "' --allowed-user-sid S-1-5-21-0-0-0-1000");
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_EQ(sc("boot").status, 0);
  EXPECT_TRUE(platform::wait_for_service_state(manager, kName, ServiceState::running, 5s));
  EXPECT_TRUE(std::filesystem::exists(platform::service_store_path(root.path()) / "boot.json"));
  EXPECT_EQ(sc("boot").status, 0) << "a running automatic service is left alone";
  stop_and_wait();
}

TEST_F(ServiceTest, ProcessThatDiesReadsAsAbortedNotRunning) {
  const auto running = start_running();
  ASSERT_GT(running.pid, 0);
  ::kill(running.pid, SIGKILL);
  auto q = platform::wait_for_service_state(manager, kName, ServiceState::stopped, 5s);
  ASSERT_TRUE(q);
  // A killed process can't report its own stop, so this code has to come from the manager's side
  // noticing that the pid is gone.
  EXPECT_EQ(q->status.win32_exit_code, platform::kErrorProcessAborted);
  EXPECT_EQ(sc(std::string("start ") + kName).status, 0) << "and it can be started again";
  // A loaded machine can take its time to start a process; on a failure the state and the service's
  // output tell a slow start from a process that ended.
  EXPECT_TRUE(platform::wait_for_service_state(manager, kName, ServiceState::running, 20s))
      << sc(std::string("query ") + kName).out << service_log();
}

}  // namespace
}  // namespace vuvo::service_host
