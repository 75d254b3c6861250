// The real desktop program driven from outside through its own WebKitGTK view by Debian's
// WebKitWebDriver, against the scriptable fake service, the fake account API and a real Secret
// Service: the test build lets the driver in, reads the sign-in view and signs in the way a person
// would; the shipped program refuses the driver.
// Runs under xvfb-run, as root (the fake service). Screenshots go to VUVO_GUI_ARTIFACTS.
//
// The whole test moves into a network namespace of its own with only loopback before it starts
// anything (main below): the driver reaches the program it launched over loopback TCP, so driver,
// program and test must share one network, and none of them may reach the machine's.
#include "fixtures/webdriver/webdriver.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "desktop_shell/gui_artifacts.h"
#include "desktop_shell/headless_env.h"
#include "fixtures/account_api/account_answers.h"
#include "fixtures/account_api/fake_account_api.h"
#include "fixtures/fake_service/fake_service.h"
#include "fixtures/private_network/private_network.h"
#include "fixtures/secret_service/secret_service.h"
#include "gateway/refresh_token.h"
#include "platform/credentials.h"

namespace vuvo::desktop_shell {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

fs::path artifacts() { return testing::gui_artifacts(); }

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  char buffer[512];
  while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  if (p != nullptr) ::pclose(p);
  return out;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The network namespace this test was started in, and why the real program cannot start ("" when it
// can); set by main before the first test.
std::string started_in_network;
std::string no_private_network;

// One user's desktop: runtime and data folders, the fake service's root, and the driver started
// with that environment. The program is launched through a shell that records its pid, so the test
// can check the driver ended it and end it itself when not.
struct DrivenDesktop {
  testing::EmptyRoot home;
  fs::path pid_file = home.path / "program.pid";
  fs::path log = artifacts() / "webdriver.log";
  std::unique_ptr<testing::WebDriverProcess> driver;

  Result<void> start_driver(const fs::path& service_root, std::map<std::string, std::string> extra = {}) {
    const fs::path runtime = home.path / "run";
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    extra.insert({{"VUVO_ROOT", service_root.string()},
                  {"XDG_RUNTIME_DIR", runtime.string()},
                  {"XDG_DATA_HOME", (home.path / "data").string()},
                  {"HOME", home.path.string()}});
    auto started = testing::WebDriverProcess::start(extra, log);
    if (!started) return std::unexpected(started.error());
    driver = std::move(*started);
    return {};
  }
  // Whatever the driver appends to the arguments lands in $0 and is ignored.
  testing::BrowserToLaunch launch(const std::string& program) const {
    return {"/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec '" + program + "'"}};
  }
  pid_t program_pid() const {
    std::ifstream in(pid_file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // True when the program ended within the limit; ends it otherwise.
  bool program_ended(std::chrono::milliseconds limit = 10s) const {
    const pid_t pid = program_pid();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (alive(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    if (!alive(pid)) return true;
    ::kill(pid, SIGKILL);
    return false;
  }
  ~DrivenDesktop() {
    driver.reset();
    if (const pid_t pid = program_pid(); alive(pid)) ::kill(pid, SIGKILL);
  }
};

void save_png(const testing::WebDriverSession& session, const std::string& name) {
  auto png = session.screenshot_png();
  ASSERT_TRUE(png) << png.error().code << ": " << png.error().message;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(png->substr(1, 3), "PNG") << "the screenshot is not a PNG";
  std::ofstream(artifacts() / name, std::ios::binary) << *png;
}

std::string text_of(const testing::WebDriverSession& session, const std::string& css) {
  auto element = session.wait_for(css);
  if (!element) return "<" + css + ": " + element.error().code + ">";
  auto text = session.text(*element);
  return text ? *text : "<" + text.error().code + ">";
}

// A first start with nothing saved, a keyring on the session bus and an account API that answers:
// the start-up restore finds no stored session, so the page shows the key form; the key is typed
// the way a person would and never shown, the sign-in goes through, the window leaves the sign-in
// view, and the keyring holds the session's refresh token afterwards.
TEST(WebDriverWindow, DrivesTheRealWindowThroughSignIn) {
  if (!no_private_network.empty()) GTEST_SKIP() << no_private_network;
  testing::FakeService service;
  testing::FakeScript script;
  script.by_op["get_connection_state"] = {
      testing::FakeAnswer::reply(R"({"ok":true,"state":"disconnected","version":1})")};
  service.set_script(script);
  ASSERT_TRUE(service.start());
  // The user's Secret Service (this process's bus address now points at it, and the driver and the
  // program it starts inherit it) and the account API, both inside this test's own network.
  testing::SecretServiceSession keyring;
  testing::FakeAccountApi api;
  const std::string access(43, 'A');
  const std::string refresh = std::string(42, 'r') + "-";
  api.script("session/key", {.body = testing::session_json(access, refresh)});
  api.script("account", {.body = R"({"account":{"username":"webdriver-user","status":"active"}})"});
  api.script("locations", {.body = R"({"locations":[{"id":"loc_)" + std::string(24, 'A') +
                                       R"(","country_code":"SE","country_name":"Sweden","city":"Malmo"}]})"});
  DrivenDesktop desktop;
  const fs::path api_file = desktop.home.path / "account-api.json";
  const auto settings = api.settings();
  std::ofstream(api_file) << json{{"host", settings.host}, {"port", settings.port}, {"ca_file", settings.ca_file.string()}}.dump();
  ASSERT_TRUE(desktop.start_driver(service.root(), {{"VUVO_TEST_ACCOUNT_API", api_file.string()}}));
  // The start of the program is in the session's creation; a loaded machine gets a minute for it.
  auto session =
      testing::WebDriverSession::create(desktop.driver->port(), desktop.launch(VUVO_AUTOMATION_PROGRAM), 60s);
  ASSERT_TRUE(session) << session.error().code << ": " << session.error().message << " (see " << desktop.log
                       << ")";

  // The program runs in the network this test made, which holds nothing but loopback.
  const std::string program_network = testing::network_namespace_of(desktop.program_pid());
  ASSERT_FALSE(program_network.empty()) << "the program's network namespace cannot be read";
  EXPECT_NE(program_network, started_in_network) << "the program shares the machine's network";
  EXPECT_EQ(program_network, testing::network_namespace_of(::getpid()));
  EXPECT_EQ(testing::beyond_loopback(desktop.program_pid()), "");

  // The driver got the program's own page, not a blank view of its own.
  auto where = session->execute("return [location.href, window.__VUVO_DESKTOP__ === true, document.title]");
  ASSERT_TRUE(where) << where.error().message;
  EXPECT_EQ((*where)[0], "vuvo://app/index.html");
  EXPECT_EQ((*where)[1], true) << "the desktop marker is missing: not our view";

  // The view settles once the start-up restore has answered: until then the form is there but
  // disabled ("Activating…") under the default heading, and reading it would describe nothing.
  auto settled = session->wait_for("#vuvo-vpn-key:not([disabled]), .signin-panel > button.primary", 30s);
  ASSERT_TRUE(settled) << "the sign-in view never settled: " << settled.error().message;
  const std::string heading = text_of(*session, ".signin h1");
  std::printf("[ sign-in  ] heading: %s\n", heading.c_str());
  save_png(*session, "webdriver-signin.png");
  // Nothing is saved and the keyring answers: the restore finds no session, so the key form shows.
  ASSERT_EQ(heading, "A private space awaits.") << "the restore did not find the keyring empty";

  auto field = session->wait_for("#vuvo-vpn-key");
  ASSERT_TRUE(field) << field.error().message;
  const std::string key = "VUVO-TEST-KEY-0000-1111";
  ASSERT_TRUE(session->type(*field, key));
  auto shown = session->execute(
      "const f = document.querySelector('#vuvo-vpn-key');"
      "return [f.value, f.type, document.body.innerText.includes(arguments[0])]",
      json::array({key}));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)[0], key) << "the typed key did not reach the field";
  EXPECT_EQ((*shown)[1], "password") << "the key is shown in the clear";
  EXPECT_EQ((*shown)[2], false) << "the key is in the page's text";
  auto submit = session->find(".signin-form button[type=submit]");
  ASSERT_TRUE(submit) << submit.error().message;
  ASSERT_TRUE(session->click(*submit));
  // The answer is either an alert on the sign-in view or the view gone.
  std::string outcome;
  for (int i = 0; i < 150 && outcome.empty(); ++i, std::this_thread::sleep_for(100ms)) {
    if (auto alert = session->find(".signin .form-alert"); alert) {
      outcome = "refused: " + session->text(*alert).value_or("");
    } else if (auto form = session->find(".signin"); !form && form.error().code == "no such element") {
      outcome = "signed in";
    }
  }
  std::printf("[ sign-in  ] after the click: %s\n", outcome.c_str());
  ASSERT_EQ(outcome, "signed in");
  EXPECT_EQ(api.requests_to("session/key").size(), 1u);
  // The session outlives the program in the keyring.
  auto store = platform::make_credential_store();
  auto stored = gateway::load_refresh_token(*store);
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(stored->has_value()) << "the keyring holds no refresh token after the sign-in";
  EXPECT_EQ(std::string((*stored)->view()), refresh);
  save_png(*session, "webdriver-after.png");
  // The page spoke to the service through the program's own bridge.
  const auto received = service.received();
  EXPECT_FALSE(received.empty()) << "the program never reached the service";
  std::string ops;
  for (const auto& frame : received) ops += frame.op + " ";
  std::printf("[ service  ] received: %s\n", ops.c_str());

