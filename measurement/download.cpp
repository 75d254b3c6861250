// The download stage: at most two requests, a shared warm-up and time budget, byte budgets, and the
// host's response policy.
#include <algorithm>
#include <array>
#include <cctype>
#include <thread>

#include "measurement.h"
#include "support/json.h"

namespace vuvo::measurement {
namespace {

using namespace std::chrono_literals;
// Counted measuring time for the whole stage, warm-up apart: each request takes its counted window
// off what is left.
constexpr std::chrono::nanoseconds kTimeBudget = 4s;
constexpr std::chrono::nanoseconds kWarmup = 250ms;
constexpr std::int64_t kRequestBytes = 64LL * 1024 * 1024;
constexpr std::int64_t kRunBytes = 128LL * 1024 * 1024;
constexpr std::size_t kReadSize = 32 * 1024;
constexpr std::size_t kErrorBodyLimit = 512;
constexpr int kMaxRequests = 2;

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A body may arrive in pieces, so reads go on until 512 bytes, the end or an error, and whatever
// came is parsed. Only the two known codes are passed on; an unparsable body, another type or
// another text gives the general code, so text from the host never becomes an error code of its
// own.
std::string rate_limit_code(HttpResponse& response, const Signal& signal) {
  std::string body;
  std::array<std::uint8_t, kErrorBodyLimit> buf{};
  while (body.size() < kErrorBodyLimit && response.body) {
    auto n = response.body->read(std::span(buf.data(), kErrorBodyLimit - body.size()), signal);
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  auto doc = json::parse(body);
  if (doc && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_string()) {
      const std::string_view v(it->get_ref<const json::SecureString&>());
      if (v == "stream_busy" || v == "quota_exhausted") return std::string(v);
    }
  }
  return "rate_limited";
}

}  // namespace

// Reads are given back to back, and a read counts only when it began at or after the warm-up's
// end. With that end at 250 ms, a read from 240 to 260 ms is left out and one from 260 to 275 ms
// opens the window at 260.
void bodySample::add(Signal::TimePoint start, Signal::TimePoint end, std::int64_t bytes) {
  if (bytes < 0 || end < start) return;
  if (bytes > 0 && start >= window_start_) {
    if (!first_) first_ = start;
    counted_ += bytes;
  }
  // Once the window is open, a read without bytes still moves its end, so a final stall counts as
  // time and lowers the rate.
  if (first_) last_ = end;
}

std::chrono::nanoseconds bodySample::window() const {
  return first_ ? last_ - *first_ : std::chrono::nanoseconds(0);
}

std::string ValidateResponse(HttpResponse& response, std::int64_t expected_length, const Signal& signal) {
  const int s = response.status;
  if (s == 200) {
    const std::string type = response.header("Content-Type").value_or("");
    // Parameters after a semicolon are cut off before the type is compared. A response without a
    // declared length fails here too, since an empty optional differs from every number.
    if (trim(std::string_view(type).substr(0, type.find(';'))) != "application/octet-stream" ||
        response.content_length != expected_length || response.decompressed)
      return "invalid_response";
    if (auto enc = response.header("Content-Encoding"); enc && *enc != "identity")
      return "compression_rejected";
    std::string cache = response.header("Cache-Control").value_or("");
    for (auto& c : cache) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Both directives must appear as whole list items: "No-Store, no-transform" passes after
    // lowering and trimming, while "no-store" alone does not.
    bool no_store = false, no_transform = false;
    for (std::size_t pos = 0; pos <= cache.size();) {
      const auto comma = std::min(cache.find(',', pos), cache.size());
      const std::string part = trim(std::string_view(cache).substr(pos, comma - pos));
      no_store |= part == "no-store";
      no_transform |= part == "no-transform";
      pos = comma + 1;
    }
    if (!no_store || !no_transform) return "invalid_cache_policy";
    return "";
  }
  if (s == 401) return "grant_rejected";
  if (s == 403) return "endpoint_access_blocked";
  if (s == 429) return rate_limit_code(response, signal);
  if (s < 500) return "unexpected_status";
  return "endpoint_unavailable";
}

// Asks again only for "stream_busy", closing the refused body first and waiting 1, 2, 4, then 5
// seconds each time. These repeats do not raise the stage's request count, and only the signal
// ends them if the host stays busy. A transport error leaves the response empty; otherwise refusal
// carries the code, empty on admission.
Admitted admittedPayload(const Signal& request_signal, HttpClient& client, const HttpRequest& request,
                         std::int64_t expected_length, const WaitUntil& wait) {
  auto backoff = std::chrono::nanoseconds(1s);
  for (;;) {
    auto response = client.get(request, request_signal);
    if (!response) return Admitted{std::nullopt, response.error(), ""};
    std::string code = ValidateResponse(*response, expected_length, request_signal);
    if (code != "stream_busy") return Admitted{std::move(*response), std::nullopt, std::move(code)};
    if (response->body) response->body->close();
    wait(request_signal.clock().monotonic_now() + backoff, request_signal);
    backoff = std::min(backoff * 2, std::chrono::nanoseconds(5s));
    if (request_signal.ended())
      return Admitted{std::nullopt, Error{"cancelled", "ended during the back-off"}, ""};
  }
}

Result download(const Signal& run, HttpClient& client, const SecretText& token, const Progress& progress,
                Result result, const WaitUntil& wait) {
  const platform::Clock& clock = run.clock();
  progress("preparing_download");
  std::chrono::nanoseconds T = kTimeBudget, W = kWarmup;
  std::vector<std::uint8_t> buffer(kReadSize);
  while (result.request_count < kMaxRequests) {
    if (result.received_bytes >= kRunBytes || T <= std::chrono::nanoseconds(0)) break;
    ++result.request_count;
    const Signal request_signal = run.child();
    const std::int64_t n = std::min(kRunBytes - result.received_bytes, kRequestBytes);
    HttpRequest request;
    request.path = "/download?bytes=" + std::to_string(n);
    SecretText bearer("Bearer ");
    bearer.append(token.view());
    request.headers.emplace_back("Authorization", std::move(bearer));
    request.headers.emplace_back("Accept", SecretText("application/octet-stream"));
    request.headers.emplace_back("Accept-Encoding", SecretText("identity"));

    const auto asked = clock.monotonic_now();
    Admitted admitted = admittedPayload(request_signal, client, request, n, wait);
    // Covers every busy answer and back-off wait as well as the final exchange, so it can far
    // exceed one round trip.
    result.payload_setup_ms += whole_microsecond_ms(clock.monotonic_now() - asked);
    if (admitted.transport_error) {
      request_signal.cancel();
      result.error = "download_setup_failed";
      return result;
    }
    HttpResponse& response = *admitted.response;
    if (!admitted.refusal.empty()) {
      if (response.body) response.body->close();
      request_signal.cancel();
      result.error = admitted.refusal;
      return result;
    }
    progress("measuring_download");
    result.http_version = response.protocol;

    const auto start = clock.monotonic_now();
    const auto warmup_end = start + W;
    // The first request gets 4 s plus 250 ms, so the warm-up does not eat into the counted time.
    const auto budget_end = start + T + W;
    // The budget timer: the request signal ends at the budget end, which stops a blocked read.
    request_signal.add_deadline(budget_end);
    bodySample sample(warmup_end);
    std::int64_t s = 0;
    auto p = start;
    bool clean_end = false;
    Signal::TimePoint t = start;
    for (;;) {
      // The signal is looked at before every read rather than left to the body's wait: while data
      // keeps arriving faster than it is read, a read returns at once and never waits, and the budget,
      // the run's deadlines and a cancel would pass unseen.
      auto got = request_signal.ended() ? vuvo::Result<std::size_t>(fail("cancelled"))
                                        : response.body->read(buffer, request_signal);
      t = clock.monotonic_now();
      const std::int64_t k = got ? static_cast<std::int64_t>(*got) : 0;
      result.received_bytes += k;
      s += k;
      if (result.received_bytes > kRunBytes || s > n) {
        response.body->close();
        request_signal.cancel();
        result.error = "byte_budget_exceeded";
        return result;
      }
      sample.add(p, t, k);
      if (!got) break;
      if (*got == 0) {
        clean_end = true;
        break;
      }
      p = t;
    }
    // Asks the run's signal, not the request's, because the request's own deadline at the budget
    // end is a normal stop. The branches below then separate a clean end, which must have brought
    // all n bytes, from the budget stop and from a body that broke off.
    if (run.ended_at(t)) result.error = "cancelled_or_deadline";
    if (clean_end) {
      if (s != n) result.error = "incomplete_response";
    } else if (t >= budget_end && request_signal.ended_at(t)) {
      result.stop_reason = "time_budget";
    } else if (result.error.empty()) {
      result.error = "incomplete_response";
    }
    response.body->close();
    request_signal.cancel();
    const auto r = clock.monotonic_now() - start;

    result.measured_bytes += sample.counted();
    result.warmup_bytes += s - sample.counted();
    if (sample.counted_any()) {
      const auto window = sample.window();
      result.seconds += std::chrono::duration<double>(window).count();
      // Only counted time is taken off: a request that ends within the warm-up leaves T whole.
      T -= window;
    }
    if (!result.error.empty()) return result;
    if (result.stop_reason == "time_budget") break;
    // A first body that took 100 ms leaves 150 ms of warm-up for the second; after 250 ms or more
    // none is left.
    W = std::max(W - r, std::chrono::nanoseconds(0));
  }
  if (result.measured_bytes >= 0 && result.seconds > 0) {
    // Megabytes and megabits in powers of ten: 50,000,000 bytes in 4 s give 12.5 and 100.
    result.mbps = static_cast<double>(result.measured_bytes) / result.seconds / 1'000'000;
    result.mbitps = static_cast<double>(result.measured_bytes) * 8 / result.seconds / 1'000'000;
  }
  // Completed takes both at least 2 s of counted time and no T left. Two downloads with windows of
  // 0.5 s each leave T at 3 s and end as a short sample.
  if (result.seconds < 2.0 || T > std::chrono::nanoseconds(0)) {
    result.status = "short_sample";
    result.stop_reason = "byte_budget_or_short_response";
  } else {
    result.status = "completed";
  }
  progress("cleaning_up");
  return result;
}

}  // namespace vuvo::measurement
