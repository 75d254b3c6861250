// The pipe loop over a real socket in a temporary system root, with a processor the test controls.
#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/acl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bin/vuvo_service/host/pipe_server.h"
#include "bin/vuvo_service/host/service_main.h"
#include "fixtures/freed_memory.h"
#include "pipe_client/service_client.h"
#include "platform/accounts.h"
#include "service_host/harness.h"

namespace vuvo::service_host {
namespace {

using namespace std::chrono_literals;

// Echoes the body length; can be held inside processing to keep the server busy.
class TestProcessor final : public RequestProcessor {
 public:
  json::Reply process(SecretBytes body) override {
    bool big = false;
    {
      std::unique_lock lock(mutex);
      ++calls;
      entered.notify_all();
      released.wait(lock, [&] { return !hold; });
      big = big_reply;  // before a test that waited for this call can change it
    }
    json::Reply reply;
    reply["length"] = body.size();
    reply["ok"] = true;
    if (big) reply["pad"] = std::string(4 << 20, 'x');
    if (session_reply) {
      // The freed blocks of this thread are what the pipe server leaves behind.
      testing::FreedMemoryWatch::watch_this_thread();
      reply["update_session"]["access_token"] = kAccessToken;
      reply["update_session"]["refresh_token"] = kRefreshToken;
      reply["update_session"]["expires_in"] = 3600;
    }
    return reply;
  }
  static constexpr const char* kAccessToken = "at_4f9c1e7a0b2d43c8a6e5f1d9b7c3a2e0";
  static constexpr const char* kRefreshToken = "rt_9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";
  void release() {
    std::lock_guard lock(mutex);
    hold = false;
    released.notify_all();
  }
  void wait_entered(int n) {
    std::unique_lock lock(mutex);
    entered.wait(lock, [&] { return calls >= n; });
  }
  std::mutex mutex;
  std::condition_variable entered, released;
  // Set and read by the test while the server thread runs; what the kernel's socket orders between
  // the two threads is no ordering in the memory model.
  std::atomic<bool> hold{false};
  std::atomic<bool> big_reply{false};
  std::atomic<bool> session_reply{false};
  std::atomic<int> calls{0};
};

class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { test::log_on_console(root.path()); }
  void TearDown() override { stop(); }

  void start(std::string_view sid = "S-1-5-21-0-0-0-4242", PipeDeadlines deadlines = {1000ms, 1000ms}) {
    auto access = platform::access_list_from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;" + std::string(sid) + ")");
    ASSERT_TRUE(access);
    context = PipeServerContext{root.path(), std::string(kPipeName), *access, &sessions, &processor, &running, deadlines};
    server = std::thread([this] { end = serve_pipe(context); });
    auto c = test::open_retrying(root.path());  // the first instance exists
    ASSERT_TRUE(c);
  }
  void stop() {
    if (!server.joinable()) return;
    processor.release();
    running = false;
    (void)platform::open_pipe(root.path(), kPipeName);
    server.join();
  }
  // A client whose request the processor holds: the pipe is busy until `processor.release()`.
  std::optional<platform::PipeConnection> hold_one_in_dispatch() {
    processor.hold = true;
    auto first = test::open_retrying(root.path());
    if (!first) return std::nullopt;
    test::send_text(*first, test::frame("x"));
    processor.wait_entered(1);
    return std::move(*first);
  }
  std::filesystem::path socket_path() const { return root.path() / "run/vuvo/pipe/ZezaRezEzurede.v1"; }

  test::TempRoot root;
  platform::EmulatedSessions sessions{root.path()};
  TestProcessor processor;
  std::atomic<bool> running{true};
  PipeServerContext context;
  std::thread server;
  PipeServerEnd end = PipeServerEnd::stopped;
};

TEST_F(PipeServerTest, Serves8192AndDropsZeroAnd8193WithoutReading) {
  start();
  auto reply = test::exchange(root.path(), test::frame(std::string(8192, ' ')));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"length":8192,"ok":true})");
  for (std::uint32_t count : {0u, 8193u, 0xFFFFFFFFu}) {
    auto c = test::open_retrying(root.path());
    ASSERT_TRUE(c);
    // The count and the start of a body in one write: a server that closes with bytes of ours still
    // unread resets the connection, one that read them ends it cleanly.
    test::send_text(*c, test::count_only(count) + std::string(64, ' '));
    pollfd closed{c->native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&closed, 1, 3000), 1) << count;
    char byte = 0;
    EXPECT_EQ(::recv(c->native_handle(), &byte, 1, MSG_DONTWAIT), -1) << count << ": a reply, or the body was read";
    EXPECT_EQ(errno, ECONNRESET) << count;
  }
  EXPECT_EQ(processor.calls.load(), 1) << "no oversized or empty body reaches processing";
}

