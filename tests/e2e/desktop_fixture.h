#pragma once
// The desktop program's scenarios over a world fixture (`Base`: EndToEnd, or the installer-made
// world): the automation build started in the world by DesktopSession, the steps a user takes
// through the window, screenshots, and the page at a failure.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "e2e_fixture.h"
#include "fixtures/e2e/desktop.h"

namespace vuvo::e2e {

// A step of the fixture that must work; its error otherwise.
#define ASSERT_DONE(expr)                                                  \
  do {                                                                     \
    auto done_ = (expr);                                                   \
    ASSERT_TRUE(done_) << done_.error().code << ": " << done_.error().message; \
  } while (0)

inline bool shows(const PageView& v, const std::string& state) { return !v.sign_in && v.state == state; }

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

template <class Base>
class WithDesktop : public Base {
 protected:
  void SetUp() override {
#ifndef VUVO_AUTOMATION_PROGRAM
    GTEST_SKIP() << "the desktop program's automation build is not configured (VUVO_AUTOMATION=OFF)";
#else
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    before_desktop();
    if (this->HasFatalFailure()) return;
    // Only this run's screenshots in the test's folder.
    const auto options = desktop_options();
    std::error_code ec;
    std::filesystem::remove_all(options.artifacts, ec);
    auto made = DesktopSession::start(*this->world, options);
    ASSERT_TRUE(made) << made.error().code << ": " << made.error().message;
    desktop = std::move(*made);
#endif
  }
  void TearDown() override {
    if (desktop && this->HasFailure()) {
      if (auto v = desktop->view()) std::printf("--- the page at the failure: %s\n", v->describe().c_str());
      (void)desktop->screenshot("failure");
    }
    if (this->world && this->HasFailure()) {
      std::string asked;
      for (const auto& r : this->world->account_api_requests()) asked += r + "; ";
      std::printf("--- account API requests: %s\n", asked.c_str());
    }
    if (desktop) std::printf("screenshots in %s\n", desktop->artifacts().c_str());
    desktop.reset();
    Base::TearDown();
  }

  // What the scenario sets up in the world before the desktop session starts.
  virtual void before_desktop() {}
#ifdef VUVO_AUTOMATION_PROGRAM
  virtual DesktopOptions desktop_options() const {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return {.program = VUVO_AUTOMATION_PROGRAM,
            .artifacts = std::filesystem::path(VUVO_E2E_ARTIFACTS) / test->name(),
            .log = [](const std::string& line) { std::printf("[ desktop  ] %s\n", line.c_str()); }};
  }
#endif

  void shot(const std::string& name) {
    auto saved = desktop->screenshot(name);
    EXPECT_TRUE(saved) << saved.error().message;
  }

  PageView must_show(const std::function<bool(const PageView&)>& done, std::chrono::milliseconds limit,
                     const std::string& what) {
    auto v = desktop->wait_for_view(done, limit, what);
    EXPECT_TRUE(v) << v.error().message;
    if (v) std::printf("[ page     ] %s: %s\n", what.c_str(), v->describe().c_str());
    return v ? *v : PageView{};
  }

  // Signs in through the form with the fixture account's key: the key stays hidden and out of the
  // page's text, and the overview comes with the world's locations.
  void sign_in_through_the_form() {
    const auto first = must_show([](const PageView& v) { return v.sign_in && !v.heading.empty(); }, 30s,
                                 "the sign-in view");
    ASSERT_EQ(first.heading, "A private space awaits.") << "a fresh user has no session to restore";
    ASSERT_DONE(desktop->wait_for_sign_in_form());
    shot("signin");
    ASSERT_DONE(desktop->type("#vuvo-vpn-key", kAccountKey));
    auto field = desktop->execute(
        "const f = document.querySelector('#vuvo-vpn-key');"
        "return [f.type, document.body.innerText.includes(arguments[0])]",
        nlohmann::json::array({kAccountKey}));
    ASSERT_TRUE(field) << field.error().message;
    EXPECT_EQ((*field)[0], "password") << "the key is shown in the clear";
    EXPECT_EQ((*field)[1], false) << "the key is in the page's text";
    ASSERT_DONE(desktop->click(".signin-form button[type=submit]"));
    const auto overview = must_show([](const PageView& v) { return !v.sign_in || !v.alert.empty(); }, 30s,
                                    "after the sign-in");
    ASSERT_FALSE(overview.sign_in) << "sign-in refused: " << overview.alert;
    // The locations loaded: the picker offers the world's own, by their names.
    ASSERT_DONE(desktop->click(".connection .picker-trigger"));
    ASSERT_DONE(desktop->wait_for(".picker-popup li.picker-option", 10s));
    auto offered = desktop->execute(
        "return [...document.querySelectorAll('.picker-popup li.picker-option .picker-main')].map(e => e.innerText)");
    ASSERT_TRUE(offered) << offered.error().message;
    std::vector<std::string> expected;
    for (const auto& l : kWorldLocations) expected.push_back(std::string(l.country) + " · " + l.city);
    std::vector<std::string> seen = offered->get<std::vector<std::string>>();
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    ASSERT_DONE(desktop->click(".connection .picker-trigger"));  // closes the list again
    const auto requests = this->world->account_api_requests();
    for (const char* wanted : {"POST session/key", "GET account", "GET locations"})
      EXPECT_NE(std::find(requests.begin(), requests.end(), wanted), requests.end()) << wanted << " never asked";
  }

  // The program checks for an update once, some seconds after it starts, and a check first cancels a
  // running throughput test; a scenario that runs one waits for that check to have ended.
  void wait_for_the_start_up_update_check(std::chrono::seconds limit = std::chrono::seconds(40)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string state;
    while (std::chrono::steady_clock::now() < until) {
      auto read = desktop->execute(
          "return window.webkit.messageHandlers.vuvo.postMessage(JSON.stringify({command: 'update_get_state', "
          "args: {}}))");
      if (read) state = read->dump();
      if (!state.empty() && state.find(R"(\"phase\":\"idle\")") == std::string::npos &&
          state.find(R"(\"phase\":\"checking\")") == std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "the program's start-up update check did not end: " << state;
  }

  std::unique_ptr<DesktopSession> desktop;
};

// The scenarios over the service's own world.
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

}  // namespace vuvo::e2e
