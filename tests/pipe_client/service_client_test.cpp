// call_service over the real pipe socket against the scriptable fake service, registered with the
// service manager emulation in a temporary system root: what arrives at the service, the frame limits
// both ways, the identity check against an impostor, and a service that is gone.
#include "pipe_client/service_client.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "fixtures/fake_clock.h"
#include "fixtures/fake_service/fake_service.h"
#include "service_protocol/pipe_frame.h"
#include "service_protocol/sample_requests.h"

namespace vuvo::pipe_client {
namespace {

using namespace std::chrono_literals;
namespace sp = service_protocol;
using testing::FakeAnswer;
using testing::FakeService;

// The connector and the client are built from the fake's root and manager, so the fake must be
// declared first. It is not started here: each test chooses whether the service, an impostor or
// nobody holds the pipe.
class ServiceClientPipe : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::geteuid(), 0u) << "the service manager emulation needs root"; }

  Result<PipeResponse> call(sp::RequestEnvelope envelope) { return client.call_service(std::move(envelope)); }
  // Wraps a bare request in an envelope of protocol version 1, the version the replies must carry
  // as well.
  Result<PipeResponse> call(sp::ServiceRequest request) {
    return call(sp::RequestEnvelope{1, std::move(request)});
  }

  FakeService fake;
  testing::FakeClock clock;  // the sample requests' speed grant expires after its start
  platform::LocalPipeConnector connector{fake.root(), std::string(sp::kServicePipeName)};
  ServiceClient client{fake.manager(), connector, clock};
};

// An account key whose request text is exactly `bytes` long: quotes and backslashes are written
// escaped, two bytes each, so the text grows one byte per letter swapped for a backslash.
sp::RequestEnvelope login_of_text_size(std::size_t bytes) {
  std::string key(4096, 'k');
  // Reads key by reference, so calling it again after the letters are swapped measures the new
  // text.
  auto size_of = [&] {
    return sp::encode_request_frame({1, sp::UpdateSessionLogin{SecretText(key)}}).size();
  };
  // The smallest size this can reach: 4096 plain letters plus the JSON around them. Each swap adds
  // one byte, so base + 4096 is the largest.
  const std::size_t base = size_of();
  if (bytes < base || bytes - base > key.size())
    ADD_FAILURE() << "cannot reach " << bytes << " from " << base;
  // For 8192 bytes this swaps 8192 - base letters. That is fewer than 4096, because the JSON
  // around the key already takes up part of base.
  for (std::size_t i = 0; i < bytes - base; ++i) key[i] = '\\';
  EXPECT_EQ(size_of(), bytes);
  return {1, sp::UpdateSessionLogin{SecretText(key)}};
}

TEST_F(ServiceClientPipe, EveryOperationArrivesAsTheServiceReadsIt) {
  ASSERT_TRUE(fake.start());
  const auto requests = sp::testing::sample_requests();
  // The samples must hold one request for each operation, in the order of kOpNames, because the
  // loop below compares both lists by index.
  ASSERT_EQ(requests.size(), sp::kOperationCount);
  for (const auto& request : requests) {
    auto reply = call(request);
    ASSERT_TRUE(reply) << sp::op_name(request) << ": " << reply.error().code;
    EXPECT_TRUE(reply->ok);
  }
  const auto received = fake.wait_received(requests.size());
  ASSERT_EQ(received.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(received[i].op, sp::kOpNames[i]);
    // The length announced ahead of the body must match the bytes that follow it.
    EXPECT_EQ(received[i].count, received[i].body.size());
    auto decoded = sp::decode_request_frame(received[i].body);
    ASSERT_TRUE(decoded) << sp::kOpNames[i] << ": " << decoded.error().code;
    EXPECT_EQ(*decoded, (sp::RequestEnvelope{1, requests[i]})) << sp::kOpNames[i] << " changed on the way";
  }
}