TEST_F(PipeServerTest, AnswersOnlyTheFirstOfTwoFramesOnOneConnection) {
  start();
  auto c = test::open_retrying(root.path());
  ASSERT_TRUE(c);
  test::send_text(*c, test::frame("ab") + test::frame("abcd"));
  auto first = test::read_reply(*c);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"length":2,"ok":true})");
  EXPECT_FALSE(test::read_reply(*c, 500));
  EXPECT_EQ(processor.calls.load(), 1);
}

// The reply is in the client's receive queue once written, and the server's close does not take it
// away: the server disconnects and serves the next client without waiting for the first to read, and
// the first still reads its whole reply afterwards, a large one (written while it read) included.
TEST_F(PipeServerTest, DisconnectsWithoutWaitingForTheReplyToBeReadAndItStillArrivesWhole) {
  start("S-1-5-21-0-0-0-4242", {1000ms, 10000ms});
  auto late = test::open_retrying(root.path());
  ASSERT_TRUE(late);
  test::send_text(*late, test::frame("late"));
  pollfd hangup{late->native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&hangup, 1, 3000), 1) << "the server waited for the client to read its reply";
  EXPECT_TRUE(hangup.revents & POLLRDHUP);
  EXPECT_TRUE(test::exchange(root.path(), test::frame("next")));
  auto reply = test::read_reply(*late);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"length":4,"ok":true})");

  processor.big_reply = true;
  auto big = test::exchange(root.path(), test::frame("big"));
  processor.big_reply = false;
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, R"({"length":3,"ok":true,"pad":")" + std::string(4 << 20, 'x') + R"("})");
}

TEST_F(PipeServerTest, SecondClientSeesBusyWhileOneIsServed) {
  start();
  auto first = hold_one_in_dispatch();
  ASSERT_TRUE(first);
  auto second = platform::open_pipe(root.path(), kPipeName);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "pipe_busy");
  processor.release();
  EXPECT_TRUE(test::read_reply(*first));
  EXPECT_TRUE(test::exchange(root.path(), test::frame("y"))) << "served again once the first is done";
}

// While a request is dispatched no connect gets through, however many clients try at once and whether
// they give up at a full queue (as ours do) or wait on it in a blocking connect.
TEST_F(PipeServerTest, ClientsCrowdingInDuringADispatchAreAllRefused) {
  start();
  auto first = hold_one_in_dispatch();
  ASSERT_TRUE(first);
  std::atomic<int> attempts{0}, connected{0};
  std::vector<std::thread> crowd;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  for (int t = 0; t < 4; ++t) {
    crowd.emplace_back([&, blocking = t % 2 == 1] {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
      while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
        // A blocking connect waits for room in a full queue as long as its send timeout allows.
        const timeval wait{0, 20'000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        ++attempts;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++connected;
        ::close(fd);
      }
    });
  }
  for (auto& t : crowd) t.join();
  EXPECT_GT(attempts.load(), 100);
  EXPECT_EQ(connected.load(), 0) << "a client got in while another's request was dispatched";
  processor.release();
  EXPECT_TRUE(test::read_reply(*first));
  EXPECT_TRUE(test::exchange(root.path(), test::frame("y"))) << "served again once the first is done";
  EXPECT_EQ(processor.calls.load(), 2);
}

// Between two clients the next instance replaces the old one: a client that retries only while the
// pipe is busy (as the desktop program does) never finds it missing, however quickly it comes back.
TEST_F(PipeServerTest, BetweenClientsThePipeIsBusyNeverAbsent) {
  start();
  for (int i = 0; i < 400; ++i) {
    Result<platform::PipeConnection> c = fail("pipe_busy");
    while (!c && c.error().code == "pipe_busy") c = platform::open_pipe(root.path(), kPipeName);
    ASSERT_TRUE(c) << "exchange " << i << ": " << c.error().code;
    test::send_text(*c, test::frame("x"));
    ASSERT_TRUE(test::read_reply(*c)) << "exchange " << i;
  }
}

