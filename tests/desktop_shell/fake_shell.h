/*
 * Records shell calls as plain strings, so a test can compare their order with one list. A test
 * sets the monitor and the tray failure beforehand, then reads the log, the kept tray items and
 * the quit code afterwards. Posted work is not logged and waits until the test runs it. The mutex
 * covers only that queue, so the other members belong to one thread at a time.
 */
#pragma once
// A headless shell: every window operation, tray item and event is written to one log, in order;
// post() queues work that run_posted() runs, as the event loop would.
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"

namespace vuvo::testing {

class FakeShell final : public platform::AppShell {
 public:
  std::optional<platform::MonitorInfo> monitor;
  bool tray_fails = false;
  std::vector<std::string> log;
  std::vector<platform::TrayItem> tray;
  std::function<void(std::string_view)> tray_listener;
  std::optional<int> quit_code;

  std::optional<platform::MonitorInfo> current_monitor() override {
    log.push_back("monitor");
    return monitor;
  }
  void set_size(int w, int h) override {
    log.push_back("set_size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void centre() override { log.push_back("centre"); }
  void show() override { log.push_back("show"); }
  void hide() override { log.push_back("hide"); }
  void unminimise() override { log.push_back("unminimise"); }
  void focus() override { log.push_back("focus"); }
  void minimise() override { log.push_back("minimise"); }
  void toggle_maximise() override { log.push_back("toggle_maximise"); }
  void begin_drag() override { log.push_back("begin_drag"); }
  Result<void> create_tray(const std::vector<platform::TrayItem>& items,
                           std::function<void(std::string_view)> on_item) override {
    log.push_back("tray");
    // The attempt is logged even when it fails, but the items and the listener keep their earlier
    // values.
    if (tray_fails) return std::unexpected(Error{"tray_failed", "no tray"});
    tray = items;
    tray_listener = std::move(on_item);
    return {};
  }
  void emit_event(std::string_view name, std::string_view payload) override {
    log.push_back("event " + std::string(name) + " " + std::string(payload));
  }
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
  }
  void quit(int code) override {
    log.push_back("quit");
    quit_code = code;
  }

  // Runs what was posted so far; the number run.
  int run_posted() {
    // The queue is swapped out under the lock and run without it, so a work item may call post()
    // itself without deadlock. What it posts waits for the next call: one item that posts another
    // gives a result of 1.
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(posted_);
    }
    for (auto& work : batch) work();
    return static_cast<int>(batch.size());
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace vuvo::testing
