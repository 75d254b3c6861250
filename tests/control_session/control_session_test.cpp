// The service's session call against a local TLS server standing for the control API: the pin, the
// bodies it sends, the status table of each mode, the answer-size and depth limits, the time limit and
// the certificate check. The host name below never resolves, so any request that arrives came through
// the pin.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "control_api/session.h"
#include "control_api/session_adapter.h"
#include "fixtures/freed_memory.h"
#include "fixtures/tls/tls_server.h"
#include "support/json_reply.h"

namespace vuvo {
namespace {

using namespace std::chrono_literals;
using control_api::SessionMode;

constexpr const char* kHost = "control.vuvo.invalid";

// The intent's control_ip is the pin: it leads a request for kHost to the local server. The hash
// is filler with the 64 characters of a SHA-256 in hex.
service_protocol::UpdateGuardIntent loopback_intent() {
  service_protocol::UpdateGuardIntent intent;
  intent.version = "2.0.0";
  intent.installer_sha256 = std::string(64, 'a');
  intent.control_ip = Ipv4{{127, 0, 0, 1}};
  return intent;
}

class ControlSession : public ::testing::Test {
 protected:
  // The real marker reader refuses loopback control addresses, so the intent comes from a stand-in
  // reader that still records which folder was asked.
  control_api::ServiceControlSession session(testing::TlsHost& host, std::chrono::milliseconds timeout = 12s) {
    // Port and CA file come from the host passed in, while the name stays kHost. A test can thus
    // offer a server whose certificate is trusted but made out to another name.
    control_api::ControlApi api{*connector_, {kHost, "/api/vpn-client/v1/", host.server.port(), host.ca_file}};
    // Both callbacks read fixture members when they are called, so a test changes the outcome by
    // setting boot_deny_ or intent_present_ before the exchange. They hold the fixture's this
    // pointer, so a session must not outlive the test.
    return control_api::ServiceControlSession(
        api, [this]() -> Result<bool> { return boot_deny_; },
        [this](const std::filesystem::path& dir) -> Result<service_protocol::UpdateGuardIntent> {
          asked_folder_ = dir;
          if (!intent_present_) return fail("update_marker_unavailable");
          return loopback_intent();
        },
        timeout);
  }
  void serve(int status, std::string body, std::string type = "application/json") {
    // The handler runs after serve has returned, so it keeps its own copies of status, body and
    // type.
    host_.server.on([status, body, type](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  // Builds a new session for each call, with the default limit of 12 seconds, so nothing carries
  // over between exchanges but the fixture's members.
  json::Reply exchange(SessionMode mode, std::string_view secret = "rt_secret") {
    return session(host_).exchange_control_session("/srv/vuvo", SecretText(secret), mode);
  }
  // Checks the fixed part of a refusal as well, so each test that compares a code also proves
  // version 1 and ok false. A reply without "error" gives an empty string, which then fails the
  // comparison.
  static std::string error_of(const json::Reply& reply) {
    EXPECT_EQ(reply["version"], 1);
    EXPECT_EQ(reply["ok"], false);
    return reply.value("error", "");
  }

  testing::TlsHost host_{kHost};
  // Owned by the fixture because the sessions built above work through it.
  std::unique_ptr<platform::HttpsConnector> connector_ = platform::make_https_connector();
  // The defaults let an exchange go ahead: boot deny is on and an intent is present. Tests switch
  // off one at a time.
  Result<bool> boot_deny_ = true;
  bool intent_present_ = true;
  std::filesystem::path asked_folder_;
};

TEST_F(ControlSession, RefreshPostsTheTokenAsReceivedThroughThePinAndPassesTheAnswerOn) {
  serve(200, R"({"access_token":"at_new","refresh_token":"rt_new","expires_in":900})");
  const json::Reply reply = exchange(SessionMode::refresh, " rt_secret ");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["version"], 1);
  EXPECT_EQ(reply["update_session"], (json::Reply{{"access_token", "at_new"}, {"expires_in", 900}, {"refresh_token", "rt_new"}}));
  EXPECT_EQ(asked_folder_, "/srv/vuvo");

  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/session/refresh");
  // The spaces around the token must survive, in contrast to login, which trims its key.
  EXPECT_EQ(seen[0].body, R"({"refresh_token":" rt_secret "})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The token travels in the body alone.
  EXPECT_EQ(seen[0].header("Authorization"), "");
  // The Host header names the control host and not the pinned address 127.0.0.1.
  EXPECT_EQ(seen[0].header("Host"), std::string(kHost) + ":" + std::to_string(host_.server.port()));
}

// The key literal is written in two pieces because a hex escape takes in every hex digit that
// follows: joined, "\xa0" would swallow the letters "abcd".
TEST_F(ControlSession, LoginSendsTheKeyWithUnicodeSpaceTrimmedAndTheFixedDeviceFields) {
  // A bare true is a complete JSON value, so the answer need not be an object to be passed on.
  serve(200, "true");
  // Leading space and no-break space, trailing tab and ideographic space; the inner space stays.
  const json::Reply reply = exchange(SessionMode::login, " \xc2\xa0" "abcd efgh\t\xe3\x80\x80");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["update_session"], true);
  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/session/key");
  // The body is compared as text, so the order of its fields counts too.
  EXPECT_EQ(seen[0].body, R"({"device_name":"ROZI VIR Windows","platform":"windows","vuvo_key":"abcd efgh"})");
}

TEST_F(ControlSession, MapsEachStatusByMode) {
  struct Case {
    SessionMode mode;
    int status;
    const char* code;
  };
  // Statuses 400 and 422 split the modes: login treats them as a rejected key, refresh as an
  // unavailable service. 401 and 403 are rejections in both, each with the code of its mode.
  const Case cases[] = {
      {SessionMode::refresh, 401, "session_refresh_rejected"}, {SessionMode::refresh, 403, "session_refresh_rejected"},
      {SessionMode::refresh, 400, "control_unavailable"},      {SessionMode::refresh, 422, "control_unavailable"},
      {SessionMode::refresh, 500, "control_unavailable"},      {SessionMode::login, 400, "session_login_rejected"},
      {SessionMode::login, 401, "session_login_rejected"},     {SessionMode::login, 403, "session_login_rejected"},
      {SessionMode::login, 422, "session_login_rejected"},     {SessionMode::login, 404, "control_unavailable"},
      {SessionMode::login, 503, "control_unavailable"},        {SessionMode::refresh, 199, "control_unavailable"},
  };
  // The 6000-byte body is over the 4096-byte answer limit and is not JSON, yet neither may turn
  // the result into "invalid_response".
  for (const Case& c : cases) {
    // A rejection may carry a long body: it is mapped by status alone.
    serve(c.status, std::string(6000, 'x'), "text/plain");
    EXPECT_EQ(error_of(exchange(c.mode)), c.code) << c.status;
  }
}

TEST_F(ControlSession, DoesNotFollowARedirect) {
  host_.server.on([](const httplib::Request& req, httplib::Response& res) {
    // The target would answer with a valid body, so following the redirect would show up as a
    // success and as a second request.
    if (req.path == "/elsewhere") {
      res.set_content("{}", "application/json");
      return;
    }
    res.status = 302;
    res.set_header("Location", "/elsewhere");
  });
  EXPECT_EQ(error_of(exchange(SessionMode::refresh)), "control_unavailable");
  EXPECT_EQ(host_.server.requests().size(), 1u);
}

TEST_F(ControlSession, HoldsTheAnswerTo4096BytesAndOneJsonValueOf128Levels) {
  // Two quotes and 4094 letters make exactly 4096 bytes, the largest answer allowed. One more
  // letter gives the 4097 bytes refused below.
  const std::string exact = "\"" + std::string(4094, 'a') + "\"";
  ASSERT_EQ(exact.size(), 4096u);
  serve(200, exact);
  const json::Reply passed = exchange(SessionMode::refresh);
  EXPECT_EQ(passed["ok"], true);
  EXPECT_EQ(passed["update_session"].get<std::string>().size(), 4094u);

  serve(200, "\"" + std::string(4095, 'a') + "\"");  // declared 4097
  EXPECT_EQ(error_of(exchange(SessionMode::refresh)), "invalid_response");

  // Without a declared length the 4097th byte decides.
  host_.server.on([](const httplib::Request&, httplib::Response& res) {
    // Chunked transfer sends no Content-Length, so the client can notice the excess only while it
    // reads.
    res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
      const std::string body = "\"" + std::string(4095, 'b') + "\"";
      sink.write(body.data(), body.size());
      sink.done();
      return true;
    });
  });
  EXPECT_EQ(error_of(exchange(SessionMode::refresh)), "invalid_response");

