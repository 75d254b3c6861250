// The HTTPS client against a real local TLS server with an authority made for the test.
#include "platform/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixtures/tls/tls_server.h"

namespace vuvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TlsHost;

// A name no resolver knows: the only way to reach the server is the pin.
constexpr const char* kHost = "control.vuvo.invalid";

// Gives each test its own TLS server, authority and connector. A test installs a handler with
// host_.server.on, changes a copy of settings() where it needs to, sends through client(), then
// reads what arrived from host_.server.requests().
class HttpsClientTest : public ::testing::Test {
 protected:
  // Describes a connection that should succeed, so a test can break one field and know that field
  // caused the failure. The port is read from the running server, and the tests about time pass
  // their own limit instead of the 5 s default.
  HttpsClientSettings settings(std::chrono::milliseconds total = 5s) const {
    HttpsClientSettings s;
    s.host = kHost;
    s.port = host_.server.port();
    s.pinned_address = "127.0.0.1";
    s.ca_file = host_.ca_file;
    s.total_timeout = total;
    return s;
  }
  // The caller owns the client. In client(s)->send(...) it is destroyed at the end of that
  // statement, so a test that sends several requests over one client must keep the pointer.
  std::unique_ptr<HttpsClient> client(const HttpsClientSettings& s) {
    auto c = connector_->open(s);
    EXPECT_TRUE(c.has_value()) << c.error().message;
    return std::move(*c);
  }

  TlsHost host_{kHost};
  std::unique_ptr<HttpsConnector> connector_ = make_https_connector();
};

TEST_F(HttpsClientTest, PinnedNameReachesLoopbackAndSendsTokenBodyAndHeaders) {
  host_.server.on([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Answer", "yes");
    res.set_content("{\"ok\":true}", "application/json");
  });
  auto c = client(settings());
  // The request holds only pointers to the token and the body, so both must stay alive until send
  // returns.
  const SecretText token("tok_abc");
  const SecretText body("{\"location_id\":\"loc_1\"}");
  HttpsRequest req;
  req.method = "POST";
  req.path = "/api/vpn-client/v1/configuration";
  req.bearer_token = &token;
  req.body = &body;
  req.content_type = "application/json";
  req.headers.push_back({"X-Vuvo-Installation-ID", "abc123"});
  auto res = c->send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body.view(), "{\"ok\":true}");
  EXPECT_EQ(res->content_length, 11u);
  bool saw_answer = false;
  // The server set "X-Answer", but the client hands header names back in lower case, so the
  // comparison uses "x-answer".
  for (const auto& h : res->headers) saw_answer |= h.name == "x-answer" && h.value == "yes";
  EXPECT_TRUE(saw_answer);

  const auto seen = host_.server.requests();
  // Stops before seen[0] is read, which would be out of bounds if no request had arrived.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/configuration");
  EXPECT_EQ(seen[0].body, "{\"location_id\":\"loc_1\"}");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok_abc");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Vuvo-Installation-ID"), "abc123");
  EXPECT_EQ(seen[0].header("Host"), std::string(kHost) + ":" + std::to_string(host_.server.port()));
}

