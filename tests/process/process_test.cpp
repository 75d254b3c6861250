// The Linux process launcher and its jobs against real processes (/bin/sh scripts as children).
#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/netns.h"
#include "platform/process.h"
#include "support/files.h"

namespace vuvo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs real children through the Linux launcher and checks what comes back: output lines, exit
// codes, error codes, and whether whole process trees end with their job. A test fills a
// ProcessSpec, often with shell(), hands it to start() and then works through the returned
// process's pipes, wait() and terminate(). The job tests pass a job to start() too and skip unless
// run as root. Descendants are watched through pidfds, which keep naming the same process even
// after its pid is freed. Exit codes are read with value_or(-2), so a failed wait can't pass for
// an expected code.
Sha256Digest digest_of(const fs::path& file) {
  auto d = sha256_file(fs::canonical(file));
  // EXPECT, because the ASSERT macros return without a value and so don't compile in a function
  // that returns one. After a failure the caller carries on with a default digest.
  EXPECT_TRUE(d.has_value());
  return d.value_or(Sha256Digest{});
}

// The path is made canonical because the launcher refuses a symlink with "is_link", and /bin/sh is
// a link on many systems. The pin is taken from that same resolved file.
ProcessSpec shell(std::string script) {
  ProcessSpec spec;
  spec.program = fs::canonical("/bin/sh");
  spec.arguments = {"-c", std::move(script)};
  spec.expected_sha256 = digest_of(spec.program);
  return spec;
}

// Gives one test a fresh folder and deletes it with its contents at the end of the scope, also
// when an ASSERT returns early.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vuvo-proc-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer. The pointer it
    // returns is into that buffer, and path_ copies the text before pattern goes away.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // With an error_code, a failed removal is ignored instead of throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(ProcessLauncher, ReadsPipedOutputLineByLineWithADeadline) {
  auto launcher = make_linux_process_launcher();
  // The 0.4 s pause splits a line in two: "tw" comes at once and "o\r\n" later, so a 100 ms
  // deadline falls inside the gap. "last" has no line feed at all.
  auto spec = shell("echo one; printf 'tw'; sleep 0.4; printf 'o\\r\\n'; printf 'last'");
  spec.standard_output = StdStream::piped;
  auto process = launcher->start(spec);
  ASSERT_TRUE(process.has_value()) << process.error().message;
  LineReader reader(*(*process)->standard_output());

  auto first = reader.next(4096, deadline_after(5s));
  EXPECT_EQ(first.status, LineReader::Status::line);
  EXPECT_EQ(first.text, "one");
  // "tw" has arrived, the rest has not: the deadline passes and the half line is kept.
  auto waiting = reader.next(4096, deadline_after(100ms));
  EXPECT_EQ(waiting.status, LineReader::Status::timeout);
  auto second = reader.next(4096, deadline_after(5s));
  EXPECT_EQ(second.status, LineReader::Status::line);
  // The kept "tw" is joined with "o", and both the carriage return and the line feed are dropped.
  EXPECT_EQ(second.text, "two");
  // Bytes left over when the output ends count as a line even without a line feed. The call after
  // that reports the end.
  auto last = reader.next(4096, deadline_after(5s));
  EXPECT_EQ(last.status, LineReader::Status::line);
  EXPECT_EQ(last.text, "last");
  EXPECT_EQ(reader.next(4096, deadline_after(5s)).status, LineReader::Status::end);
  EXPECT_EQ((*process)->wait(deadline_after(5s)).value_or(-2), 0);
}

