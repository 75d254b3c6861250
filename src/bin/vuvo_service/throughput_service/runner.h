#pragma once
// The throughput test runner: for each of the candidate locations it fetches a WireGuard grant,
// starts the pinned throughput helper inside a job, writes the helper's input line, follows its
// progress lines and checks its result, and records one measurement per candidate in the test's
// report. Beside it a watch thread interrupts the run when the machine's network changes, after 90 s,
// at the credential's expiry, when the manager stops being idle or when an update guard is asked for.
//
// Cancellation is the test's run number: whoever cancels moves it on and closes the job in the slot,
// which kills the helper and everything it started, so a canceller never waits for the runner.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "manager/test_records.h"
#include "manager/tunnel_services.h"
#include "manager/worker_launcher.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/error.h"
#include "support/hex.h"
#include "support/secret.h"
#include "throughput_service/helper_io.h"

namespace vuvo::throughput_service {

inline constexpr std::string_view kHelperFileName = "vuvo-throughput-helper";
inline constexpr std::uint64_t kMaxHelperFileBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kHelperReadBuffer = 8192;
inline constexpr std::size_t kMaxHelperLine = 4096;  // line feed included
inline constexpr std::chrono::milliseconds kWatchInterval{100};
inline constexpr std::chrono::seconds kMaxTestDuration{90};

// What the runner and its watch ask of the rest of the service. Tests pass a scripted fake.
class ThroughputServices {
 public:
  virtual ~ThroughputServices() = default;
  // The helper's tunnel fields for a location (token, expiry and deny_outer left for the runner).
  // Error codes pass into the candidate's entry unchanged.
  virtual Result<HelperInput> fetch_helper_tunnel_config(std::string_view location_id,
                                                         const SecretText& access_token) = 0;
  // Up hardware Ethernet and Wi-Fi interfaces (ascending); nullopt when unavailable.
  virtual std::optional<std::vector<std::uint32_t>> list_physical_interfaces() = 0;
  // IPv4 default routes on those interfaces (ascending); nullopt when unavailable or none.
  virtual std::optional<std::vector<manager::DefaultRoute>> scan_route_table(
      const std::vector<std::uint32_t>& interfaces) = 0;
  // The manager's idle test (disconnected, no protection, no connection work running).
  virtual bool is_idle_without_protection() = 0;
  // True when the update-guard intent file exists or its existence cannot be determined.
  virtual bool has_update_guard_intent() = 0;
};

struct RunnerSettings {
  // The SHA-256 the helper file must have; a build constant in the service, the fake's in tests.
  Sha256Digest helper_sha256{};
  std::string_view helper_file_name = kHelperFileName;
  // Where the helper's job group is made (empty: the launcher's default).
  std::filesystem::path job_cgroup_parent;
};

// Runs one admitted test to its end (the thread body of run_throughput_test). Every outcome goes to
// the report; the run's access token and speed credential are wiped when it returns.
void measure_throughput(manager::ThroughputRun run, ThroughputServices& services,
                        platform::ProcessLauncher& launcher, const platform::Clock& clock,
                        const RunnerSettings& settings);

// The network snapshot a watch compares against.
struct WatchRecord {
  std::optional<std::vector<std::uint32_t>> interfaces;
  std::optional<std::vector<manager::DefaultRoute>> routes;
  std::chrono::steady_clock::time_point started;
  std::uint64_t speed_expires_at = 0;
  std::uint64_t run = 0;
};

// Takes the snapshot of interfaces and (when they could be read) of the default routes on them.
WatchRecord take_watch_record(ThroughputServices& services, const platform::Clock& clock, std::uint64_t run,
                              std::uint64_t speed_expires_at);

// One cycle of the watch: true when the test must be interrupted. No lock is held while the tables
// are read.
bool watch_condition_fired(const WatchRecord& record, ThroughputServices& services, const platform::Clock& clock);

// The watch thread body: every 100 ms until the test is no longer active or no longer this run; a
// fired condition calls cancel_throughput with "interrupted".
void watch_interfaces_during_test(WatchRecord record, manager::ThroughputTest& test, ThroughputServices& services,
                                  const platform::Clock& clock);

}  // namespace vuvo::throughput_service
