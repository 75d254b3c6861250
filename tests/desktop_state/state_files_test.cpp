// The Linux state-file layer and the per-user data folder.
#include "platform/state_files.h"

#include <sys/stat.h>

#include <cstdlib>

#include "desktop_state/state_test_support.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and restores it after.
class EnvVar {
 public:
  // A null value clears the variable, which is not the same as setting it to "". The old value is
  // copied before the change, since setenv may invalidate the pointer that getenv returned.
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was unset before is unset again, not left behind as an empty one.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object. The string literals used here
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

// An XDG_DATA_HOME that is unset, empty or relative falls back to HOME. HOME must be absolute as
// well, or there is no folder at all.
TEST(AppDataFolder, FollowsAnAbsoluteXdgDataHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/data/x", "/home/u", "/data/x/com.id"},
      {"relative/x", "/home/u", "/home/u/.local/share/com.id"},  // a relative base is ignored
      {"", "/home/u", "/home/u/.local/share/com.id"},
      {nullptr, "/home/u", "/home/u/.local/share/com.id"},
      {nullptr, "home/u", std::nullopt},
      {nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both guards live for one pass of the loop, so no case sees the variables of the one before.
    EnvVar xdg("XDG_DATA_HOME", c.xdg);
    EnvVar home("HOME", c.home);
    auto got = platform::AppDataFolder::for_user("com.id").resolve();
    // The checks for null are needed because a std::string cannot be built from a null pointer.
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " / " + (c.home ? c.home : "(unset)"));
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, fs::path(*c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "not_found");
    }
  }
  EnvVar xdg("XDG_DATA_HOME", "/data/x");
  // A fixed folder wins over the environment: XDG_DATA_HOME is set here and has no effect.
  EXPECT_EQ(*platform::AppDataFolder::at("/tmp/fixed").resolve(), fs::path("/tmp/fixed"));
  EXPECT_EQ(*platform::AppDataFolder::for_user().resolve(),
            fs::path("/data/x") / platform::kApplicationIdentifier);
}

class LinuxStateFiles : public StateFolderTest {};

// file_size and read must give the same code for each path. A path that runs through a plain file
// counts as not found, since nothing can exist there, while a folder or a link is present but
// unusable.
TEST_F(LinuxStateFiles, TellsAMissingFileOrFolderApartFromOtherFailures) {
  put_file(root_ / "plain", "x");
  fs::create_directories(root_ / "folder");
  fs::create_symlink(root_ / "plain", root_ / "link");
  struct Case {
    fs::path path;
    const char* code;
  } cases[] = {
      {root_ / "absent", "not_found"},
      {root_ / "no-folder" / "absent", "not_found"},
      {root_ / "plain" / "below-a-file", "not_found"},
      {root_ / "folder", "io_error"},
      {root_ / "link", "io_error"},  // never followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto size = real_->file_size(c.path);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().code, c.code);
    // The cap is far above the single byte in "plain", so a followed link would be read
    // successfully and fail the test.
    auto text = real_->read(c.path, 100);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().code, c.code);
  }
  EXPECT_EQ(*real_->file_size(root_ / "plain"), 1u);
}

// The cap is inclusive. A longer file is an error and is not cut short.
TEST_F(LinuxStateFiles, ReadsUpToTheCapAndRefusesOneByteMore) {
  put_file(root_ / "f", std::string(40000, 'a'));
  EXPECT_EQ(real_->read(root_ / "f", 40000)->size(), 40000u);
  auto over = real_->read(root_ / "f", 39999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "too_large");
}

TEST_F(LinuxStateFiles, NewFoldersAreTheUsersAlone) {
  ::umask(022);
  ASSERT_TRUE(real_->create_folders(data_));
  // Neither level existed before, so the parent made on the way must be as private as the data
  // folder itself. With umask 022 an ordinary mkdir with mode 0777 would give 0755.
  for (const fs::path& p : {root_ / "share", data_}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // An existing folder is fine; a file in the way is not.
  EXPECT_TRUE(real_->create_folders(data_));
  put_file(root_ / "file", "x");
  EXPECT_FALSE(real_->create_folders(root_ / "file" / "below"));
}

TEST_F(LinuxStateFiles, ReplaceWritesTheWholeFileThroughTheTemporaryName) {
  const auto target = data_ / "a.json";
  const auto temp = data_ / "a.tmp";
  ASSERT_TRUE(platform::replace_whole_file(*real_, target, temp, "one"));
  // The second call finds the target already there, so this covers replacing as well as creating.
  ASSERT_TRUE(platform::replace_whole_file(*real_, target, temp, "two"));
  EXPECT_EQ(file_text(target), "two");
  EXPECT_FALSE(fs::exists(temp));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A temporary file outside the target's folder would make the rename a copy across folders.
  EXPECT_EQ(platform::replace_whole_file(*real_, target, root_ / "a.tmp", "x").error().code, "invalid_input");
  // A link planted at the temporary name is not written through.
  fs::create_symlink(root_ / "elsewhere", temp);
  // The link points to a name that does not exist. Writing through it would create that file,
  // which the next check would notice.
  EXPECT_FALSE(platform::replace_whole_file(*real_, target, temp, "three"));
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_EQ(file_text(target), "two");
}

}  // namespace
}  // namespace vuvo::testing