  // An empty code means the body must be accepted. Nesting passes at 128 levels and fails at 129.
  // The text with the NUL is built with its length of 10, since a plain C string would end after
  // "{}" and look valid.
  const std::pair<std::string, std::string> bodies[] = {
      {"{} \r\n", ""},  // white space may follow the value
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '[') + std::string(129, ']'), "invalid_response"},
      {"{} {}", "invalid_response"},
      {"not json", "invalid_response"},
      {"", "invalid_response"},
      {R"({"a":1,"a":2})", "invalid_response"},
      {std::string("{}\0{\"a\":1}", 10), "invalid_response"},  // a NUL does not end the answer
  };
  for (const auto& [body, code] : bodies) {
    serve(200, body);
    // The size cases above used refresh; running these through login shows that the answer checks
    // hold in that mode as well.
    const json::Reply reply = exchange(SessionMode::login);
    if (code.empty()) {
      EXPECT_EQ(reply["ok"], true) << body.substr(0, 20);
    } else {
      EXPECT_EQ(error_of(reply), code) << body.substr(0, 20);
    }
  }
}

TEST_F(ControlSession, RefusesBeforeAnyTrafficWithoutIntentOrBootDeny) {
  serve(200, "{}");
  intent_present_ = false;
  EXPECT_EQ(error_of(exchange(SessionMode::refresh)), "update_guard_required");
  // Put back so that from here on the boot deny state alone causes the refusal.
  intent_present_ = true;
  boot_deny_ = false;
  EXPECT_EQ(error_of(exchange(SessionMode::refresh)), "guard_unavailable");
  // A state that cannot be read counts the same as one that is off, and the inner code
  // "engine_unavailable" does not reach the reply.
  boot_deny_ = fail("engine_unavailable");
  EXPECT_EQ(error_of(exchange(SessionMode::login)), "guard_unavailable");
  EXPECT_TRUE(host_.server.requests().empty());

  // The service's real marker reader: an empty service folder has no intent.
  testing::TempFolder empty;
  control_api::ControlApi api{*connector_, {kHost, "/api/vpn-client/v1/", host_.server.port(), host_.ca_file}};
  // Boot deny is reported as on, which leaves the absent marker as the only ground for refusal.
  control_api::ServiceControlSession real(api, [] { return Result<bool>(true); });
  EXPECT_EQ(error_of(real.exchange_control_session(empty.path(), SecretText("rt"), SessionMode::refresh)),
            "update_guard_required");
  EXPECT_TRUE(host_.server.requests().empty());
}

