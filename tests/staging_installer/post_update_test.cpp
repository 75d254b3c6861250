// The confirmation after the restart against the scriptable fake service, a temporary service
// folder and a recording sleeper in place of the 8-s and 2-s waits.
#include "update_manager/post_update.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fixtures/fake_clock.h"
#include "fixtures/fake_service/fake_service.h"
#include "fixtures/recording_sleeper.h"
#include "service_protocol/pipe_frame.h"
#include "support/hex.h"
#include "update_manager/update_install.h"

namespace vuvo::update_manager {
namespace {

namespace fs = std::filesystem;
namespace sp = service_protocol;
using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeScript;
using testing::FakeService;
using testing::RecordingSleeper;

constexpr const char* kReady = R"({"ok":true,"status":"ready","version":1})";
constexpr const char* kProtected =
    R"({"ok":true,"protection":{"dns_protected":true,"egress_verified":true,"guard_active":true},"state":"protected","version":1})";
constexpr const char* kDnsPending =
    R"({"ok":true,"protection":{"dns_protected":false,"egress_verified":true,"guard_active":true},"state":"protected","version":1})";
const std::string kRecord =
    R"({"from_version":"0.2.6","to_version":"0.2.7","sha256":"ab","started_at":"2026-12-26T00:00:00Z","protected_before":true})";

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class PostUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
    char pattern[] = "/tmp/vuvo-confirm-XXXXXX";
    dir_ = mkdtemp(pattern);
    arrange_defaults();
    ASSERT_TRUE(fake.start());
  }
  // A release installed as its manifest lists it, the record of a protected update, a ready service.
  void arrange_defaults() {
    for (const char* sub : {"Program Files", "resources", "app"}) fs::remove_all(dir_ / sub);
    write_text(service_dir() / "bin" / "vuvo_service", "service bytes");
    write_text(service_dir() / "tools" / "wg.conf", "tool bytes");
    write_text(service_dir() / "not-listed", "anything");
    write_manifest(R"({"path":"bin\\vuvo_service","sha256":")" + sha256_hex("service bytes") + R"(","length":13},)"
                   R"({"path":"tools/wg.conf","sha256":")" + sha256_hex("tool bytes") + R"("})");
    write_text(record(), kRecord);
    script(kReady, {FakeAnswer::reply(kProtected)});
  }
  void TearDown() override {
    runtime.shutdown();
    fs::remove_all(dir_);
  }

  fs::path service_dir() const { return dir_ / "Program Files" / "ROZI VIR Dev Service"; }
  fs::path record() const { return dir_ / "app" / "production-pending-update.json"; }
  void write_manifest(const std::string& files, const std::string& head = R"("version":"0.2.7","profile":"production-stable")") {
    write_text(dir_ / "resources" / "service-payload" / "manifest.json", "{" + head + R"(,"files":[)" + files + "]}");
  }
  void script(const char* status, std::vector<FakeAnswer> connection) {
    FakeScript s;
    s.by_op["get_service_status"] = {FakeAnswer::reply(status)};
    s.by_op["get_connection_state"] = std::move(connection);
    fake.set_script(s);
  }
  ConfirmEnvironment environment() {
    return ConfirmEnvironment{manager,        client,          sleeper,          "0.2.7",
                              dir_ / "app",   dir_ / "resources", dir_ / "Program Files",
                              [this]() -> desktop_runtime::Task<void> {
                                checks.fetch_add(1);
                                co_return;
                              }};
  }
  std::size_t count(const std::string& op) {
    std::size_t n = 0;
    for (const auto& frame : fake.received()) n += frame.op == op;
    return n;
  }

  fs::path dir_;
  FakeService fake;
  testing::FakeClock clock;
  platform::LocalPipeConnector connector{fake.root(), std::string(sp::kServicePipeName)};
  pipe_client::ServiceClient client{fake.manager(), connector, clock};
  desktop_runtime::Runtime runtime;
  UpdateManager manager{runtime.executor()};
  RecordingSleeper sleeper;
  std::atomic<int> checks{0};
};

