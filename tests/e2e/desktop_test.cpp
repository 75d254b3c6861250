// The desktop program end to end through its real window: the automation build runs in the client
// namespace as the console user, on its own display, with the real Secret Service, against the real
// service and the world's account API; WebDriver reads what the page shows and clicks as a user
// would. The capture on the link checks that nothing left the machine outside the tunnel while the
// page showed protected, with the machine's own traffic running.
//
// Printed, not judged: the connect click to protected on the page beside the service's own connect
// to protected, and the program's memory and idle processor use with its window hidden.
#include <atomic>
#include <map>
#include <mutex>

#include "desktop_fixture.h"

namespace vuvo::e2e {
namespace {

// Watches the service's own state from outside the program while a connect runs: when it first
// reported each state, and the capture reset once its guard is in force (before that the machine
// was unprotected by choice).
class ServiceWatch {
 public:
  explicit ServiceWatch(World& world) : world_(world), client_(world.root()) {
    start_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { run(); });
  }
  ~ServiceWatch() { stop(); }
  void stop() {
    on_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::optional<std::chrono::milliseconds> first(const std::string& state) const {
    std::lock_guard lock(mutex_);
    auto found = firsts_.find(state);
    if (found == firsts_.end()) return std::nullopt;
    return found->second;
  }
  bool capture_reset() const { return reset_; }
  std::string last_body() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void run() {
    while (on_) {
      auto reply = client_.call(sp::GetConnectionState{});
      if (reply) {
        const auto body = parse(reply->body);
        const auto at =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
        const bool guard =
            body.is_object() && body.contains("protection") && body["protection"].value("guard_active", false);
        if (guard && !reset_) reset_ = static_cast<bool>(world_.reset_capture());
        std::lock_guard lock(mutex_);
        firsts_.emplace(state_of(reply->body), at);
        last_ = reply->body;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  World& world_;
  PipeClient client_;
  std::chrono::steady_clock::time_point start_;
  std::atomic<bool> on_{true};
  std::atomic<bool> reset_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> firsts_;
  std::string last_;
  std::thread thread_;
};

class DesktopEndToEnd : public WithDesktop<EndToEnd> {
 protected:
  // The connect figure: click (or start) to protected on the page, beside the service's own.
  void print_connect_figures(const ServiceWatch& watch, std::chrono::milliseconds page, const std::string& from) {
    const auto service = watch.first("protected");
    std::printf("figure: %s to protected on the page %lld ms; the service reported protected after %lld ms\n",
                from.c_str(), static_cast<long long>(page.count()),
                service ? static_cast<long long>(service->count()) : -1LL);
  }

  // The service's own status, as the tests of the service judge it.
  void expect_service_protected_at(const std::string& location) {
    const std::string body = call(sp::GetConnectionState{});
    const auto reply = parse(body);
    ASSERT_TRUE(reply.is_object() && reply.contains("protection")) << body;
    expect_protected(body, reply["protection"].value("backend_type", ""), location);
  }

};

TEST_F(DesktopEndToEnd, SignInConnectDisconnectAndSignOutThroughTheRealWindow) {
  ASSERT_DONE(desktop->launch());
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_form());
  const auto ready = must_show([](const PageView& v) { return shows(v, "NOT CONNECTED") && v.button == "Connect"; },
                               15s, "the overview");
  ASSERT_FALSE(ready.sign_in);
  ASSERT_DONE(desktop->choose_location(kLocationMain));
  shot("overview");

  world->start_background_traffic();
  std::unique_ptr<ServiceWatch> watch;
  const auto clicked = std::chrono::steady_clock::now();
  watch = std::make_unique<ServiceWatch>(*world);
  ASSERT_DONE(desktop->press_main_button("Connect"));
  const auto on = must_show([](const PageView& v) { return shows(v, "PROTECTED"); }, 60s, "the connect");
  const auto page_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked);
  watch->stop();
  ASSERT_EQ(on.state, "PROTECTED") << "the service's last status: " << watch->last_body();
  EXPECT_EQ(on.title, "A calmer connection.");
  EXPECT_EQ(on.button, "Disconnect");
  EXPECT_EQ(on.location, "Sweden · Stockholm");
  print_connect_figures(*watch, page_ms, "connect click");
  EXPECT_TRUE(watch->capture_reset()) << "the service never reported its guard in force";
  shot("protected");
  // The page's protected is the service's: its status, the exit seen by the control API, and the web
  // server behind the tunnel answering.
  ASSERT_NO_FATAL_FAILURE(expect_service_protected_at(kLocationMain));
  std::this_thread::sleep_for(1s);  // the machine's own traffic keeps running meanwhile
  expect_no_leak("the connect from the window");

  ASSERT_DONE(desktop->press_main_button("Disconnect"));
  must_show([](const PageView& v) { return shows(v, "NOT CONNECTED"); }, 30s, "the disconnect");
  auto off = wait_for_state(*client, {"disconnected"}, 30s);
  EXPECT_TRUE(off.reached) << off.body;
  world->stop_background_traffic();
  shot("disconnected");

  ASSERT_DONE(desktop->sign_out());
  const auto out = must_show([](const PageView& v) { return v.sign_in && !v.heading.empty(); }, 15s, "the sign-out");
  EXPECT_EQ(out.heading, "A private space awaits.");
  shot("signed-out");
  const auto requests = world->account_api_requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), "DELETE session"), requests.end())
      << "the account API never heard of the sign-out";
  EXPECT_FALSE(world->account_session_open());
  std::string asked;
  for (const auto& r : requests) asked += r + "; ";
  std::printf("account API requests: %s\n", asked.c_str());
  stop_cleanly();
}