// The next instance listens before the reply goes out: a client that opens once, right after its
// previous reply, is never refused.
TEST_F(PipeServerTest, SequentialClientIsNeverRefusedAfterItsReply) {
  start();
  ASSERT_TRUE(test::exchange(root.path(), test::frame("first")));  // retries: the start's probe came first
  for (int i = 0; i < 200; ++i) {
    auto c = platform::open_pipe(root.path(), kPipeName);
    ASSERT_TRUE(c) << "request " << i << " met " << c.error().code;
    test::send_text(*c, test::frame("x"));
    ASSERT_TRUE(test::read_reply(*c)) << "request " << i;
  }
}

// Every socket put at the path carries the access list (the owner, the listed accounts and the
// administrators' groups may write to it, nobody else: mode 0660 with the mask), the old instances'
// files do not pile up beside it, and a stop takes every file but the lock and every thread the
// server started with it.
TEST_F(PipeServerTest, InstancesKeepModeAndStopLeavesNoFileOrThread) {
  auto threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const std::size_t before = threads();
  start();
  const auto folder = socket_path().parent_path();
  std::string expected_acl = "user::rw-,user:4242:rw-,group::---";
  for (gid_t gid : platform::administrator_groups()) expected_acl += ",group:" + std::to_string(gid) + ":rw-";
  expected_acl += ",mask::rw-,other::---";
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(test::exchange(root.path(), test::frame("x"))) << i;
    struct stat st{};
    ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0) << i;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << i;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << i;
    EXPECT_EQ(st.st_uid, ::geteuid()) << i;
    if (i % 10 == 0) {
      acl_t acl = ::acl_get_file(socket_path().c_str(), ACL_TYPE_ACCESS);
      ASSERT_NE(acl, nullptr) << i;
      char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
      EXPECT_EQ(std::string(text ? text : ""), expected_acl) << i;
      ::acl_free(text);
      ::acl_free(acl);
    }
    // The socket, the lock and the name the next instance is made at, however many clients came.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_LE(entries, 3u) << i;
  }
  stop();
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".ZezaRezEzurede.v1.lock"});
  // A joined thread may still be listed for a moment: the kernel wakes the joiner before it takes the
  // thread's entry away. One that stays is a thread the stop left behind.
  for (int i = 0; i < 100 && threads() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(threads(), before) << "the server's threads end with it";
}

// The socket file refuses whom the access list refuses, at connect: such a peer never takes the one
// instance. The allowed account and the administrators' groups are served.
TEST_F(PipeServerTest, TheSocketFileAdmitsTheAccessListAndRefusesOthersAtConnect) {
  start("S-1-5-21-0-0-0-4242");
  std::optional<gid_t> admin_group;
  for (const char* name : {"sudo", "wheel"}) {
    if (const group* g = ::getgrnam(name); g != nullptr && !admin_group) admin_group = g->gr_gid;
  }
  struct Case {
    const char* name;
    uid_t uid;
    std::vector<gid_t> groups;
    int expected;  // raw_client_in_child: 1 served, 5 refused at connect
  };
  std::vector<Case> cases = {
      {"the allowed account", 4242, {}, 1},
      {"a member of group 0", 4250, {0}, 1},
      {"another account", 4243, {}, 5},
      {"another account in other groups", 4244, {100, 4242}, 5},
  };
  if (admin_group) cases.push_back({"a member of sudo or wheel", 4251, {*admin_group}, 1});
  int served = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(test::raw_client_in_child(socket_path(), test::frame("x"), false, c.uid, {}, c.groups), c.expected) << c.name;
    if (c.expected == 1) ++served;
  }
  EXPECT_EQ(processor.calls.load(), served) << "a refused peer reached processing";
}

// The file is the first gate only: a peer that passes it (root passes any file permission) is still
// judged by the access list at accept.
TEST_F(PipeServerTest, APeerThatPassesTheSocketFileIsStillCheckedAtAccept) {
  auto pipe = platform::PipeServer::create(root.path(), kPipeName, *platform::access_list_from_sddl("D:P(A;;GRGW;;;S-1-5-21-0-0-0-4242)"));
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(pipe->open_next_instance());
  ASSERT_EQ(::geteuid(), 0u);
  auto client = platform::open_pipe(root.path(), kPipeName);
  ASSERT_TRUE(client) << client.error().code;
  auto accepted = pipe->accept_client(2000ms);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().code, "access_denied");
}

