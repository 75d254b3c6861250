/*
 * Runs the desktop window: sizes it, puts up the tray, answers the page's messages and starts the
 * background work. run_app registers the app's methods as handlers on the builder, then builds and
 * runs it; setup_app does the start-up steps in order. A page message is a JSON object that
 * becomes a bridge command, a window operation or a URL to open, and its answer goes back as an
 * object with a single "ok" or "err" member. Events travel the other way, posted through the
 * shell. The handlers hold references to the app, so it must outlive the run.
 */
#include "desktop_shell/app.h"

#include <algorithm>

namespace vuvo::desktop_shell {

using json = nlohmann::json;

// Converts physical pixels to logical ones, takes off a margin and clamps to 800-1280 by 480-720.
// A 1920x1080 monitor at scale 1.5 gives 1280-48 by 720-88, so 1232x632; 1024x500 at scale 1 gives
// 976x480. A scale of zero or less counts as 1.
LogicalSize window_size_for(const platform::MonitorInfo& monitor) {
  const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  const double w = static_cast<double>(monitor.physical_width) / scale - 48;
  const double h = static_cast<double>(monitor.physical_height) / scale - 88;
  return {static_cast<int>(std::min(1280.0, std::max(800.0, w))),
          static_cast<int>(std::min(720.0, std::max(480.0, h)))};
}

const std::vector<platform::TrayItem>& tray_items() {
  static const std::vector<platform::TrayItem> items{{"show", "Open VUVO"}, {"quit", "Quit VUVO"}};
  return items;
}

DesktopApp::DesktopApp(platform::AppShell& shell, CommandBridge& bridge, const UrlOpener& opener,
                       BackgroundStarts starts)
    : shell_(shell), bridge_(bridge), opener_(opener), starts_(std::move(starts)) {}

Result<void> DesktopApp::setup_app() {
  // Sized first, so that centring uses the new size.
  if (auto monitor = shell_.current_monitor()) {
    const auto size = window_size_for(*monitor);
    shell_.set_size(size.width, size.height);
    shell_.centre();
  }
  if (starts_.report_missing_credential_store) starts_.report_missing_credential_store();
  // Detached from the steps below: a tray or thread failure ends the setup with an error after the
  // restore has already been started.
  if (starts_.spawn_startup_restore) starts_.spawn_startup_restore();
  if (auto tray =
          shell_.create_tray(tray_items(), [this](std::string_view id) { handle_tray_menu_event(id); });
      !tray)
    return tray;
  if (starts_.start_session_owner_thread) {
    if (auto started = starts_.start_session_owner_thread(); !started) return started;
  }
  if (starts_.spawn_post_update_startup) starts_.spawn_post_update_startup();
  return {};
}

// Hiding instead of quitting keeps the tray and the background work going; the tray's "quit" item
// is what ends the program.
bool DesktopApp::hide_main_window_on_close() {
  shell_.hide();
  return true;
}

void DesktopApp::show_main_window_on_second_instance() {
  shell_.show();
  shell_.unminimise();
  shell_.focus();
}

void DesktopApp::handle_tray_menu_event(std::string_view id) {
  if (id == "show") {
    // The tray's "Open VUVO" shows and focuses but leaves a minimised window minimised.
    shell_.show();
    shell_.focus();
  } else if (id == "quit") {
    shell_.quit(0);
  }
}

namespace {

// The outcome's text is spliced in unescaped, so it must already be valid JSON: "null" becomes
// {"ok":null}.
std::string reply_text(const Outcome& outcome) {
  return std::string(outcome.ok ? R"({"ok":)" : R"({"err":)") + outcome.json + "}";
}

// Dumping quotes and escapes the plain text; the replace handler substitutes invalid UTF-8 where
// the default would throw.
std::string shell_refusal(std::string text) {
  return reply_text(
      Outcome{false, json(std::move(text)).dump(-1, ' ', false, json::error_handler_t::replace)});
}

}  // namespace

void DesktopApp::handle_page_message(std::string_view text, platform::PageReply reply) {
  // With exceptions off, bad JSON comes back as a discarded value and is refused below.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    reply(shell_refusal("unreadable message"));
    return;
  }
  // "command" wins over the other keys, and a non-string one is refused, whereas a non-string
  // "window" falls through to "open_url".
  if (auto command = message.find("command"); command != message.end()) {
    if (!command->is_string()) {
      reply(shell_refusal("unreadable message"));
      return;
    }
    const auto args = message.find("args");
    const json arguments = args == message.end() ? json::object() : *args;
    bridge_.dispatch_command(command->get<std::string>(), arguments,
                             [reply = std::move(reply)](Outcome outcome) { reply(reply_text(outcome)); });
    return;
  }
  if (auto op = message.find("window"); op != message.end() && op->is_string()) {
    const auto& name = op->get_ref<const std::string&>();
    if (name == "minimize")
      shell_.minimise();
    else if (name == "toggle_maximize")
      shell_.toggle_maximise();
    else if (name == "close")
      hide_main_window_on_close();
    else if (name == "start_dragging")
      shell_.begin_drag();
    else {
      reply(shell_refusal("unknown window operation"));
      return;
    }
    reply(reply_text(resolved("null")));
    return;
  }
  if (auto url = message.find("open_url"); url != message.end() && url->is_string()) {
    auto opened = opener_.open(url->get_ref<const std::string&>());
    reply(opened ? reply_text(resolved("null")) : reply_text(rejected_kind(opened.error().code)));
    return;
  }
  reply(shell_refusal("unreadable message"));
}

void DesktopApp::emit_event(std::string name, std::string payload_json) {
  // The closure owns both strings, since it may run after this call has returned.
  shell_.post([this, name = std::move(name), payload = std::move(payload_json)] {
    shell_.emit_event(name, payload);
  });
}

int run_app(AppBuilder& builder, DesktopApp& app, const UrlOpener& opener,
            std::function<void(std::string_view)> error_out) {
  builder.add_url_opener(opener);
  builder.manage_state("GatewayState");
  builder.manage_state("EverydayRuntime");
  builder.manage_state("UpdateManager");
  // When this returns false the run ends with exit code 0, before any setup or window.
  if (!builder.add_single_instance([&app] { app.show_main_window_on_second_instance(); })) return 0;
  builder.set_setup([&app] { return app.setup_app(); });
  builder.on_close_request([&app] { return app.hide_main_window_on_close(); });
  builder.set_dispatcher([&app](std::string_view text, platform::PageReply reply) {
    app.handle_page_message(text, std::move(reply));
  });
  if (auto context = builder.build_context(); !context) {
    error_out(context.error().message);
    return kStartupFailure;
  }
  auto ran = builder.build_and_run();
  if (!ran) {
    error_out("failed to run " + std::string(kProductName) + ": " + ran.error().message);
    return kStartupFailure;
  }
  return *ran;
}

}  // namespace vuvo::desktop_shell