TEST_F(ControlSession, EndsAStalledAnswerAtTheTimeLimit) {
  host_.server.on([this](const httplib::Request&, httplib::Response& res) {
    // The stall is longer than the 5 seconds allowed below, so only the 800 ms limit can end the
    // call in time.
    host_.server.stall(10s);
    res.set_content("{}", "application/json");
  });
  const auto start = std::chrono::steady_clock::now();
  const json::Reply reply = session(host_, 800ms).exchange_control_session("/srv", SecretText("rt"), SessionMode::refresh);
  const auto took = std::chrono::steady_clock::now() - start;
  // Comes after the time was taken, so letting the handler go cannot shorten the measured wait.
  host_.server.release_stalls();
  EXPECT_EQ(error_of(reply), "control_unavailable");
  // The lower bound shows that the call really waited and did not fail at once; it sits 100 ms
  // under the limit to allow for timer slack.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ControlSession, RefusesACertificateForAnotherName) {
  testing::TlsHost other{"other.vuvo.invalid"};
  other.server.on([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  const json::Reply reply = session(other).exchange_control_session("/srv", SecretText("rt"), SessionMode::refresh);
  EXPECT_EQ(error_of(reply), "control_unavailable");
  // No request was recorded, so the refusal came before the token was sent.
  EXPECT_TRUE(other.server.requests().empty());
}

TEST_F(ControlSession, ReachesTheDispatcherThroughItsInterfaceWithTheModeKept) {
  serve(200, "{}");
  auto inner = session(host_);
  control_api::DispatcherControlSession adapter(inner);
  manager::ControlSession& door = adapter;
  // The server answers both modes alike, so a mix-up in the adapter would still give ok here. Only
  // the two paths checked below can reveal it.
  EXPECT_EQ(door.exchange_control_session("/srv", SecretText("k"), manager::ControlSessionMode::login)["ok"], true);
  EXPECT_EQ(door.exchange_control_session("/srv", SecretText("t"), manager::ControlSessionMode::refresh)["ok"], true);
  const auto seen = host_.server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/vpn-client/v1/session/key");
  EXPECT_EQ(seen[1].path, "/api/vpn-client/v1/session/refresh");
}

// Read without making a copy: a comparison with a const char* would build a temporary value that
// holds the token.
bool holds(const json::Reply& v, std::string_view text) {
  // The type is tested first because get_ref throws on a value that is not a string.
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

TEST_F(ControlSession, TokensOfRequestAndAnswerLeaveNoCopyInFreedMemoryOnceTheReplyIsWiped) {
  // At 23 or 24 characters the tokens exceed the short-string buffers of the common standard
  // libraries, so copies land in heap blocks that can be searched once freed.
  constexpr std::string_view kSent = "rt_sent_0c4a9d2e7f1b3856";
  constexpr std::string_view kNewAccess = "at_new_7d1e5a9c3b0f2468";
  constexpr std::string_view kNewRefresh = "rt_new_2f6b8e0a4c9d1357";
  // Set up before the watch, because joining the strings frees temporaries that hold the tokens.
  // The refresh token sits inside an array, so the wipe has to go down through nested values.
  serve(200, R"({"access_token":")" + std::string(kNewAccess) + R"(","nested":[{"refresh_token":")" +
                 std::string(kNewRefresh) + R"("}],"expires_in":900})");
  testing::FreedMemoryWatch watch({kSent, kNewAccess, kNewRefresh});
  testing::FreedMemoryWatch::watch_this_thread();
  {
    // The inner scope destroys the reply before the last check, so its own storage is among the
    // freed blocks by then.
    json::Reply reply = exchange(SessionMode::refresh, kSent);
    ASSERT_TRUE(holds(reply["update_session"]["access_token"], kNewAccess));
    ASSERT_TRUE(holds(reply["update_session"]["nested"][0]["refresh_token"], kNewRefresh));
    EXPECT_EQ(watch.blocks_with_text(), 0u) << "a copy was freed during the exchange";
    json::wipe_reply_strings(reply);
    // A wiped field is still a string, now empty, and values that are not strings keep their
    // content.
    EXPECT_TRUE(holds(reply["update_session"]["access_token"], ""));
    EXPECT_EQ(reply["update_session"]["expires_in"], 900);
  }
  // Without this, a watch that saw no block at all would pass the next check for nothing.
  EXPECT_GT(watch.blocks_searched(), 0u);
  EXPECT_EQ(watch.blocks_with_text(), 0u) << "a token outlived the reply in freed memory";
}