TEST_F(HttpsClientTest, WithoutThePinTheNameIsNotReachable) {
  auto s = settings();
  s.pinned_address.reset();
  auto res = client(s)->send(HttpsRequest{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "send_failed");
  // An empty list shows that the failure came before any request reached the server, not from a
  // bad answer.
  EXPECT_TRUE(host_.server.requests().empty());
}

TEST_F(HttpsClientTest, CertificateForAnotherNameIsRefused) {
  TlsHost other("other.vuvo.invalid");
  // Port and authority both move to the other server while the host stays kHost. The chain then
  // verifies, which leaves the name check as the only reason to refuse.
  auto s = settings();
  s.port = other.server.port();
  s.ca_file = other.ca_file;  // trusted authority, wrong name
  auto res = client(s)->send(HttpsRequest{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "send_failed");
  EXPECT_TRUE(other.server.requests().empty());
}

// The reverse of the test above: the name matches and the pin reaches the server, so only the
// check against the authority file can fail.
TEST_F(HttpsClientTest, CertificateFromUntrustedAuthorityIsRefused) {
  TlsHost stranger(kHost);  // same name, its own authority
  auto s = settings();
  s.port = stranger.server.port();  // our authority file, the stranger's server
  auto res = client(s)->send(HttpsRequest{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "send_failed");
  EXPECT_TRUE(stranger.server.requests().empty());
}

TEST_F(HttpsClientTest, RedirectIsHandedBackNotFollowed) {
  // A client that followed the redirect would show it twice: by status 200 in place of 302, and by
  // a second request in the server's list.
  host_.server.on([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/start") {
      res.set_redirect("/elsewhere");
    } else {
      res.set_content("followed", "text/plain");
    }
  });
  HttpsRequest req;
  req.path = "/start";
  auto res = client(settings())->send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 302);
  ASSERT_EQ(host_.server.requests().size(), 1u);
}

TEST_F(HttpsClientTest, BodyCapHoldsAtTheBoundary) {
  // The handler captures size by reference and reads it for each request, so changing it between
  // sends changes the next answer without a new handler.
  std::size_t size = 0;
  host_.server.on([&size](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(size, 'a'), "text/plain");
  });
  auto c = client(settings());
  HttpsRequest req;
  req.max_body_bytes = 4096;
  // The cap is inclusive: 4096 bytes under a cap of 4096 arrive whole, and one byte more turns the
  // result into an error.
  size = 4096;
  auto at_cap = c->send(req);
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), 4096u);
  size = 4097;
  auto over = c->send(req);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, "response_too_large");
}

TEST_F(HttpsClientTest, ChunkedBodyOverTheCapIsCutOff) {
  host_.server.on([](const httplib::Request&, httplib::Response& res) {
    // A chunked answer declares no length, so the cap can only be enforced by counting what
    // arrives. The handler offers 100 chunks of 1000 bytes, and the 66th takes the total to
    // 66,000, past the cap of 65,536.
    res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
      const std::string chunk(1000, 'b');
      for (int i = 0; i < 100; ++i) sink.write(chunk.data(), chunk.size());
      sink.done();
      return true;
    });
  });
  HttpsRequest req;
  req.max_body_bytes = 65'536;
  auto res = client(settings())->send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "response_too_large");
}

TEST_F(HttpsClientTest, DeclaredLengthOverTheCapIsRefusedBeforeTheBody) {
  // The server declares more than the cap and then sends nothing: the client must not wait.
  host_.server.on([this](const httplib::Request&, httplib::Response& res) {
    // The declared length is one byte over the cap, so the header alone is enough to refuse the
    // answer.
    res.set_content_provider(4097, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink&) {
      host_.server.stall();
      return false;
    });
  });
  HttpsRequest req;
  req.max_body_bytes = 4096;
  const auto start = std::chrono::steady_clock::now();
  auto res = client(settings(10s))->send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "response_too_large");
  // The client may wait 10 s in total, so an end within 3 s shows that the declared length caused
  // the refusal and not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpsClientTest, ErrorBodyIsKeptUpToTheCapWithItsStatus) {
  host_.server.on([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(std::string(10'000, 'e'), "text/plain");
  });
  HttpsRequest req;
  // An error status is treated differently from a success: 10,000 bytes over a cap of 100 is not
  // response_too_large. The first 100 bytes are returned with the status, and body_complete is
  // false to mark the cut.
  req.max_body_bytes = 100;
  auto res = client(settings())->send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body.size(), 100u);
  EXPECT_FALSE(res->body_complete);
}

