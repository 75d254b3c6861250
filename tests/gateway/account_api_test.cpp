// The account API client against the local fake API: where requests go, what they carry, which
// certificate is accepted, and how statuses, stalls and oversized bodies become failure codes.
#include "gateway/account_api.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>

#include "fixtures/account_api/fake_account_api.h"

namespace vuvo::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccountApi;
using testing::ScriptedAnswer;
using testing::TlsHost;

class AccountApiTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::HttpsClient> pinned_client(const AccountApiSettings& api) {
    auto c = build_account_client(*connector_, api, "127.0.0.1");
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return c ? *c : nullptr;
  }
  Result<SecretBytes> get(const std::string& relative, std::size_t cap = kAccountBodyCap) {
    return authorised_get(*pinned_client(api_.settings()), relative, token_, cap);
  }

  FakeAccountApi api_;
  std::unique_ptr<platform::HttpsConnector> connector_ = platform::make_https_connector();
  const SecretText token_{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
};

TEST_F(AccountApiTest, PinnedClientReachesLoopbackUnderTheApiNameWithOnlyItsOwnHeaders) {
  api_.script("account", {.body = R"({"username":"u"})"});
  auto client = pinned_client(api_.settings());
  for (int i = 0; i < 2; ++i) {
    auto body = authorised_get(*client, "account", token_, kAccountBodyCap);
    ASSERT_TRUE(body.has_value()) << body.error().message;
    EXPECT_EQ(body->view(), R"({"username":"u"})");
  }
  const auto seen = api_.requests_to("account");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/api/vpn-client/v1/account");
    EXPECT_EQ(r.header("Host"), std::string(FakeAccountApi::kHost) + ":" + std::to_string(api_.settings().port));
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(token_.view()));
    // Nothing the client library would add of its own.
    std::set<std::string> names;
    for (const auto& [name, value] : r.headers) names.insert(name);
    // The sets must be equal, so a missing header fails as well as an extra one. The REMOTE_ and
    // LOCAL_ entries are put in by the cpp-httplib server when it receives the request; the client
    // sends just Authorization and Host.
    EXPECT_EQ(names, (std::set<std::string>{"Authorization", "Host", "REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR",
                                            "LOCAL_PORT"}))
        << "unexpected header sent";
  }
  // No connection is kept between requests.
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(AccountApiTest, CertificateForAnotherNameOrFromAnotherAuthorityIsTransient) {
  TlsHost stranger("other.vuvo.example");
  // The stranger would answer with a success, so an error below can come only from the certificate
  // check.
  stranger.server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  AccountApiSettings wrong_name = api_.settings();
  wrong_name.port = stranger.server.port();
  wrong_name.ca_file = stranger.ca_file;  // trusted authority, certificate for another name
  AccountApiSettings wrong_authority = api_.settings();
  wrong_authority.ca_file = stranger.ca_file;  // right name, authority not trusted
  for (const auto& api : {wrong_name, wrong_authority}) {
    auto body = authorised_get(*pinned_client(api), "account", token_, kAccountBodyCap);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().code, "transient");
  }
  // Both handshakes must fail before a request is written; otherwise the bearer token would
  // already have reached the wrong server.
  EXPECT_TRUE(stranger.server.requests().empty());
  EXPECT_TRUE(api_.requests().empty());
}