// Counts of a client child's calls, sent to the parent through a pipe.
struct CallCounts {
  int served = 0;        // a reply came
  int gave_up_busy = 0;  // busy at every attempt
  int refused = 0;       // EACCES at connect
  int other = 0;         // any other failure
};

// In a forked child (async-signal-safe calls only): `calls` requests, each opened the way the desktop
// program opens the pipe, trying a busy pipe again kBusyRetries times, kBusyPause apart.
CallCounts desktop_like_calls(const sockaddr_un& addr, std::string_view request, int calls) {
  CallCounts counts;
  for (int call = 0; call < calls; ++call) {
    bool done = false;
    for (int attempt = 0; attempt <= pipe_client::kBusyRetries && !done; ++attempt) {
      if (attempt > 0) ::usleep(static_cast<useconds_t>(std::chrono::microseconds(pipe_client::kBusyPause).count()));
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == ECONNREFUSED || error == EAGAIN) continue;
        ++(error == EACCES ? counts.refused : counts.other);
        done = true;
        break;
      }
      done = true;
      pollfd p{fd, POLLIN, 0};
      char reply[64];
      const bool answered = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
                            ::poll(&p, 1, 3000) == 1 && ::read(fd, reply, sizeof reply) > 0;
      ++(answered ? counts.served : counts.other);
      ::close(fd);
    }
    if (!done) ++counts.gave_up_busy;
  }
  return counts;
}

// Another local user who keeps connecting cannot keep the one instance from the allowed account: its
// connects are refused at the socket file, so the allowed account's calls never meet a busy pipe that
// this user holds.
TEST_F(PipeServerTest, AStrangerLoopingOnConnectDoesNotMakeTheAllowedUserGiveUpBusy) {
  start("S-1-5-21-0-0-0-4242");
  int stop[2], ready[2], stranger_out[2], allowed_out[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(stranger_out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(allowed_out, O_CLOEXEC), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
  const std::string request = test::frame("x");
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::close(stop[1]);  // the parent's close is the order to stop
    if (!test::become_in_child(4243)) ::_exit(3);
    // Connects and closes as fast as it can until told to stop, for 20 s or a million tries at most.
    int counts[2] = {0, 0};  // connected, attempts
    timespec began{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &began);
    for (; counts[1] < 1'000'000; ++counts[1]) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++counts[0];
      ::close(fd);
      if (counts[1] == 100) (void)!::write(ready[1], "r", 1);
      pollfd p{stop[0], POLLIN, 0};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if (::poll(&p, 1, 0) != 0 || now.tv_sec - began.tv_sec > 20) break;
    }
    (void)!::write(ready[1], "r", 1);  // in case it never reached 100
    (void)!::write(stranger_out[1], counts, sizeof counts);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const pid_t allowed = ::fork();
  if (allowed == 0) {
    if (!test::become_in_child(4242)) ::_exit(3);
    const CallCounts counts = desktop_like_calls(addr, request, 100);
    (void)!::write(allowed_out[1], &counts, sizeof counts);
    ::_exit(0);
  }
  CallCounts counts;
  const bool got_counts = ::read(allowed_out[0], &counts, sizeof counts) == sizeof counts;
  ::close(stop[1]);
  int stranger_counts[2] = {0, 0};
  const bool got_stranger = ::read(stranger_out[0], stranger_counts, sizeof stranger_counts) == sizeof stranger_counts;
  for (pid_t child : {allowed, stranger}) ::waitpid(child, nullptr, 0);
  for (int fd : {stop[0], ready[0], ready[1], stranger_out[0], stranger_out[1], allowed_out[0], allowed_out[1]}) ::close(fd);
  ASSERT_TRUE(got_counts && got_stranger);
  EXPECT_GT(stranger_counts[1], 100) << "the other user did not keep trying";
  EXPECT_EQ(stranger_counts[0], 0) << "the other user's connects got through";
  EXPECT_EQ(counts.gave_up_busy, 0) << "calls of the allowed account that gave up busy";
  EXPECT_EQ(counts.served, 100);
  EXPECT_EQ(counts.refused + counts.other, 0);
}

TEST_F(PipeServerTest, ClientOutsideTheConsoleSessionGetsNoReply) {
  start();
  // A child in a fresh Linux session that the map puts in emulated session 2.
  auto in_session = [&](std::uint32_t session) {
    return [this, session](pid_t child) {
      for (int i = 0; i < 200; ++i) {  // wait until the child leads its session
        if (::getsid(child) == child) break;
        ::usleep(5000);
      }
      ASSERT_TRUE(platform::SessionMapWriter(root.path()).assign(child, session));
    };
  };
  EXPECT_EQ(test::raw_client_in_child(socket_path(), test::frame("x"), true, std::nullopt, in_session(2)), 0);
  EXPECT_EQ(test::raw_client_in_child(socket_path(), test::frame("x"), true, std::nullopt), 0) << "no session at all";
  EXPECT_EQ(processor.calls.load(), 0);
  EXPECT_EQ(test::raw_client_in_child(socket_path(), test::frame("x"), true, std::nullopt, in_session(1)), 1);
}

// The session map is read again whenever its file changed: the console moving to another session,
// or the map made writable by others, holds for the very next client.
TEST_F(PipeServerTest, ASessionMapChangeHoldsForTheNextClient) {
  start();
  auto served = [&] {
    auto c = test::open_retrying(root.path());
    EXPECT_TRUE(c);
    if (!c) return false;
    // A refused client may find the connection closed before its request is written.
    const std::string request = test::frame("x");
    if (!c->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, test::in_ms(1000)))
      return false;
    return test::read_reply(*c, 1000).has_value();
  };
  ASSERT_TRUE(served());
  platform::SessionMapWriter writer(root.path());
  ASSERT_TRUE(writer.set_active_console_session(2));
  EXPECT_FALSE(served()) << "served after the console went to another session";
  ASSERT_TRUE(writer.set_active_console_session(1));
  EXPECT_TRUE(served());
  const auto map = platform::session_map_path(root.path());
  ASSERT_EQ(::chmod(map.c_str(), 0666), 0);
  EXPECT_FALSE(served()) << "served from a map that others may write";
  ASSERT_EQ(::chmod(map.c_str(), 0644), 0);
  EXPECT_TRUE(served());
}

