// The real program's start-up failures without a display: exit code 101 and its message on standard
// error, and no window attempted before the single-instance rule ran. Each start runs in a network
// namespace of its own with only loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "desktop_shell/headless_env.h"
#include "fixtures/private_network/private_network.h"

namespace {

TEST(DesktopProgram, StartUpFailuresExitWith101AndSayWhy) {
  if (const auto why = vuvo::testing::private_network_unavailable(); !why.empty()) GTEST_SKIP() << why;
  vuvo::testing::EmptyRoot home;
  const std::string runtime = (home.path / "run").string();
  ::mkdir(runtime.c_str(), 0700);
  const std::string data =
      "XDG_DATA_HOME='" + (home.path / "data").string() + "' VUVO_ROOT='" + home.path.string() + "'";
  struct Case {
    std::string environment;
    std::string message;
  };
  const std::vector<Case> cases{
      {"-u XDG_RUNTIME_DIR " + data, "failed to run ROZI VIR: XDG_RUNTIME_DIR is not set\n"},
      {"XDG_RUNTIME_DIR='" + runtime + "' " + data, "failed to run ROZI VIR: cannot open the display\n"},
      {"XDG_RUNTIME_DIR='" + home.path.string() + "/missing/deeper' " + data,
       ""},  // message checked by prefix below
  };
  for (const auto& c : cases) {
    const auto run = vuvo::testing::run_without_display(VUVO_PRIVATE_NET_RUN, VUVO_DESKTOP_PROGRAM, c.environment);
    EXPECT_EQ(run.code, 101) << c.environment;
    if (!c.message.empty())
      EXPECT_EQ(run.err, c.message);
    else
      EXPECT_EQ(run.err.rfind("failed to run ROZI VIR: ", 0), 0u) << run.err;
  }
}

}  // namespace
