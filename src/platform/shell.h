#pragma once
// The desktop program's window, web view, tray and event loop, as the program's own logic sees them.
// The real implementation (GTK 3, WebKitGTK, Ayatana AppIndicator) lives in platform/linux; tests use
// a headless one. Every method is called on the thread that runs the event loop, except post(), which
// any thread may call to hand work to that thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

struct MonitorInfo {
  int physical_width = 0;
  int physical_height = 0;
  double scale = 1.0;
};

struct TrayItem {
  std::string id;
  std::string text;
};

// Answers one message of the page; call it once, on the event-loop thread. The text is the whole reply
// (`{"ok": ...}` or `{"err": ...}`).
using PageReply = std::function<void(std::string reply_text)>;

class AppShell {
 public:
  virtual ~AppShell() = default;

  // Window "main". Failures of these operations are not reported: callers ignore them.
  virtual std::optional<MonitorInfo> current_monitor() = 0;
  virtual void set_size(int logical_width, int logical_height) = 0;
  virtual void centre() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimise() = 0;
  virtual void focus() = 0;
  virtual void minimise() = 0;
  virtual void toggle_maximise() = 0;
  virtual void begin_drag() = 0;

  // The tray icon with its menu, items in the given order; the listener gets the id of the item chosen.
  virtual Result<void> create_tray(const std::vector<TrayItem>& items,
                                   std::function<void(std::string_view id)> on_item) = 0;

  // Runs `fn(name, payload_json)` in the page's event entry point; payload "" for none.
  virtual void emit_event(std::string_view name, std::string_view payload_json) = 0;

  // Hands `work` to the event-loop thread. Any thread.
  virtual void post(std::function<void()> work) = 0;

  // Ends the event loop; run() then returns `code`.
  virtual void quit(int code) = 0;
};

}  // namespace vuvo::platform
