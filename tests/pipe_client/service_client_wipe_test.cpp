// Secrets that pass through call_service leave no copy in freed memory, on the success path and on
// every failure path: the support library's allocation functions report every block handed back to
// the heap, and while a test arms the check each one is searched for the secret texts. A copy of a
// token in an ordinary string, or a buffer released unwiped, is found that way.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <atomic>

#include "fixtures/fake_clock.h"
#include "fixtures/fake_service/fake_service.h"
#include "pipe_client/service_client.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/sample_requests.h"

namespace {

// The texts searched for, set while armed. Plain arrays: the allocator must not allocate.
constexpr int kMaxSecrets = 4;
char g_secrets[kMaxSecrets][64];
std::size_t g_secret_sizes[kMaxSecrets];
std::atomic<int> g_secret_count{0};
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};
std::atomic<long> g_released{0};

void scan(const void* p, std::size_t n) {
  if (!g_armed.load(std::memory_order_acquire)) return;
  g_released.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < g_secret_count.load(); ++i) {
    if (::memmem(p, n, g_secrets[i], g_secret_sizes[i]) != nullptr) g_found.fetch_add(1);
  }
}

}  // namespace

namespace vuvo::pipe_client {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;
using testing::FakeAnswer;
using testing::FakeService;

// Distinct texts of the right forms, seen nowhere else in the process.
constexpr std::string_view kAccessToken = "QwErTyUiOpAsDfGhJkLzXcVbNm0123456789_-AbCde";
constexpr std::string_view kSpeedCredential = "cred-9f8e7d6c5b4a3928";
constexpr std::string_view kRefreshToken = "ZyXwVuTsRqPoNmLkJiHgFeDcBa9876543210-_ZyXwe";
constexpr std::string_view kReplyAccessToken = "MnBvCxZlKjHgFdSaPoIuYtReWq1357924680_-MnBve";

class Armed {
 public:
  Armed() {
    const std::string_view secrets[] = {kAccessToken, kSpeedCredential, kRefreshToken, kReplyAccessToken};
    for (int i = 0; i < kMaxSecrets; ++i) {
      std::memcpy(g_secrets[i], secrets[i].data(), secrets[i].size());
      g_secret_sizes[i] = secrets[i].size();
    }
    g_secret_count = kMaxSecrets;
    g_found = 0;
    g_released = 0;
    g_armed.store(true, std::memory_order_release);
    set_heap_release_observer(&scan);
  }
  ~Armed() {
    g_armed = false;
    set_heap_release_observer(nullptr);
  }
};

class SecretWipe : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(kAccessToken.size() == 43 && kRefreshToken.size() == 43 && kReplyAccessToken.size() == 43);
    ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root";
  }

  // A request carrying three secrets, built inside the armed window from the constants.
  static sp::RequestEnvelope secret_request() {
    sp::StartThroughputTest r;
    r.location_ids = {sp::testing::kLocA, sp::testing::kLocB};
    r.access_token = SecretText(kAccessToken);
    r.speed_credential = SecretText(kSpeedCredential);
    r.speed_expires_at = sp::testing::kLater;
    return {1, std::move(r)};
  }

  // Runs one exchange (and drops its reply) with the scan armed; returns the code or "reply".
  std::string exchange_armed(sp::RequestEnvelope (*make)()) {
    std::string outcome;
    long released = 0;
    {
      Armed armed;
      {
        auto reply = client.call_service(make());
        outcome = reply ? "reply" : reply.error().code;
      }
      released = g_released.load();
    }
    EXPECT_GT(released, 0) << "the scan saw no release, so it proved nothing";
    return outcome;
  }

  FakeService fake;
  testing::FakeClock clock;
  platform::LocalPipeConnector connector{fake.root(), std::string(sp::kServicePipeName)};
  ServiceClient client{fake.manager(), connector, clock};
};

