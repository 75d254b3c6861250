#include "platform/linux/gtk_shell.h"

#include <glib-unix.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>

#include <fstream>

namespace vuvo::platform {

namespace {

std::unexpected<Error> fail(const char* code, std::string message) {
  return std::unexpected(Error{code, std::move(message)});
}

// The script world that holds the program's message handler; the page's own scripts never run in it.
constexpr const char* kBridgeWorld = "vuvo-bridge";

// In the bridge's world, top frame only: takes the page's requests from DOM events (the one thing the
// two worlds share), hands each text to the handler and sends its answer back the same way.
constexpr const char* kRelayScript = R"JS((() => {
  const handler = window.webkit.messageHandlers.vuvo;
  document.addEventListener('vuvo-bridge-request', event => {
    let id, text;
    try { [id, text] = JSON.parse(event.detail); } catch (e) { return; }
    const answer = (ok, value) => document.dispatchEvent(
        new CustomEvent('vuvo-bridge-reply', {detail: JSON.stringify([id, ok, value])}));
    handler.postMessage(text).then(value => answer(true, value),
                                   error => answer(false, String((error && error.message) || error)));
  });
})();)JS";

// In the page's world, top frame only: the desktop marker, and window.webkit.messageHandlers.vuvo
// with the handler's contract (one JSON text in, a promise of the reply text out) over the relay.
constexpr const char* kPageEndScript = R"JS(window.__VUVO_DESKTOP__ = true;
(() => {
  const waiting = new Map();
  let next = 0;
  document.addEventListener('vuvo-bridge-reply', event => {
    let id, ok, value;
    try { [id, ok, value] = JSON.parse(event.detail); } catch (e) { return; }
    const waiter = waiting.get(id);
    if (!waiter) return;
    waiting.delete(id);
    if (ok) waiter.resolve(value); else waiter.reject(new Error(value));
  });
  const vuvo = Object.freeze({
    postMessage(text) {
      if (typeof text !== 'string') return Promise.reject(new Error('refused'));
      const id = ++next;
      return new Promise((resolve, reject) => {
        waiting.set(id, {resolve, reject});
        document.dispatchEvent(new CustomEvent('vuvo-bridge-request', {detail: JSON.stringify([id, text])}));
      });
    },
  });
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({messageHandlers: Object.freeze({vuvo})}), writable: false, configurable: false});
})();)JS";

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)) {}