TEST_F(PipeServerTest, StalledClientsAreCutAtTheDeadline) {
  start("S-1-5-21-0-0-0-4242", {300ms, 300ms});
  // Silent after connecting, then stalled in the middle of a body.
  for (std::string partial : {std::string(), test::count_only(10) + "abc"}) {
    auto stalled = test::open_retrying(root.path());
    ASSERT_TRUE(stalled);
    if (!partial.empty()) test::send_text(*stalled, partial);
    const auto began = std::chrono::steady_clock::now();
    auto next = test::exchange(root.path(), test::frame("ok"));
    ASSERT_TRUE(next);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_FALSE(test::read_reply(*stalled, 200)) << "the stalled client was disconnected";
  }
  // A client that never reads a large reply does not hold the server either.
  processor.big_reply = true;
  auto sleeper = test::open_retrying(root.path());
  ASSERT_TRUE(sleeper);
  test::send_text(*sleeper, test::frame("z"));
  processor.wait_entered(3);
  processor.big_reply = false;
  EXPECT_TRUE(test::exchange(root.path(), test::frame("after")));
}

// The pipe folder is checked once, when the server starts, and every later instance goes into that very
// folder through its descriptor: a folder put at the path afterwards (here a user's) never receives a
// socket, and the checked folder, wherever it went, keeps serving.
TEST_F(PipeServerTest, InstancesStayInTheFolderThatWasCheckedWhenItsPathIsGivenAnother) {
  start();
  ASSERT_TRUE(test::exchange(root.path(), test::frame("x")));
  const auto folder = socket_path().parent_path();
  const auto moved = folder.parent_path() / "pipe.moved";
  ASSERT_EQ(::rename(folder.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(folder.c_str(), 4243, 4243), 0);
  const auto moved_socket = moved / socket_path().filename();
  for (int i = 0; i < 3; ++i) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, moved_socket.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc = -1;
    for (int attempt = 0; attempt < 200 && rc != 0; ++attempt) {
      rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      if (rc != 0) ::usleep(5000);
    }
    platform::PipeConnection c(fd);
    ASSERT_EQ(rc, 0) << i << ": " << std::strerror(errno);
    test::send_text(c, test::frame("x"));
    EXPECT_TRUE(test::read_reply(c)) << i;
  }
  std::this_thread::sleep_for(50ms);  // the instance after the last is prepared after its reply
  std::vector<std::string> planted;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) planted.push_back(entry.path().filename());
  EXPECT_EQ(planted, std::vector<std::string>{}) << "an instance went into the folder now at the path";
  EXPECT_TRUE(std::filesystem::exists(moved_socket));
}