TEST(ReplyWipe, EmptiesEveryStringOfTheAnswer) {
  testing::FreedMemoryWatch watch({"at_x_6a0c2e4f", "rt_y_9b1d3f5a"});
  testing::FreedMemoryWatch::watch_this_thread();
  {
    auto parsed = json::parse(R"({"access_token":"at_x_6a0c2e4f","nested":[{"refresh_token":"rt_y_9b1d3f5a"}],"n":1})");
    ASSERT_TRUE(parsed.has_value());
    // The parsed value lives beside the reply and is freed at the end of the same scope, so its
    // strings fall under the final check too, although only the reply is wiped explicitly.
    json::Reply reply = json::to_reply(*parsed);
    EXPECT_TRUE(holds(reply["nested"][0]["refresh_token"], "rt_y_9b1d3f5a"));
    json::wipe_reply_strings(reply);
    EXPECT_TRUE(holds(reply["access_token"], ""));
    EXPECT_TRUE(holds(reply["nested"][0]["refresh_token"], ""));
    EXPECT_EQ(reply["n"], 1);
  }
  // Emptied strings are not enough: the bytes they held must be gone before the storage is freed.
  EXPECT_GT(watch.blocks_searched(), 0u);
  EXPECT_EQ(watch.blocks_with_text(), 0u);
}

}  // namespace
}  // namespace vuvo