TEST(ProcessLauncher, LineLimitCountsTheLineFeed) {
  auto launcher = make_linux_process_launcher();
  struct Case {
    int chars;
    bool newline;
    LineReader::Status expected;
  };
  // The limit of 4096 covers the text and its line feed: 4095 + 1 = 4096 still fits, 4096 + 1 =
  // 4097 does not. Without a line feed the 4095 characters pass as a last line, and 5000 are too
  // long before any line feed is seen.
  const Case cases[] = {
      {4095, true, LineReader::Status::line},
      {4096, true, LineReader::Status::too_long},
      {4095, false, LineReader::Status::line},
      {5000, false, LineReader::Status::too_long},
  };
  for (const auto& c : cases) {
    // head supplies an exact number of zero bytes, tr turns them into the letter a, and echo adds
    // one line feed where the case asks for it.
    auto spec = shell("head -c " + std::to_string(c.chars) + " /dev/zero | tr '\\0' a" + (c.newline ? "; echo" : ""));
    spec.standard_output = StdStream::piped;
    auto process = launcher->start(spec);
    ASSERT_TRUE(process.has_value());
    LineReader reader(*(*process)->standard_output(), 8192);
    auto line = reader.next(4096, deadline_after(5s));
    EXPECT_EQ(line.status, c.expected) << c.chars << (c.newline ? " with" : " without") << " line feed";
    // The returned text leaves out the line feed, so both passing cases give 4095 characters.
    if (c.expected == LineReader::Status::line) {
      EXPECT_EQ(line.text.size(), static_cast<std::size_t>(c.chars));
    }
  }
}

TEST(ProcessLauncher, ProgramWhoseHashDiffersNeverStarts) {
  TempFolder tmp;
  // The script's one effect is to create this file, so its presence shows that the child ran.
  const fs::path marker = tmp.path() / "started";
  auto launcher = make_linux_process_launcher();
  auto spec = shell("touch '" + marker.string() + "'");
  (*spec.expected_sha256)[0] ^= 1;
  auto process = launcher->start(spec);
  ASSERT_FALSE(process.has_value());
  EXPECT_EQ(process.error().code, "hash_mismatch");
  // Gives a child that was started by mistake time to create the marker. Without the pause the
  // next check could pass simply because the child had not got that far.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker));

  // The right pin starts the same program.
  (*spec.expected_sha256)[0] ^= 1;
  auto started = launcher->start(spec);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)->wait(deadline_after(5s)).value_or(-2), 0);
  // Also the control for the check above: the script does leave the marker when it runs, so the
  // marker's absence meant that nothing had started.
  EXPECT_TRUE(fs::exists(marker));
}

TEST(ProcessLauncher, RefusesLinksFoldersAndMissingFiles) {
  TempFolder tmp;
  // The link leads to a working shell, so the refusal can come only from its being a link.
  fs::create_symlink("/bin/sh", tmp.path() / "link");
  fs::create_directory(tmp.path() / "folder");
  auto launcher = make_linux_process_launcher();
  const std::pair<fs::path, std::string> cases[] = {
      {tmp.path() / "link", "is_link"},
      {tmp.path() / "folder", "not_regular"},
      {tmp.path() / "missing", "not_found"},
  };
  for (const auto& [path, code] : cases) {
    // No hash is pinned here, so the error has to come from the kind of file and not from a digest
    // that differs.
    ProcessSpec spec;
    spec.program = path;
    auto process = launcher->start(spec);
    ASSERT_FALSE(process.has_value()) << path;
    EXPECT_EQ(process.error().code, code) << path;
  }
}

TEST(ProcessLauncher, RunsAScriptFromTheDescriptorThatWasHashed) {
  TempFolder tmp;
  const fs::path script = tmp.path() / "tool";
  ASSERT_TRUE(files::create_new_file(script, "#!/bin/sh\necho \"from $0 in $(pwd)\"\nexit 7\n", 0700));
  ProcessSpec spec;
  spec.program = script;
  spec.expected_sha256 = digest_of(script);
  spec.working_folder = tmp.path();
  auto launcher = make_linux_process_launcher();
  // A non-zero exit is a result and not an error: run holds a value, and the 7 is found in its
  // exit_code.
  auto run = run_tool(*launcher, spec, deadline_after(5s));
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->exit_code, 7);
  EXPECT_NE(run->standard_output.find("in " + tmp.path().string()), std::string::npos) << run->standard_output;

  // Program and pin stay as they were in the run that worked, so the missing folder is what fails.
  // The failure comes out of start() itself, not as an exit code of a child.
  spec.working_folder = tmp.path() / "missing";
  auto bad = launcher->start(spec);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "start_failed");
}