GtkShell::~GtkShell() {
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

bool GtkShell::is_own_page(std::string_view uri) const {
  const std::string prefix = std::string(kPageOrigin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

void GtkShell::serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kPageOrigin) + "/";
  std::string path = self->is_own_page(uri) ? uri.substr(prefix.size()) : std::string();
  if (auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  if (path.empty()) path = "index.html";
  const auto found = self->options_.assets.find(path);
  if (found == self->options_.assets.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Asset& asset = found->second;
  // The bytes are the program's own and live as long as the process: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset.bytes.data(), static_cast<gssize>(asset.bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset.mime).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given here replace the response's own, its media type included: set it here too, or
  // nosniff refuses the page's script and style sheet.
  soup_message_headers_append(headers, "Content-Type", std::string(asset.mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              self->options_.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkShell::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Only the program's own pages load, in the window or in any frame; no page opens a window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri != nullptr && self->is_own_page(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    ++self->refused_navigations_;
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  // Messages count only while the window shows our own page; a page of another origin never gets
  // that far (navigation to it is refused), this is the second lock on the same door.
  const char* current = webkit_web_view_get_uri(self->view_);
  if (current == nullptr || !self->is_own_page(current) || !jsc_value_is_string(value) ||
      !self->page_handler_) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  const std::string message(text);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  JSCContext* context = jsc_value_get_context(value);
  g_object_ref(context);
  auto answered = std::make_shared<bool>(false);
  self->page_handler_(message, [reply, context, answered](std::string reply_text) {
    if (*answered) return;
    *answered = true;
    JSCValue* result = jsc_value_new_string(context, reply_text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
  return TRUE;
}

#ifdef VUVO_AUTOMATION
void GtkShell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->options_.app_id.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the window the user sees, never a second view: the driver asks for a
  // browsing context and gets ours (the signal's return value stays owned by the shell).
  g_signal_connect(session, "create-web-view",
                   G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) -> WebKitWebView* {
                     return static_cast<GtkShell*>(shell)->view_;
                   }),
                   self);
}
#endif

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self_ptr) {
  auto* self = static_cast<GtkShell*>(self_ptr);
  return self->close_listener_ && self->close_listener_() ? TRUE : FALSE;
}

Result<void> GtkShell::create_window() {
  const auto icon = options_.assets.find("icon.svg");
  if (icon == options_.assets.end()) return fail("icon_missing", "the application icon is missing");

  std::error_code ec;
  std::filesystem::create_directories(options_.data_folder, ec);
  std::filesystem::permissions(options_.data_folder, std::filesystem::perms::owner_all, ec);
  const std::string data = options_.data_folder.string();
  const std::string cache = (options_.data_folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "vuvo", &GtkShell::serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vuvo");
  // Module scripts are fetched in CORS mode; without this the page's own script would not load.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vuvo");
#ifdef VUVO_AUTOMATION
  // Test builds only: a WebDriver may drive this window's own view (the driver hands it to the
  // session through create-web-view). The shipped program is compiled without this block, so no
  // setting or environment can turn automation on there.
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(&GtkShell::on_automation_started), this);
#endif

  // The handler lives in a script world of its own, where only the relay runs, and the relay and the
  // page's end of it are injected into the top frame alone: a frame's own window has no way to the
  // program (the engine does not say which frame sent a message, so the handler cannot be left
  // where every frame has it).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"vuvo://app/*", nullptr};
  WebKitUserScript* page_end = webkit_user_script_new(kPageEndScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, page_end);
  webkit_user_script_unref(page_end);
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(kRelayScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
  g_signal_connect(content, "script-message-with-reply-received::vuvo", G_CALLBACK(&GtkShell::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vuvo", kBridgeWorld);

#ifdef VUVO_AUTOMATION
  // A session accepts only a view made for automation; the property can only be set at construction.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "is-controlled-by-automation", TRUE, nullptr));
#else
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
#endif
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 720);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 480;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  const bool loaded =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon->second.bytes.data()),
                              icon->second.bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr);
  if (loaded && gdk_pixbuf_loader_get_pixbuf(loader) != nullptr)
    gtk_window_set_icon(GTK_WINDOW(window_), gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);

  const std::string start = std::string(kPageOrigin) + "/index.html";
  webkit_web_view_load_uri(view_, start.c_str());
  gtk_widget_show_all(window_);
  return {};
}

std::optional<MonitorInfo> GtkShell::current_monitor() {
  if (window_ == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry{};
  gdk_monitor_get_geometry(monitor, &geometry);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{geometry.width * scale, geometry.height * scale, static_cast<double>(scale)};
}

void GtkShell::set_size(int w, int h) {
  if (window_ != nullptr) gtk_window_resize(GTK_WINDOW(window_), w, h);
}

void GtkShell::centre() {
  if (window_ == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk_window = gtk_widget_get_window(window_);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  gtk_window_move(GTK_WINDOW(window_), area.x + std::max(0, (area.width - w) / 2),
                  area.y + std::max(0, (area.height - h) / 2));
}

void GtkShell::show() {
  if (window_ != nullptr) gtk_widget_show(window_);
}
void GtkShell::hide() {
  if (window_ != nullptr) gtk_widget_hide(window_);
}
void GtkShell::unminimise() {
  if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
}
void GtkShell::focus() {
  if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
}
void GtkShell::minimise() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}
void GtkShell::toggle_maximise() {
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(GTK_WINDOW(window_)))
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

void GtkShell::begin_drag() {
  if (window_ == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

Result<void> GtkShell::create_tray(const std::vector<TrayItem>& items,
                                   std::function<void(std::string_view)> on_item) {
  tray_listener_ = std::move(on_item);
  // The indicator takes an icon by name from a folder: the embedded icon is written to our private one.
  const auto icon = options_.assets.find("icon.svg");
  if (icon == options_.assets.end()) return fail("icon_missing", "the application icon is missing");
  std::error_code ec;
  std::filesystem::create_directories(options_.icon_folder, ec);
  const std::string icon_name = options_.app_id + "-tray";
  {
    std::ofstream out(options_.icon_folder / (icon_name + ".svg"), std::ios::binary | std::ios::trunc);
    out.write(icon->second.bytes.data(), static_cast<std::streamsize>(icon->second.bytes.size()));
    if (!out) return fail("tray_failed", "cannot write the tray icon");
  }
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("tray_failed", "cannot create the menu");
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    if (entry == nullptr) return fail("tray_failed", "cannot create a menu item");
    g_object_set_data_full(G_OBJECT(entry), "vuvo-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* activated, gpointer self_ptr) {
                       auto* self = static_cast<GtkShell*>(self_ptr);
                       const char* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(activated), "vuvo-id"));
                       if (self->tray_listener_ && id != nullptr) self->tray_listener_(id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  AppIndicator* indicator =
      app_indicator_new_with_path(options_.app_id.c_str(), icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, options_.icon_folder.c_str());
  if (indicator == nullptr) return fail("tray_failed", "cannot create the tray icon");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = G_OBJECT(indicator);
  return {};
}

void GtkShell::emit_event(std::string_view name, std::string_view payload_json) {
  if (view_ == nullptr) return;
  // Both travel as values of the call, so no script text is ever built from a payload.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "name", g_variant_new_string(std::string(name).c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(std::string(payload_json).c_str()));
  webkit_web_view_call_async_javascript_function(view_, "window.__vuvoShellEvent(name, payload)", -1,
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void GtkShell::post(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_posted,
                             new std::function<void()>(std::move(work)), &drop_posted);
}

void GtkShell::watch_fd(int fd, std::function<void()> on_readable) {
  fd_watchers_.push_back(std::make_unique<std::function<void()>>(std::move(on_readable)));
  g_unix_fd_add(
      fd, G_IO_IN,
      +[](gint, GIOCondition, gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      fd_watchers_.back().get());
}

void GtkShell::quit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

int GtkShell::run() {
  gtk_main();
  return exit_code_;
}

}  // namespace vuvo::platform
