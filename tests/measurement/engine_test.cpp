// The measurement engine without a network: input rules, the response policy, the download budgets
// with a scripted HTTP client on a moved clock, and the counting outer transport over a fake socket.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "fixtures/fake_clock.h"
#include "measurement.h"

namespace vuvo::measurement {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

constexpr std::int64_t kMiB = 1024 * 1024;
// The read size the expectations assume for download(). The scripted body fills whatever span it
// is given, so 64 MiB takes 2,048 reads.
constexpr std::size_t kRead = 32 * 1024;

// ---- input rules ----

Input good_input() {
  // Valid as it stands, so a case that changes one field shows the effect of that field alone. The
  // token has the shortest accepted length, 16 bytes, and the grant expires 600 s after the fake
  // clock's start.
  Input in;
  in.private_key = SecretText(std::string(64, 'a'));
  in.public_key = std::string(64, 'b');
  in.endpoint = "198.51.100.1:51820";
  in.address = "10.77.0.2";
  in.dns = {"10.77.0.1"};
  in.token = SecretText(std::string(16, 't'));
  in.grant_expires_at = 1'700'000'600;
  return in;
}

TEST(InputRules, RefuseEachExcludedFormAndPassTheEdgesThatAreAllowed) {
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    bool valid;
  } cases[] = {
      {"good", [](Input&) {}, true},
      {"endpoint 10/8", [](Input& i) { i.endpoint = "10.1.2.3:51820"; }, false},
      {"endpoint 172.16/12", [](Input& i) { i.endpoint = "172.31.0.1:51820"; }, false},
      {"endpoint 172.32 is public", [](Input& i) { i.endpoint = "172.32.0.1:51820"; }, true},
      {"endpoint 192.168/16", [](Input& i) { i.endpoint = "192.168.1.1:51820"; }, false},
      {"endpoint loopback", [](Input& i) { i.endpoint = "127.0.0.1:51820"; }, false},
      {"endpoint link-local", [](Input& i) { i.endpoint = "169.254.1.1:51820"; }, false},
      {"endpoint multicast", [](Input& i) { i.endpoint = "224.0.0.1:51820"; }, false},
      {"endpoint 0.0.0.0", [](Input& i) { i.endpoint = "0.0.0.0:51820"; }, false},
      {"endpoint broadcast", [](Input& i) { i.endpoint = "255.255.255.255:51820"; }, false},
      {"endpoint port 0", [](Input& i) { i.endpoint = "198.51.100.1:0"; }, false},
      {"endpoint port 65536", [](Input& i) { i.endpoint = "198.51.100.1:65536"; }, false},
      {"endpoint IPv6", [](Input& i) { i.endpoint = "[2001:db8::1]:51820"; }, false},
      {"endpoint mapped IPv6", [](Input& i) { i.endpoint = "[::ffff:198.51.100.1]:51820"; }, false},
      {"endpoint port with a leading zero passes the rule",
       [](Input& i) { i.endpoint = "198.51.100.1:051820"; }, true},
      {"address 0.0.0.0", [](Input& i) { i.address = "0.0.0.0"; }, false},
      {"address loopback", [](Input& i) { i.address = "127.0.0.1"; }, true},
      {"address with a prefix", [](Input& i) { i.address = "10.77.0.2/32"; }, false},
      {"uppercase key", [](Input& i) { i.public_key = std::string(64, 'B'); }, false},
      {"63-digit key", [](Input& i) { i.private_key = SecretText(std::string(63, 'a')); }, false},
      {"65-digit key", [](Input& i) { i.public_key = std::string(65, 'b'); }, false},
      {"preshared key given", [](Input& i) { i.preshared_key = SecretText(std::string(64, 'c')); }, true},
      {"preshared key short", [](Input& i) { i.preshared_key = SecretText(std::string(10, 'c')); }, false},
      {"token 15 bytes", [](Input& i) { i.token = SecretText(std::string(15, 't')); }, false},
      {"token 1024 bytes", [](Input& i) { i.token = SecretText(std::string(1024, '~')); }, true},
      {"token 1025 bytes", [](Input& i) { i.token = SecretText(std::string(1025, 't')); }, false},
      {"token with a space", [](Input& i) { i.token = SecretText("abcdefgh ijklmnop"); }, false},
      {"token beyond ASCII", [](Input& i) { i.token = SecretText("abcdefghijklmnop\xc3\xa9"); }, false},
      {"no dns", [](Input& i) { i.dns.clear(); }, false},
      {"five dns",
       [](Input& i) {
         // Each address would pass alone, so it is the number of servers that gets the list
         // refused.
         i.dns = {"1.1.1.1", "1.1.1.2", "1.1.1.3", "1.1.1.4", "1.1.1.5"};
       },
       false},
      {"dns loopback", [](Input& i) { i.dns = {"127.0.0.53"}; }, false},
      {"dns multicast", [](Input& i) { i.dns = {"239.1.1.1"}; }, false},
      {"dns 0.0.0.0", [](Input& i) { i.dns = {"0.0.0.0"}; }, false},
      {"dns broadcast passes", [](Input& i) { i.dns = {"255.255.255.255"}; }, true},
      {"dns private passes",
       [](Input& i) {
         // Both ranges are refused for the endpoint. For a resolver they have to pass, as the
         // valid input itself uses 10.77.0.1.
         i.dns = {"10.64.0.1", "192.168.0.1"};
       },
       true},
  };
  for (const auto& c : cases) {
    Input in = good_input();
    c.change(in);
    EXPECT_EQ(in.Validate().has_value(), c.valid) << c.name;
  }
}

