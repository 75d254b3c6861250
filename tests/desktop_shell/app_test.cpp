// The desktop program's logic around its shell, headless: the window-size rule, the setup step, the
// close-to-tray rule, the tray menu, the second start, the start-up order and its failures, and the
// page's messages (window operations, the URL opener, events).
#include "desktop_shell/app.h"
#include "desktop_shell/embedded_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_shell/fake_shell.h"
#include "desktop_shell/headless_env.h"

namespace vuvo::desktop_shell {
namespace {

using json = nlohmann::json;
using testing::FakeShell;
using Log = std::vector<std::string>;

// A file of the built web interface (the folder the program embeds).
std::string read_page_file(const std::string& name) {
  // EXPECT rather than ASSERT, because gtest's fatal checks need a function returning void. A
  // missing file therefore records a failure and the function still returns, with an empty string.
  // Binary mode keeps the bytes as built.
  std::ifstream in(std::string(VUVO_UI_DIST) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << VUVO_UI_DIST << "/" << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowSize, FollowsTheMonitorWithinItsBounds) {
  struct Case {
    int w, h;
    double scale;
    LogicalSize expected;
  };
  // The rows fit one calculation: divide the pixels by the scale, take 48 off the width and 88 off
  // the height, then clamp to 800..1280 by 480..720. For 1920x1080 at 1.5 that is 1280x720, then
  // 1232x632. At 640x400 both results fall below the minimum, so the size is 800x480 although the
  // monitor is smaller.
  const std::vector<Case> cases{
      {1920, 1080, 1.0, {1280, 720}}, {1366, 768, 1.0, {1280, 680}}, {1920, 1080, 1.5, {1232, 632}},
      {2560, 1440, 2.0, {1232, 632}}, {1280, 720, 1.25, {976, 488}}, {1024, 600, 1.0, {976, 512}},
      {800, 600, 1.0, {800, 512}},    {640, 400, 1.0, {800, 480}},
  };
  for (const auto& c : cases) {
    const auto got = window_size_for({c.w, c.h, c.scale});
    EXPECT_EQ(got, c.expected) << c.w << "x" << c.h << "@" << c.scale << " gave " << got.width << "x"
                               << got.height;
  }
}

// Builds an app over a recording shell. The declaration order matters: env is built from
// root.path, and members are destroyed in reverse, so the shell and the launch list outlive the
// bridge and the opener whose callbacks write to them.
struct AppFixture : ::testing::Test {
  testing::EmptyRoot root;
  FakeShell shell;
  // Work the bridge posts goes into the fake shell's queue and runs when a test calls run_posted,
  // which stands in for the event loop.
  testing::HeadlessBridge env{root.path, [this](std::function<void()> w) { shell.post(std::move(w)); }};
  std::vector<std::vector<std::string>> launched;
  // The launcher records the argument list and reports success, so no browser is started and a
  // test can compare exactly what would have run.
  UrlOpener opener{default_maker_pages(), [this](const std::vector<std::string>& argv) -> Result<void> {
                     launched.push_back(argv);
                     return {};
                   }};
  Log starts;
  // The three background starts write to the same log as the shell's own operations, so one list
  // comparison proves the order between the two kinds of step.
  DesktopApp make_app() {
    BackgroundStarts b;
    b.spawn_startup_restore = [this] { shell.log.push_back("restore"); };
    b.start_session_owner_thread = [this]() -> Result<void> {
      shell.log.push_back("session_owner");
      return {};
    };
    b.spawn_post_update_startup = [this] { shell.log.push_back("post_update"); };
    return DesktopApp(shell, env.bridge, opener, std::move(b));
  }
  // Sends one page message and runs the event loop until it is answered.
  json message(DesktopApp& app, const std::string& text) {
    std::optional<std::string> reply;
    app.handle_page_message(text, [&](std::string r) { reply = std::move(r); });
    // The answer may come at once or through work posted later, so the queue is drained
    // repeatedly. The limit is 500 rounds with a 10 ms pause, about five seconds, after which the
    // test fails instead of hanging.
    for (int i = 0; !reply && i < 500; ++i) {
      shell.run_posted();
      if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without an answer this records a failure and returns a null JSON value, so the caller's own
    // comparison fails too and an empty optional is never read.
    EXPECT_TRUE(reply.has_value()) << text;
    return reply ? json::parse(*reply) : json();
  }
};

TEST_F(AppFixture, SetupSizesThenCentresThenStartsTheBackgroundWorkAroundTheTray) {
  shell.monitor = platform::MonitorInfo{1366, 768, 1.0};
  auto app = make_app();
  ASSERT_TRUE(app.setup_app());
  // The size is set before centring, since a centre worked out for the old size would be off. The
  // height is 768 - 88 = 680, while the width stays at its limit of 1280. The restore comes before
  // the tray, the other two starts after it.
  EXPECT_EQ(shell.log, (Log{"monitor", "set_size 1280x680", "centre", "restore", "tray", "session_owner",
                            "post_update"}));
  ASSERT_EQ(shell.tray.size(), 2u);
  EXPECT_EQ(shell.tray[0].id, "show");
  EXPECT_EQ(shell.tray[0].text, "Open VUVO");
  EXPECT_EQ(shell.tray[1].id, "quit");
  EXPECT_EQ(shell.tray[1].text, "Quit VUVO");
}

TEST_F(AppFixture, SetupWithoutAMonitorKeepsTheSizeAndATrayFailureFailsIt) {
  // shell.monitor is left unset here, so the log shows the monitor being asked for but no set_size
  // or centre after it. The session owner and the post-update start are missing because setup
  // stops at the tray error.
  shell.tray_fails = true;
  auto app = make_app();
  auto result = app.setup_app();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "tray_failed");
  EXPECT_EQ(shell.log, (Log{"monitor", "restore", "tray"}))
      << "sized without a monitor, or went on after the tray failed";
}

TEST_F(AppFixture, CloseHidesTheTrayShowsAndTheSecondStartAlsoUnminimises) {
  auto app = make_app();
  ASSERT_TRUE(app.setup_app());
  // Drops the setup entries so that the comparison below holds just the window operations of this
  // test.
  shell.log.clear();
  EXPECT_TRUE(app.hide_main_window_on_close()) << "the close was not vetoed";
  shell.tray_listener("show");
  shell.tray_listener("something-else");
  app.show_main_window_on_second_instance();
  // Traced: the close gives hide, the tray's show gives show and focus, the unknown id adds
  // nothing, and the second start gives show, unminimise and focus.
  EXPECT_EQ(shell.log, (Log{"hide", "show", "focus", "show", "unminimise", "focus"}));
  EXPECT_FALSE(shell.quit_code.has_value());
  shell.tray_listener("quit");
  EXPECT_EQ(shell.quit_code, 0);
}

TEST_F(AppFixture, PageWindowOperationsReachTheWindow) {
  auto app = make_app();
  for (const char* op : {"minimize", "toggle_maximize", "start_dragging", "close"})
    EXPECT_EQ(message(app, json{{"window", op}}.dump()), json::parse(R"({"ok":null})")) << op;
  // The page's close logs a hide, just as the window's own close request does, so neither ends the
  // program.
  EXPECT_EQ(shell.log, (Log{"minimise", "toggle_maximise", "begin_drag", "hide"}));
  // Messages out of form are still answered, so the page is not left waiting. Their err is plain
  // text, whereas a refused address or a failed command gives an object with a kind.
  EXPECT_TRUE(message(app, R"({"window":"destroy"})")["err"].is_string());
  EXPECT_TRUE(message(app, R"(not json)")["err"].is_string());
  EXPECT_TRUE(message(app, R"({"command":5})")["err"].is_string());
}

// Every maker address the built page can send is one the opener takes, and nothing else is: the
// addresses are read out of the page's bundle, not out of the opener's own list.
TEST_F(AppFixture, UrlOpenerTakesEveryMakerPageThePageSendsAndNothingElse) {
  const std::string bundle = read_page_file("app.js");
  // The match runs from the site's address to the next quote, backtick or white space, which is
  // where a string literal in the bundle ends. The bare address without a trailing slash would
  // match as well.
  const std::regex address(R"(https://vuvo\.example[^"'`\s]*)");
  std::set<std::string> sent;
  for (auto it = std::sregex_iterator(bundle.begin(), bundle.end(), address); it != std::sregex_iterator(); ++it)
    sent.insert(it->str());
  // A fatal check, because with no matches the loops below would pass without testing anything.
  // The set has already merged repeated links.
  ASSERT_EQ(sent.size(), 3u) << "the page's site, privacy and notices links";
  auto app = make_app();
  for (const auto& page : sent)
    EXPECT_EQ(message(app, json{{"open_url", page}}.dump()), json::parse(R"({"ok":null})")) << page;
  // Near misses of the accepted addresses: no trailing slash, an added query, another host,
  // another scheme, capitals, trailing shell text and an unlisted path. Each must be refused, so a
  // match on the prefix or without regard to case would fail here.
  for (const char* url : {"https://vuvo.example", "https://vuvo.example/privacy?x=1", "https://evil.example/",
                          "file:///etc/passwd", "HTTPS://VUVO.EXAMPLE/", "https://vuvo.example/; rm -rf ~",
                          "https://vuvo.example/open-source"})
    EXPECT_EQ(message(app, json{{"open_url", url}}.dump()),
              json::parse(R"({"err":{"kind":"url_not_allowed"}})"))
        << url;
  // The refused addresses were sent to the same opener, so one that slipped through would lengthen
  // the launch list. The order agrees because both loops walk the same sorted set. The address is
  // one argument of its own, not part of a shell command line.
  std::vector<std::vector<std::string>> expected;
  for (const auto& page : sent) expected.push_back({"xdg-open", page});
  EXPECT_EQ(launched, expected);
}

// The page tests serve the page with ui/content-security-policy.txt: it is the policy the program
// ships (a development build only adds the loopback development server behind it).
TEST(PagePolicy, ThePageTestsPolicyIsTheShippedOne) {
  std::ifstream in(std::string(VUVO_UI_SOURCES) + "/content-security-policy.txt");
  std::string tested;
  std::getline(in, tested);
  // Must be fatal: each string starts with the empty string, so the prefix check below would pass
  // with no policy read.
  ASSERT_FALSE(tested.empty());
  EXPECT_EQ(tested.find("1420"), std::string::npos) << "the page tests would run with the development allowance";
  // A prefix rather than equality, so that a development build, which appends to the policy,
  // passes too.
  EXPECT_TRUE(content_security_policy().starts_with(tested)) << content_security_policy() << "\nvs\n" << tested;
}

TEST_F(AppFixture, CommandsAnswerThePageInItsReplyForm) {
  auto app = make_app();
  EXPECT_EQ(message(app, R"({"command":"vpn_filter_capability","args":{}})"),
            json::parse(R"({"ok":{"enabled":true,"native_renewal":true}})"));
  EXPECT_EQ(message(app, R"({"command":"vpn_connection_state","args":{}})"),
            json::parse(R"({"err":{"kind":"service_unavailable"}})"));
  // Differs from a command name in a capital letter, and the text error shows that it is not taken
  // for a known command.
  EXPECT_TRUE(message(app, R"({"command":"vpn_Connect","args":{}})")["err"].is_string());
}

TEST_F(AppFixture, EventsReachThePageFromTheEventLoop) {
  auto app = make_app();
  // One event comes from another thread and one from the test's own. Joining first fixes their
  // order in the queue.
  std::thread([&] { app.emit_event("transport-policy-changed", R"({"policy_version":1})"); }).join();
  app.emit_event("vuvo-session-expired", "");
  EXPECT_TRUE(shell.log.empty()) << "an event went to the page off the event loop";
  // Both events were waiting, and the shell sees them once the queue runs. The event without a
  // payload still logs the separating space, hence the trailing blank below.
  EXPECT_EQ(shell.run_posted(), 2);
  EXPECT_EQ(shell.log,
            (Log{R"(event transport-policy-changed {"policy_version":1})", "event vuvo-session-expired "}));
}

// Records the start-up steps in order.
struct FakeBuilder final : AppBuilder {
  Log steps;
  // What add_single_instance answers; false plays the part of a start that finds the program
  // already running.
  bool first = true;
  std::optional<Error> context_failure, run_failure;
  // The registered callbacks are kept so that a test can call them after run_app has returned, as
  // the real shell would on an event.
  std::function<void()> on_second;
  std::function<Result<void>()> setup;
  std::function<bool()> on_close;
  std::function<void(std::string_view, platform::PageReply)> dispatcher;

  void add_url_opener(const UrlOpener&) override { steps.push_back("url_opener"); }
  void manage_state(std::string_view name) override { steps.push_back("state " + std::string(name)); }
  bool add_single_instance(std::function<void()> cb) override {
    steps.push_back("single_instance");
    on_second = std::move(cb);
    return first;
  }
  void set_setup(std::function<Result<void>()> s) override {
    steps.push_back("setup");
    setup = std::move(s);
  }
  void on_close_request(std::function<bool()> l) override {
    steps.push_back("window_events");
    on_close = std::move(l);
  }
  void set_dispatcher(std::function<void(std::string_view, platform::PageReply)> d) override {
    steps.push_back("dispatcher");
    dispatcher = std::move(d);
  }
  Result<void> build_context() override {
    steps.push_back("context");
    if (context_failure) return std::unexpected(*context_failure);
    return {};
  }
  Result<int> build_and_run() override {
    steps.push_back("run");
    if (run_failure) return std::unexpected(*run_failure);
    // Setup runs inside the run step, so it must have been registered earlier: calling an empty
    // std::function throws. Its error becomes the error of the whole run, which is how a tray
    // failure reaches run_app.
    if (auto s = setup(); !s) return std::unexpected(s.error());
    return 0;
  }
};

TEST_F(AppFixture, StartUpRunsItsStepsInOrder) {
  auto app = make_app();
  FakeBuilder builder;
  std::string errors;
  EXPECT_EQ(run_app(builder, app, opener, [&](std::string_view m) { errors += m; }), 0);
  EXPECT_EQ(builder.steps,
            (Log{"url_opener", "state GatewayState", "state EverydayRuntime", "state UpdateManager",
                 "single_instance", "setup", "window_events", "dispatcher", "context", "run"}));
  EXPECT_TRUE(errors.empty());
  // What was registered is the app's own handling.
  builder.on_second();
  EXPECT_TRUE(builder.on_close());
  // Setup has already logged its own entries, so the last four are compared: three from the second
  // start, one from the close.
  EXPECT_EQ((Log{shell.log.end() - 4, shell.log.end()}), (Log{"show", "unminimise", "focus", "hide"}));
}

TEST_F(AppFixture, ASecondStartEndsWithZeroBeforeAnyWindow) {
  auto app = make_app();
  FakeBuilder builder;
  builder.first = false;
  EXPECT_EQ(run_app(builder, app, opener, [](std::string_view) {}), 0);
  // Nothing follows the single-instance step: no setup, context or run, and the empty shell log
  // confirms that no window was touched.
  EXPECT_EQ(builder.steps.back(), "single_instance");
  EXPECT_TRUE(shell.log.empty());
}

TEST_F(AppFixture, StartUpFailuresEndWith101AndTheirMessage) {
  struct Case {
    std::optional<Error> context, run;
    bool tray_fails;
    std::string message;
  };
  // A context failure is reported with its message alone, while failures of the run, including
  // setup's tray error, get the "failed to run" prefix.
  const std::vector<Case> cases{
      {Error{"thread", "unable to create thread with 8MiB stack"}, std::nullopt, false,
       "unable to create thread with 8MiB stack"},
      {std::nullopt, Error{"display", "cannot open the display"}, false,
       "failed to run ROZI VIR: cannot open the display"},
      {std::nullopt, std::nullopt, true, "failed to run ROZI VIR: no tray"},
  };
  for (const auto& c : cases) {
    // Set on each round because the shell is shared between the cases; the app and the builder are
    // made anew.
    shell.tray_fails = c.tray_fails;
    auto app = make_app();
    FakeBuilder builder;
    builder.context_failure = c.context;
    builder.run_failure = c.run;
    std::string errors;
    EXPECT_EQ(run_app(builder, app, opener, [&](std::string_view m) { errors += m; }), kStartupFailure);
    EXPECT_EQ(errors, c.message);
  }
}

}  // namespace
}  // namespace vuvo::desktop_shell
