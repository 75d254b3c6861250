// The installer's file operations on real files in a temporary root: links anywhere in a path are
// refused (the parent as well as the item), owned folders end up root's with mode 0755 and no access
// list, JSON reads are capped, hashing leaves the handle usable, and the timeline gets whole lines.
#include "native_installer/windows/file_access.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <cstring>
#include <regex>

#include "installer/installer_fixture.h"
#include "platform/clock.h"
#include "support/hex.h"
#include "support/json.h"

namespace vuvo::installer {
namespace {

namespace fs = std::filesystem;

class FileAccess : public ::testing::Test {
 protected:
  fs::path at(const std::string& relative) const { return root.path() / relative; }
  test::TempRoot root;
};

std::string text_of(const Outcome<void>& r) { return r ? "ok" : r.error(); }

TEST_F(FileAccess, LinksAnywhereInThePathAreRefused) {
  fs::create_directories(at("real/folder"));
  test::write_text(at("real/folder/file"), "x");
  fs::create_directory_symlink(at("real"), at("linked"));
  fs::create_symlink(at("real/folder/file"), at("real/folder/file-link"));
  fs::create_symlink(at("nowhere"), at("real/dangling"));
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"real/folder/file", "ok"},
      {"real/missing/deeper/leaf", "ok"},           // missing below a normal folder
      {"real/folder/file/below-a-file", "ok"},      // nothing can exist there
      {"linked", "linked installer path refused"},  // the item itself
      {"linked/folder/file", "linked installer path refused"},
      {"linked/missing/leaf", "linked installer path refused"},  // a linked parent, the leaf missing
      {"real/folder/file-link", "linked installer path refused"},
      {"real/dangling", "linked installer path refused"},
      {"real/dangling/leaf", "linked installer path refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(refuse_linked_path(at(c.path))), c.expected) << c.path;
  EXPECT_EQ(text_of(refuse_linked_path("relative/path")), "installer path metadata unavailable");

  auto exists = query_path_status(at("real/folder"));
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  exists = query_path_status(at("real/none"));
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_EQ(query_path_status(at("linked/folder")).error(), "linked installer path refused");
}

TEST_F(FileAccess, OpenRegularFileRefusesWhatIsNotOne) {
  fs::create_directories(at("dir"));
  test::write_text(at("dir/file"), "content");
  fs::create_symlink(at("dir/file"), at("dir/link"));
  ASSERT_EQ(::mkfifo(at("dir/fifo").c_str(), 0600), 0);
  auto text = [&](const std::string& p) {
    auto f = open_regular_file(at(p));
    return f ? std::string("ok") : f.error();
  };
  EXPECT_EQ(text("dir/file"), "ok");
  EXPECT_EQ(text("dir"), "regular file required");
  EXPECT_EQ(text("dir/fifo"), "regular file required");  // and it did not block on the FIFO
  EXPECT_EQ(text("dir/link"), "linked installer path refused");
  EXPECT_EQ(text("dir/missing"), "required file unavailable");
}

TEST_F(FileAccess, JsonReadsAreCappedAtTheLimit) {
  test::write_text(at("f.json"), std::string(100, ' '));
  auto exact = read_json_file_limited(at("f.json"), 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 100u);
  EXPECT_EQ(read_json_file_limited(at("f.json"), 99).error(), "JSON file size limit");
  EXPECT_EQ(read_json_file_limited(at("none.json"), 99).error(), "required file unavailable");
}

TEST_F(FileAccess, InstalledInventoryIsReadAsAManifest) {
  const std::string manifest =
      "\xEF\xBB\xBF"
      R"({"version":"0.2.7","files":[{"path":"a.dll","sha256":")" +
      std::string(64, 'c') + R"("}]})";
  test::write_text(at("svc/installed-payload.json"), manifest);
  auto inventory = read_installed_inventory(at("svc"));
  ASSERT_TRUE(inventory) << inventory.error();
  EXPECT_EQ(inventory->files.at(0).path, "a.dll");
  test::write_text(at("svc/installed-payload.json"), R"({"version":"0.2.7","files":[]})");
  EXPECT_EQ(read_installed_inventory(at("svc")).error(), "unexpected payload version or inventory");
  test::write_text(at("svc/installed-payload.json"), std::string(kMaxManifestBytes + 1, ' '));
  EXPECT_EQ(read_installed_inventory(at("svc")).error(), "JSON file size limit");
}