TEST_F(SecretWipe, TheScanFindsASecretReleasedUnwiped) {
  // The instrument itself: an ordinary string holding a token is caught when it is freed.
  Armed armed;
  {
    std::string careless(kAccessToken);
    careless += " and more, so it lives on the heap";
  }
  EXPECT_GT(g_found.load(), 0);
}

TEST_F(SecretWipe, NoPathOfAnExchangeLeavesTheRequestsSecretsInFreedMemory) {
  std::string stopped = exchange_armed(&SecretWipe::secret_request);
  EXPECT_EQ(stopped, "service_unavailable");
  EXPECT_EQ(g_found.load(), 0) << "service not running";

  ASSERT_TRUE(fake.start());
  struct Case {
    const char* what;
    FakeAnswer answer;
    const char* outcome;
  };
  FakeAnswer oversized = FakeAnswer::reply(std::string(8193, ' '));
  const Case cases[] = {
      {"answered", FakeAnswer::reply(R"({"ok":true,"throughput":{"active":true},"version":1})"), "reply"},
      {"refused by the service", FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})"),
       "reply"},
      {"closed without a reply", FakeAnswer::close_without_reply(), "service_unavailable"},
      {"an oversized reply", oversized, "invalid_response"},
      {"a reply that does not parse", FakeAnswer::reply(R"({"ok":tru)"), "invalid_response"},
  };
  for (const auto& c : cases) {
    fake.answer_everything(c.answer);
    EXPECT_EQ(exchange_armed(&SecretWipe::secret_request), c.outcome) << c.what;
    EXPECT_EQ(g_found.load(), 0) << c.what;
  }
}

TEST_F(SecretWipe, ARequestRefusedForItsServerLeavesNoCopy) {
  ASSERT_TRUE(fake.start(/*serve_pipe=*/false));
  EXPECT_EQ(exchange_armed(&SecretWipe::secret_request), "service_unavailable");
  EXPECT_EQ(g_found.load(), 0) << "running without a pipe";
  ASSERT_TRUE(fake.start_impostor());
  EXPECT_EQ(exchange_armed(&SecretWipe::secret_request), "service_identity_mismatch");
  EXPECT_EQ(g_found.load(), 0) << "impostor";
  fake.impostor_received(1);
}

TEST_F(SecretWipe, ARequestOverTheLimitIsWipedUnsent) {
  ASSERT_TRUE(fake.start());
  // An account key of backslashes: its text is twice its length, so 4096 of them pass the key rules
  // and make a request far above 8192 bytes.
  auto make = []() {
    SecretText key(kRefreshToken);
    key.append(std::string(4096 - key.size(), '\\'));
    return sp::RequestEnvelope{1, sp::UpdateSessionLogin{std::move(key)}};
  };
  EXPECT_EQ(exchange_armed(make), "invalid_request");
  EXPECT_EQ(g_found.load(), 0);
}

TEST_F(SecretWipe, TheSessionTokensOfAReplyLeaveNoCopyOnceTheReplyIsDropped) {
  ASSERT_TRUE(fake.start());
  const std::string body = std::string(R"({"ok":true,"update_session":{"access_token":")") +
                           std::string(kReplyAccessToken) + R"(","expires_in":3600,"refresh_token":")" +
                           std::string(kRefreshToken) + R"("},"version":1})";
  fake.answer_everything(FakeAnswer::reply(body));
  auto make = []() { return sp::RequestEnvelope{1, sp::UpdateSessionRefresh{SecretText(kRefreshToken)}}; };
  std::string outcome;
  {
    Armed armed;
    {
      auto reply = client.call_service(make());
      ASSERT_TRUE(reply) << reply.error().code;
      ASSERT_TRUE(reply->update_session);
      EXPECT_EQ((*reply->update_session)["access_token"].get_ref<const json::SecureString&>(),
                kReplyAccessToken);
    }
    EXPECT_EQ(g_found.load(), 0) << "a session token of the reply was left in freed memory";
  }
}

}  // namespace
}  // namespace vuvo::pipe_client
