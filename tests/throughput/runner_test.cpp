// The runner against real helper processes: a stand-in helper (our own program speaking the helper's
// line protocol) pinned by its digest, run inside real jobs, with scripted grants and network tables.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_services.h"
#include "fixtures/fake_clock.h"
#include "manager/test_state.h"
#include "support/files.h"

namespace vuvo::throughput_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'700'000'000;  // the fake clock's Unix time
const std::string kResult =
    R"({"status":"completed","measured_bytes":40000000,"received_bytes":41000000,"seconds":4,"handshake_verified":true,"cloudflare_location":"AMS","mbps":1})";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Dead: no such process, or a zombie waiting for whoever reaps orphans here.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class ThroughputRunner : public ::testing::Test {
 protected:
  ThroughputRunner() {
    std::string pattern = (fs::temp_directory_path() / "vuvo-tp-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    helper_ = dir_ / "vuvo-throughput-helper";
    fs::copy_file(VUVO_FAKE_HELPER, helper_);
    ::chmod(helper_.c_str(), 0755);
    settings_.helper_sha256 = *sha256_file(helper_);
    ::setenv("VUVO_FAKE_HELPER_SCRIPT", (dir_ / "script").c_str(), 1);
    ::setenv("VUVO_FAKE_HELPER_INPUT", (dir_ / "input").c_str(), 1);
    ::setenv("VUVO_FAKE_HELPER_PIDS", (dir_ / "pids").c_str(), 1);
  }
  ~ThroughputRunner() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void script(const std::string& text) { std::ofstream(dir_ / "script") << text; }

  std::vector<pid_t> pids() {
    std::vector<pid_t> out;
    std::ifstream in(dir_ / "pids");
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }

  // Admits a test and runs it on its own thread, as the worker does.
  void start(std::vector<std::string> locations = {"loc_a", "loc_b"}, std::uint64_t expires = kNow + 600) {
    auto run = manager::start_throughput_state(*test_);
    ASSERT_TRUE(run.has_value());
    manager::ThroughputRun job{*run, std::move(locations), SecretText("access-token"), SecretText("speed-cred"),
                               expires, false, dir_, test_};
    thread_ = std::thread([this, job = std::move(job)]() mutable {
      measure_throughput(std::move(job), services_, *launcher_, clock_, settings_);
    });
  }
  // Waits for the runner to end (it clears `active` last thing before its final status).
  void finish(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (test_->active.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(test_->active.load()) << "runner still running";
    if (test_->active.load()) manager::cancel_throughput(*test_, "cancelled");
    thread_.join();
  }
  json::Reply report() { return manager::report_throughput_state(*test_); }
  template <class Pred>
  bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  fs::path dir_;
  fs::path helper_;
  RunnerSettings settings_;
  testing::FakeThroughputServices services_;
  testing::FakeClock clock_;
  std::unique_ptr<platform::ProcessLauncher> launcher_ = platform::make_linux_process_launcher();
  std::shared_ptr<manager::ThroughputTest> test_ = manager::new_idle_throughput_test();
  std::thread thread_;
};

TEST_F(ThroughputRunner, MeasuresBothCandidatesAndReportsCheckedResults) {
  script("progress connecting_test_tunnel\nprogress not_a_phase\nsleep 400\nprogress measuring_download\nprint " +
         kResult + "\n");
  start();
  // The unknown phase leaves the accepted one standing.
  EXPECT_TRUE(eventually([&] { return report()["status"] == "connecting_test_tunnel"; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(report()["status"], "connecting_test_tunnel");
  EXPECT_EQ(report()["current_location"], "loc_a");
  finish();

  const json::Reply r = report();
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["active"], false);
  EXPECT_EQ(r["completed"], 2);
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["incomplete"], false);
  EXPECT_TRUE(r["current_location"].is_null());
  ASSERT_EQ(r["measurements"].size(), 2u);
  const json::Reply& first = r["measurements"][0];
  EXPECT_EQ(first["location_id"], "loc_a");
  EXPECT_EQ(r["measurements"][1]["location_id"], "loc_b");
  EXPECT_EQ(first["measured_at"], kNow);
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["mbps"], 10.0);  // computed here, not the helper's 1
  EXPECT_EQ(first["cloudflare_location"], "AMS");
  EXPECT_TRUE(first["configuration_ms"].is_number_float());
  EXPECT_EQ(services_.fetched_tokens, (std::vector<std::string>{"access-token", "access-token"}));

  EXPECT_EQ(read_text(dir_ / "input"),
            R"({"private_key":")" + std::string(64, 'a') + R"(","public_key":")" + std::string(64, 'b') +
                R"(","preshared_key":")" + std::string(64, 'c') +
                R"(","endpoint":"203.0.113.9:51820","address":"10.64.0.2","dns":["10.64.0.1"],)"
                R"("token":"speed-cred","grant_expires_at":1700000600,"deny_outer":false})" "\n");
  for (pid_t pid : pids()) EXPECT_TRUE(gone(pid));
}