TEST_F(DesktopEndToEnd, StartAgainRestoresTheSessionAndConnectsThePreferredLocation) {
  ASSERT_DONE(desktop->launch());
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_form());
  must_show([](const PageView& v) { return shows(v, "NOT CONNECTED"); }, 15s, "the overview");
  ASSERT_DONE(desktop->choose_location(kLocationSecond));
  ASSERT_DONE(desktop->navigate("Settings"));
  auto set = desktop->set_switch("Auto-connect", true);
  ASSERT_TRUE(set) << set.error().message;
  shot("auto-connect-on");
  const auto keys_before = world->account_api_requests();

  world->start_background_traffic();
  const auto started = std::chrono::steady_clock::now();
  ServiceWatch watch(*world);
  auto restarted = desktop->restart();
  ASSERT_TRUE(restarted) << restarted.error().message;
  // The service connects the preferred location by itself...
  for (int i = 0; i < 600 && !watch.first("protected"); ++i) std::this_thread::sleep_for(100ms);
  const auto service_protected = watch.first("protected");
  ASSERT_TRUE(service_protected) << "the start did not connect: " << watch.last_body();
  ASSERT_NO_FATAL_FAILURE(expect_service_protected_at(kLocationSecond));
  // ...and the page shows the restored session protected there.
  auto on = desktop->wait_for_view([](const PageView& v) { return shows(v, "PROTECTED"); }, 30s, "the start");
  const auto page_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  watch.stop();
  shot("restored");
  EXPECT_TRUE(on) << on.error().message
                  << (on.error().message.find("Session temporarily unavailable.") != std::string::npos
                          ? " - the page's own restore at load ran beside the start-up connect and its account "
                            "fetch was refused while the connect's guard blocked the machine, so the page "
                            "reports the session unavailable while the service is protected"
                          : "");
  if (on) {
    std::printf("[ page     ] the start with a saved session: %s\n", on->describe().c_str());
    EXPECT_EQ(on->location, "Germany · Frankfurt");
    print_connect_figures(watch, page_ms, "program start");
  }

  // Restored from the stored refresh token, not signed in again.
  auto requests = world->account_api_requests();
  requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(keys_before.size()));
  EXPECT_NE(std::find(requests.begin(), requests.end(), "POST session/refresh"), requests.end());
  EXPECT_EQ(std::find(requests.begin(), requests.end(), "POST session/key"), requests.end());
  std::this_thread::sleep_for(1s);
  expect_no_leak("the connect at start");

  // Close hides the window; the program stays and idles.
  ASSERT_DONE(desktop->close_window());
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(desktop->program_pid()) << "closing the window ended the program";
  auto before = desktop->resource_use();
  ASSERT_TRUE(before) << before.error().message;
  const auto idle_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  auto after = desktop->resource_use();
  ASSERT_TRUE(after) << after.error().message;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_from).count();
  std::printf("figure: window hidden: resident %ld KiB (with the engine's processes %ld KiB); idle processor "
              "%.2f%% of one core (with them %.2f%%) over %.1f s\n",
              after->rss_kib, after->tree_rss_kib, 100 * (after->cpu_seconds - before->cpu_seconds) / seconds,
              100 * (after->tree_cpu_seconds - before->tree_cpu_seconds) / seconds, seconds);
  expect_no_leak("the hidden window's idle time");

  world->stop_background_traffic();
  EXPECT_TRUE(parse(call(sp::Disconnect{})).value("ok", false));
  EXPECT_TRUE(wait_for_state(*client, {"disconnected"}, 30s).reached);
  stop_cleanly();
}

}  // namespace
}  // namespace vuvo::e2e
