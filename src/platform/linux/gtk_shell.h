#pragma once
// The real shell: one GTK window holding a WebKitGTK view that shows the page from memory through the
// custom scheme vuvo://app/, the bridge as a script message handler with replies, events through the
// page's entry point, the tray through Ayatana AppIndicator, and the GTK main loop on the thread that
// made the object. Everything here runs on that thread except post().
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/asset.h"
#include "platform/shell.h"

namespace vuvo::platform {

inline constexpr std::string_view kPageOrigin = "vuvo://app";

struct GtkShellOptions {
  std::string title;
  std::string app_id;
  std::map<std::string, Asset, std::less<>> assets;  // by path without the leading slash
  std::string content_security_policy;
  std::filesystem::path data_folder;  // local storage and the view's other data
  std::filesystem::path icon_folder;  // where the tray's icon file is written (private)
};

class GtkShell final : public AppShell {
 public:
  explicit GtkShell(GtkShellOptions options);
  ~GtkShell() override;

  // Creates window "main" (hidden) with its page. Error "window_failed" or "icon_missing".
  Result<void> create_window();
  void on_page_message(std::function<void(std::string_view, PageReply)> handler) {
    page_handler_ = std::move(handler);
  }
  void on_close_request(std::function<bool()> listener) { close_listener_ = std::move(listener); }
  // Calls `on_readable` on the loop whenever `fd` is readable.
  void watch_fd(int fd, std::function<void()> on_readable);
  int run();

  // For the window tests: the view and the window.
  WebKitWebView* web_view() const { return view_; }
  GtkWidget* window() const { return window_; }
  int refused_navigations() const { return refused_navigations_; }

  std::optional<MonitorInfo> current_monitor() override;
  void set_size(int logical_width, int logical_height) override;
  void centre() override;
  void show() override;
  void hide() override;
  void unminimise() override;
  void focus() override;
  void minimise() override;
  void toggle_maximise() override;
  void begin_drag() override;
  Result<void> create_tray(const std::vector<TrayItem>& items,
                           std::function<void(std::string_view)> on_item) override;
  void emit_event(std::string_view name, std::string_view payload_json) override;
  void post(std::function<void()> work) override;
  void quit(int code) override;

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
#ifdef VUVO_AUTOMATION
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
#endif
  bool is_own_page(std::string_view uri) const;

  GtkShellOptions options_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObject* indicator_ = nullptr;
  std::function<void(std::string_view, PageReply)> page_handler_;
  std::function<bool()> close_listener_;
  std::function<void(std::string_view)> tray_listener_;
  std::vector<std::unique_ptr<std::function<void()>>> fd_watchers_;
  int exit_code_ = 0;
  int refused_navigations_ = 0;
};

}  // namespace vuvo::platform
