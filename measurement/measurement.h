#pragma once
// The throughput helper's engine: the input rules, the run (tunnel, health check, handshake proof)
// and the download measurement with its budgets and response policy. Run always returns a Result;
// nothing here ends the process or writes to the standard streams.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "platform/udp_bind.h"
#include "run_signal.h"
#include "support/error.h"
#include "support/secret.h"

namespace vuvo::measurement {

struct Input {
  SecretText private_key;
  std::string public_key;
  SecretText preshared_key;
  std::string endpoint;
  std::string address;
  std::vector<std::string> dns;
  SecretText token;
  std::int64_t grant_expires_at = 0;
  bool deny_outer = false;

  vuvo::Result<void> Validate() const;
  void clear();
};

struct Result {
  std::string status = "failed";
  std::string error;
  std::int64_t received_bytes = 0;
  std::int64_t measured_bytes = 0;
  double seconds = 0;
  double mbps = 0;
  double mbitps = 0;
  double setup_ms = 0;
  double handshake_ms = 0;
  double dns_ms = 0;
  double tcp_ms = 0;
  double tls_ms = 0;
  bool handshake_verified = false;
  std::uint64_t outer_tx_bytes = 0;
  std::uint64_t outer_rx_bytes = 0;
  std::int64_t request_count = 0;
  std::string stop_reason;
  std::string cloudflare_location;
  std::string http_version;
  double payload_setup_ms = 0;
  std::int64_t warmup_bytes = 0;

  // One compact JSON object, keys in the fixed order, the four texts left out when empty.
  std::string to_line() const;
};

using Progress = std::function<void(std::string_view phase)>;

// True exactly for 64 characters of "0123456789abcdef".
bool key(std::string_view text);

// Milliseconds from whole microseconds.
double whole_microsecond_ms(std::chrono::nanoseconds d);

// Waits until the time or until the signal ends, whichever comes first (a moved clock in tests).
using WaitUntil = std::function<void(Signal::TimePoint until, const Signal& signal)>;
WaitUntil real_wait();

// The counted, restricted outer transport of the tunnel.
class observedBind final : public platform::UdpBind {
 public:
  observedBind(platform::UdpBind& bind, std::string endpoint, bool deny, Signal::TimePoint started,
               const platform::Clock& clock);
  vuvo::Result<std::vector<platform::ReceiveFunc>> open(std::uint16_t port) override;
  vuvo::Result<void> close() override { return Bind.close(); }
  vuvo::Result<void> set_mark(std::uint32_t mark) override { return Bind.set_mark(mark); }
  vuvo::Result<void> send(std::span<const std::span<const std::uint8_t>> datagrams,
                          const platform::UdpEndpoint& to) override;
  vuvo::Result<platform::UdpEndpoint> parse_endpoint(std::string_view text) const override {
    return Bind.parse_endpoint(text);
  }
  std::size_t batch_size() const override { return Bind.batch_size(); }

  platform::UdpBind& Bind;
  const std::string endpoint;
  const bool deny;
  const Signal::TimePoint started;
  std::atomic<std::int64_t> handshake{0};
  std::atomic<std::uint64_t> tx{0};
  std::atomic<std::uint64_t> rx{0};

 private:
  const platform::Clock& clock_;
};

// Window accumulator of one download request.
class bodySample {
 public:
  explicit bodySample(Signal::TimePoint window_start) : window_start_(window_start) {}
  void add(Signal::TimePoint start, Signal::TimePoint end, std::int64_t bytes);
  std::int64_t counted() const { return counted_; }
  // Latest read end minus first counted read start; zero when nothing counted.
  std::chrono::nanoseconds window() const;
  bool counted_any() const { return first_.has_value(); }

 private:
  Signal::TimePoint window_start_;
  std::optional<Signal::TimePoint> first_;
  Signal::TimePoint last_{};
  std::int64_t counted_ = 0;
};

// Refusal code for a response, empty when admitted.
// A 429's error body is read under the request's signal.
std::string ValidateResponse(HttpResponse& response, std::int64_t expected_length, const Signal& signal);

struct Admitted {
  std::optional<HttpResponse> response;
  std::optional<Error> transport_error;
  std::string refusal;
};
Admitted admittedPayload(const Signal& request_signal, HttpClient& client, const HttpRequest& request,
                         std::int64_t expected_length, const WaitUntil& wait);

Result download(const Signal& run, HttpClient& client, const SecretText& token, const Progress& progress,
                Result result, const WaitUntil& wait);

// The three-character location code from a CF-Ray value, or empty.
std::string cloudflare_location_of(std::string_view cf_ray);

// Whether the health answer (status and the first 4,096 body bytes) is the expected one.
bool health_accepted(int status, std::string_view body);

// Whether the device's dump shows a completed handshake (the last "last_handshake_time_sec=" decides).
bool handshake_in_dump(std::string_view dump);

struct RunSettings {
  std::string speedtest_host;
  std::string ca_file;  // empty: the system's trusted roots
};

// When the run must end, on the monotonic clock: its 80 s limit, or the grant's expiry (Unix seconds)
// when that comes sooner; now when the expiry has passed.
Signal::TimePoint run_deadline(const platform::Clock& clock, std::int64_t grant_expires_at);

Result Run(const Signal& cancel, const Progress& progress, Input& input, const RunSettings& settings,
           const platform::Clock& clock, platform::Random& random);

}  // namespace vuvo::measurement