TEST_F(HttpsClientTest, StalledAnswerEndsAtTheTimeLimit) {
  host_.server.on([this](const httplib::Request&, httplib::Response& res) {
    host_.server.stall();
    res.set_content("late", "text/plain");
  });
  const auto start = std::chrono::steady_clock::now();
  auto res = client(settings(700ms))->send(HttpsRequest{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "send_failed");
  // The lower bound shows that the client really waited for its 700 ms limit and did not fail at
  // once for another reason. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 3s);
}

TEST_F(HttpsClientTest, RequestTimeoutShorterThanClientsHolds) {
  host_.server.on([this](const httplib::Request&, httplib::Response& res) {
    host_.server.stall();
    res.set_content("late", "text/plain");
  });
  HttpsRequest req;
  // The shorter limit must win. If the client's 20 s applied instead, the 3 s bound below would
  // fail.
  req.timeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto res = client(settings(20s))->send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(HttpsClientTest, BodyStalledAfterSuccessStatusIsReadFailure) {
  host_.server.on([this](const httplib::Request&, httplib::Response& res) {
    // Four of 100 declared bytes are sent before the stall. The status has arrived by then, so the
    // code is read_failed, whereas a stall before any answer gives send_failed.
    res.set_content_provider(100, "text/plain", [this](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("half", 4);
      host_.server.stall();
      return false;
    });
  });
  auto res = client(settings(800ms))->send(HttpsRequest{});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "read_failed");
}

TEST_F(HttpsClientTest, OneClientReusesItsConnection) {
  host_.server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto c = client(settings());
  ASSERT_TRUE(c->send(HttpsRequest{}).has_value());
  ASSERT_TRUE(c->send(HttpsRequest{}).has_value());
  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The server sees the client's source port, and an equal port on both requests means that the
  // second travelled over the same TCP connection.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(HttpsClientTest, MalformedSettingsAndRequestsAreRefused) {
  auto s = settings();
  // The pin must be a bare address. One with a port is refused by open(), before there is a client
  // to send with.
  s.pinned_address = "127.0.0.1:443";
  EXPECT_EQ(connector_->open(s).error().code, "https_unavailable");
  s = settings();
  // A host containing colons is refused in the same way, so extra fields cannot be carried inside
  // the name.
  s.host = "control.vuvo.invalid:1:127.0.0.2";
  EXPECT_EQ(connector_->open(s).error().code, "https_unavailable");

  auto c = client(settings());
  // Written out as it stands, this token would end the Authorization line at the CR LF and add a
  // header of its own.
  const SecretText bad_token("abc\r\nX-Injected: 1");
  HttpsRequest req;
  req.bearer_token = &bad_token;
  auto res = c->send(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().code, "invalid_request");
  // The error message must not repeat any of the token, since messages may be printed, as these
  // tests do.
  EXPECT_EQ(res.error().message.find("abc"), std::string::npos);
  // Starting from a fresh request drops the bad token, so the line feed in the header value is the
  // only thing left to refuse.
  req = HttpsRequest{};
  req.headers.push_back({"X-Ok", "a\nb"});
  EXPECT_EQ(c->send(req).error().code, "invalid_request");
  EXPECT_TRUE(host_.server.requests().empty());
}

TEST_F(HttpsClientTest, BindsToTheLocalAddress) {
  host_.server.on([](const httplib::Request& req, httplib::Response& res) {
    // Echoing the peer address lets the test see which local address the connection really came
    // from.
    res.set_content(req.remote_addr, "text/plain");
  });
  auto s = settings();
  s.local_address = "127.0.0.1";
  auto res = client(s)->send(HttpsRequest{});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body.view(), "127.0.0.1");
  s.local_address = "192.0.2.77";  // not an address of this machine
  // A well-formed address that the machine does not have passes open() and fails only when the
  // connection is made.
  EXPECT_EQ(client(s)->send(HttpsRequest{}).error().code, "send_failed");
}

// The interface binding holds with the local address; a request that cannot leave through the named
// interface fails rather than take another way.
TEST_F(HttpsClientTest, BindsToTheInterface) {
  host_.server.on([](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });
  auto s = settings();
  s.local_address = "127.0.0.1";
  s.interface_name = "lo";
  auto res = client(s)->send(HttpsRequest{});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body.view(), "127.0.0.1");
  // The two bad names fail at different stages: this one is well formed, so open() accepts it and
  // send fails, while "a/b" is refused by open() itself.
  s.interface_name = "vuvo-none0";  // no such interface
  EXPECT_EQ(client(s)->send(HttpsRequest{}).error().code, "send_failed");
  s.interface_name = "a/b";
  EXPECT_EQ(connector_->open(s).error().code, "https_unavailable");
}

}  // namespace
}  // namespace vuvo::platform