TEST(ProcessLauncher, AddedVariablesJoinTheInheritedEnvironmentAndReplaceTheirNamesakes) {
  TempFolder tmp;
  const fs::path script = tmp.path() / "tool";
  ASSERT_TRUE(files::create_new_file(script, "#!/bin/sh\necho \"[$VUVO_T_ADDED][$VUVO_T_KEPT][$VUVO_T_SET]\"\n", 0700));
  // The three names cover the three cases: one is only added, one only inherited, and one is in
  // both, where the spec's "new" has to win over "old".
  setenv("VUVO_T_KEPT", "inherited", 1);
  setenv("VUVO_T_SET", "old", 1);
  ProcessSpec spec;
  spec.program = script;
  spec.environment = {{"VUVO_T_ADDED", "a b"}, {"VUVO_T_SET", "new"}};
  auto launcher = make_linux_process_launcher();
  auto run = run_tool(*launcher, spec, deadline_after(5s));
  // setenv changes the whole test process, so the names are removed before the ASSERT below, which
  // could return early and leave them to later tests.
  unsetenv("VUVO_T_KEPT");
  unsetenv("VUVO_T_SET");
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(run->standard_output, "[a b][inherited][new]\n");
}

TEST(ProcessLauncher, WaitHonoursTheDeadlineAndTerminateEndsTheProcess) {
  auto launcher = make_linux_process_launcher();
  // exec turns the shell into sleep itself. Otherwise the sleep could be a child of the shell and
  // outlive the kill.
  auto process = launcher->start(shell("exec sleep 30"));
  ASSERT_TRUE(process.has_value());
  EXPECT_TRUE((*process)->alive());
  const auto before = std::chrono::steady_clock::now();
  auto waited = (*process)->wait(deadline_after(150ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, "timeout");
  // Set 10 ms under the 150 ms deadline, so small timing differences don't fail the test while a
  // wait that returns at once still does.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 140ms);
  ASSERT_TRUE((*process)->terminate());
  // The wait that timed out left the process waitable. Death by a signal is reported as 128 plus
  // its number, here 128 + 9 = 137.
  EXPECT_EQ((*process)->wait(deadline_after(5s)).value_or(-2), 128 + SIGKILL);
  EXPECT_FALSE((*process)->alive());
  EXPECT_TRUE((*process)->terminate());  // ended: nothing to do, nobody hit
}

TEST(ProcessLauncher, WritingToAChildThatClosedItsInputFailsWithoutSigpipe) {
  auto launcher = make_linux_process_launcher();
  // The child closes its end of the pipe but lives on for 0.2 s, so the write meets a closed pipe
  // in a living process. An unhandled SIGPIPE would end the whole test program here.
  auto spec = shell("exec 0<&-; sleep 0.2");
  spec.standard_input = StdStream::piped;
  auto process = launcher->start(spec);
  ASSERT_TRUE(process.has_value());
  std::this_thread::sleep_for(50ms);
  // 1 MiB is far more than a Linux pipe holds by default (64 KiB), so the write can't succeed just
  // by filling the buffer.
  std::vector<std::uint8_t> data(1 << 20, 'x');
  auto written = (*process)->standard_input()->write_all(data, deadline_after(5s));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, "closed");
  EXPECT_EQ((*process)->wait(deadline_after(5s)).value_or(-2), 0);
}

TEST(ProcessLauncher, InputLineReachesTheChildAndClosingEndsItsInput) {
  auto launcher = make_linux_process_launcher();
  // read takes one line, then cat reads until end of input. "eof" can therefore appear only after
  // the parent has closed its end.
  auto spec = shell("read line; echo \"got $line\"; cat >/dev/null; echo eof");
  spec.standard_input = StdStream::piped;
  spec.standard_output = StdStream::piped;
  auto process = launcher->start(spec);
  ASSERT_TRUE(process.has_value());
  const std::string input = "{\"a\":1}\n";
  ASSERT_TRUE((*process)->standard_input()->write_all(
      std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), deadline_after(5s)));
  LineReader reader(*(*process)->standard_output());
  EXPECT_EQ(reader.next(4096, deadline_after(5s)).text, "got {\"a\":1}");
  // The timeout shows that cat is still waiting, so the "eof" below is the result of close() and
  // not of the first write.
  EXPECT_EQ(reader.next(4096, deadline_after(200ms)).status, LineReader::Status::timeout);
  (*process)->standard_input()->close();
  EXPECT_EQ(reader.next(4096, deadline_after(5s)).text, "eof");
}