TEST_F(PostUpdate, ConfirmsOnTheAttemptThatFindsTheConnectionProtectedAgain) {
  script(kReady, {FakeAnswer::reply(kDnsPending, 3), FakeAnswer::reply(kProtected)});
  auto env = environment();
  ASSERT_TRUE(runtime.block_on(run_post_update_startup(env)));
  const UpdateState state = manager.state();
  EXPECT_EQ(state.phase, "installation_confirmed");
  EXPECT_FALSE(state.error);
  EXPECT_FALSE(state.result);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(count("get_connection_state"), 4u);
  EXPECT_EQ(sleeper.pauses(), (std::vector<std::chrono::milliseconds>{8000ms, 2000ms, 2000ms, 2000ms}));
  EXPECT_EQ(checks.load(), 0);
}

TEST_F(PostUpdate, SixtyAttemptsWithoutProtectionFailAndKeepTheRecord) {
  script(kReady, {FakeAnswer::reply(kDnsPending)});
  auto env = environment();
  ASSERT_TRUE(runtime.block_on(run_post_update_startup(env)));
  const UpdateState state = manager.state();
  EXPECT_EQ(state.phase, "installation_failed");
  ASSERT_TRUE(state.error);
  EXPECT_EQ(state.error->category, "post_update_protection_pending");
  EXPECT_EQ(state.error->message, "Update is not confirmed. Internet remains blocked until VPN protection is restored.");
  EXPECT_TRUE(fs::exists(record()));
  EXPECT_EQ(count("get_connection_state"), 60u);
  const auto pauses = sleeper.pauses();
  ASSERT_EQ(pauses.size(), 60u);
  EXPECT_EQ(pauses.front(), 8000ms);
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), 2000ms), 59);
}

TEST_F(PostUpdate, WithoutARecordRunsTheUpdateCheckOnce) {
  fs::remove(record());
  manager.set_state(Channel::stable, UpdatePhase::idle, std::nullopt, std::nullopt);
  auto env = environment();
  ASSERT_TRUE(runtime.block_on(run_post_update_startup(env)));
  EXPECT_EQ(checks.load(), 1);
  EXPECT_EQ(manager.state().phase, "idle");
  EXPECT_EQ(count("get_service_status"), 0u);
}

struct Attempt {
  const char* name;
  std::function<void(PostUpdate&, ConfirmEnvironment&)> arrange;
  const char* category;  // empty: confirmed
  const char* message;
};

