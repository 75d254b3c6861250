// The scripts' process and access-list steps against real processes and folders.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/script_standins.h"

namespace vuvo::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries the steps that stop processes and restrict a folder on real processes and folders below a
// fresh temporary root. The stop tests run copies of sleep from chosen folders, stop them by file
// or by folder, and read the result from the count returned, from wait() and, where a second copy
// runs elsewhere, from alive(). The folder test sets owner and mode, runs the step and compares
// what stat reports. Each test gets its own root and launcher, and TearDown deletes the root.
class StandinFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vuvo-standin-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A copy of sleep named like the program to stop, in its own folder.
  fs::path program_in(const std::string& folder) {
    fs::create_directories(root_ / folder);
    const fs::path copy = root_ / folder / "openvpn";
    // A real copy and not a link, so that the running image is this file and not /usr/bin/sleep.
    // copy_file keeps the execute permission and throws if the target exists, so a folder can be
    // used once per test.
    fs::copy_file("/usr/bin/sleep", copy);
    return copy;
  }

  // Starts the copy directly, with no shell between, so the process's image is the file itself. A
  // failed start gives null, which the tests assert on before going further.
  std::unique_ptr<Process> start(const fs::path& program) {
    ProcessSpec spec;
    spec.program = program;
    spec.arguments = {"1000"};
    auto process = launcher_->start(spec);
    EXPECT_TRUE(process.has_value());
    return process ? std::move(*process) : nullptr;
  }

  fs::path root_;
  std::unique_ptr<ProcessLauncher> launcher_ = make_linux_process_launcher();
};

TEST_F(StandinFolder, StopByImageStopsThatFileAndLeavesTheSameNameElsewhere) {
  const fs::path ours = program_in("service/openvpn");
  const fs::path other = program_in("elsewhere");
  auto target = start(ours);
  auto bystander = start(other);
  ASSERT_TRUE(target && bystander);
  // Until exec a child may still run the test program's image, and a search by file would miss it.
  std::this_thread::sleep_for(50ms);  // both have reached exec

  auto stopped = stop_processes_by_image(ours);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  EXPECT_EQ(*stopped, 1u);
  EXPECT_EQ(target->wait(deadline_after(2s)).value_or(-2), 128 + SIGKILL);
  EXPECT_TRUE(bystander->alive());

  // Nothing left to stop is success with a count of 0.
  EXPECT_EQ(stop_processes_by_image(ours).value_or(99), 0u);
  EXPECT_TRUE(bystander->alive());
}

TEST_F(StandinFolder, StopByImageCatchesAProcessWhoseFileWasReplaced) {
  const fs::path ours = program_in("service/openvpn");
  auto target = start(ours);
  ASSERT_TRUE(target);
  std::this_thread::sleep_for(50ms);
  // The running process keeps the removed file's inode. Linux then shows its path with "
  // (deleted)" added, and the new file has another inode, so neither a plain path match nor an
  // inode match would find the process.
  fs::remove(ours);
  fs::copy_file("/usr/bin/sleep", ours);  // an update put a new file in its place
  // An error becomes 99, which can't be confused with an expected count.
  EXPECT_EQ(stop_processes_by_image(ours).value_or(99), 1u);
  EXPECT_EQ(target->wait(deadline_after(2s)).value_or(-2), 128 + SIGKILL);
}

TEST_F(StandinFolder, StopUnderFolderStopsOnlyWhatRunsFromThere) {
  auto target = start(program_in("service/openvpn"));
  auto bystander = start(program_in("elsewhere"));
  ASSERT_TRUE(target && bystander);
  std::this_thread::sleep_for(50ms);
  // The folder given lies two levels above the program, service/openvpn/openvpn, so the match has
  // to reach into subfolders.
  EXPECT_EQ(stop_processes_under_folder(root_ / "service").value_or(99), 1u);
  EXPECT_EQ(target->wait(deadline_after(2s)).value_or(-2), 128 + SIGKILL);
  EXPECT_TRUE(bystander->alive());
}

TEST_F(StandinFolder, AccessListStepMakesTheFolderRootsAloneAndRefusesALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to root";
  const fs::path folder = root_ / "OpenVPN-Runtime";
  fs::create_directory(folder);
  // Starts from a foreign owner and mode 0777, so the checks below can't pass on what was there
  // before.
  ASSERT_EQ(::chown(folder.c_str(), 1234, 1234), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(restrict_folder_to_root(folder), 0);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those have to be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link to a folder is refused and neither it nor its target is changed.
  const fs::path target = root_ / "target";
  fs::create_directory(target);
  // 0755 differs from the 0700 that the step sets, so a link that was followed would show in the
  // target's mode.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, root_ / "linked");
  EXPECT_NE(restrict_folder_to_root(root_ / "linked"), 0);
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(restrict_folder_to_root(root_ / "missing"), 0);
}

}  // namespace
}  // namespace vuvo::platform
