/*
 * Runs each worker body on a detached thread of its own and counts the threads that are still
 * running. The start functions pack the manager handle and the job into a closure and pass it to
 * spawn, which raises the count, runs the closure and lowers the count again. Detached threads
 * can't be joined, so wait_idle and the destructor wait for the count to reach zero instead. The
 * rotation launch is the exception: it runs on the caller's thread.
 */
#include "workers_launcher.h"

#include <thread>
#include <utility>

#include "rotation.h"
#include "workers.h"

namespace vuvo::manager {

// The backends are held by reference and used by every worker, so they must outlive this object.
WorkerThreads::WorkerThreads(TunnelBackends& backends,
                             std::function<void(std::shared_ptr<ConnectionManager>)> rotation_launch)
    : backends_(backends), rotation_launch_(std::move(rotation_launch)) {}

// The threads use this object's mutex, count and backends, so it must not go away before the last
// one has finished.
WorkerThreads::~WorkerThreads() { wait_idle(); }

void WorkerThreads::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void WorkerThreads::spawn(std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread exists; otherwise wait_idle could see zero while a worker is about
    // to start.
    ++running_;
  }
  // std::thread throws when no thread can be had; nothing here catches it, so the process ends.
  std::thread([this, body = std::move(body)]() mutable {
    body();
    body = nullptr;  // the job (tokens included) and the manager handle go before the count drops
    std::lock_guard lock(mu_);
    // Notified under the lock, so a waiting destructor can't go on and destroy the condition
    // variable during the call. With two workers, the step from 2 to 1 wakes nobody and the step
    // to 0 does.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

void WorkerThreads::start_recovery(std::shared_ptr<ConnectionManager> m, std::uint64_t generation,
                                   bool was_reconnecting, bool ticket_used) {
  spawn([this, m = std::move(m), job = RecoveryJob{generation, was_reconnecting, ticket_used}] {
    run_recovery(*m, backends_, job);
  });
}

void WorkerThreads::launch_rotation_switch(std::shared_ptr<ConnectionManager> m) {
  // An empty function makes this a no-op.
  if (rotation_launch_) rotation_launch_(std::move(m));
}

void WorkerThreads::start_connect_attempt(std::shared_ptr<ConnectionManager> m, ConnectJob job) {
  // The lambda is mutable so that the job can be moved out of it. Since std::function needs a
  // copyable closure, a job type with a move-only field would not compile here.
  spawn([this, m = std::move(m), job = std::move(job)]() mutable { run_connect_attempt(*m, backends_, std::move(job)); });
}

void WorkerThreads::start_rotation_switch(std::shared_ptr<ConnectionManager> m, RotationJob job) {
  spawn([this, m = std::move(m), job = std::move(job)]() mutable { run_rotation_switch(*m, backends_, std::move(job)); });
}

void WorkerThreads::start_disconnect(std::shared_ptr<ConnectionManager> m, std::uint64_t generation) {
  spawn([this, m = std::move(m), generation] { run_disconnect(*m, backends_, generation); });
}

void WorkerThreads::start_update_cancel_recovery(std::shared_ptr<ConnectionManager> m, std::uint64_t generation) {
  spawn([this, m = std::move(m), generation] { run_update_cancel_recovery(*m, backends_, generation); });
}

void WorkerThreads::start_throughput_test(std::shared_ptr<ConnectionManager> m, ThroughputRun run) {
  spawn([this, m = std::move(m), run = std::move(run)]() mutable { run_throughput_test(*m, backends_, std::move(run)); });
}

void WorkerThreads::start_fastest_server_test(std::shared_ptr<ConnectionManager> m, FastestRun run) {
  spawn([this, m = std::move(m), run = std::move(run)]() mutable {
    run_fastest_server_test(*m, backends_, std::move(run));
  });
}

void WorkerThreads::start_filter_profile_load(std::shared_ptr<ConnectionManager> m, FilterLoadJob job) {
  spawn([this, m = std::move(m), job = std::move(job)]() mutable {
    run_filter_profile_load(*m, backends_, std::move(job));
  });
}

void WorkerThreads::start_filter_profile_update(std::shared_ptr<ConnectionManager> m, FilterUpdateJob job) {
  spawn([this, m = std::move(m), job = std::move(job)]() mutable {
    run_filter_profile_update(*m, backends_, std::move(job));
  });
}

void WorkerThreads::start_access_token_renewal(std::shared_ptr<ConnectionManager> m, TokenRenewalJob job) {
  // The token moves into the worker's parameter and is released when the call ends, before the
  // count drops.
  spawn([this, m = std::move(m), job = std::move(job)]() mutable {
    run_access_token_renewal(*m, backends_, std::move(job));
  });
}

}  // namespace vuvo::manager
