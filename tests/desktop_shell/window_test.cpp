// The real shell under Xvfb: the page comes from the program's embedded files with its policy, a
// bridge call from the page goes round and back, events reach the page as values, a foreign address
// never loads, a close hides the window, local storage outlives the process, and the real program
// shows its window and keeps to one instance. Screenshots go to VUVO_GUI_ARTIFACTS.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_shell/app.h"
#include "desktop_shell/embedded_assets.h"
#include "desktop_shell/gui_artifacts.h"
#include "desktop_shell/headless_env.h"
#include "desktop_shell/x11_windows.h"
#include "fixtures/private_network/private_network.h"
#include "fixtures/secret_service/secret_service.h"
#include "platform/linux/gtk_shell.h"

namespace vuvo::desktop_shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path artifacts() { return testing::gui_artifacts(); }

// Runs the main loop until `done` or the limit.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}
void spin_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  spin_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// Runs an async function body in the page; its result as JSON text, "error: ..." for a rejection.
std::string in_page(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::string result;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          s->result = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_json(value, 0);
          s->result = text != nullptr ? text : "undefined";
          g_free(text);
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  EXPECT_TRUE(spin_until([&] { return state.done; })) << body;
  return state.result;
}

void save_window(GtkWidget* window, const fs::path& file) {
  GdkWindow* w = gtk_widget_get_window(window);
  ASSERT_NE(w, nullptr);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

platform::GtkShellOptions options_for(const fs::path& data) {
  platform::GtkShellOptions o;
  o.title = std::string(kProductName);
  o.app_id = std::string(kAppIdentifier);
  o.assets = {embedded_assets().begin(), embedded_assets().end()};
  o.content_security_policy = content_security_policy();
  o.data_folder = data;
  o.icon_folder = data / "icons";
  return o;
}

bool page_ready(WebKitWebView* view) {
  return in_page(view, "return document.readyState") == R"("complete")";
}

struct ShellWindow : ::testing::Test {
  testing::EmptyRoot root;  // no service in it
  testing::EmptyRoot data;
  platform::GtkShell shell{options_for(data.path / "app")};
  testing::HeadlessBridge env{root.path, [this](std::function<void()> w) { shell.post(std::move(w)); }};
  UrlOpener opener{default_maker_pages(), [](const std::vector<std::string>&) -> Result<void> { return {}; }};
  DesktopApp app{shell, env.bridge, opener};

  void SetUp() override {
    shell.on_page_message([this](std::string_view text, platform::PageReply reply) {
      app.handle_page_message(text, std::move(reply));
    });
    shell.on_close_request([this] { return app.hide_main_window_on_close(); });
    ASSERT_TRUE(shell.create_window());
    ASSERT_TRUE(app.setup_app());
    ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(shell.web_view()); }));
    ASSERT_TRUE(spin_until([&] { return page_ready(shell.web_view()); }));
  }
  std::string post(const std::string& message_json) {
    return in_page(shell.web_view(), "return await window.webkit.messageHandlers.vuvo.postMessage(" +
                                         json(message_json).dump() + ")");
  }
};