TEST_F(ServiceClientPipe, ARequestOf8192BytesIsSentAndOneOf8193IsRefusedUnsent) {
  ASSERT_TRUE(fake.start());
  ASSERT_TRUE(call(login_of_text_size(8192)));
  // One byte more than the request before, so the limit itself is tested and not merely a large
  // size.
  auto over = call(login_of_text_size(8193));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "invalid_request");
  // Two entries, though only one request was sent: the fake also records the connection of the
  // refused call, with zero bytes.
  const auto received = fake.wait_received(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body.size(), 8192u);
  EXPECT_EQ(received[0].op, "update_session_login");
  EXPECT_EQ(received[1].bytes, 0u) << "a request above the limit reached the service";
}

TEST_F(ServiceClientPipe, RepliesAreTakenOnlyWithinTheFrameRules) {
  std::string largest = R"({"ok":true,"version":1,"padding":")";
  // Fills the reply up to the limit. The opening text is 34 bytes and the closing quote and brace
  // are 2, so 8192 - 34 - 2 = 8156 letters are added.
  largest += std::string(8192 - largest.size() - 2, 'p') + "\"}";
  ASSERT_EQ(largest.size(), 8192u);
  // Announces a length of its own choosing, whatever the body holds, so that the two can disagree.
  auto counted = [](std::string body, std::uint32_t count) {
    FakeAnswer a = FakeAnswer::reply(std::move(body));
    a.count = count;
    return a;
  };
  // A frame that breaks the rules gives "invalid_response"; a connection that ends before the
  // frame is complete gives "service_unavailable". The last row announces 40 bytes but sends 10.
  struct Case {
    const char* what;
    FakeAnswer answer;
    const char* code;  // nullptr: a reply comes back
  };
  const Case cases[] = {
      {"a reply of 8192 bytes", FakeAnswer::reply(largest), nullptr},
      {"a count of 8193", counted(largest + " ", 8193), "invalid_response"},
      {"a count of 0", counted("", 0), "invalid_response"},
      {"version 2", FakeAnswer::reply(R"({"ok":true,"version":2})"), "invalid_response"},
      {"no version", FakeAnswer::reply(R"({"ok":true})"), "invalid_response"},
      {"not JSON", FakeAnswer::reply("ok"), "invalid_response"},
      {"a second value after the reply", FakeAnswer::reply(R"({"ok":true,"version":1} {})"),
       "invalid_response"},
      {"closed without a reply", FakeAnswer::close_without_reply(), "service_unavailable"},
      {"a body shorter than its count", counted(R"({"ok":true)", 40), "service_unavailable"},
  };
  ASSERT_TRUE(fake.start());
  for (const auto& c : cases) {
    fake.answer_everything(c.answer);
    auto reply = call(sp::GetServiceStatus{});
    if (c.code == nullptr) {
      EXPECT_TRUE(reply) << c.what << ": " << reply.error().code;
    } else {
      ASSERT_FALSE(reply) << c.what;
      EXPECT_EQ(reply.error().code, c.code) << c.what;
    }
  }

  // A refusal by the service is a reply, not an error of the client.
  fake.answer_everything(FakeAnswer::reply(R"({"error":"operation_busy","ok":false,"version":1})"));
  auto refused = call(sp::Disconnect{});
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, "operation_busy");
}

TEST_F(ServiceClientPipe, AnImpostorOnThePipeGetsNotOneByte) {
  // The real service runs and is on record, but leaves the pipe to the impostor. The client thus
  // finds a running service whose process is not the one at the other end.
  ASSERT_TRUE(fake.start(/*serve_pipe=*/false));
  ASSERT_TRUE(fake.start_impostor());
  ASSERT_NE(fake.impostor_pid(), fake.pid());
  // The request carries a token, so the identity check has to come before the first write.
  auto reply = call(sp::RenewAccessToken{SecretText(sp::testing::kToken)});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "service_identity_mismatch");
  // The impostor records the connection even though nothing is written. Without that entry, zero
  // bytes could simply mean that nobody connected.
  const auto seen = fake.impostor_received(1);
  ASSERT_EQ(seen.size(), 1u) << "the impostor was never reached, so the check was not tested";
  EXPECT_EQ(seen[0].bytes, 0u);
}