// The desktop program polls until the test is no longer active and takes that report as the end:
// it must carry the final status, not the last helper phase.
TEST_F(ThroughputRunner, ReportsTheTestInactiveOnlyWithItsFinalStatus) {
  script("progress measuring_download\nprogress cleaning_up\nprint " + kResult + "\n");
  start();
  json::Reply last;
  const auto until = std::chrono::steady_clock::now() + 20s;
  do {
    last = report();
  } while (last["active"] == true && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(last["status"], "complete") << last.dump();
  EXPECT_TRUE(last["current_location"].is_null()) << last.dump();
  EXPECT_EQ(last["completed"], 2);
  finish();
}

TEST_F(ThroughputRunner, EndsEachMisbehavingHelperWithItsOutcome) {
  const std::string other = R"({"status":"short_sample","measured_bytes":5,"received_bytes":5,"seconds":1,"handshake_verified":true})";
  struct Case {
    std::string name;
    std::string script;
    std::string status;  // of the entry
    std::string error;   // of the entry, or the entry's measured_bytes for a result
  };
  const Case cases[] = {
      {"two results, the last counts", "print " + kResult + "\nprint " + other + "\n", "short_sample", "5"},
      {"a line that is not JSON, then a result", "print {oops\nprint " + kResult + "\n", "completed", "40000000"},
      {"a CRLF result line", "print " + kResult + "\r\n", "completed", "40000000"},
      {"a 4096-byte line is still read", "long 4095\nprint " + kResult + "\n", "completed", "40000000"},
      {"a 4097-byte line kills the helper", "long 4096\nhang\n", "failed", "invalid_helper_result"},
      {"a 5000-byte line", "long 5000\nprint " + kResult + "\n", "failed", "invalid_helper_result"},
      {"an invalid result after a valid one", "print " + kResult + "\nprint {\"status\":\"done\"}\nhang\n", "failed",
       "invalid_helper_result"},
      {"no output, exit 0", "", "failed", "invalid_helper_result"},
      {"only bad JSON", "print nope\n", "failed", "invalid_helper_result"},
      {"a result and exit 3", "print " + kResult + "\nexit 3\n", "failed", "helper_failed"},
      {"a crash", "print " + kResult + "\ncrash\n", "failed", "helper_failed"},
      {"a helper failure passes as a result", R"(print {"status":"failed","error":"nope"})" "\n", "failed",
       "measurement_failed"},
      // Text that is not UTF-8 is not JSON either: skipped, and the measurement after it still counts.
      {"a line that is not UTF-8, then a result", "print \xff\xfe\nprint " + kResult + "\n", "completed", "40000000"},
      {"a progress line with a phase that is not UTF-8, then a result",
       "print {\"status\":\"progress\",\"phase\":\"\xc3\x28\"}\nprint " + kResult + "\n", "completed", "40000000"},
      {"only a line that is not UTF-8", "print \xff\n", "failed", "invalid_helper_result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    test_ = manager::new_idle_throughput_test();
    start({"loc_a"});
    finish();
    const json::Reply r = report();
    EXPECT_EQ(r["status"], "complete");
    ASSERT_EQ(r["measurements"].size(), 1u);
    const json::Reply& entry = r["measurements"][0];
    EXPECT_EQ(entry["status"], c.status);
    if (c.status == "failed") {
      EXPECT_EQ(entry["error"], c.error);
      // The runner's own failures carry nothing of the helper's; a helper "failed" result is a result.
      EXPECT_EQ(entry.contains("configuration_ms"), c.error == "measurement_failed");
    } else {
      EXPECT_EQ(std::to_string(entry["measured_bytes"].get<std::uint64_t>()), c.error);
    }
    for (pid_t pid : pids()) EXPECT_TRUE(gone(pid));
  }
}

TEST_F(ThroughputRunner, ChecksTheHelperFileBeforeEveryStart) {
  script("print " + kResult + "\n");
  fs::remove(helper_);
  start();
  finish();
  json::Reply r = report();
  EXPECT_EQ(r["status"], "complete");
  EXPECT_EQ(r["completed"], 2);
  EXPECT_EQ(r["measurements"][0]["error"], "helper_unavailable");
  EXPECT_EQ(r["measurements"][1]["error"], "helper_unavailable");
  EXPECT_EQ(r["measurements"][1].size(), 4u);  // status, error, location_id, measured_at

  // A link to a correct copy, a folder, a different file.
  fs::copy_file(VUVO_FAKE_HELPER, dir_ / "copy");
  fs::create_symlink(dir_ / "copy", helper_);
  test_ = manager::new_idle_throughput_test();
  start({"loc_a"});
  finish();
  EXPECT_EQ(report()["measurements"][0]["error"], "helper_integrity_failed");
  fs::remove(helper_);
  fs::create_directory(helper_);
  test_ = manager::new_idle_throughput_test();
  start({"loc_a"});
  finish();
  EXPECT_EQ(report()["measurements"][0]["error"], "helper_integrity_failed");
  fs::remove(helper_);

  // The pinned file works for the first candidate; replaced before the second, it is refused.
  fs::copy_file(VUVO_FAKE_HELPER, helper_);
  services_.fetches = 0;
  services_.on_fetch = [this](int call) -> Result<void> {
    if (call == 2) {
      std::ofstream(helper_, std::ios::app) << "tail";
    }
    return ok();
  };
  test_ = manager::new_idle_throughput_test();
  start();
  finish();
  r = report();
  EXPECT_EQ(r["measurements"][0]["status"], "completed");
  EXPECT_EQ(r["measurements"][1]["error"], "helper_integrity_failed");
  EXPECT_EQ(pids().size(), 1u);  // only the first candidate's helper ran
}

TEST_F(ThroughputRunner, AcceptsA32MiBHelperByItsDigestAndRefusesOneByteMore) {
  script("print " + kResult + "\n");
  // The stand-in padded to exactly 32 MiB still runs; the pin is of the padded file.
  fs::resize_file(helper_, kMaxHelperFileBytes);
  settings_.helper_sha256 = *sha256_file(helper_);
  start({"loc_a"});
  finish();
  EXPECT_EQ(report()["measurements"][0]["status"], "completed");

  fs::resize_file(helper_, kMaxHelperFileBytes + 1);
  settings_.helper_sha256 = *sha256_file(helper_);
  test_ = manager::new_idle_throughput_test();
  start({"loc_a"});
  finish();
  EXPECT_EQ(report()["measurements"][0]["error"], "helper_integrity_failed");
}

TEST_F(ThroughputRunner, RecordsGrantFailuresAndExpiryWithoutStartingTheHelper) {
  script("print " + kResult + "\n");
  // The credential expires while the second grant is fetched: the runner's own check right after the
  // fetch finds it (the watch, asleep between its cycles, sees the run already ended). The clock moves
  // only once the watch has finished a cycle: its thread may start after both fetches on a slow run.
  services_.on_fetch = [this](int call) -> Result<void> {
    if (call == 1) return fail("configuration_http_429");
    EXPECT_TRUE(eventually([&] { return services_.quiet_watch_cycles.load() > 0; }));
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 600)));
    return ok();
  };
  start({"loc_a", "loc_b"}, kNow + 600);
  finish();
  const json::Reply r = report();
  EXPECT_EQ(r["status"], "complete");
  ASSERT_EQ(r["measurements"].size(), 2u);
  EXPECT_EQ(r["measurements"][0]["error"], "configuration_http_429");
  EXPECT_EQ(r["measurements"][1]["error"], "grant_expired");
  EXPECT_FALSE(fs::exists(dir_ / "input"));
}