TEST_F(ShellWindow, ShowsTheEmbeddedPageUnderItsPolicy) {
  WebKitWebView* view = shell.web_view();
  EXPECT_STREQ(webkit_web_view_get_uri(view), "vuvo://app/index.html");
  EXPECT_EQ(in_page(view, "return window.__VUVO_DESKTOP__"), "true") << "the desktop marker is missing";
  // Something a user can read is on the page: its scripts and styles loaded under the policy.
  EXPECT_TRUE(spin_until([&] {
    return in_page(view, "return document.body.innerText.trim().length > 10") == "true";
  })) << in_page(view, "return document.documentElement.outerHTML");
  spin_for(1500ms);  // let the page paint
  save_window(shell.window(), artifacts() / "window-page.png");
  // The policy travels with the page: a connection to anything but our own origin is a violation.
  // The development server's port is let in only by a build configured for it (the build's option,
  // as this test's own definition, says which this is); a port beside it never is.
  const auto connect_violation = [&](const std::string& address) {
    return in_page(view, R"(
      return await new Promise(resolve => {
        document.addEventListener('securitypolicyviolation', e => resolve(e.violatedDirective + ' ' + e.blockedURI));
        // WebKit also throws at once; the violation report is what tells which rule refused it.
        try { new WebSocket()" + json(address).dump() + R"(); } catch (e) {}
        setTimeout(() => resolve('no violation'), 3000);
      }))");
  };
  const std::string dev_server = connect_violation("ws://127.0.0.1:1420/");
  if (VUVO_DEV_SERVER_BUILD)
    EXPECT_EQ(dev_server, R"("no violation")") << "a development build lets the page reach its server";
  else
    EXPECT_EQ(dev_server.rfind(R"("connect-src)", 0), 0u) << dev_server;
  const std::string beside = connect_violation("ws://127.0.0.1:1421/");
  EXPECT_EQ(beside.rfind(R"("connect-src)", 0), 0u) << beside;
  const std::string image = in_page(view, R"(
    return await new Promise(resolve => {
      document.addEventListener('securitypolicyviolation', e => resolve(e.violatedDirective));
      const img = document.createElement('img'); img.src = 'https://example.invalid/x.png'; document.body.append(img);
      setTimeout(() => resolve('no violation'), 3000);
    }))");
  EXPECT_EQ(image, R"("img-src")");
}

TEST_F(ShellWindow, ABridgeCallFromThePageRoundTrips) {
  EXPECT_EQ(
      json::parse(json::parse(post(R"({"command":"vpn_filter_capability","args":{}})")).get<std::string>()),
      json::parse(R"({"ok":{"enabled":true,"native_renewal":true}})"));
  // Asynchronous: answered from the runtime through the main loop.
  EXPECT_EQ(
      json::parse(json::parse(post(R"({"command":"vpn_connection_state","args":{}})")).get<std::string>()),
      json::parse(R"({"err":{"kind":"service_unavailable"}})"));
  const auto unknown =
      json::parse(json::parse(post(R"({"command":"vpn_Connect","args":{}})")).get<std::string>());
  EXPECT_TRUE(unknown["err"].is_string()) << unknown;
  // Anything but a JSON text is refused by the handler itself.
  EXPECT_EQ(
      in_page(shell.web_view(), "return await window.webkit.messageHandlers.vuvo.postMessage({command: 'x'})")
          .rfind("error:", 0),
      0u);
}

// Only the top frame's messages are the page's. A frame of our own origin (nothing else loads in a
// frame) that sends a command through its own window's handler gets no answer, whether it has an
// address (the app page itself) or none (about:blank inherits the origin); the call is made from the
// top frame's script on the frame's own handler, as the frame's policy allows no script text of ours.
TEST_F(ShellWindow, AFrameOfTheSameOriginCannotSendACommand) {
  for (const char* source : {"vuvo://app/index.html", ""}) {
    SCOPED_TRACE(source);
    const std::string attempt = in_page(shell.web_view(), std::string(R"(
      const f = document.createElement('iframe');
      const loaded = new Promise(resolve => f.addEventListener('load', resolve));
      if (src) f.src = src;
      document.body.append(f);
      if (src) await loaded;
      const w = f.contentWindow;
      // Reading the frame's document throws unless it is of our origin.
      try { w.document.documentElement; } catch (e) { return 'not the same origin'; }
      try {
        const answer = await w.webkit.messageHandlers.vuvo.postMessage(
            JSON.stringify({command: 'vpn_filter_capability', args: {}}));
        return 'answered ' + answer;
      } catch (e) {
        return 'refused';
      } finally {
        f.remove();
      }
    )").replace(0, 0, "const src = " + json(source).dump() + ";"));
    EXPECT_EQ(attempt, R"("refused")");
  }
  // The top frame's own calls still go through.
  EXPECT_EQ(
      json::parse(json::parse(post(R"({"command":"vpn_filter_capability","args":{}})")).get<std::string>()),
      json::parse(R"({"ok":{"enabled":true,"native_renewal":true}})"));
}

TEST_F(ShellWindow, EventsReachThePageAsValues) {
  ASSERT_EQ(
      in_page(shell.web_view(), "window.__vuvoShellEvent = (n, p) => { window.__got = [n, p]; }; return 1"),
      "1");
  const std::string payload = R"({"note":"</script><b>\"'`${x}"})";
  app.emit_event("transport-policy-changed", payload);
  ASSERT_TRUE(
      spin_until([&] { return in_page(shell.web_view(), "return window.__got !== undefined") == "true"; }));
  EXPECT_EQ(json::parse(in_page(shell.web_view(), "return window.__got")),
            json::array({"transport-policy-changed", payload}));
}

TEST_F(ShellWindow, AForeignAddressNeverLoads) {
  // The main frame's own navigation reaches the program's navigation rule, which refuses it.
  const int before = shell.refused_navigations();
  in_page(shell.web_view(), "location.href = 'https://example.invalid/'; return 1");
  spin_for(300ms);
  EXPECT_EQ(shell.refused_navigations() - before, 1);
  // Whatever stops the others (the rule, the policy or the engine), the page stays ours.
  for (const char* attempt :
       {"location.href = 'https://example.invalid/'; return 1",
        "window.open('https://example.invalid/'); return 1", "location.href = 'file:///etc/passwd'; return 1",
        "const f = document.createElement('iframe'); f.src = 'https://example.invalid/'; "
        "document.body.append(f); return 1"}) {
    in_page(shell.web_view(), attempt);
    spin_for(300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(shell.web_view()), "vuvo://app/index.html") << attempt;
  }
  EXPECT_EQ(in_page(shell.web_view(), "return window.__VUVO_DESKTOP__"), "true") << "the page did not stay";
}

TEST_F(ShellWindow, CloseHidesTheWindowAndThePageRunsOn) {
  ASSERT_TRUE(gtk_widget_get_visible(shell.window()));
  gtk_window_close(GTK_WINDOW(shell.window()));
  spin_for(200ms);
  EXPECT_FALSE(gtk_widget_get_visible(shell.window()));
  EXPECT_EQ(in_page(shell.web_view(), "return 6 * 7"), "42");
  app.handle_tray_menu_event("show");
  spin_for(200ms);
  EXPECT_TRUE(gtk_widget_get_visible(shell.window()));
}

// ---- the storage phases run in child processes of this binary (see main)

int storage_phase(const std::string& phase, const fs::path& folder) {
  platform::GtkShell shell(options_for(folder));
  if (!shell.create_window()) return 3;
  if (!spin_until(
          [&] { return !webkit_web_view_is_loading(shell.web_view()) && page_ready(shell.web_view()); }))
    return 4;
  if (phase == "write") {
    in_page(shell.web_view(), "localStorage.setItem('vuvo-fastest-real-v1', 'kept'); return 1");
    spin_for(1500ms);  // the storage process writes on its own schedule
  } else {
    std::printf("%s\n",
                in_page(shell.web_view(), "return localStorage.getItem('vuvo-fastest-real-v1')").c_str());
  }
  return 0;
}

std::string run_self(const std::vector<std::string>& args, int* code = nullptr) {
  std::string command = "/proc/self/exe";
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) command = std::string(self, static_cast<std::size_t>(n));
  for (const auto& a : args) command += " '" + a + "'";
  FILE* p = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (p != nullptr && std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  const int status = p != nullptr ? ::pclose(p) : -1;
  if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(LocalStorage, SurvivesARestart) {
  testing::EmptyRoot data;
  int code = -1;
  run_self({"--storage-phase", "write", (data.path / "app").string()}, &code);
  ASSERT_EQ(code, 0);
  EXPECT_EQ(run_self({"--storage-phase", "read", (data.path / "app").string()}, &code), "\"kept\"\n");
  EXPECT_EQ(code, 0);
  // A fresh folder has nothing: the value came from the folder, not from this machine's defaults.
  EXPECT_EQ(run_self({"--storage-phase", "read", (data.path / "other").string()}, &code), "null\n");
}

// ---- the real program

// One user's folders for the real program, and its environment for a shell line.
struct ProgramHome {
  ProgramHome() {
    fs::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
  }
  std::string env() const {
    return "VUVO_ROOT='" + root.path.string() + "' XDG_RUNTIME_DIR='" + runtime.string() + "' XDG_DATA_HOME='" +
           (home.path / "data").string() + "' ";
  }
  testing::EmptyRoot root, home;
  fs::path runtime = home.path / "run";
};

// Starts the program in the background, in a network namespace of its own, through `wrapper` (a
// command that runs the rest of the line), with its standard error in `errors`; its pid, 0 when it
// did not start (the runner execs the program, so the pid the shell prints is the program's).
int start_program(const ProgramHome& at, const std::string& wrapper = "", const fs::path& errors = "/dev/null") {
  FILE* started = ::popen((at.env() + "sh -c '" + wrapper + " \"" VUVO_PRIVATE_NET_RUN "\" \"" VUVO_DESKTOP_PROGRAM
                           "\" >/dev/null 2>\"" + errors.string() + "\" & echo $!'")
                              .c_str(),
                          "r");
  if (started == nullptr) return 0;
  int pid = 0;
  if (std::fscanf(started, "%d", &pid) != 1) pid = 0;
  ::pclose(started);
  return pid;
}

void end_program(int pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
}

void save_screen(const fs::path& file) {
  GdkWindow* screen = gdk_get_default_root_window();
  GdkPixbuf* shot =
      gdk_pixbuf_get_from_window(screen, 0, 0, gdk_window_get_width(screen), gdk_window_get_height(screen));
  ASSERT_NE(shot, nullptr);
  EXPECT_TRUE(gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr));
  g_object_unref(shot);
}

TEST(RealProgram, StartsShowsItsWindowAndStaysOneInstance) {
  if (const auto why = testing::private_network_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const ProgramHome at;
  const std::string env = at.env();
  const int pid = start_program(at);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(spin_until([] { return testing::mapped_windows_titled("ROZI VIR") == 1; }, 20s))
      << "the program's window never showed";
  // The window showed from a network that has nothing but loopback: its update check and sign-in
  // cannot reach the machine's resolver.
  const std::string own = testing::network_namespace_of(::getpid());
  const std::string program = testing::network_namespace_of(pid);
  ASSERT_FALSE(program.empty()) << "the program's network namespace cannot be read";
  EXPECT_NE(program, own) << "the program shares the test's network";
  EXPECT_EQ(testing::beyond_loopback(pid), "");
  spin_for(1500ms);  // let the page paint
  save_screen(artifacts() / "program-screen.png");
  // A second start, with an argument it ignores, ends with 0 and opens no second window.
  const int second =
      std::system((env + "timeout 20 '" VUVO_PRIVATE_NET_RUN "' '" VUVO_DESKTOP_PROGRAM "' --autostart >/dev/null 2>&1")
                      .c_str());
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << second;
  spin_for(500ms);
  EXPECT_EQ(testing::mapped_windows_titled("ROZI VIR"), 1);
  EXPECT_EQ(::kill(pid, 0), 0) << "the first instance went away";
  end_program(pid);
}

// A session bus of its own that starts nothing and has no Secret Service on it (dbus-daemon with the
// standard session policy and no service folders); ended with the test.
struct BareSessionBus {
  BareSessionBus() {
    const fs::path config = folder.path / "bus.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=)" << folder.path.string() << R"(</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
</policy></busconfig>
)";
    const fs::path printed = folder.path / "daemon.txt";
    // Its address and pid go to a file: the forked daemon keeps no pipe of ours open.
    if (std::system(("dbus-daemon --fork --print-address=1 --print-pid=1 --config-file='" + config.string() + "' >'" +
                     printed.string() + "' 2>/dev/null")
                        .c_str()) != 0)
      return;
    std::ifstream in(printed);
    std::getline(in, address);
    in >> pid;
  }
  ~BareSessionBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  testing::EmptyRoot folder;
  std::string address;
  int pid = 0;
};

// Without a credential store on the session bus the program says so on standard error, naming what is
// missing and what it means for saved sessions; with a keyring there it says nothing of the kind.
TEST(RealProgram, SaysOnStandardErrorWhenNoCredentialStoreAnswers) {
  if (const auto why = testing::private_network_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const BareSessionBus bare;
  ASSERT_FALSE(bare.address.empty()) << "dbus-daemon gave no address";
  struct Row {
    const char* what;
    std::string wrapper;
    const char* missing;  // what the message names; null: no message
  };
  std::optional<testing::SecretServiceSession> keyring;
  const Row rows[] = {
      {"no session bus", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus", "no session bus"},
      {"a session bus without a Secret Service", "DBUS_SESSION_BUS_ADDRESS=\"" + bare.address + "\"",
       "no Secret Service (org.freedesktop.secrets) on the session bus"},
      {"a keyring on the session bus", "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.missing == nullptr) keyring.emplace();  // points this process's bus address at the keyring's
    const ProgramHome at;
    const fs::path errors = at.home.path / "stderr.txt";
    const int pid = start_program(at, row.wrapper, errors);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(spin_until([] { return testing::mapped_windows_titled("ROZI VIR") == 1; }, 20s))
        << "the program's window never showed; its standard error: "
        << std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(errors)), {});
    const auto said = [&] {
      std::ifstream in(errors);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return text.find("ROZI VIR: the credential store is missing") != std::string::npos ? text : std::string();
    };
    if (row.missing != nullptr) {
      EXPECT_TRUE(spin_until([&] { return !said().empty(); }, 10s)) << "nothing said on standard error";
      const std::string text = said();
      EXPECT_NE(text.find(row.missing), std::string::npos) << text;
      EXPECT_NE(text.find("Secret Service"), std::string::npos) << text;
      EXPECT_NE(text.find("no saved session can be restored"), std::string::npos) << text;
      if (std::string(row.what) == "a session bus without a Secret Service") {
        spin_for(2500ms);  // the start-up restore has answered and the page painted
        save_screen(artifacts() / "program-no-credential-store.png");
      }
    } else {
      spin_for(3000ms);
      EXPECT_EQ(said(), "") << "a keyring answers, yet the program says it is missing";
    }
    end_program(pid);
    ASSERT_TRUE(spin_until([] { return testing::mapped_windows_titled("ROZI VIR") == 0; }, 10s));
  }
}

}  // namespace
}  // namespace vuvo::desktop_shell

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--storage-phase") {
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    return vuvo::desktop_shell::storage_phase(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display: run under xvfb-run\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