TEST_F(ServiceClientPipe, AServiceThatIsNotRunningIsUnavailable) {
  ASSERT_TRUE(fake.start());
  ASSERT_TRUE(call(sp::GetServiceStatus{}));

  ASSERT_TRUE(fake.stop());
  auto stopped = call(sp::GetServiceStatus{});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "service_unavailable");

  // Killed without a word: the record still says running, but its process is gone.
  ASSERT_TRUE(fake.start());
  ::kill(fake.pid(), SIGKILL);
  // Waits until the manager has noticed the dead process, so the call below does not race with
  // that discovery.
  ASSERT_TRUE(platform::wait_for_service_state(fake.manager(), sp::kServiceName,
                                               platform::ServiceState::stopped, 5s));
  auto killed = call(sp::GetServiceStatus{});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().code, "service_unavailable");

  ASSERT_TRUE(fake.unregister());
  auto unregistered = call(sp::GetServiceStatus{});
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().code, "service_unavailable");
}

TEST_F(ServiceClientPipe, ARecordOthersCanWriteIsNotTrusted) {
  ASSERT_TRUE(fake.start());
  const auto record = platform::service_store_path(fake.root()) / "ZezaRezEzurede.status.json";
  ASSERT_TRUE(std::filesystem::exists(record));
  // Lets group and others write the record while its content stays correct, so only the file mode
  // can cause the refusal.
  ASSERT_EQ(::chmod(record.c_str(), 0666), 0);
  auto reply = call(sp::GetServiceStatus{});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "service_unavailable");
  EXPECT_TRUE(fake.received().empty()) << "the pipe was used on the word of a record anyone could write";
  // Putting the mode back makes the same call succeed, which shows that the mode alone was the
  // reason.
  ASSERT_EQ(::chmod(record.c_str(), 0644), 0);
  EXPECT_TRUE(call(sp::GetServiceStatus{}));
}

TEST_F(ServiceClientPipe, ACallerMeetingAnotherExchangeRetriesAndGivesUpAfterTheBusyPauses) {
  ASSERT_TRUE(fake.start());
  // The pipe serves one client at a time; the second caller sees it busy while the first is served.
  for (const auto& [held_ms, second_served] : {std::pair{40, true}, std::pair{600, false}}) {
    FakeAnswer slow = FakeAnswer::reply(R"({"ok":true,"status":"ready","version":1})");
    // A pipe held for 40 ms comes free while the second caller is still retrying; one held for 600
    // ms outlasts the retries.
    slow.delay = std::chrono::milliseconds(held_ms);
    testing::FakeScript script;
    // Only the first caller's operation is slow. The second sends a disconnect, so the time
    // measured for it is time spent on a busy pipe.
    script.by_op["get_service_status"] = {slow};
    fake.set_script(script);
    fake.forget_received();
    // Holds an error until the thread assigns the real result. It may be read only after the join,
    // since the thread writes to it.
    Result<PipeResponse> first = fail("not run");
    std::thread first_caller([&] { first = call(sp::GetServiceStatus{}); });
    // Once the request has arrived the pipe is surely taken, so the second call cannot slip in
    // ahead of the first.
    ASSERT_FALSE(fake.wait_received(1).empty());  // the first is being served
    const auto start = std::chrono::steady_clock::now();
    auto second = call(sp::Disconnect{});
    const auto waited = std::chrono::steady_clock::now() - start;
    first_caller.join();
    ASSERT_TRUE(first) << first.error().code;
    if (second_served) {
      EXPECT_TRUE(second) << "held " << held_ms << " ms: " << second.error().code;
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().code, "service_unavailable");
      // The lower bound shows that the caller paused between tries. The upper one lies below the
      // 600 ms hold, so it must have given up while the first exchange was still running.
      EXPECT_GE(waited, 100ms);
      EXPECT_LT(waited, 500ms) << "the busy caller waited for the other exchange instead of giving up";
    }
  }
}

}  // namespace
}  // namespace vuvo::pipe_client