// A proxy that would see the request if the client honoured the environment.
class ListeningSocket {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. The socket is non-blocking so that was_contacted can return at once when nobody has
  // connected.
  ListeningSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listening socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~ListeningSocket() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The kernel completes connections into the backlog without an accept, so a contact made during
  // the request is still found afterwards. Each call takes one connection off the queue, so a
  // second call may answer false.
  bool was_contacted() const {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) ::close(c);
    return c >= 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(AccountApiTest, ProxyFromTheEnvironmentIsIgnored) {
  api_.script("locations", {.body = "[]"});
  ListeningSocket proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  // Either spelling may be read by an HTTP library, so all four names are set. Clearing no_proxy
  // matters too: an exemption for the API host would keep the proxy unused even if the variables
  // were honoured.
  for (const char* n : names) ::setenv(n, url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto body = get("locations");
  // Removed before the first ASSERT, which could leave the test early and let the variables reach
  // later tests in this process.
  for (const char* n : names) ::unsetenv(n);
  ASSERT_TRUE(body.has_value()) << body.error().message;
  EXPECT_FALSE(proxy.was_contacted());
  EXPECT_EQ(api_.requests_to("locations").size(), 1u);
}

TEST_F(AccountApiTest, StatusesOfTheAuthorisedRequests) {
  struct Case {
    int status;
    const char* code;  // empty: success
  };
  // The 2xx rows succeed, even 204 and 299. Of the failures, 401 alone means the token was
  // refused; 403 stays transient here, while a session refresh treats it as rejected.
  const Case cases[] = {{200, ""}, {204, ""},           {299, ""},           {401, "rejected"},
                        {301, "transient"}, {302, "transient"}, {400, "transient"}, {403, "transient"},
                        {404, "transient"}, {429, "transient"}, {500, "transient"}, {503, "transient"}};
  for (const Case& c : cases) {
    ScriptedAnswer answer{.status = c.status, .body = "{}"};
    if (c.status / 100 == 3) answer.headers.push_back({"Location", "https://127.0.0.1/elsewhere"});
    api_.script("account", answer);
    api_.script("elsewhere", {.body = "{}"});
    auto body = get("account");
    SCOPED_TRACE(c.status);
    if (*c.code == '\0') {
      EXPECT_TRUE(body.has_value()) << body.error().code;
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().code, c.code);
      EXPECT_EQ(body.error().message.find(token_.view()), std::string::npos);
    }
  }
  EXPECT_TRUE(api_.requests_to("elsewhere").empty()) << "a redirect was followed";
}

// The inner block closes the socket before the request. Were it still listening, the kernel would
// complete the connection and the client would wait for a TLS answer instead of being refused.
TEST_F(AccountApiTest, NoServerIsTransient) {
  AccountApiSettings api = api_.settings();
  {
    ListeningSocket closed;  // a port that was free a moment ago and is closed again
    api.port = closed.port();
  }
  auto body = authorised_get(*pinned_client(api), "account", token_, kAccountBodyCap);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().code, "transient");
}

// The cap is inclusive: a body of exactly cap bytes is returned whole, and one more byte gives
// invalid_response rather than a shortened body. A run of x is no JSON, so the size alone decides
// here.
TEST_F(AccountApiTest, BodiesAtAndPastTheirCaps) {
  for (const auto& [path, cap] : {std::pair{"account", kAccountBodyCap}, std::pair{"locations", kLocationsBodyCap}}) {
    SCOPED_TRACE(path);
    api_.script(path, {.body = std::string(cap, 'x')});
    auto at = get(path, cap);
    ASSERT_TRUE(at.has_value()) << at.error().message;
    EXPECT_EQ(at->size(), cap);
    api_.script(path, {.body = std::string(cap + 1, 'x')});
    auto past = get(path, cap);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().code, "invalid_response");
  }
}

// The real 20 s limit, once for each way a server can stall, side by side to keep the wait to one.
TEST_F(AccountApiTest, StallingServerEndsAtTheTwentySecondLimit) {
  api_.script("account", {.stall = ScriptedAnswer::Stall::before_status});
  api_.script("locations", {.body = R"([{"id":"a"}])", .stall = ScriptedAnswer::Stall::after_status});
  const auto start = std::chrono::steady_clock::now();
  auto client = pinned_client(api_.settings());
  auto before = std::async(std::launch::async, [&] { return authorised_get(*client, "account", token_, kAccountBodyCap); });
  auto after = std::async(std::launch::async, [&] { return authorised_get(*client, "locations", token_, kLocationsBodyCap); });
  auto no_status = before.get();
  auto no_body = after.get();
  const auto took = std::chrono::steady_clock::now() - start;
  // Released only after the time is taken, and before the first ASSERT can return with server
  // handlers still waiting.
  api_.server().release_stalls();
  ASSERT_FALSE(no_status.has_value());
  EXPECT_EQ(no_status.error().code, "transient");
  ASSERT_FALSE(no_body.has_value());
  EXPECT_EQ(no_body.error().code, "invalid_response");
  // The window also proves the overlap: one after the other, two waits of 20 s would take about 40
  // s.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 25s);
}

}  // namespace
}  // namespace vuvo::gateway