TEST(InputRules, GrantExpiringThisSecondEndsTheRunBeforeAnythingIsBuilt) {
  FakeClock clock;  // Unix second 1,700,000,000
  platform::SystemRandom random;
  const Signal cancel(clock);
  // The first value equals the clock's current second, so an expiry counts as passed once its
  // second is reached. Zero and negative values take the same path as any other past time.
  for (const std::int64_t grant : {std::int64_t{1'700'000'000}, std::int64_t{0}, std::int64_t{-1}}) {
    Input in = good_input();
    in.grant_expires_at = grant;
    const Result r = measurement::Run(
        cancel, [](std::string_view) {}, in, RunSettings{"h", ""}, clock, random);
    EXPECT_EQ(r.error, "grant_expired");
    // The line is compared byte for byte, so a moved key, a new key or 0 in place of 0.0 fails
    // here. Texts that are empty, such as stop_reason, have no key at all.
    EXPECT_EQ(
        r.to_line(),
        "{\"status\":\"failed\",\"error\":\"grant_expired\",\"received_bytes\":0,\"measured_bytes\":0,"
        "\"seconds\":0.0,\"mbps\":0.0,\"mbitps\":0.0,\"setup_ms\":0.0,\"handshake_ms\":0.0,\"dns_ms\":0.0,"
        "\"tcp_ms\":0.0,\"tls_ms\":0.0,\"handshake_verified\":false,\"outer_tx_bytes\":0,"
        "\"outer_rx_bytes\":0,\"request_count\":0,\"payload_setup_ms\":0.0,\"warmup_bytes\":0}");
  }
}

TEST(InputRules, TheRunEndsAtTheGrantsExpiryOrItsLimitWhicheverIsFirstForEveryExpiry) {
  // Starting 400 ms into a second, a grant 10 s ahead leaves 10 - 0.4 = 9.6 s. One 80 s ahead
  // leaves 79.6 s, still under the 80 s limit; one 81 s ahead would leave 80.6 s, so the limit
  // wins.
  FakeClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000) + 400ms));
  const auto mono = clock.monotonic_now();
  const struct {
    // 9,300,000,000 s are 9.3e18 ns, just above the signed 64-bit maximum of about 9.22e18.
    // Converted without a check, such an expiry could wrap into the past and end the run at once.
    std::int64_t grant;
    std::chrono::nanoseconds after;
  } cases[] = {
      {1'700'000'010, 9600ms},  // the expiry is a whole second; the clock is 400 ms into its second
      {1'700'000'080, 79600ms},
      {1'700'000'081, 80s},
      {1'700'000'000, 0ns},  // already passed: now or earlier
      // Beyond what the system clock's nanoseconds hold: still the run limit, not a wrapped time.
      {9'300'000'000, 80s},
      {10'000'000'000, 80s},
      {std::numeric_limits<std::int64_t>::max(), 80s},
      {std::numeric_limits<std::int64_t>::min(), 0ns},
  };
  for (const auto& c : cases) {
    // The expiry is wall-clock time but the deadline is on the monotonic clock. The fake clock
    // stands still between the two readings, so the difference is exact.
    const auto after = run_deadline(clock, c.grant) - mono;
    if (c.after == 0ns)
      EXPECT_LE(after, 0ns) << c.grant;
    else
      EXPECT_EQ(after, c.after) << c.grant;
  }
}

TEST(ResultLine, KeepsTheKeyOrderAndLeavesOutEmptyTexts) {
  Result r;
  r.status = "completed";
  r.stop_reason = "time_budget";
  r.http_version = "HTTP/1.1";
  const std::string line = r.to_line();
  EXPECT_EQ(line.find("\"error\""), std::string::npos);
  EXPECT_EQ(line.find("cloudflare_location"), std::string::npos);
  EXPECT_LT(line.find("request_count"), line.find("stop_reason"));
  EXPECT_LT(line.find("stop_reason"), line.find("http_version"));
  EXPECT_LT(line.find("http_version"), line.find("payload_setup_ms"));
  // 1,234,999 ns are 1,234.999 microseconds. The fraction is cut off and not rounded, giving 1,234
  // microseconds or 1.234 ms; rounding would give 1.235.
  EXPECT_EQ(whole_microsecond_ms(1'234'999ns), 1.234);
}

// Member names match in either case and an unknown member is ignored, but the values must match
// exactly. 67108864.0 is refused although it equals the expected number, because it is not written
// as an integer.
TEST(HealthAndHeaders, AcceptOnlyTheExpectedAnswer) {
  const std::string good =
      R"({"Service":"vuvo-speedtest","Version":"0.1.0","Status":"ok","max_download_bytes":67108864})";
  struct Case {
    int status;
    std::string body;
    bool accepted;
  } cases[] = {
      {200, good, true},
      {503, good, false},
      {200,
       R"({"service":"vuvo-speedtest","version":"0.1.0","status":"ok","max_download_bytes":67108864,"x":1})",
       true},
      {200, R"({"Service":"vuvo-speedtest","Version":"0.1.1","Status":"ok","max_download_bytes":67108864})",
       false},
      {200, R"({"Service":"vuvo-speedtest","Version":"0.1.0","Status":"ok","max_download_bytes":67108863})",
       false},
      {200, R"({"Service":"vuvo-speedtest","Version":"0.1.0","Status":"ok","max_download_bytes":67108864.0})",
       false},
      {200, R"({"Service":"vuvo-speedtest","Version":"0.1.0","Status":"ok"})", false},
      {200, R"({"Service":1,"Version":"0.1.0","Status":"ok","max_download_bytes":67108864})", false},
      {200, "not json", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(health_accepted(c.status, c.body), c.accepted) << c.status << " " << c.body;

  // The code is what follows the one dash, and it has to be three letters long. A fourth letter, a
  // second dash or no dash gives an empty text and not an error.
  EXPECT_EQ(cloudflare_location_of("8f1c2d3e4a5b6c7d-FRA"), "FRA");
  EXPECT_EQ(cloudflare_location_of("8f1c2d3e4a5b6c7d-FRAX"), "");
  EXPECT_EQ(cloudflare_location_of("8f1c-FRA-X"), "");
  EXPECT_EQ(cloudflare_location_of("no dash"), "");
  EXPECT_EQ(cloudflare_location_of(std::string(96, 'a') + "-FRA"), "");  // 100 bytes
  // 95 + 4 = 99 bytes still pass; one byte more and the value is ignored.
  EXPECT_EQ(cloudflare_location_of(std::string(95, 'a') + "-FRA"), "FRA");

  EXPECT_TRUE(handshake_in_dump("public_key=ab\nlast_handshake_time_sec=1700000000\n"));
  EXPECT_FALSE(handshake_in_dump("last_handshake_time_sec=5\nlast_handshake_time_sec=0\n"))
      << "the last line decides";
  // A time that is not a number counts as no handshake, and so does a dump without the line.
  EXPECT_FALSE(handshake_in_dump("last_handshake_time_sec=x\n"));
  EXPECT_FALSE(handshake_in_dump("tx_bytes=5\n"));
}

// ---- response policy ----

HttpResponse response(int status, std::vector<std::pair<std::string, std::string>> headers,
                      std::optional<std::int64_t> length) {
  // The body stays unset, so a 429 built here gives the policy no error text to read, and it must
  // still settle on a code: rate_limited.
  HttpResponse r;
  r.status = status;
  r.protocol = "HTTP/1.1";
  r.headers = std::move(headers);
  r.content_length = length;
  return r;
}

TEST(ResponsePolicy, RefusesWhatTheHostsPolicyForbids) {
  FakeClock clock;
  const Signal s(clock);
  const std::int64_t n = 1000;
  using H = std::vector<std::pair<std::string, std::string>>;
  // The pair of headers that is admitted. The other cases copy or vary it, so a refusal can be
  // traced to the one part that differs.
  const H ok_headers{{"Content-Type", "application/octet-stream"},
                     {"Cache-Control", "no-store, no-transform"}};
  struct Case {
    const char* name;
    HttpResponse r;
    const char* code;
  };
  std::vector<Case> cases;
  cases.push_back({"admitted", response(200, ok_headers, n), ""});
  cases.push_back({"type with a parameter",
                   response(200,
                            {{"Content-Type", " application/octet-stream ; x=1"},
                             {"Cache-Control", "no-store,no-transform"}},
                            n),
                   ""});
  // The media type is compared with case, unlike the cache directives, which also pass in
  // capitals. Before the comparison the parameter and the spaces around the type are dropped, as
  // the case above shows.
  cases.push_back(
      {"type in other case",
       response(200,
                {{"Content-Type", "Application/Octet-Stream"}, {"Cache-Control", "no-store, no-transform"}},
                n),
       "invalid_response"});
  cases.push_back({"no length", response(200, ok_headers, std::nullopt), "invalid_response"});
  // The declared length must equal the requested one; a larger one is not good enough.
  cases.push_back({"other length", response(200, ok_headers, n + 1), "invalid_response"});
  HttpResponse decompressed = response(200, ok_headers, n);
  // Headers and length are right here, so the flag alone causes the refusal. After decompression
  // the bytes read would no longer be the bytes that crossed the link.
  decompressed.decompressed = true;
  cases.push_back({"decompressed", std::move(decompressed), "invalid_response"});
  H gzip = ok_headers;
  gzip.emplace_back("Content-Encoding", "gzip");
  cases.push_back({"gzip", response(200, gzip, n), "compression_rejected"});
  H identity = ok_headers;
  // identity means that no coding was applied, so the header may be present without harm to the
  // byte count.
  identity.emplace_back("Content-Encoding", "identity");
  cases.push_back({"identity", response(200, identity, n), ""});
  cases.push_back(
      {"cache in capitals",
       response(200,
                {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "NO-STORE, No-Transform"}},
                n),
       ""});
  cases.push_back(
      {"no-store only",
       response(200, {{"Content-Type", "application/octet-stream"}, {"Cache-Control", "no-store"}}, n),
       "invalid_cache_policy"});
  // These responses have no headers and the wrong length, yet each gets the code for its status.
  // The status therefore has to be looked at before the headers, or they would all end as
  // invalid_response.
  cases.push_back({"401", response(401, {}, 0), "grant_rejected"});
  cases.push_back({"403", response(403, {}, 0), "endpoint_access_blocked"});
  // 204 is a success status too, but only 200 is admitted.
  cases.push_back({"204", response(204, {}, 0), "unexpected_status"});
  cases.push_back({"304", response(304, {}, 0), "unexpected_status"});
  cases.push_back({"404", response(404, {}, 0), "unexpected_status"});
  cases.push_back({"503", response(503, {}, 0), "endpoint_unavailable"});
  cases.push_back({"429 without a body", response(429, {}, 0), "rate_limited"});
  for (auto& c : cases) EXPECT_EQ(ValidateResponse(c.r, n, s), c.code) << c.name;
}

// ---- download budgets with a scripted client ----

// A body of `bytes` bytes delivered in reads of up to 32 KiB, one every `per_read` on the fake clock.
// By default the link is the slower side: each read waits `per_read` for its data and, as the socket's
// wait does, gives up with "cancelled" once the signal has ended. With `queued` the sender never
// pauses: the data is already waiting, so the read returns it at once without looking at the signal
// (as the socket's receive does), and the `per_read` is the reader's own time between reads.
struct BodyScript {
  // Separate from the length the response declares, so a body can end early or run over while its
  // headers look right.
  std::int64_t bytes = 64 * kMiB;
  std::chrono::nanoseconds per_read = 1ms;
  bool queued = false;
  // What a read gives once the bytes are used up: clean returns 0, broken fails with
  // incomplete_response, and hang keeps waiting until the signal ends.
  enum End { clean, broken, hang } end = clean;
  // Called from inside the read with the total so far, which lets a test act at an exact byte
  // count.
  std::function<void(std::int64_t delivered)> on_read;
};

class ScriptedBody final : public HttpBody {
 public:
  ScriptedBody(FakeClock& clock, BodyScript script) : clock_(clock), s_(std::move(script)) {}
  vuvo::Result<std::size_t> read(std::span<std::uint8_t> into, const Signal& signal) override {
    // The end is reported before the clock moves, so the read that finds it takes no time. A body
    // of 2,048 reads of 1 ms lasts exactly 2,048 ms.
    if (left_ == 0 && s_.end == BodyScript::clean) return std::size_t{0};
    if (left_ == 0 && s_.end == BodyScript::broken) return fail("incomplete_response");
    // Only while bytes are left: a queued body that is used up and set to hang falls through to
    // the waiting loop.
    if (s_.queued && left_ > 0) {
      clock_.advance(s_.per_read);
      return deliver(into);
    }
    // Time passes in steps of at most 1 ms with a look at the signal after each, so a deadline
    // ends a 10 ms wait on time and not at its end. For a hanging body left_ is 0 and the
    // condition stays true; only the ended signal leaves the loop, so such a body needs a signal
    // that does end.
    for (auto left = s_.per_read; left > 0ns || left_ == 0;) {
      const auto step = std::min<std::chrono::nanoseconds>(left > 0ns ? left : 1ms, 1ms);
      clock_.advance(step);
      left -= step;
      if (signal.ended()) return fail("cancelled");
    }
    return deliver(into);
  }
  void close() override {}

 private:
  // Only counts: the buffer's contents are not written, since the tests look at amounts. The
  // smaller of the two sizes is taken in 64 bits first, and as it never exceeds the buffer it fits
  // size_t.
  std::size_t deliver(std::span<std::uint8_t> into) {
    const auto k =
        static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(into.size())));
    left_ -= static_cast<std::int64_t>(k);
    delivered_ += static_cast<std::int64_t>(k);
    if (s_.on_read) s_.on_read(delivered_);
    return k;
  }
  FakeClock& clock_;
  BodyScript s_;
  // Initialised from s_, so it must stay declared after it; members are initialised in the order
  // of their declaration.
  std::int64_t left_ = s_.bytes;
  std::int64_t delivered_ = 0;
};

struct Reply {
  int status = 200;
  std::string body429;  // for 429
  BodyScript body;
  std::optional<std::int64_t> declared;  // default: the requested length
  // When set, get() fails with this code and ignores the status and body.
  std::optional<std::string> transport_error;
};

class ScriptedClient final : public HttpClient {
 public:
  explicit ScriptedClient(FakeClock& clock) : clock_(clock) {}
  std::deque<Reply> replies;
  // Must be set whenever the download may send more requests than the queue holds, because get()
  // reads it without a check.
  std::optional<Reply> repeat;  // served once the queue is empty
  std::vector<std::string> paths;
  std::vector<std::string> authorization;

  vuvo::Result<HttpResponse> get(const HttpRequest& request, const Signal&) override {
    // Noted before the reply is chosen, so refused requests and retries are included. The number
    // of paths is the number of sends, which can be higher than request_count.
    paths.push_back(request.path);
    // Expects the authorization header to be the first one; at() throws if the request has no
    // headers.
    authorization.emplace_back(request.headers.at(0).second.view());
    // Taken as a copy, because the queue entry it comes from is removed on the next line.
    Reply r = replies.empty() ? *repeat : replies.front();
    if (!replies.empty()) replies.pop_front();
    if (r.transport_error) return fail(*r.transport_error);
    // The requested length is read back from the path: "/download?bytes=67108864" gives
    // 67,108,864. stoll throws if no number follows.
    const std::int64_t n = std::stoll(request.path.substr(request.path.find('=') + 1));
    HttpResponse resp;
    resp.status = r.status;
    resp.protocol = "HTTP/1.1";
    if (r.status == 200) {
      resp.headers = {{"Content-Type", "application/octet-stream"},
                      {"Cache-Control", "no-store, no-transform"}};
      resp.content_length = r.declared.value_or(n);
      resp.body = std::make_unique<ScriptedBody>(clock_, r.body);
    } else {
      BodyScript b;
      b.bytes = 0;
      // Every status other than 200 gets this text as its body, without headers or a declared
      // length. For a 503 the text is simply empty.
      resp.body = std::make_unique<StringBody>(r.body429);
    }
    return resp;
  }
  void close_idle_connections() override {}

 private:
  class StringBody final : public HttpBody {
   public:
    explicit StringBody(std::string s) : s_(std::move(s)) {}
    // Returns 0 once the text is used up, which is the clean end. It looks at neither clock nor
    // signal, so reading an error body takes no time.
    vuvo::Result<std::size_t> read(std::span<std::uint8_t> into, const Signal&) override {
      const std::size_t k = std::min(into.size(), s_.size() - pos_);
      std::memcpy(into.data(), s_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    void close() override {}

   private:
    std::string s_;
    std::size_t pos_ = 0;
  };
  FakeClock& clock_;
};

WaitUntil fake_wait(FakeClock& clock) {
  // Moves the clock in place of sleeping, 1 ms at a time, until the time is reached or the signal
  // ends. The clock is captured by reference and has to outlive the returned function.
  return [&clock](Signal::TimePoint until, const Signal& signal) {
    while (clock.monotonic_now() < until && !signal.ended()) clock.advance(1ms);
  };
}

struct DownloadRun {
  Result result;
  std::vector<std::string> phases;
  std::vector<std::string> paths;
};

DownloadRun run_download(FakeClock& clock, ScriptedClient& client,
                         std::optional<std::chrono::seconds> run_limit = {}, const Signal* given = nullptr) {
  // A given signal is copied, and the cancellation test relies on the copy sharing its state: the
  // test cancels its own object while the download holds this one.
  const Signal run = given ? *given : Signal(clock);
  // Counted from the clock's present time, so the limit starts with the download.
  if (run_limit) run.add_deadline(clock.monotonic_now() + *run_limit);
  DownloadRun out;
  const SecretText token("secret-token-0123456789");
  out.result = download(
      run, client, token, [&](std::string_view p) { out.phases.emplace_back(p); }, Result{},
      fake_wait(clock));
  out.paths = client.paths;
  return out;
}

// 64 x 1,048,576 = 67,108,864 bytes, the length of one full request.
const std::string k64 = "/download?bytes=67108864";

TEST(DownloadBudgets, FastLinkUsesBothRequestsAndIsAShortSample) {
  FakeClock clock;
  ScriptedClient client(clock);
  client.repeat = Reply{};  // 64 MiB in 2,048 reads of 1 ms
  const auto d = run_download(clock, client);
  const Result& r = d.result;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.request_count, 2);
  EXPECT_EQ(d.paths, (std::vector<std::string>{k64, k64}));
  EXPECT_EQ(client.authorization[0], "Bearer secret-token-0123456789");
  EXPECT_EQ(r.received_bytes, 128 * kMiB);
  // The first 250 reads (0 to 249 ms) are the warm-up; the second request has none left.
  EXPECT_EQ(r.warmup_bytes, 250 * static_cast<std::int64_t>(kRead));
  EXPECT_EQ(r.measured_bytes, 128 * kMiB - 250 * static_cast<std::int64_t>(kRead));
  // 1,798 counted reads in the first request and 2,048 in the second, 1 ms each, make 3.846 s.
  // That is under the 4 s window, hence the short sample although both requests were complete.
  EXPECT_NEAR(r.seconds, (2048 - 250) * 0.001 + 2048 * 0.001, 1e-9);
  EXPECT_EQ(r.status, "short_sample");
  EXPECT_EQ(r.stop_reason, "byte_budget_or_short_response");
  // Megabytes of 10^6 bytes: 32,768 bytes per millisecond give 32.768, and eight times that,
  // 262.144, in megabits.
  EXPECT_NEAR(r.mbps, static_cast<double>(r.measured_bytes) / r.seconds / 1e6, 1e-9);
  EXPECT_NEAR(r.mbitps, r.mbps * 8, 1e-9);
  // Measuring is announced once per request, preparing only before the first one.
  EXPECT_EQ(d.phases, (std::vector<std::string>{"preparing_download", "measuring_download",
                                                "measuring_download", "cleaning_up"}));
}

TEST(DownloadBudgets, SlowLinkEndsByTheTimeBudgetCompletedOnlyWhenTheWindowReachesFourSeconds) {
  struct Case {
    std::chrono::nanoseconds per_read;
    const char* status;
    const char* stop_reason;
    double seconds;
  } cases[] = {
      // Reads of 10 ms: one starts exactly at the warm-up end and the budget stops the read due at
      // 4.25 s, so the window is exactly 4 s.
      {10ms, "completed", "time_budget", 4.0},
      // Reads of 7 ms: the first counted read starts at 252 ms, the window is 3.998 s.
      {7ms, "short_sample", "byte_budget_or_short_response", 3.998},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedClient client(clock);
    Reply slow;
    slow.body.per_read = c.per_read;
    client.repeat = slow;
    const auto d = run_download(clock, client);
    EXPECT_EQ(d.result.error, "");
    // At 10 ms per read the 64 MiB would take 20.48 s, and at 7 ms still 14.3 s. The time budget
    // ends the first request long before that, and no second one follows.
    EXPECT_EQ(d.result.request_count, 1);
    EXPECT_EQ(d.result.status, c.status);
    EXPECT_EQ(d.result.stop_reason, c.stop_reason);
    EXPECT_NEAR(d.result.seconds, c.seconds, 1e-9);
  }
}

TEST(DownloadBudgets, DataThatAllArrivesInTheWarmupCountsNothing) {
  FakeClock clock;
  ScriptedClient client(clock);
  Reply instant;
  // 2,048 reads of 1 microsecond are 2.048 ms per request, so both together fit easily into the
  // 250 ms warm-up.
  instant.body.per_read = 1us;  // 64 MiB in about 2 ms
  client.repeat = instant;
  const auto d = run_download(clock, client);
  EXPECT_EQ(d.result.request_count, 2);
  EXPECT_EQ(d.result.measured_bytes, 0);
  EXPECT_EQ(d.result.warmup_bytes, 128 * kMiB);
  // With no counted read the window is 0 s, and both speeds must come out as 0 and not as the
  // result of 0 divided by 0.
  EXPECT_EQ(d.result.seconds, 0);
  EXPECT_EQ(d.result.mbps, 0);
  EXPECT_EQ(d.result.mbitps, 0);
  EXPECT_EQ(d.result.status, "short_sample");
}

TEST(DownloadBudgets, StreamBusyIsRetriedWithGrowingBackoffUntilTheRunEnds) {
  {
    FakeClock clock;
    ScriptedClient client(clock);
    Reply busy{429, R"({"error":"stream_busy"})"};
    client.replies = {busy, busy, busy};
    client.repeat = Reply{};
    const auto d = run_download(clock, client);
    EXPECT_EQ(d.result.error, "");
    EXPECT_EQ(d.result.request_count, 2) << "retries after stream_busy are not requests";
    // Three refused sends and two served ones. Only the served ones count as requests, since a
    // retry continues the request it belongs to.
    EXPECT_EQ(d.paths.size(), 5u);
    // The scripted client answers without moving the clock, so the setup time consists of the
    // waits alone, which double from 1 s.
    EXPECT_NEAR(d.result.payload_setup_ms, 1000 + 2000 + 4000, 1e-6);
  }
  {
    FakeClock clock;
    ScriptedClient client(clock);
    client.repeat = Reply{429, R"({"error":"stream_busy"})"};
    // With no end to the refusals the waits run 1, 2, 4 and then 5 s each, so the doubling stops
    // at 5 s. The next send would be due at 32 s, after the run has ended.
    const auto d = run_download(clock, client, 30s);
    EXPECT_EQ(d.result.error, "download_setup_failed");
    EXPECT_EQ(d.result.request_count, 1);
    // Sends at 0, 1, 3, 7, 12, 17, 22 and 27 s; the wait after the last is ended by the run at 30 s.
    EXPECT_EQ(d.paths.size(), 8u);
    EXPECT_NEAR(d.result.payload_setup_ms, 30000, 1e-6);
    // No body was admitted, so measuring is never announced.
    EXPECT_EQ(d.phases, std::vector<std::string>{"preparing_download"});
  }
}

TEST(DownloadBudgets, RefusalsAndBrokenBodiesEndTheRunWithTheirCodes) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    const char* error;
    std::int64_t request_count;
  };
  Reply quota{429, R"({"error":"quota_exhausted"})"};
  Reply limited{429, R"({"error":"other"})"};
  Reply setup{};
  // The client's own code does not reach the result; a failure to get a response is reported as
  // download_setup_failed.
  setup.transport_error = "redirect_rejected";
  Reply broken{};
  broken.body.bytes = 10 * kMiB;
  broken.body.end = BodyScript::broken;
  // Here the body ends with a plain 0 and not with an error, so the download has to notice by
  // itself that 10 MiB are fewer than the 64 MiB declared.
  Reply short_clean{};
  short_clean.body.bytes = 10 * kMiB;
  // The declared length is still the requested 64 MiB, so the response passes the policy and the
  // one extra byte can only be caught while reading.
  Reply too_long{};
  too_long.body.bytes = 64 * kMiB + 1;
  Reply unavailable{503};
  const Case cases[] = {
      {"quota", {quota}, "quota_exhausted", 1},
      {"rate limited", {limited}, "rate_limited", 1},
      {"redirect", {setup}, "download_setup_failed", 1},
      {"503", {unavailable}, "endpoint_unavailable", 1},
      {"break mid-body", {broken}, "incomplete_response", 1},
      {"clean end before the length", {short_clean}, "incomplete_response", 1},
      {"more than requested", {too_long}, "byte_budget_exceeded", 1},
      {"second request refused", {Reply{}, quota}, "quota_exhausted", 2},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    ScriptedClient client(clock);
    client.replies.assign(c.replies.begin(), c.replies.end());
    // Gives get() something to serve if the download sends more often than expected. The run then
    // fails on request_count and not on an empty optional.
    client.repeat = c.replies.back();
    const auto d = run_download(clock, client);
    EXPECT_EQ(d.result.error, c.error) << c.name;
    // The case with a refused second request fails as well, although its first request delivered
    // all of its 64 MiB.
    EXPECT_EQ(d.result.status, "failed") << c.name;
    EXPECT_EQ(d.result.request_count, c.request_count) << c.name;
    EXPECT_EQ(d.result.stop_reason, "") << c.name;
    EXPECT_EQ(std::count(d.phases.begin(), d.phases.end(), "cleaning_up"), 0) << c.name;
  }
}

TEST(DownloadBudgets, CancellationDeadlineAndBudgetEndTheReadsWhileDataIsAlwaysQueued) {
  // A sender that never pauses: every read finds its data waiting, so only the download's own look at
  // the signal before each read can end it.
  struct Case {
    const char* name;
    std::chrono::nanoseconds per_read;
    std::optional<std::chrono::seconds> run_limit;  // the run's deadline (run limit, grant expiry)
    std::int64_t cancel_at;                         // bytes after which the run is cancelled; 0: never
    const char* error;
    const char* stop_reason;
    std::chrono::nanoseconds ended_by;  // on the fake clock, from the start of the download
    // Exact, because each read delivers 32 KiB: 5 MiB are 160 reads, 2 s at 10 ms are 200 reads
    // and 4.25 s are 425. One read too many would show.
    std::int64_t received;
  };
  const Case cases[] = {
      // Cancelled (the input closed) after 5 MiB: not one more read.
      {"cancel", 1ms, std::nullopt, 5 * kMiB, "cancelled_or_deadline", "", 160ms, 5 * kMiB},
      // The run's deadline at 2 s: reads of 10 ms would take 20 s for the 64 MiB.
      {"run deadline", 10ms, 2s, 0, "cancelled_or_deadline", "", 2s, 200 * static_cast<std::int64_t>(kRead)},
      // The 4 s budget after the 250 ms warm-up: the request ends at 4.25 s, the window is 4 s.
      {"time budget", 10ms, std::nullopt, 0, "", "time_budget", 4250ms,
       425 * static_cast<std::int64_t>(kRead)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const auto started = clock.monotonic_now();
    ScriptedClient client(clock);
    const Signal run(clock);
    Reply flood{};
    flood.body.queued = true;
    flood.body.per_read = c.per_read;
    if (c.cancel_at > 0)
      flood.body.on_read = [&run, at = c.cancel_at](std::int64_t delivered) {
        // Cancels from inside the read that reaches the mark. That read still returns its data,
        // which counts; the next one must not be made.
        if (delivered >= at) run.cancel();
      };
    client.repeat = flood;
    const auto d = run_download(clock, client, c.run_limit, &run);
    // Cancellation and the run's deadline share one error code. The download's own time budget is
    // no error: it leaves the code empty and sets a stop reason.
    EXPECT_EQ(d.result.error, c.error);
    EXPECT_EQ(d.result.stop_reason, c.stop_reason);
    EXPECT_EQ(d.result.request_count, 1);
    EXPECT_LE(clock.monotonic_now() - started, c.ended_by);
    EXPECT_EQ(d.result.received_bytes, c.received);
    if (std::string(c.name) == "time budget") {
      EXPECT_EQ(d.result.status, "completed");
      // The tolerance of 3 ms is smaller than one 10 ms read, so a window that is off by a whole
      // read fails.
      EXPECT_NEAR(d.result.seconds, 4.0, 0.003);
    }
  }

  // The link the slower side (every read waits for its data): the deadline ends the wait itself.
  FakeClock clock;
  ScriptedClient client(clock);
  Reply slow{};
  slow.body.per_read = 10ms;
  client.repeat = slow;
  const auto d = run_download(clock, client, 2s);
  // This time the body's read itself fails with "cancelled", and the download must turn that into
  // the same code as when it sees the ended signal before a read.
  EXPECT_EQ(d.result.error, "cancelled_or_deadline");
  EXPECT_EQ(d.result.stop_reason, "");
}

// ---- the counting outer transport ----

class FakeBind final : public platform::UdpBind {
 public:
  std::deque<platform::ReceivedDatagram> incoming;
  std::vector<std::pair<std::size_t, std::string>> sent;
  vuvo::Result<std::vector<platform::ReceiveFunc>> open(std::uint16_t) override {
    std::vector<platform::ReceiveFunc> f;
    // Hands over as many waiting datagrams as the batch holds and returns 0 when there are none,
    // where a real socket would wait. It captures this, so the bind has to outlive the function.
    f.push_back([this](std::span<platform::ReceivedDatagram> batch) -> vuvo::Result<std::size_t> {
      std::size_t n = 0;
      while (n < batch.size() && !incoming.empty()) {
        batch[n++] = incoming.front();
        incoming.pop_front();
      }
      return n;
    });
    return f;
  }
  vuvo::Result<void> close() override { return ok(); }
  vuvo::Result<void> set_mark(std::uint32_t) override { return ok(); }
  vuvo::Result<void> send(std::span<const std::span<const std::uint8_t>> d,
                          const platform::UdpEndpoint& to) override {
    // Keeps the size and destination of whatever gets through to the socket, so a test can show
    // that a refused datagram never got this far.
    for (const auto& x : d) sent.emplace_back(x.size(), to.text());
    return ok();
  }
  vuvo::Result<platform::UdpEndpoint> parse_endpoint(std::string_view text) const override {
    // Uses the real parser, so the endpoint is read by the same strict rules as on a real socket.
    return platform::make_udp_bind()->parse_endpoint(text);
  }
  std::size_t batch_size() const override { return 8; }
};

platform::ReceivedDatagram datagram(std::size_t size, std::uint8_t type, std::uint32_t address,
                                    std::uint16_t port) {
  platform::ReceivedDatagram d;
  d.data.assign(size, 0);
  // The message type is the first byte, so size has to be at least 1.
  d.data[0] = type;
  d.size = size;
  d.source = {address, port};
  return d;
}

TEST(ObservedBind, CountsOnlyTheEndpointAndRefusesEveryOtherDestination) {
  FakeClock clock;
  FakeBind inner;
  observedBind bind(inner, "198.51.100.1:51820", false, clock.monotonic_now(), clock);
  const std::uint32_t server = 0xC6336401, other = 0xC6336402;
  const std::vector<std::uint8_t> payload(148, 1);
  const std::span<const std::uint8_t> one[] = {payload};
  EXPECT_TRUE(bind.send(one, {server, 51820}));
  EXPECT_EQ(bind.send(one, {other, 51820}).error().code, "unexpected_peer");
  // The right address with another port is refused too; both parts have to match.
  EXPECT_EQ(bind.send(one, {server, 51821}).error().code, "unexpected_peer");
  EXPECT_EQ(inner.sent.size(), 1u) << "a refused send reached the socket";
  EXPECT_EQ(bind.tx, 148u);

  auto receive = bind.open(0);
  ASSERT_TRUE(receive);
  // The bind was given its start time before this step, so a response received now is 7 ms or
  // 7,000,000 ns into the run.
  clock.advance(7ms);
  inner.incoming = {datagram(92, 2, other, 51820),   // a response from elsewhere does not count
                    datagram(91, 2, server, 51820),  // not a response: wrong size
                    datagram(92, 4, server, 51820),  // not a response: wrong type
                    datagram(92, 2, server, 51820)};
  // Room for more than the four datagrams, so a single call receives them all.
  std::vector<platform::ReceivedDatagram> batch(8);
  auto n = (*receive)[0](batch);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u) << "datagrams from elsewhere are handed on unchanged";
  // Everything from the endpoint counts as received, whether or not it is a handshake response: 91
  // + 92 + 92 = 275. The 92 bytes from the other address are left out.
  EXPECT_EQ(bind.rx, 91u + 92u + 92u);
  EXPECT_EQ(bind.handshake, 7'000'000);
  // A response now would be at 12 ms, so overwriting the first time would show as 12,000,000.
  clock.advance(5ms);
  inner.incoming = {datagram(92, 2, server, 51820)};
  (void)(*receive)[0](batch);
  EXPECT_EQ(bind.handshake, 7'000'000) << "only the first response counts";

  // With the third argument true even the right endpoint is refused, under a code that keeps it
  // apart from a wrong destination.
  observedBind denied(inner, "198.51.100.1:51820", true, clock.monotonic_now(), clock);
  EXPECT_EQ(denied.send(one, {server, 51820}).error().code, "test_transport_unavailable");
}

}  // namespace
}  // namespace vuvo::measurement
