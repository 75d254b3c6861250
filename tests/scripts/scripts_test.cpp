// The project's own commands as a fresh machine would meet them: the real scripts run under bash with
// the package database, the package installer, the build tool and the account check standing in on
// PATH, so the order in which a script installs and builds is seen without changing this machine.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vuvo {
namespace {

namespace fs = std::filesystem;

class FreshMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vuvo-scripts-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "tools");
    // Every stand-in writes one line "NAME ARGS" to the log.
    const std::string log_line = "echo \"$(basename \"$0\") $*\" >> \"$VUVO_TOOL_LOG\"\n";
    // Nothing is installed.
    tool("dpkg-query", log_line + "exit 1\n");
    tool("apt-get", log_line + "exit 0\n");
    // The build stops the script right there: what came before it is what the test looks at.
    tool("cmake", log_line + "exit 1\n");
    // The scripts ask for root; the answer is given here, the real id answers the rest.
    tool("id", "if [ \"$1\" = -u ]; then echo 0; else exec /usr/bin/id \"$@\"; fi\n");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void tool(const std::string& name, const std::string& body) {
    const fs::path path = dir_ / "tools" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }

  // Runs the script and returns the stand-ins' log, one entry per call.
  std::vector<std::string> run(const std::string& script, const std::string& args) {
    std::ofstream(dir_ / "log").flush();
    const std::string command = "cd / && env PATH='" + (dir_ / "tools").string() + ":/usr/bin:/bin' VUVO_TOOL_LOG='" +
                                (dir_ / "log").string() + "' VUVO_BUILD_DIR='" + (dir_ / "build").string() +
                                "' bash '" + std::string(VUVO_SOURCE_DIR) + "/" + script + "' " + args + " >'" +
                                (dir_ / "out").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << "the stand-in build fails, so must the script";
    std::vector<std::string> calls;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    fs::remove(dir_ / "log");
    return calls;
  }

  std::string output() const {
    std::ifstream in(dir_ / "out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

std::size_t first_index(const std::vector<std::string>& calls, const std::string& prefix) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind(prefix, 0) == 0) return i;
  }
  return calls.size();
}

TEST_F(FreshMachine, EachCommandInstallsWhatTheBuildNeedsBeforeItBuilds) {
  const std::pair<std::string, std::string> commands[] = {{"scripts/run", ""}, {"scripts/run", "--serve"}, {"scripts/test", ""}};
  for (const auto& [script, args] : commands) {
    SCOPED_TRACE(script + " " + args);
    const auto calls = run(script, args);
    const std::size_t install = first_index(calls, "apt-get install");
    const std::size_t build = first_index(calls, "cmake");
    if (install == calls.size() || build == calls.size()) {
      ADD_FAILURE() << (install == calls.size() ? "nothing installed" : "never built") << "; output:\n" << output();
      continue;
    }
    EXPECT_LT(install, build);
    EXPECT_NE(calls[install].find("nlohmann-json3-dev"), std::string::npos) << calls[install];
    EXPECT_NE(calls[install].find("libgtest-dev"), std::string::npos) << calls[install];
  }
}

// The main run drives the desktop program's automation build, so it configures the build with it,
// with a display and without.
TEST_F(FreshMachine, TheMainRunConfiguresTheDesktopProgramsAutomationBuild) {
  for (const std::string args : {"", "--headless"}) {
    SCOPED_TRACE("scripts/run " + args);
    const auto calls = run("scripts/run", args);
    const std::size_t build = first_index(calls, "cmake");
    ASSERT_LT(build, calls.size()) << "never built; output:\n" << output();
    EXPECT_NE(calls[build].find("-DVUVO_AUTOMATION=ON"), std::string::npos) << calls[build];
  }
}

}  // namespace
}  // namespace vuvo