TEST_F(PipeServerTest, SecondServerForTheSameNameFailsFirstInstance) {
  start();
  auto second = platform::PipeServer::create(root.path(), kPipeName, platform::AccessList{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, "pipe_in_use");
  EXPECT_TRUE(test::exchange(root.path(), test::frame("x"))) << "the first server keeps its socket";
}

TEST_F(PipeServerTest, RequestAndReplySecretsLeaveNoCopyInFreedMemory) {
  static std::atomic<int> nonzero{0};
  static std::atomic<int> released{0};
  set_secret_release_observer([](const void* p, std::size_t n) {
    const auto* bytes = static_cast<const std::uint8_t*>(p);
    released++;
    for (std::size_t i = 0; i < n; ++i) {
      if (bytes[i] != 0) {
        nonzero++;
        return;
      }
    }
  });
  constexpr std::string_view kRequestSecret = "request-secret-5b1f0c9e2d7a";
  testing::FreedMemoryWatch watch({kRequestSecret, TestProcessor::kAccessToken, TestProcessor::kRefreshToken});
  processor.session_reply = true;
  start();
  const auto reply = test::exchange(root.path(), test::frame(R"({"secret":")" + std::string(kRequestSecret) + R"("})"));
  stop();
  set_secret_release_observer(nullptr);
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->find(TestProcessor::kRefreshToken), std::string::npos) << "the tokens went out";
  EXPECT_GE(released.load(), 2) << "request body and encoded reply";
  EXPECT_EQ(nonzero.load(), 0);
  EXPECT_GT(watch.blocks_searched(), 0u);
  EXPECT_EQ(watch.blocks_with_text(), 0u) << "a freed block of the server still held a secret";
}

TEST_F(PipeServerTest, StopWithoutWakeUpIsSeenWithinTheRecheck) {
  start();
  const auto began = std::chrono::steady_clock::now();
  running = false;
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
}

TEST_F(PipeServerTest, StopWhileWaitingEndsTheLoopAtTheWakeUp) {
  start();
  ASSERT_TRUE(test::exchange(root.path(), test::frame("x")));
  std::this_thread::sleep_for(100ms);  // the next instance is waiting
  running = false;
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(platform::open_pipe(root.path(), kPipeName));
  server.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 400ms) << "woken, not found by the recheck";
  EXPECT_EQ(end, PipeServerEnd::stopped);
  EXPECT_EQ(processor.calls.load(), 1) << "the wake-up is closed unread";
  EXPECT_FALSE(std::filesystem::exists(socket_path())) << "the socket goes with the server";
}