  session->end();  // the driver then closes the program
  EXPECT_TRUE(desktop.program_ended()) << "the driver left the program running";
}

// The shipped program has no automation: it imports none of the engine's automation calls, and a
// driver that launches it gets no session.
TEST(WebDriverWindow, TheShippedProgramRefusesAutomation) {
  if (!no_private_network.empty()) GTEST_SKIP() << no_private_network;
  const std::string automation_call = "webkit_web_context_set_automation_allowed";
  EXPECT_NE(capture("nm -D --undefined-only '" VUVO_AUTOMATION_PROGRAM "'").find(automation_call),
            std::string::npos)
      << "the test build does not enable automation: the check below would prove nothing";
  EXPECT_EQ(capture("nm -D --undefined-only '" VUVO_DESKTOP_PROGRAM "'").find(automation_call),
            std::string::npos)
      << "the shipped program can turn automation on";

  testing::EmptyRoot root;  // no service: the refusal must not depend on one
  DrivenDesktop desktop;
  ASSERT_TRUE(desktop.start_driver(root.path));
  auto session =
      testing::WebDriverSession::create(desktop.driver->port(), desktop.launch(VUVO_DESKTOP_PROGRAM), 20s);
  EXPECT_FALSE(session) << "the shipped program accepted a WebDriver session";
  if (!session)
    std::printf("[ refused  ] %s: %s\n", session.error().code.c_str(), session.error().message.c_str());
  // The program itself is up (it did not crash or fail to start): it is the automation it refused.
  EXPECT_TRUE(alive(desktop.program_pid()))
      << "the driver's launch of the program ended: the refusal proves nothing";
}

}  // namespace
}  // namespace vuvo::desktop_shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  vuvo::desktop_shell::started_in_network = vuvo::testing::network_namespace_of(::getpid());
  vuvo::desktop_shell::no_private_network = vuvo::testing::private_network_unavailable();
  if (vuvo::desktop_shell::no_private_network.empty()) {
    if (const std::string failed = vuvo::testing::enter_private_network(); !failed.empty()) {
      std::fprintf(stderr, "cannot make the test's own network: %s\n", failed.c_str());
      return 1;
    }
  }
  return RUN_ALL_TESTS();
}
