#include "throughput_service/runner.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>


namespace vuvo::throughput_service {
namespace {

using manager::ThroughputTest;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kInputWriteLimit{5};

// The helper's job in the test's slot; releasing it ends the helper and everything it started.
class HelperJob final : public manager::ThroughputJob {
 public:
  explicit HelperJob(std::unique_ptr<platform::Job> job) : job_(std::move(job)) {}
  ~HelperJob() override { job_->close(); }

 private:
  std::unique_ptr<platform::Job> job_;
};

bool is_current(const ThroughputTest& test, std::uint64_t run) { return test.generation.load() == run; }

// The job leaves the slot under its lock and is closed after the lock is released, so a canceller
// that closes it at the same time never waits on the runner.
void close_job_slot(ThroughputTest& test) {
  std::unique_ptr<manager::ThroughputJob> job = std::move(*test.job.lock());
  job.reset();
}

void store_job(ThroughputTest& test, std::unique_ptr<platform::Job> job) {
  std::unique_ptr<manager::ThroughputJob> previous;
  {
    auto slot = test.job.lock();
    previous = std::move(*slot);
    *slot = std::make_unique<HelperJob>(std::move(job));
  }
}

void set_throughput_status(ThroughputTest& test, std::uint64_t run, std::string_view status) {
  auto report = test.state.lock();
  if (is_current(test, run)) (*report)["status"] = std::string(status);
}

std::string_view start_error_outcome(std::string_view code) {
  if (code == "not_found" || code == "io_error") return "helper_unavailable";
  if (code == "is_link" || code == "not_regular" || code == "too_large" || code == "hash_mismatch")
    return "helper_integrity_failed";
  return "helper_start_failed";
}

// Waits for the helper to end, in short steps so that a cancellation that arrives meanwhile still
// ends it through the job.
Result<int> reap(ThroughputTest& test, std::uint64_t run, platform::Process& process) {
  for (;;) {
    auto code = process.wait(platform::deadline_after(kWatchInterval));
    if (code) return *code;
    if (code.error().code != "timeout") return fail("helper_cleanup_failed", code.error().message);
    if (!is_current(test, run)) close_job_slot(test);
  }
}

// Ends the helper through its job and reaps it; the candidate's outcome is `code`.
std::unexpected<Error> kill_with(ThroughputTest& test, std::uint64_t run, platform::Process& process,
                                 std::string code) {
  close_job_slot(test);
  (void)reap(test, run, process);
  return fail(std::move(code));
}

// Sub-steps of one candidate once its input is complete: check and start the helper in a job, write
// the input line, read progress and results, and end the helper. The helper never outlives this
// call: the process object kills and reaps it when it goes, and the job ends what it started.
Result<json::Reply> run_helper(ThroughputTest& test, std::uint64_t run, const HelperInput& input,
                               const std::filesystem::path& service_dir, platform::ProcessLauncher& launcher,
                               const RunnerSettings& settings) {
  // The job comes first so that the helper is inside it before it runs its first instruction.
  auto job = launcher.create_job(platform::JobOptions{settings.job_cgroup_parent});
  if (!job) return fail("helper_job_failed", job.error().message);

  platform::ProcessSpec spec;
  spec.program = service_dir / settings.helper_file_name;
  spec.standard_input = platform::StdStream::piped;
  spec.standard_output = platform::StdStream::piped;
  spec.standard_error = platform::StdStream::null;
  spec.expected_sha256 = settings.helper_sha256;
  spec.max_program_bytes = kMaxHelperFileBytes;
  auto started = launcher.start(spec, job->get());
  if (!started) return fail(std::string(start_error_outcome(started.error().code)), started.error().message);
  platform::Process& process = **started;

  store_job(test, std::move(*job));
  if (!is_current(test, run)) return kill_with(test, run, process, "cancelled");

  platform::InputPipe* to_helper = process.standard_input();
  platform::OutputPipe* from_helper = process.standard_output();
  if (to_helper == nullptr || from_helper == nullptr) return kill_with(test, run, process, "helper_start_failed");

  {
    SecretText line;
    if (!write_helper_input(input, line)) return kill_with(test, run, process, "invalid_candidate");
    line.push_back('\n');
    const auto written = to_helper->write_all(
        {reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}, platform::deadline_after(kInputWriteLimit));
    line.clear();
    if (!written) return kill_with(test, run, process, "helper_input_failed");
  }

  std::optional<json::Reply> result;
  platform::LineReader reader(*from_helper, kHelperReadBuffer);
  for (;;) {
    auto line = reader.next(kMaxHelperLine, platform::deadline_after(kWatchInterval));
    using Status = platform::LineReader::Status;
    if (line.status == Status::timeout) {
      if (!is_current(test, run)) break;
      continue;
    }
    if (line.status == Status::end || line.status == Status::error) break;
    if (line.status == Status::too_long) return kill_with(test, run, process, "invalid_helper_result");
    // A line that is not JSON is skipped.
    auto read = read_helper_line(line.text);
    if (!read) return kill_with(test, run, process, read.error().code);
    if (read->phase) set_throughput_status(test, run, *read->phase);
    if (read->result) result = std::move(*read->result);
    if (!is_current(test, run)) break;
  }

  // The helper cancels itself at the end of its input.
  to_helper->close();
  auto exit_code = reap(test, run, process);
  if (!exit_code) return std::unexpected(exit_code.error());
  close_job_slot(test);
  if (!is_current(test, run)) return fail("cancelled");
  if (*exit_code != 0) return fail("helper_failed");
  if (!result) return fail("invalid_helper_result", "no result line");
  return std::move(*result);
}

// The watch's stop-marking. The mark is written before the helper is killed: the runner ends as soon
// as the helper's output does, and a mark written after that would find the test no longer active and
// be lost. The run number moves on under the report's lock and only for this run, so a watch whose
// run ended meanwhile cannot mark the next one.
void interrupt_run(ThroughputTest& test, std::uint64_t run) {
  {
    auto report = test.state.lock();
    if (!test.active.load() || !is_current(test, run)) return;
    test.generation.fetch_add(1);
    (*report)["status"] = "interrupted";
    (*report)["incomplete"] = true;
  }
  close_job_slot(test);
}

double elapsed_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// One candidate: grant, expiry, helper. The outcome is the result object or an error code.
Result<json::Reply> measure_candidate(ThroughputTest& test, const manager::ThroughputRun& run,
                                      std::string_view location_id, ThroughputServices& services,
                                      platform::ProcessLauncher& launcher, const platform::Clock& clock,
                                      const RunnerSettings& settings) {
  const auto started = clock.monotonic_now();
  auto grant = services.fetch_helper_tunnel_config(location_id, run.access_token);
  if (!grant) return std::unexpected(grant.error());
  if (!is_current(test, run.run)) return fail("cancelled");
  if (!(run.speed_expires_at > clock.unix_seconds())) return fail("grant_expired");
  HelperInput& input = *grant;
  input.token = run.speed_credential;
  input.grant_expires_at = run.speed_expires_at;
  input.deny_outer = run.deny_outer;
  const double configuration_ms = elapsed_ms(clock.monotonic_now() - started);

  auto result = run_helper(test, run.run, input, run.service_dir, launcher, settings);
  if (result) (*result)["configuration_ms"] = configuration_ms;
  return result;
}

}  // namespace

void measure_throughput(manager::ThroughputRun run, ThroughputServices& services,
                        platform::ProcessLauncher& launcher, const platform::Clock& clock,
                        const RunnerSettings& settings) {
  ThroughputTest& test = *run.test;
  std::thread watch(watch_interfaces_during_test,
                    take_watch_record(services, clock, run.run, run.speed_expires_at), std::ref(test),
                    std::ref(services), std::cref(clock));

  for (const std::string& location_id : run.location_ids) {
    if (!is_current(test, run.run)) break;
    {
      auto report = test.state.lock();
      if (is_current(test, run.run)) {
        (*report)["current_location"] = location_id;
        (*report)["status"] = "preparing_candidate";
      }
    }
    auto outcome = measure_candidate(test, run, location_id, services, launcher, clock, settings);
    if (!outcome && outcome.error().code == "cancelled") break;

    json::Reply entry = json::Reply::object();
    if (outcome) {
      entry = std::move(*outcome);
    } else {
      entry["status"] = "failed";
      entry["error"] = outcome.error().code;
    }
    entry["location_id"] = location_id;
    entry["measured_at"] = clock.unix_seconds();
    auto report = test.state.lock();
    if (!is_current(test, run.run)) break;
    auto& measurements = (*report)["measurements"];
    measurements.push_back(std::move(entry));
    (*report)["completed"] = measurements.size();
  }

  close_job_slot(test);
  // The final status and the end of `active` change together under the report's lock: a reader
  // that sees the test no longer active sees its last status, never the last helper phase. (Cleared
  // first and written after the watch's join, the phase stayed visible with `active` false for up
  // to a watch interval.) The watch, finding `active` cleared, ends without marking.
  {
    auto report = test.state.lock();
    if (is_current(test, run.run)) {
      (*report)["status"] = "complete";
      (*report)["current_location"] = nullptr;
    }
    test.active.store(false);
  }
  watch.join();
  run.speed_credential.clear();
  run.access_token.clear();
}

WatchRecord take_watch_record(ThroughputServices& services, const platform::Clock& clock, std::uint64_t run,
                              std::uint64_t speed_expires_at) {
  WatchRecord record;
  record.started = clock.monotonic_now();
  record.interfaces = services.list_physical_interfaces();
  if (record.interfaces) record.routes = services.scan_route_table(*record.interfaces);
  record.speed_expires_at = speed_expires_at;
  record.run = run;
  return record;
}

bool watch_condition_fired(const WatchRecord& record, ThroughputServices& services, const platform::Clock& clock) {
  const auto interfaces = services.list_physical_interfaces();
  if (interfaces != record.interfaces) return true;
  // Equal lists: both unavailable (so are the routes) or both the same list.
  const auto routes = interfaces ? services.scan_route_table(*record.interfaces) : std::nullopt;
  if (routes != record.routes) return true;
  if (clock.monotonic_now() - record.started > kMaxTestDuration) return true;
  if (clock.unix_seconds() >= record.speed_expires_at) return true;
  if (!services.is_idle_without_protection()) return true;
  return services.has_update_guard_intent();
}

void watch_interfaces_during_test(WatchRecord record, ThroughputTest& test, ThroughputServices& services,
                                  const platform::Clock& clock) {
  while (test.active.load() && is_current(test, record.run)) {
    if (watch_condition_fired(record, services, clock)) {
      interrupt_run(test, record.run);
      return;
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
}

}  // namespace vuvo::throughput_service