// At the longest paths a socket address holds, the next instance still takes the pipe's name in one
// step (it is bound through the folder's descriptor, where its temporary name always fits): clients
// that retry only while the pipe is busy, two at a time so that one is trying while the other is
// served, never find it missing between two clients.
TEST(PipeServerLongPath, AtTheLongestPathsThePipeIsBusyNeverAbsent) {
  const std::string tail = "/run/vuvo/pipe/ZezaRezEzurede.v1";
  for (std::size_t length : {106u, 107u}) {
    SCOPED_TRACE(length);
    test::TempRoot base;
    const auto root = base.path() / std::string(length - base.path().string().size() - 1 - tail.size(), 'r');
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ((root.string() + tail).size(), length);
    test::log_on_console(root);
    platform::EmulatedSessions sessions{root};
    TestProcessor processor;
    std::atomic<bool> running{true};
    auto access = platform::access_list_from_sddl("D:P(A;;GA;;;SY)(A;;GA;;;BA)");
    ASSERT_TRUE(access);
    const PipeServerContext context{root, std::string(kPipeName), *access, &sessions, &processor, &running, {1000ms, 1000ms}};
    PipeServerEnd end = PipeServerEnd::stopped;
    std::thread server([&] { end = serve_pipe(context); });
    ASSERT_TRUE(test::open_retrying(root)) << "the first instance";
    std::atomic<int> missing{0}, unanswered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 2; ++t) {
      clients.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
          const auto until = std::chrono::steady_clock::now() + 2s;
          Result<platform::PipeConnection> c = fail("pipe_busy");
          while (!c && c.error().code == "pipe_busy" && std::chrono::steady_clock::now() < until) c = platform::open_pipe(root, kPipeName);
          if (!c) {
            ++missing;
            continue;
          }
          const std::string request = test::frame("x");
          if (!c->write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, test::in_ms(2000)) ||
              !test::read_reply(*c))
            ++unanswered;
        }
      });
    }
    for (auto& t : clients) t.join();
    running = false;
    (void)platform::open_pipe(root, kPipeName);
    server.join();
    EXPECT_EQ(missing.load(), 0) << "opens that found no pipe, of 300";
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(end, PipeServerEnd::stopped);
  }
}

}  // namespace
}  // namespace vuvo::service_host

namespace vuvo::service_host {
namespace {

// The service main on a thread of its own, as the dispatcher runs it; statuses recorded.
class ThreadDispatcher final : public platform::ServiceDispatcher {
 public:
  Result<void> run(std::string_view, platform::ServiceMainRoutine main) override {
    main({"ZezaRezEzurede"});
    return {};
  }
  Result<void> register_control_handler(std::string_view, platform::ServiceControlHandler h) override {
    std::lock_guard lock(mutex);
    handler = std::move(h);
    return {};
  }
  Result<void> set_status(const platform::ServiceStatus& s) override {
    std::lock_guard lock(mutex);
    reports.push_back(s);
    return {};
  }
  std::mutex mutex;
  platform::ServiceControlHandler handler;
  std::vector<platform::ServiceStatus> reports;
};

class TickRecorder final : public ServiceCore {
 public:
  json::Reply dispatch_request(service_protocol::RequestEnvelope) override { return json::Reply::object(); }
  void tick() override {
    std::lock_guard lock(mutex);
    ticks.push_back(std::chrono::steady_clock::now());
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> ticks;
};

TEST(ServiceProgramInProcess, TicksAfter250msAndStopsCleanlyOnStop) {
  test::TempRoot root;
  platform::EmulatedSessions sessions(root.path());
  platform::SystemClock clock;
  ThreadDispatcher dispatcher;
  auto core = std::make_shared<TickRecorder>();
  std::filesystem::path given_folder;
  ServiceProgram program(ServiceEnvironment{
      .root = root.path(),
      .dispatcher = &dispatcher,
      .sessions = &sessions,
      .clock = &clock,
      .command_line = [] { return Result<std::vector<std::string>>({"/x", "--allowed-user-sid", "S-1-5-21-0-0-0-1000"}); },
      .executable_path = [] { return Result<std::filesystem::path>("/opt/vuvo/vuvo_service"); },
      .start_core = [&](const std::filesystem::path& folder) -> std::shared_ptr<ServiceCore> {
        given_folder = folder;
        return core;
      },
  });
  const auto started = std::chrono::steady_clock::now();
  int exit_code = -1;
  std::thread service([&] { exit_code = program.run(); });
  ASSERT_TRUE(test::open_retrying(root.path()));
  std::this_thread::sleep_for(700ms);
  platform::ServiceControlHandler handler;
  {
    std::lock_guard lock(dispatcher.mutex);
    handler = dispatcher.handler;
  }
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler(platform::kServiceControlStop), 0u);
  service.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(given_folder, "/opt/vuvo");
  {
    std::lock_guard lock(core->mutex);
    ASSERT_GE(core->ticks.size(), 2u);
    EXPECT_GE(core->ticks.front() - started, 250ms);
  }
  ASSERT_EQ(dispatcher.reports.size(), 2u);
  EXPECT_EQ(dispatcher.reports[0].current_state, platform::ServiceState::running);
  EXPECT_EQ(dispatcher.reports[1], (platform::ServiceStatus{0x10, platform::ServiceState::stopped, 1, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace vuvo::service_host
