/*
 * Appends service events to a log in a throwaway folder and compares the resulting file byte for
 * byte. Successful calls add one JSON object per line with keys in sorted order, and the timestamp
 * comes from a fake clock, so the full text is predictable. The failure tests look at the file
 * system alone: after a write that cannot happen, the old content stays and nothing new appears.
 * The last test runs many writers at once and checks that no line is torn.
 */
#include "service_protocol/event_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/fake_clock.h"
#include "support/files.h"

namespace vuvo::service_protocol {
namespace {

namespace fs = std::filesystem;

class ServiceEventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vuvo-eventlog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights come back first, since entries cannot be removed from a folder that is not
    // writable. The error_code overloads keep a cleanup failure from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "service-events.jsonl"; }
  // Gives an empty string when the file does not exist. Binary mode keeps the bytes exactly as
  // written.
  std::string contents() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  // The time ends in 900 ms on purpose: the expected 1700000123 shows that the fraction is
  // dropped, since rounding would give 1700000124.
  vuvo::testing::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'123'900))};
};

TEST_F(ServiceEventLog, AppendsOneCompactSortedLinePerCall) {
  append_service_event(dir_, "connect_failed", "tunnel_unreachable", clock_);
  EXPECT_EQ(contents(),
            "{\"code\":\"tunnel_unreachable\",\"event\":\"connect_failed\",\"timestamp_unix\":1700000123}\n");

  clock_.advance(std::chrono::seconds(5));
  // This call takes no clock, and its line carries no timestamp.
  append_configuration_http_rejected(dir_, 429);
  // The newline in the code must come out as the two characters \n, or one event would take up two
  // lines. The clock now stands at 1700000128.9, written as 1700000128.
  append_service_event(dir_, "recovery_failed", "a\"b\n", clock_);
  EXPECT_EQ(contents(),
            "{\"code\":\"tunnel_unreachable\",\"event\":\"connect_failed\",\"timestamp_unix\":1700000123}\n"
            "{\"event\":\"configuration_http_rejected\",\"status\":429}\n"
            "{\"code\":\"a\\\"b\\n\",\"event\":\"recovery_failed\",\"timestamp_unix\":1700000128}\n");
}

TEST_F(ServiceEventLog, ClockBeforeTheEpochWritesZero) {
  // Ten seconds before the epoch would be -10; the log holds 0 in its place.
  clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(-10)));
  append_service_event(dir_, "connect_failed", "x", clock_);
  EXPECT_EQ(contents(), "{\"code\":\"x\",\"event\":\"connect_failed\",\"timestamp_unix\":0}\n");
}

// Root writes through file modes, so the read-only case runs as an unprivileged user when we are root.
TEST_F(ServiceEventLog, ReadOnlyFileGetsNoLineAndTheCallerGoesOn) {
  ASSERT_TRUE(files::append_line(file(), "{\"old\":1}\n").has_value());
  ASSERT_EQ(::chmod(file().c_str(), 0444), 0);
  // mkdtemp creates the folder with mode 0700. Without this the unprivileged child could not even
  // reach the file, and the test would pass for the wrong reason.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // Dropping root cannot be undone, so it happens in a child process and the remaining tests keep
  // their rights.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process may no longer change it. _exit skips
    // the exit handlers and buffered output inherited from the parent.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    append_service_event(dir_, "connect_failed", "x", clock_);
    append_configuration_http_rejected(dir_, 500);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal fails here; an exit status of 2 below means the user switch failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(contents(), "{\"old\":1}\n");
}

TEST_F(ServiceEventLog, MissingFolderIsIgnored) {
  append_service_event(dir_ / "gone", "connect_failed", "x", clock_);
  append_configuration_http_rejected(dir_ / "gone", 500);
  // The append must not create the missing folder.
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(ServiceEventLog, LinkAtTheFileNameIsNotFollowed) {
  const fs::path target = dir_ / "elsewhere";
  { std::ofstream(target) << "keep\n"; }
  // The link takes the log's own name, so an append that followed it would add a line to the
  // target.
  fs::create_symlink(target, file());
  append_service_event(dir_, "connect_failed", "x", clock_);
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "keep\n");
}

TEST_F(ServiceEventLog, ConcurrentAppendersLeaveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 250;
  // Long codes make each line span several kilobytes, so interleaved writes would show.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while earlier threads are still running.
    threads.emplace_back([&, t] {
      // Each thread fills its code with its own letter, a to h, so a line mixing two writers holds
      // two letters.
      const std::string code(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_service_event(dir_, "connect_attempt_failed", code, clock_);
    });
  }
  // All writers must finish before the file is read.
  for (auto& th : threads) th.join();

  std::istringstream lines(contents());
  std::string line;
  int count = 0;
  std::multiset<char> seen;
  while (std::getline(lines, line)) {
    ++count;
    // The length check comes first, so that indexing into the line below stays in bounds.
    ASSERT_EQ(
        line.size(),
        3000u + std::string(R"({"code":"","event":"connect_attempt_failed","timestamp_unix":1700000123})")
                    .size());
    // The prefix {"code":" is nine characters long, so index 9 is the first letter of the code.
    // The whole line is then rebuilt from that letter.
    const char c = line[9];
    ASSERT_EQ(line, "{\"code\":\"" + std::string(3000, c) +
                        "\",\"event\":\"connect_attempt_failed\",\"timestamp_unix\":1700000123}");
    seen.insert(c);
  }
  EXPECT_EQ(count, kThreads * kLines);
  // The total alone could hide a line lost by one thread and doubled by another; this needs 250
  // from each.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen.count(static_cast<char>('a' + t)), std::size_t{kLines});
}

}  // namespace
}  // namespace vuvo::service_protocol
