// Requests over the pipe while the tick thread runs rounds and a worker thread holds the connection
// record and gives its flag back: no request waits for the worker, and the flags end consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dispatcher_fixture.h"

namespace vuvo::testing {
namespace {

TEST_F(Dispatch, RequestsBesideTheTickThreadAndAWorkerStayConsistent) {
  boot();
  protect();
  std::atomic<bool> done{false};
  std::thread tick([&] {
    while (!done) core->tick();
  });
  std::thread worker([&] {
    for (int i = 0; i < 50 && !done; ++i) {
      auto slot = m->connection.lock();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      m->worker_busy = false;  // what a connection worker does on its way out
    }
  });
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    for (json::Reply r : {ask(sp::GetConnectionState{}), ask(sp::GetBackendCapabilities{}),
                          ask(sp::ConfigureRotation{false, 15, {location('A')}}), ask(sp::Disconnect{})}) {
      answered += r["version"] == 1 ? 1 : 0;
    }
    launcher.finish_worker();
  }
  done = true;
  tick.join();
  worker.join();
  EXPECT_EQ(answered, 80);
  EXPECT_EQ(launcher.disconnects().size(), 20u);
}

}  // namespace
}  // namespace vuvo::testing
