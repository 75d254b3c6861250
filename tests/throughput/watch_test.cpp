// The watch's conditions on an injected clock and scripted tables.
#include <gtest/gtest.h>

#include "fake_services.h"
#include "fixtures/fake_clock.h"

namespace vuvo::throughput_service {
namespace {

using namespace std::chrono_literals;

// The record is the baseline: it is taken on untouched fakes, then one change is made and the
// condition is asked once. The two time limits differ at the edge. Exactly 90 s does not fire but
// 90 s plus 1 ms does, while the expiry second itself, 1'700'000'100, already fires and
// 1'700'000'099 does not.
TEST(ThroughputWatch, FiresOnEachConditionAndNotBefore) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeThroughputServices&, testing::FakeClock&)> change;
    bool fires;
  };
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&) {}, false},
      {"exactly 90 s", [](auto&, auto& c) { c.advance(90s); }, false},
      {"90 s and a bit", [](auto&, auto& c) { c.advance(90s + 1ms); }, true},
      {"a second before expiry", [](auto&, auto& c) { c.set_system(std::chrono::system_clock::time_point(1'700'000'099s)); }, false},
      {"expiry second", [](auto&, auto& c) { c.set_system(std::chrono::system_clock::time_point(1'700'000'100s)); }, true},
      {"clock before 1970", [](auto&, auto& c) { c.set_system(std::chrono::system_clock::time_point(-5s)); }, false},
      {"interface gone", [](auto& s, auto&) { s.interfaces = std::vector<std::uint32_t>{2}; }, true},
      {"new interface", [](auto& s, auto&) { s.interfaces = std::vector<std::uint32_t>{2, 3, 9}; }, true},
      {"interfaces unreadable", [](auto& s, auto&) { s.interfaces = std::nullopt; }, true},
      {"route metric", [](auto& s, auto&) { s.routes = std::vector<manager::DefaultRoute>{{2, 50}}; }, true},
      {"routes gone", [](auto& s, auto&) { s.routes = std::nullopt; }, true},
      {"manager busy", [](auto& s, auto&) { s.idle = false; }, true},
      {"update guard asked", [](auto& s, auto&) { s.marker = true; }, true},
  };
  for (const Case& c : cases) {
    // Fresh fakes per case, so a change from an earlier row cannot make a later one fire.
    testing::FakeThroughputServices services;
    testing::FakeClock clock;
    // Must come before the change, or the record would already hold the changed tables and the
    // comparison would find no difference.
    const WatchRecord record = take_watch_record(services, clock, 1, 1'700'000'100);
    c.change(services, clock);
    EXPECT_EQ(watch_condition_fired(record, services, clock), c.fires) << c.name;
  }
}

// A missing table is compared like a value: absent at the start and absent later is no change,
// while absent and then readable is one.
TEST(ThroughputWatch, UnavailableTablesAtTheStartCompareEqualToUnavailableLater) {
  testing::FakeThroughputServices services;
  testing::FakeClock clock;
  services.interfaces = std::nullopt;
  const WatchRecord record = take_watch_record(services, clock, 1, 1'700'000'100);
  // With the interfaces unreadable the record holds no routes either.
  EXPECT_FALSE(record.routes.has_value());
  EXPECT_FALSE(watch_condition_fired(record, services, clock));
  services.interfaces = std::vector<std::uint32_t>{2};
  EXPECT_TRUE(watch_condition_fired(record, services, clock));
}

}  // namespace
}  // namespace vuvo::throughput_service
