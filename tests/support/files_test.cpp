/*
 * The file helpers are run against a real directory, with symbolic links planted where a careless
 * open would follow them. Each test gets its own temporary directory and removes it afterwards, so
 * none depends on another. The tests check the returned error and also what is left on disk,
 * because a refused write must not have touched anything. The last one lets several threads append
 * to one file and inspects the result.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace vuvo::files {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vuvo-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, ReplaceGoesThroughTheTemporaryName) {
  const auto target = dir_ / "everyday-policy.json";
  const auto temp = dir_ / "everyday-policy.tmp";
  ASSERT_TRUE(replace_file(target, "one", temp));
  // The second call finds the target already there, so replacing as well as creating is covered.
  ASSERT_TRUE(replace_file(target, "two", temp));
  EXPECT_EQ(*read_file(target), "two");
  EXPECT_FALSE(fs::exists(temp));
  // A link planted at the temporary name is not written through.
  fs::create_symlink(dir_ / "elsewhere", temp);
  // The link points to a name that does not exist. Opening it for writing in the ordinary way
  // would create that file, which the next check rules out.
  EXPECT_FALSE(replace_file(target, "three", temp));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(*read_file(target), "two");
}

TEST_F(FilesTest, CreateNewNeverOverwrites) {
  const auto p = dir_ / "guard.json";
  ASSERT_TRUE(create_new_file(p, "a"));
  auto again = create_new_file(p, "b");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "exists");
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // The link dangles, so a test that follows it would report nothing there. The name itself counts
  // as taken.
  EXPECT_EQ(create_new_file(dir_ / "link", "c").error().code, "exists");
  EXPECT_FALSE(fs::exists(dir_ / "target"));
}

TEST_F(FilesTest, ReadsAreCappedAndRefuseLinks) {
  const auto p = dir_ / "f";
  ASSERT_TRUE(create_new_file(p, std::string(100, 'x')));
  EXPECT_TRUE(read_file(p, {.max_bytes = 100}));
  // The limit is inclusive: 100 bytes pass a cap of 100, and a cap of 99 gives an error and not a
  // shortened text.
  EXPECT_EQ(read_file(p, {.max_bytes = 99}).error().code, "too_large");
  fs::create_symlink(p, dir_ / "l");
  EXPECT_EQ(read_file(dir_ / "l").error().code, "is_link");
  EXPECT_TRUE(read_file(dir_ / "l", {.follow_links = true}));
  EXPECT_EQ(read_file(dir_ / "missing").error().code, "not_found");
  auto info = stat_nofollow(dir_ / "l");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_symlink);
  // A missing path is a successful answer with `exists` false, unlike read_file, which reports an
  // error.
  EXPECT_FALSE(stat_nofollow(dir_ / "missing")->exists);
}

TEST_F(FilesTest, ConcurrentAppendsLeaveWholeLines) {
  const auto p = dir_ / "events.jsonl";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread writes its own letter, so a line torn by another thread shows by mixed letters
      // or a wrong length, and a lost one by the count.
      const std::string line = std::string(200, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(append_line(p, line));
    });
  }
  for (auto& th : threads) th.join();
  // The file should hold 8 * 200 lines of 201 bytes, 321600 in all, well below this cap of
  // 4194304.
  std::istringstream in(*read_file(p, {.max_bytes = 1 << 22}));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ASSERT_EQ(line.size(), 200u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
    ++count;
  }
  EXPECT_EQ(count, 8 * 200);
}

}  // namespace
}  // namespace vuvo::files