// ---- jobs ------------------------------------------------------------------------------------------

bool gone_within(int pidfd, std::chrono::milliseconds span) {
  // A pidfd turns readable when its process ends, which also works for processes that are not our
  // children and that waitpid can't reach. A span of 0 ms just asks for the present state.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(span.count())) == 1;
}

// The pidfds are plain descriptors that the tests close themselves once they have checked them.
struct Tree {
  std::unique_ptr<Process> root;
  std::vector<int> pidfds;  // every process of the tree but the root
};

// The root prints the pid of each process it leaves behind: a child, a grandchild, a grandchild
// whose parent exited (double fork) and, where asked, one that also left the session and group.
Tree start_tree(ProcessLauncher& launcher, Job& job, bool with_setsid) {
  std::string script =
      "sleep 1000 & echo $!\n"
      "sh -c 'sleep 1000 & echo $!; wait' & echo $!\n"
      "sh -c 'sh -c \"sleep 1000 & echo \\$!\" &' \n";
  // The first line prints one pid, the second two (the inner shell and its sleep), the third one.
  // The setsid line prints its sleep but not its shell, so it adds one. The background shells
  // race, so the order of the pids is open and only their number counts.
  int expected = 4;
  if (with_setsid) {
    script += "setsid sh -c 'sleep 1000 & echo $!; wait' &\n";
    expected += 1;
  }
  // Keeps the root alive beside its sleeping children, so that it ends through the job and not by
  // itself.
  script += "wait\n";
  auto spec = shell(script);
  spec.standard_output = StdStream::piped;
  auto process = launcher.start(spec, &job);
  EXPECT_TRUE(process.has_value());
  Tree tree;
  // The EXPECT above does not stop the function. An incomplete tree goes back, and the callers
  // catch it by asserting the number of pidfds.
  if (!process) return tree;
  tree.root = std::move(*process);
  LineReader reader(*tree.root->standard_output());
  for (int i = 0; i < expected; ++i) {
    auto line = reader.next(64, deadline_after(5s));
    EXPECT_EQ(line.status, LineReader::Status::line);
    if (line.status != LineReader::Status::line) break;
    // Opened while the process is still asleep, so the pid can't have passed to another process
    // yet.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(line.text), 0));
    EXPECT_GE(fd, 0) << line.text;
    if (fd >= 0) tree.pidfds.push_back(fd);
  }
  return tree;
}

// One way to hold a job's processes together. catches_setsid tells whether it reaches a process
// that left the session: setsid also makes a new process group, which a signal to the old group
// misses, while cgroup membership stays.
struct Mechanism {
  JobMechanism mechanism;
  const char* name;
  bool catches_setsid;
};
const Mechanism kMechanisms[] = {
    {JobMechanism::cgroup, "cgroup", true},
    {JobMechanism::process_group, "process group", false},
};

TEST(Job, ClosingKillsTheWholeTreeIncludingDoubleForkedChildren) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  for (const auto& m : kMechanisms) {
    SCOPED_TRACE(m.name);
    auto launcher = make_linux_process_launcher({.job_mechanism = m.mechanism});
    auto job = launcher->create_job();
    ASSERT_TRUE(job.has_value()) << job.error().message;
    Tree tree = start_tree(*launcher, **job, m.catches_setsid);
    ASSERT_EQ(tree.pidfds.size(), m.catches_setsid ? 5u : 4u);
    // All of them are alive before the close, so their end afterwards can be put down to it.
    for (int fd : tree.pidfds) EXPECT_FALSE(gone_within(fd, 0ms));
    // Closed from another thread while this one still waits on the root, as a canceller does.
    std::thread closer([&] { (*job)->close(); });
    // EXPECT and not ASSERT up to the join: an early return would destroy a thread that is still
    // joinable, and that ends the program.
    EXPECT_EQ(tree.root->wait(deadline_after(5s)).value_or(-2), 128 + SIGKILL);
    closer.join();
    for (int fd : tree.pidfds) {
      EXPECT_TRUE(gone_within(fd, 2000ms));
      ::close(fd);
    }
    // A closed job takes no new process. start() fails instead of running the program outside the
    // job.
    auto late = launcher->start(shell("true"), job->get());
    EXPECT_FALSE(late.has_value());
  }
}