TEST_F(ThroughputRunner, CancelKillsTheHelperAndItsChildrenAndRecordsNothing) {
  script("progress connecting_test_tunnel\nfork_hang\nhang\n");
  start();
  ASSERT_TRUE(eventually([&] { return pids().size() == 2; }));
  const auto before = std::chrono::steady_clock::now();
  manager::cancel_throughput(*test_, "cancelled");
  finish(3s);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  const json::Reply r = report();
  // The canceller's mark survives: the runner adds nothing after it.
  EXPECT_EQ(r["status"], "cancelled");
  EXPECT_EQ(r["incomplete"], true);
  EXPECT_TRUE(r["measurements"].empty());
  EXPECT_EQ(r["completed"], 0);
  EXPECT_EQ(services_.fetches, 1);  // the second candidate never started
  for (pid_t pid : pids()) EXPECT_TRUE(eventually([&] { return gone(pid); }, 2s)) << pid;
}

TEST_F(ThroughputRunner, CancelDuringTheGrantFetchStartsNoHelper) {
  script("print " + kResult + "\n");
  services_.on_fetch = [this](int) -> Result<void> {
    manager::cancel_throughput(*test_, "cancelled");
    return ok();
  };
  start();
  finish();
  EXPECT_EQ(report()["status"], "cancelled");
  EXPECT_TRUE(report()["measurements"].empty());
  EXPECT_FALSE(fs::exists(dir_ / "pids"));
}

TEST_F(ThroughputRunner, WatchInterruptsAHangingHelperWithinTwoCycles) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"credential expiry", [this] { clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow + 600))); }},
      {"90 s passed", [this] { clock_.advance(91s); }},
      {"adapter down", [this] {
         std::lock_guard lock(services_.mu);
         services_.interfaces = std::vector<std::uint32_t>{3};
       }},
      {"update guard asked", [this] { services_.marker = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    services_.marker = false;
    {
      std::lock_guard lock(services_.mu);
      services_.interfaces = std::vector<std::uint32_t>{2, 3};
    }
    fs::remove(dir_ / "pids");
    script("progress measuring_download\nfork_hang\nhang\n");
    test_ = manager::new_idle_throughput_test();
    start();
    ASSERT_TRUE(eventually([&] { return pids().size() == 2; }));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(report()["status"], "measuring_download");
    const auto before = std::chrono::steady_clock::now();
    c.change();
    finish(3s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 400ms);
    EXPECT_EQ(report()["status"], "interrupted");
    EXPECT_EQ(report()["incomplete"], true);
    for (pid_t pid : pids()) EXPECT_TRUE(eventually([&] { return gone(pid); }, 2s)) << pid;
  }
}

}  // namespace
}  // namespace vuvo::throughput_service