TEST_F(FileAccess, HashLeavesTheHandleAtTheStart) {
  test::write_text(at("empty"), "");
  auto empty = open_regular_file(at("empty"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(hash_file_sha256(*empty).value_or("failed"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // More than one 64 KiB block, hashed twice through the same handle and then read from its start.
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  test::write_text(at("big"), big);
  auto file = open_regular_file(at("big"));
  ASSERT_TRUE(file);
  const std::string first = hash_file_sha256(*file).value_or("failed");
  EXPECT_EQ(first, sha256_hex(big));
  EXPECT_EQ(hash_file_sha256(*file).value_or("failed"), first);
  std::uint8_t head[4];
  ASSERT_EQ(file->read_some(head).value_or(0), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head), 4), big.substr(0, 4));
}

TEST_F(FileAccess, OwnedDirectoryIsRootsWithMode0755AndNoAccessList) {
  // Created with its missing ancestors.
  const fs::path fresh = at("C/ProgramData/VUVO/staging-installer");
  ASSERT_EQ(text_of(create_owned_directory(fresh)), "ok");
  auto st = test::lstat_of(fresh);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An existing folder someone else prepared: owner, group, mode (set-id and sticky included) and
  // both access lists are reset.
  const fs::path prepared = at("prepared");
  fs::create_directories(prepared);
  ASSERT_EQ(::chown(prepared.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(prepared.c_str(), 03777), 0);
  const std::string acl = test::posix_acl_blob();
  ASSERT_EQ(::setxattr(prepared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
  ASSERT_EQ(text_of(create_owned_directory(prepared)), "ok");
  st = test::lstat_of(prepared);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  char buffer[256];
  EXPECT_LT(::getxattr(prepared.c_str(), "system.posix_acl_default", buffer, sizeof buffer), 0);

  // Below a linked folder nothing is created or changed, neither the link's target nor its contents.
  fs::create_directories(at("target"));
  ASSERT_EQ(::chmod(at("target").c_str(), 0700), 0);
  fs::create_directory_symlink(at("target"), at("C/ProgramData/Linked"));
  EXPECT_EQ(text_of(create_owned_directory(at("C/ProgramData/Linked/staging-installer"))),
            "linked installer path refused");
  EXPECT_TRUE(fs::is_empty(at("target")));
  EXPECT_EQ(test::lstat_of(at("target")).st_mode & 07777, 0700u);
  // A file where a folder must be.
  test::write_text(at("file"), "x");
  EXPECT_EQ(text_of(create_owned_directory(at("file/sub"))), "cannot create owned directory");
}

TEST_F(FileAccess, TimelineGetsOneWholeLinePerEventInOrder) {
  fs::create_directories(at("svc"));
  platform::SystemClock clock;
  ASSERT_EQ(text_of(append_installer_event(at("svc"), "installer_service_stop_begin", clock)), "ok");
  ASSERT_EQ(text_of(append_installer_event(at("svc"), "installer_service_stop_end", clock)), "ok");
  const std::string text = test::read_text(at("svc/update-installer-events.jsonl"));
  const std::regex line(
      R"re(\{"event":"(installer_service_stop_(begin|end))","qpc":(-?\d+),"utc":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"\}\n)re");
  std::vector<std::string> events;
  std::vector<long long> counters;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(it->position(), static_cast<std::ptrdiff_t>(events.empty() ? 0 : text.find('\n') + 1));
    events.push_back((*it)[1]);
    counters.push_back(std::stoll((*it)[3]));
  }
  ASSERT_EQ(events.size(), 2u) << text;
  EXPECT_EQ(events[0], "installer_service_stop_begin");
  EXPECT_EQ(events[1], "installer_service_stop_end");
  EXPECT_LT(counters[0], counters[1]);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  // A planted link at the timeline, or no service directory at all, fails the caller.
  test::write_text(at("victim"), "keep");
  fs::create_directories(at("svc2"));
  fs::create_symlink(at("victim"), at("svc2/update-installer-events.jsonl"));
  EXPECT_EQ(text_of(append_installer_event(at("svc2"), "installer_payload_verified", clock)),
            "linked installer path refused");
  EXPECT_EQ(test::read_text(at("victim")), "keep");
  EXPECT_EQ(text_of(append_installer_event(at("none"), "installer_payload_verified", clock)),
            "installer timeline unavailable");
}

}  // namespace
}  // namespace vuvo::installer