TEST_F(PostUpdate, EachAttemptChecksInOrder) {
  const auto record_text = [](std::string text) {
    return [text](PostUpdate& t, ConfirmEnvironment&) { write_text(t.record(), text); };
  };
  const auto replace_in_record = [](std::string from, std::string to) {
    std::string text = kRecord;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const char* invalid = "Pending update state is invalid.";
  const char* mismatch = "Installed VPN service payload does not match this application.";
  const std::vector<Attempt> cases{
      {"all good", [](PostUpdate&, ConfirmEnvironment&) {}, "", ""},
      {"not protected before: no connection check",
       [&](PostUpdate& t, ConfirmEnvironment&) {
         write_text(t.record(), replace_in_record("\"protected_before\":true", "\"protected_before\":false"));
         t.script(kReady, {FakeAnswer::close_without_reply()});
       },
       "", ""},
      {"extra key", record_text(replace_in_record("}", ",\"x\":1}")), "post_update_failure", invalid},
      {"protected_before as text", record_text(replace_in_record("true}", "\"true\"}")), "post_update_failure", invalid},
      {"duplicate key", record_text(replace_in_record("}", ",\"sha256\":\"ab\"}")), "post_update_failure", invalid},
      {"array form", record_text(R"(["0.2.6","0.2.7","ab","2026-12-26T00:00:00Z",true])"), "post_update_failure",
       invalid},
      {"old version still running", [](PostUpdate&, ConfirmEnvironment& e) { e.running_version = "0.2.6"; },
       "post_update_failure", "The expected updated version is not running. Installation is unconfirmed."},
      {"service not ready", [](PostUpdate& t, ConfirmEnvironment&) { t.script(R"({"ok":true,"status":"starting","version":1})", {}); },
       "post_update_service_failure", "Updated application is running, but the VPN service is unavailable."},
      {"service refuses", [](PostUpdate& t, ConfirmEnvironment&) { t.script(R"({"error":"x","ok":false,"status":"ready","version":1})", {}); },
       "post_update_service_failure", "Updated application is running, but the VPN service is unavailable."},
      {"no resources", [](PostUpdate&, ConfirmEnvironment& e) { e.resource_folder.reset(); },
       "post_update_service_failure", "Installed service payload is unavailable."},
      {"manifest with an unknown key",
       [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest("", R"("version":"0.2.7","profile":"production-stable","x":1)"); },
       "post_update_service_failure", "Installed service payload is unavailable."},
      {"manifest of another version",
       [](PostUpdate& t, ConfirmEnvironment&) {
         t.write_manifest(R"({"path":"not-listed","sha256":"00"})", R"("version":"0.2.6","profile":"production-stable")");
       },
       "post_update_service_failure", "Service payload version does not match the application."},
      {"manifest without profile",
       [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest(R"({"path":"not-listed","sha256":"00"})", R"("version":"0.2.7")"); },
       "post_update_service_failure", "Service payload version does not match the application."},
      {"empty file list", [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest(""); }, "post_update_service_failure",
       "Service payload version does not match the application."},
      {"no program files folder", [](PostUpdate&, ConfirmEnvironment& e) { e.program_files.reset(); },
       "post_update_service_failure", "Service location is unavailable."},
      {"path up and out", [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest(R"({"path":"bin\\..\\x","sha256":"00"})"); },
       "post_update_service_failure", "Service payload identity is invalid."},
      {"drive path", [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest(R"({"path":"C:x","sha256":"00"})"); },
       "post_update_service_failure", "Service payload identity is invalid."},
      {"leading separator", [](PostUpdate& t, ConfirmEnvironment&) { t.write_manifest(R"({"path":"\\bin","sha256":"00"})"); },
       "post_update_service_failure", "Service payload identity is invalid."},
      {"listed file missing", [](PostUpdate& t, ConfirmEnvironment&) { fs::remove(t.service_dir() / "tools" / "wg.conf"); },
       "post_update_service_failure", "Installed VPN service payload is incomplete."},
      {"length differs",
       [](PostUpdate& t, ConfirmEnvironment&) { write_text(t.service_dir() / "bin" / "vuvo_service", "service bytes!"); },
       "post_update_service_failure", "Installed VPN service payload length is invalid."},
      {"same length, other bytes",
       [](PostUpdate& t, ConfirmEnvironment&) { write_text(t.service_dir() / "bin" / "vuvo_service", "service bytez"); },
       "post_update_service_failure", mismatch},
      {"file without length changed",
       [](PostUpdate& t, ConfirmEnvironment&) { write_text(t.service_dir() / "tools" / "wg.conf", "other"); },
       "post_update_service_failure", mismatch},
  };
  for (const auto& c : cases) {
    arrange_defaults();
    auto env = environment();
    c.arrange(*this, env);
    auto outcome = confirm_post_update(env);
    if (std::string_view(c.category).empty()) {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().message;
      EXPECT_EQ(*outcome, Confirmation::confirmed) << c.name;
      EXPECT_FALSE(fs::exists(record())) << c.name;
    } else {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error().category, c.category) << c.name;
      EXPECT_EQ(outcome.error().message, c.message) << c.name;
      EXPECT_TRUE(fs::exists(record())) << c.name;
    }
  }
}

// Root may unlink anything its permissions name: a read-only mount (in a mount namespace of this
// thread's own) is what refuses the deletion here.
TEST_F(PostUpdate, RecordThatCannotBeDeletedFailsAfterEveryCheckPassed) {
  const fs::path app = record().parent_path();
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(app.c_str(), app.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, app.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  auto env = environment();
  auto outcome = confirm_post_update(env);
  ::umount2(app.c_str(), MNT_DETACH);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().category, "installer_storage_failure");
  EXPECT_EQ(outcome.error().message, "Could not confirm update state.");
  EXPECT_TRUE(fs::exists(record()));
}

}  // namespace
}  // namespace vuvo::update_manager
