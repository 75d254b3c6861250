#pragma once
// The desktop program's own logic around the shell: the start-up order, the setup step (window size,
// tray, background work), the close-to-tray rule, the tray menu, the second-start rule and the page's
// messages (commands, title-bar window operations, the URL opener). It talks to the window only
// through platform::AppShell, so all of it runs headless in tests.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_session/everyday_runtime.h"
#include "desktop_shell/commands.h"
#include "desktop_shell/url_opener.h"
#include "platform/shell.h"

namespace vuvo::desktop_shell {

inline constexpr std::string_view kProductName = "ROZI VIR";
inline constexpr std::string_view kAppIdentifier = "com.velmirat.rozivir.windows.phase1";

struct LogicalSize {
  int width = 0;
  int height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// width = min(1280, max(800, physical width / scale - 48)), height likewise with 720, 480 and 88.
LogicalSize window_size_for(const platform::MonitorInfo& monitor);

// The tray's two items, in order.
const std::vector<platform::TrayItem>& tray_items();

// Background work that setup_app starts without waiting for it. Each is empty until the part of the
// program it belongs to exists; an empty one is skipped.
struct BackgroundStarts {
  std::function<void()> spawn_startup_restore;
  std::function<Result<void>()> start_session_owner_thread;  // a plain detached thread
  std::function<void()> spawn_post_update_startup;
  // Says on standard error, once, when the user's credential store cannot answer (saved sessions
  // then cannot be kept or restored). First of all, so the word comes before anything fails for it.
  std::function<void()> report_missing_credential_store;
};

class DesktopApp : public desktop_session::EventEmitter {
 public:
  DesktopApp(platform::AppShell& shell, CommandBridge& bridge, const UrlOpener& opener,
             BackgroundStarts starts = {});

  // The setup step; an error ends start-up.
  Result<void> setup_app();
  // A close request of window "main": refused, the window hides. Returns true: the close is vetoed.
  bool hide_main_window_on_close();
  void show_main_window_on_second_instance();
  void handle_tray_menu_event(std::string_view id);

  // One message of the page, on the event-loop thread; `reply` runs once, also on that thread.
  void handle_page_message(std::string_view text, platform::PageReply reply);

  // Any thread: the event goes to the page from the event-loop thread.
  void emit_event(std::string name, std::string payload_json);
  void emit(std::string_view name, std::string payload_json) override {
    emit_event(std::string(name), std::move(payload_json));
  }

 private:
  platform::AppShell& shell_;
  CommandBridge& bridge_;
  const UrlOpener& opener_;
  BackgroundStarts starts_;
};

// The start-up order, against whatever builds the real or the headless shell.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual void add_url_opener(const UrlOpener& opener) = 0;
  virtual void manage_state(std::string_view name) = 0;
  // False: another instance runs and has been told to show itself; this one ends with 0.
  virtual bool add_single_instance(std::function<void()> on_second_instance) = 0;
  virtual void set_setup(std::function<Result<void>()> setup) = 0;
  virtual void on_close_request(std::function<bool()> listener) = 0;
  virtual void set_dispatcher(std::function<void(std::string_view, platform::PageReply)> dispatcher) = 0;
  // Builds the application context on a thread with an 8 MiB stack and waits for it.
  virtual Result<void> build_context() = 0;
  // Creates the window from the context, calls the setup step, runs the event loop; its exit code.
  virtual Result<int> build_and_run() = 0;
};

inline constexpr int kStartupFailure = 101;

// The seven start-up steps in order. Returns the process's exit code and writes the failure message
// to `error_out`.
int run_app(AppBuilder& builder, DesktopApp& app, const UrlOpener& opener,
            std::function<void(std::string_view)> error_out);

}  // namespace vuvo::desktop_shell
