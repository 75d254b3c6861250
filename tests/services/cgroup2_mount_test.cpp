// The cgroup v2 mount the firewall and the process facility share, read from mountinfo texts.
#include <gtest/gtest.h>

#include "platform/linux/cgroup2.h"

namespace vuvo::platform::cgroup2 {
namespace {

constexpr const char* kV1 = "30 24 0:26 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n";
constexpr const char* kUnified = "31 24 0:27 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kWhole = "32 24 0:28 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
constexpr const char* kElsewhere = "33 24 0:29 / /mnt/cg rw - cgroup2 cgroup2 rw\n";
constexpr const char* kNested = "34 24 0:30 /a/b /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";

TEST(Cgroup2Mount, PrefersAMountBeneathSysFsCgroupAndCountsItsDepth) {
  struct Case {
    std::string text;
    std::optional<std::string> mount;
    unsigned depth = 0;
  };
  const Case cases[] = {
      {std::string(kV1) + kUnified, "/sys/fs/cgroup/unified", 0},  // hybrid layout
      {std::string(kWhole), "/sys/fs/cgroup", 0},
      {std::string(kWhole) + kElsewhere, "/sys/fs/cgroup", 0},  // a later mount elsewhere loses
      {std::string(kElsewhere), "/mnt/cg", 0},
      {std::string(kNested), "/sys/fs/cgroup", 2},  // a namespaced view of a deeper group
      {std::string(kV1), std::nullopt, 0},
      {"garbage without separator\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const auto found = find_mount_in(c.text);
    ASSERT_EQ(found.has_value(), c.mount.has_value()) << c.text;
    if (!found) continue;
    EXPECT_EQ(found->mount_point, *c.mount) << c.text;
    EXPECT_EQ(found->root_depth, c.depth) << c.text;
  }
}

}  // namespace
}  // namespace vuvo::platform::cgroup2
