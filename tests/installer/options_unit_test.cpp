// Pure parts of the command line and the runner: the original platform's absolute-path rule, the
// desktop runtime's version rule, the result record and the times it carries.
#include <gtest/gtest.h>

#include "native_installer/options.h"
#include "native_installer/phase_runner.h"
#include "native_installer/phases.h"
#include "native_installer/windows/file_access.h"
#include "support/rfc3339.h"

namespace vuvo::installer {
namespace {

TEST(InstallerPaths, WindowsAbsoluteRule) {
  for (const char* yes : {"C:\\payload", "c:/payload", "Z:\\", "\\\\server\\share", "\\\\server\\share\\dir",
                          "\\\\.\\C:\\x", "\\\\?\\C:\\x"}) {
    EXPECT_TRUE(is_windows_absolute_path(yes)) << yes;
  }
  // Near misses: a rooted path names no drive, "C:payload" is relative to the drive's current
  // folder, "1:" has no drive letter, and the last three lack a share or a server name.
  for (const char* no : {"\\payload", "/payload", "C:payload", "payload", "", "C:", "1:\\x", "\\\\server",
                         "\\\\server\\", "\\\\\\share"}) {
    EXPECT_FALSE(is_windows_absolute_path(no)) << no;
  }
  // This platform's rule: a leading slash.
  EXPECT_TRUE(is_absolute_installer_path("/srv/payload"));
  // The drive path accepted above fails here, so the two rules are not interchangeable.
  EXPECT_FALSE(is_absolute_installer_path("C:\\payload"));
  EXPECT_FALSE(is_absolute_installer_path("payload"));
}

TEST(InstallerEntry, MapsOutcomeToExitCodeAndOneLine) {
  const std::string_view remove[] = {"--phase", "Remove"};
  std::string err;
  auto sink = [&](std::string_view line) { err += line; };
  // Success must leave the sink untouched as well as return 0.
  EXPECT_EQ(run_installer(
                remove, [](const InstallerOptions&) -> Outcome<void> { return {}; }, sink),
            0);
  EXPECT_EQ(err, "");
  // This failure text has its own exit code, 23; the printed line adds a prefix and a newline
  // around it.
  EXPECT_EQ(run_installer(
                remove,
                [](const InstallerOptions&) -> Outcome<void> {
                  return failure("machine WebView2 runtime required");
                },
                sink),
            23);
  EXPECT_EQ(err, "VUVO installation stopped: machine WebView2 runtime required\n");
  // The sink appends, so old text must go before the next exact comparison.
  err.clear();
  // One trailing space is enough to lose code 23 and fall back to 1: the whole text is matched,
  // not a prefix.
  EXPECT_EQ(run_installer(
                remove,
                [](const InstallerOptions&) -> Outcome<void> {
                  return failure("machine WebView2 runtime required ");
                },
                sink),
            1);
  err.clear();
  // A parse failure never reaches the phase.
  bool ran = false;
  const std::string_view bad[] = {"--phase"};
  EXPECT_EQ(run_installer(
                bad,
                [&](const InstallerOptions&) -> Outcome<void> {
                  ran = true;
                  return {};
                },
                sink),
            1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(err, "VUVO installation stopped: missing option value\n");
}

TEST(UpdateStopRequest, SharedEncoderWritesTheFixed52Bytes) {
  EXPECT_EQ(update_stop_request_body().view(), kUpdateStopRequest);
  EXPECT_EQ(kUpdateStopRequest.size(), 52u);
}

TEST(InstallerResult, CompactRecordAndTimes) {
  // Key order and spacing are fixed: {"status": takes 10 characters, which is why the phase
  // runner's tests look for the status value at offset 10.
  EXPECT_EQ(encode_installer_result(true, "2026-01-02T03:04:05Z", std::string("0.2.7")),
            R"({"status":"success","time":"2026-01-02T03:04:05Z","version":"0.2.7"})");
  EXPECT_EQ(encode_installer_result(false, "2026-01-02T03:04:05Z", std::nullopt),
            R"({"status":"failed","time":"2026-01-02T03:04:05Z","version":null})");
  using namespace std::chrono;
  const auto base = system_clock::time_point(seconds(1767323045));  // 2026-01-02T03:04:05Z
  EXPECT_EQ(installer_time_text(base), "2026-01-02T03:04:05Z");
  // Trailing zeros of the fraction are dropped and leading ones kept: 120,000 ns is .000120000,
  // written .00012, and a zero fraction loses its point too.
  EXPECT_EQ(installer_time_text(base + milliseconds(500)), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(installer_time_text(base + nanoseconds(1)), "2026-01-02T03:04:05.000000001Z");
  EXPECT_EQ(installer_time_text(base + nanoseconds(120'000)), "2026-01-02T03:04:05.00012Z");
  EXPECT_EQ(format_rfc3339_utc(0, 0), "1970-01-01T00:00:00Z");
  // 951782400 is 11016 whole days: 10957 up to 2000-01-01, then 59 more to the leap day.
  EXPECT_EQ(format_rfc3339_utc(951782400, 0), "2000-02-29T00:00:00Z");
  // Times before 1970 must round down to day -1, second 86399; division truncating toward zero
  // would give day 0.
  EXPECT_EQ(format_rfc3339_utc(-1, 0), "1969-12-31T23:59:59Z");
  // What is written reads back as the same instant.
  auto back = parse_rfc3339(format_rfc3339_utc(1767323045, 120'000));
  // Stops here on a failed parse, since the lines below dereference the result.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->unix_seconds, 1767323045);
  EXPECT_EQ(back->nanoseconds, 120'000u);
}

}  // namespace
}  // namespace vuvo::installer