// A cgroup's kill is asynchronous: close returns only once the group is empty (told by
// cgroup.events), so nothing of the tree is still running when it does.
TEST(Job, ClosingACgroupJobReturnsOnlyOnceEveryMemberHasEnded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  auto launcher = make_linux_process_launcher({.job_mechanism = JobMechanism::cgroup});
  // Several rounds, because a close that returns too early would be caught only when the timing is
  // unlucky.
  for (int round = 0; round < 5; ++round) {
    auto job = launcher->create_job();
    ASSERT_TRUE(job.has_value()) << job.error().message;
    Tree tree = start_tree(*launcher, **job, true);
    ASSERT_EQ(tree.pidfds.size(), 5u);
    const auto start = std::chrono::steady_clock::now();
    (*job)->close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "close waited for its deadline";
    for (int fd : tree.pidfds) {
      // 0 ms allows no grace: a member still ending at this moment fails the test.
      EXPECT_TRUE(gone_within(fd, 0ms)) << "round " << round << ": a member outlived close";
      ::close(fd);
    }
    EXPECT_EQ(tree.root->wait(deadline_after(1s)).value_or(-2), 128 + SIGKILL);
  }
}

TEST(Job, DestroyingTheJobIsClosingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  auto launcher = make_linux_process_launcher();
  auto job = launcher->create_job();
  ASSERT_TRUE(job.has_value());
  auto process = launcher->start(shell("exec sleep 1000"), job->get());
  ASSERT_TRUE(process.has_value());
  // The job goes while the process handle stays, and the handle can still be waited on.
  job->reset();
  EXPECT_EQ((*process)->wait(deadline_after(5s)).value_or(-2), 128 + SIGKILL);
}

