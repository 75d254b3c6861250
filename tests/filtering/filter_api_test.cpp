// The filter profile API client against the fixture server: status mapping, body limits, headers,
// the preconditions and the certificate check under the address pin.
#include <gtest/gtest.h>

#include "filter_fixture.h"
#include "support/json.h"

namespace vuvo::testing {
namespace {

using filtering::ApiMethod;
using filtering::call_filter_profile_api;

// Builds the filter state by hand and calls the API client directly, without the activation and
// renewal logic around it.
class FilterApiTest : public FilterTest {
 protected:
  // Fills in the three things a call needs: intent, access token and client. Tests remove one of
  // them from a fresh state to see which error results.
  filtering::FilterState ready_state() {
    filtering::FilterState state;
    state.intent = sample_intent();
    state.access_token = access_token();
    state.client = std::move(*filtering::build_filter_api_client(*connector, settings_for(server), std::nullopt));
    return state;
  }
  // The defaults describe a POST with neither body nor revision, the form the ensure and rotate
  // calls take.
  Result<service_protocol::FilterProfileReply> call(const filtering::FilterState& state, std::string_view path,
                                                    ApiMethod method = ApiMethod::post,
                                                    std::optional<Categories> body = std::nullopt,
                                                    std::optional<std::uint64_t> revision = std::nullopt) {
    return call_filter_profile_api(state, settings_for(server), path, method, body, revision);
  }
  // Folds success and failure into one string, so a table row needs a single expected value.
  std::string code(const Result<service_protocol::FilterProfileReply>& r) { return r ? "ok" : r.error().code; }
};

// One state, and so one client, goes through the whole table: an error reply must leave it usable
// for the next call. A 204 counts as a failure although it is a 2xx status, and so does a
// redirect.
TEST_F(FilterApiTest, MapsEveryStatusToItsCode) {
  const std::pair<int, const char*> table[] = {{401, "session_rejected"},    {403, "session_rejected"},
                                               {412, "profile_conflict"},    {429, "profile_rate_limited"},
                                               {402, "profile_unavailable"}, {404, "profile_unavailable"},
                                               {500, "profile_unavailable"}, {204, "profile_unavailable"},
                                               {302, "profile_unavailable"}};
  auto state = ready_state();
  for (const auto& [status, expected] : table) {
    server.with([&](FilterServerKnobs& k) { k.status["/profile/ensure"] = status; });
    EXPECT_EQ(code(call(state, filtering::kEnsurePath)), expected) << status;
  }
  // With the forced statuses gone the same client succeeds, which shows that the errors came from
  // the statuses and not from the setup.
  server.with([](FilterServerKnobs& k) { k.status.clear(); });
  EXPECT_EQ(code(call(state, filtering::kEnsurePath)), "ok");
}

TEST_F(FilterApiTest, ChecksTheReplyRecordAndItsSize) {
  auto state = ready_state();
  // Produces a valid reply of an exact size. It dumps the record with an empty padding field to
  // measure it, then fills that field with the difference; 'p' needs no JSON escaping, so each
  // character adds one byte. A target of 0 leaves the padding empty.
  const auto ok_body = [&](std::size_t pad_to) {
    json::Record r;
    r["profile_id"] = "profile_0123456789abcdef0123456789abcdef";
    r["categories"] = categories_to_record(Categories{});
    r["revision"] = 3;
    r["doh_url"] = server.doh_url();
    r["expires_at"] = "2030-01-01T00:00:00Z";
    r["filters_available"] = true;
    r["credential_active"] = false;
    r["padding"] = "";
    std::string text = json::dump(r);
    if (pad_to > text.size()) r["padding"] = std::string(pad_to - text.size(), 'p');
    return json::dump(r);
  };
  // Changes one key of the valid reply: a null value erases the key, another value replaces it.
  const auto edited = [&](const std::string& key, const json::Record& value) {
    auto r = json::Record::parse(ok_body(0));
    if (value.is_null()) {
      r.erase(key);
    } else {
      r[key] = value;
    }
    return json::dump(r);
  };
  // Same length as the real URL and still well formed, with just the last character changed.
  std::string doh = server.doh_url();
  doh.back() = 'x';
  // The body limit is inclusive: 16,384 bytes pass and one more fails. The base reply has no
  // dns_token, so its absence is allowed, while credential_active is required. Revision 0 is
  // refused, and so is a profile_id that is one digit short or has a misspelt prefix.
  const std::pair<std::string, const char*> table[] = {
      {ok_body(16'384), "ok"},
      {ok_body(16'385), "invalid_profile"},
      {edited("dns_token", nullptr), "ok"},
      {edited("credential_active", nullptr), "invalid_profile"},
      {edited("doh_url", doh), "invalid_profile"},
      {edited("revision", 0), "invalid_profile"},
      {edited("profile_id", "profile_0123456789abcdef0123456789abcde"), "invalid_profile"},
      {edited("profile_id", "profilX_0123456789abcdef0123456789abcdef"), "invalid_profile"},
      {"{\"profile_id\":", "invalid_profile"},
  };
  for (const auto& [body, expected] : table) {
    server.with([&](FilterServerKnobs& k) { k.body["/profile"] = body; });
    // Prints just the start of the body, since a padded one would flood the failure output.
    EXPECT_EQ(code(call(state, filtering::kProfilePath, ApiMethod::get)), expected) << body.substr(0, 120);
  }
}

TEST_F(FilterApiTest, SendsTheHeadersAndBodyOfEachCall) {
  auto state = ready_state();
  Categories wanted;
  wanted.malware = true;
  wanted.social_media = true;
  // The revision travels as a quoted If-Match value, so 7 becomes "7" with the quotes included.
  ASSERT_EQ(code(call(state, filtering::kProfilePath, ApiMethod::put, wanted, 7)), "ok");
  ASSERT_EQ(code(call(state, filtering::kRotatePath)), "ok");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/api/v1/profile");
  EXPECT_EQ(seen[0].header("If-Match"), "\"7\"");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The body names the false categories as well as the true ones, and the exact string also fixes
  // their order.
  EXPECT_EQ(seen[0].body,
            R"({"ads":false,"tracking":false,"malware":true,"gambling":false,"adult_content":false,"social_media":true})");
  for (const SeenRequest& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(43, 'T'));
    EXPECT_EQ(r.header("X-Vuvo-Installation-ID"), std::string(64, 'a'));
    EXPECT_EQ(r.header("Accept"), "application/json");
  }
  EXPECT_EQ(seen[1].path, "/api/v1/profile/rotate-dns-token");
  // This call has neither revision nor body, so it carries neither of the two headers.
  EXPECT_EQ(seen[1].header("If-Match"), "");
  EXPECT_EQ(seen[1].header("Content-Type"), "");
  // The same connection serves both calls.
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
}

TEST_F(FilterApiTest, MissingPreconditionsSendNothing) {
  // This state lacks intent, token and client alike, yet the code differs from the one for a
  // missing token: the intent is checked before the token.
  filtering::FilterState none;
  EXPECT_EQ(code(call(none, filtering::kEnsurePath)), "profile_unavailable");
  auto no_token = ready_state();
  no_token.access_token.reset();
  EXPECT_EQ(code(call(no_token, filtering::kEnsurePath)), "session_unavailable");
  auto no_client = ready_state();
  no_client.client.reset();
  EXPECT_EQ(code(call(no_client, filtering::kEnsurePath)), "dns_unavailable");
  // Covers the three calls together: a failed precondition is found before a request goes out.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(FilterApiTest, RefusesAServerWhoseCertificateIsNotForTheApiHost) {
  FilterServer impostor("other.test");
  // Starts from the good server's settings and changes just the port, so the certificate name is
  // what differs.
  auto settings = settings_for(server);
  settings.api_port = impostor.port();  // the pin leads to a server with another name's certificate
  filtering::FilterState state;
  state.intent = sample_intent();
  state.access_token = access_token();
  state.client = std::move(*filtering::build_filter_api_client(*connector, settings, std::nullopt));
  auto r = call_filter_profile_api(state, settings, filtering::kEnsurePath, ApiMethod::post, std::nullopt, std::nullopt);
  EXPECT_EQ(code(r), "profile_unavailable");
  // The handshake fails before HTTP begins, so the impostor receives neither the request nor the
  // bearer token.
  EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace vuvo::testing