TEST(Job, MakingAJobRemovesEmptyJobsOfMakersThatDiedAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
  vuvo::testing::TestCgroups cgroups;
  // A fatal failure inside create() returns only from create(). The macro carries it on and stops
  // this test as well.
  ASSERT_NO_FATAL_FAILURE(cgroups.create("vuvo-proc-test-" + std::to_string(::getpid())));
  const fs::path parent = cgroups.base() / "jobs";
  const JobOptions options{parent};
  // Whatever the test leaves, failed or not: every job's processes killed, every folder removed.
  struct Cleanup {
    const fs::path& parent;
    vuvo::testing::TestCgroups& cgroups;
    // Declared after cgroups and so destroyed before it. The order inside counts too: a cgroup
    // folder can't be removed while it has child groups, so the jobs go first, then parent, then
    // the base.
    ~Cleanup() {
      std::error_code ec;
      for (const auto& job : fs::directory_iterator(parent, ec)) {
        std::ofstream(job.path() / "cgroup.kill") << "1";
        // Killed processes take a moment to leave, and until then rmdir fails with EBUSY. It is
        // tried up to 500 times, 10 ms apart, about 5 s. For the control files also listed here it
        // fails with another error, so the loop moves on at once.
        for (int i = 0; i < 500 && ::rmdir(job.path().c_str()) != 0 && errno == EBUSY; ++i)
          std::this_thread::sleep_for(10ms);
      }
      ::rmdir(parent.c_str());
      cgroups.remove();
    }
  } cleanup{parent, cgroups};
  // A maker that dies without closing its job (killed, crashed): one job left empty, one left with a
  // process still running in it.
  int ready[2];
  // Carries one byte from the maker: '1' if both jobs and the sleeper were made. The forked child
  // can't report through this process's assertions.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t maker = ::fork();
  if (maker == 0) {
    auto launcher = make_linux_process_launcher();
    auto empty = launcher->create_job(options);
    auto busy = launcher->create_job(options);
    bool started = false;
    if (busy) {
      auto sleeper = launcher->start(shell("exec sleep 1000"), busy->get());
      started = sleeper.has_value();
      if (sleeper) (void)sleeper->release();  // left running, as a dead maker leaves it
    }
    (void)!::write(ready[1], empty && busy && started ? "1" : "0", 1);
    ::_exit(0);  // nothing closed: no destructor runs
  }
  char made = 0;
  ASSERT_EQ(::read(ready[0], &made, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  int status = 0;
  // Reaped, because a dead child keeps its pid until then and could still look like a living
  // maker.
  ASSERT_EQ(::waitpid(maker, &status, 0), maker);
  ASSERT_EQ(made, '1');
  // The maker's two jobs, in the order it made them (their numbers continue this process's count).
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(parent))
    if (entry.path().filename().string().starts_with("job-" + std::to_string(maker) + "-")) left.push_back(entry.path());
  // Compared as numbers, since as text "job-77-10" would come before "job-77-9". The job made
  // first, the empty one, is thus left[0].
  std::sort(left.begin(), left.end(), [](const fs::path& a, const fs::path& b) {
    return std::stoul(a.filename().string().substr(a.filename().string().rfind('-') + 1)) <
           std::stoul(b.filename().string().substr(b.filename().string().rfind('-') + 1));
  });
  ASSERT_EQ(left.size(), 2u);
  const fs::path left_empty = left[0];
  const fs::path left_busy = left[1];
  // An empty job of a maker that still runs (this process), as it is before its first process joins.
  const fs::path live_maker = parent / ("job-" + std::to_string(::getpid()) + "-999999");
  // Made by hand, so its name is what ties it to this running process.
  ASSERT_EQ(::mkdir(live_maker.c_str(), 0755), 0);

  auto launcher = make_linux_process_launcher();
  // The clearing happens inside create_job(). Of the three folders just one is both empty and from
  // a dead maker, and that one has to go.
  auto job = launcher->create_job(options);
  ASSERT_TRUE(job.has_value()) << job.error().message;
  EXPECT_FALSE(fs::exists(left_empty));
  EXPECT_TRUE(fs::exists(left_busy)) << "a process still runs in it";
  EXPECT_TRUE(fs::exists(live_maker));
}

// Forks a stranger that sleeps under exactly `pid` (clone3 with set_tid, root only). Rewinding
// ns_last_pid instead would race every other test forking beside this one, and would hand recently
// freed pids to their children, so their "that process is gone" checks would see a stranger too.
pid_t fork_stranger_with_pid(pid_t pid) {
  // With no flags set clone3 acts like fork, so the child goes on from here in its own copy of
  // memory. SIGCHLD as exit signal lets a plain waitpid reap it.
  clone_args args{};
  args.exit_signal = SIGCHLD;
  // set_tid points to an array with one pid for each PID namespace level. A size of 1 names the
  // pid in the current namespace alone.
  args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // If the pid is taken or the call is refused, -1 goes back and the caller's comparison with
  // old_pid fails.
  return child > 0 ? static_cast<pid_t>(child) : -1;
}

TEST(Job, AReusedPidNeverMakesTerminateOrCloseKillAStranger) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to choose the next pid";
  for (const auto& m : kMechanisms) {
    SCOPED_TRACE(m.name);
    auto launcher = make_linux_process_launcher({.job_mechanism = m.mechanism});
    auto job = launcher->create_job();
    ASSERT_TRUE(job.has_value());
    auto process = launcher->start(shell("exit 3"), job->get());
    ASSERT_TRUE(process.has_value());
    const pid_t old_pid = static_cast<pid_t>((*process)->id());
    ASSERT_EQ((*process)->wait(deadline_after(5s)).value_or(-2), 3);  // reaped: the pid is free again

    const pid_t stranger = fork_stranger_with_pid(old_pid);
    ASSERT_EQ(stranger, old_pid) << "could not get the pid handed out again";
    // The stranger now has the number that the ended process had. Acting on the bare pid here
    // would hit it, yet terminate() still has to report success.
    EXPECT_TRUE((*process)->terminate());
    (*job)->close();
    std::this_thread::sleep_for(100ms);
    // With WNOHANG, 0 means that the child exists and has not ended. Had it been killed, its pid
    // would come back. The pause above gives such a kill time to take effect.
    EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was killed";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
  }
}

}  // namespace
}  // namespace vuvo::platform
