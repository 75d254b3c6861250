// The run: input rules, deadlines, the tunnel (stack, counted outer transport, device), the health
// check, the handshake proof and the hand-over to the download stage.
#include <charconv>
#include <memory>
#include <thread>

#include "measurement.h"
#include "netstack/netstack.h"
#include "support/ipv4.h"
#include "support/json.h"
#include "wireguard/device.h"

namespace vuvo::measurement {
namespace {

using namespace std::chrono_literals;
constexpr auto kRunLimit = 80s;
constexpr int kMtu = 1280;
constexpr std::size_t kHealthLimit = 4096;
constexpr std::int64_t kExpectedMaxDownload = 64LL * 1024 * 1024;

bool global_unicast_public(Ipv4 a) {
  const auto in = [&](const char* base, unsigned len) { return in_prefix(a, *parse_ipv4(base), len); };
  if (a == Ipv4{} || a == Ipv4{{255, 255, 255, 255}}) return false;
  if (in("127.0.0.0", 8) || in("224.0.0.0", 4) || in("169.254.0.0", 16)) return false;
  if (in("10.0.0.0", 8) || in("172.16.0.0", 12) || in("192.168.0.0", 16)) return false;
  return true;
}

// "a.b.c.d:port" with a strict address and a decimal port of 1..65535 (leading zeros are digits
// too, as the service's own writer never produces them but a reader of this form accepts them).
bool endpoint_rule(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const auto ip = parse_ipv4(text.substr(0, colon));
  const auto port = text.substr(colon + 1);
  if (!ip || port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot wrap however long the
    // port text is. "00443" gives 443; "0" passes the loop and is refused below.
    if (value > 65535) return false;
  }
  return value != 0 && global_unicast_public(*ip);
}

// The cast to unsigned char is required: tolower is undefined for negative char values, which
// bytes above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Upper-case hex is refused too. Run pastes accepted keys into a line-based configuration text, so
// this rule also keeps a line break out of it.
bool key(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The cast truncates: 1,234,567 ns becomes 1234 whole microseconds and then 1.234 ms. Anything
// under one microsecond becomes 0.
double whole_microsecond_ms(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// Returns the code of the first rule broken. Run depends on it: it dereferences the parsed address
// and resolvers without checking again. The grant's expiry is not judged here but in Run, which
// has the clock.
vuvo::Result<void> Input::Validate() const {
  if (!endpoint_rule(endpoint)) return fail("invalid_endpoint");
  const auto own = parse_ipv4(address);
  if (!own || *own == Ipv4{}) return fail("invalid_address");
  if (!key(private_key.view()) || !key(public_key)) return fail("invalid_key");
  if (!preshared_key.empty() && !key(preshared_key.view())) return fail("invalid_key");
  if (token.size() < 16 || token.size() > 1024 || dns.empty() || dns.size() > 4)
    return fail("invalid_token_or_dns");
  // Printable ASCII without the space: control characters, line breaks and non-ASCII bytes are
  // refused, whether char is signed or not.
  for (char c : token.view())
    if (c < 0x21 || c > 0x7e) return fail("invalid_token");
  for (const auto& d : dns) {
    const auto a = parse_ipv4(d);
    // The mask keeps the top four bits, so first octets 224 to 239 (0xE0 to 0xEF) are refused as
    // multicast. Private ranges pass, because the queries travel inside the tunnel.
    if (!a || *a == Ipv4{} || a->octets[0] == 127 || (a->octets[0] & 0xF0) == 0xE0)
      return fail("invalid_dns");
  }
  return ok();
}

void Input::clear() {
  private_key.clear();
  preshared_key.clear();
  token.clear();
  wipe_string(public_key);
  endpoint.clear();
  address.clear();
  dns.clear();
  grant_expires_at = 0;
  deny_outer = false;
}

// Numbers and the verified flag are written even when zero or false, so a failed run's line still
// carries them.
std::string Result::to_line() const {
  json::Record r;
  r["status"] = status;
  if (!error.empty()) r["error"] = error;
  r["received_bytes"] = received_bytes;
  r["measured_bytes"] = measured_bytes;
  r["seconds"] = seconds;
  r["mbps"] = mbps;
  r["mbitps"] = mbitps;
  r["setup_ms"] = setup_ms;
  r["handshake_ms"] = handshake_ms;
  r["dns_ms"] = dns_ms;
  r["tcp_ms"] = tcp_ms;
  r["tls_ms"] = tls_ms;
  r["handshake_verified"] = handshake_verified;
  r["outer_tx_bytes"] = outer_tx_bytes;
  r["outer_rx_bytes"] = outer_rx_bytes;
  r["request_count"] = request_count;
  if (!stop_reason.empty()) r["stop_reason"] = stop_reason;
  if (!cloudflare_location.empty()) r["cloudflare_location"] = cloudflare_location;
  if (!http_version.empty()) r["http_version"] = http_version;
  r["payload_setup_ms"] = payload_setup_ms;
  r["warmup_bytes"] = warmup_bytes;
  return json::dump(r);
}

// Sleeps at most 50 ms at a time, so an ended signal is noticed within about one nap. The time
// given must be on steady_clock, which this reads directly instead of the signal's clock.
WaitUntil real_wait() {
  return [](Signal::TimePoint until, const Signal& signal) {
    while (!signal.ended() && std::chrono::steady_clock::now() < until) {
      const auto left = until - std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, 50ms));
    }
  };
}

// Keeps references to the bind and the clock, so both must outlive this object. The start time is
// the zero point of the handshake measurement.
observedBind::observedBind(platform::UdpBind& bind, std::string endpoint_text, bool deny_outer,
                           Signal::TimePoint started_at, const platform::Clock& clock)
    : Bind(bind), endpoint(std::move(endpoint_text)), deny(deny_outer), started(started_at), clock_(clock) {}

vuvo::Result<void> observedBind::send(std::span<const std::span<const std::uint8_t>> datagrams,
                                      const platform::UdpEndpoint& to) {
  if (deny) return fail("test_transport_unavailable");
  if (to.text() != endpoint) return fail("unexpected_peer");
  auto sent = Bind.send(datagrams, to);
  if (!sent) return sent;
  // Counted only after the inner send succeeded, and as datagram payload, without IP or UDP
  // headers.
  for (const auto& d : datagrams) tx += d.size();
  return ok();
}

// Wraps each receive function of the inner bind to count what arrives. The wrappers capture this
// object, so they must not be called after it is gone.
vuvo::Result<std::vector<platform::ReceiveFunc>> observedBind::open(std::uint16_t port) {
  auto opened = Bind.open(port);
  if (!opened) return opened;
  std::vector<platform::ReceiveFunc> wrapped;
  for (auto& inner : *opened) {
    wrapped.push_back(
        [this, inner](std::span<platform::ReceivedDatagram> batch) -> vuvo::Result<std::size_t> {
          auto n = inner(batch);
          if (!n) return n;
          for (std::size_t i = 0; i < *n; ++i) {
            const auto& d = batch[i];
            // Datagrams from other sources are only left out of the counts; they stay in the batch
            // passed on to the device.
            if (d.source.text() != endpoint) continue;
            rx += d.size;
            // A WireGuard handshake response is exactly 92 bytes and starts with type 2 and three
            // zero bytes.
            if (d.size == 92 && d.data[0] == 2 && d.data[1] == 0 && d.data[2] == 0 && d.data[3] == 0) {
              std::int64_t zero = 0;
              const auto since =
                  std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.monotonic_now() - started);
              // The exchange succeeds only while the value is still 0, so the first response's
              // time stays and later rekeys do not move it. The floor of 1 ns keeps 0 free to mean
              // that none was seen.
              handshake.compare_exchange_strong(zero, std::max<std::int64_t>(since.count(), 1));
            }
          }
          return n;
        });
  }
  return wrapped;
}

std::string cloudflare_location_of(std::string_view cf_ray) {
  if (cf_ray.size() >= 100) return "";
  // Splits at the first dash: "abc123-FRA" gives "FRA", while "a-b-FRA" leaves "b-FRA", which is
  // not three characters, and gives nothing.
  const auto dash = cf_ray.find('-');
  if (dash == std::string_view::npos) return "";
  const auto rest = cf_ray.substr(dash + 1);
  return rest.size() == 3 ? std::string(rest) : "";
}

// A body cut off at the read limit no longer parses as JSON and is refused here like a wrong one.
bool health_accepted(int status, std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return false;
  // Names matched without regard to letter case; an exact match wins over another spelling.
  const auto find = [&](std::string_view name) -> const json::Value* {
    const json::Value* loose = nullptr;
    for (auto it = doc->begin(); it != doc->end(); ++it) {
      const std::string_view k(it.key());
      if (k == name) return &it.value();
      // Only the first inexact spelling is kept, and the search goes on. With "status" before
      // "Status", looking for "Status" still returns the second.
      if (!loose && lower(k) == lower(name)) loose = &it.value();
    }
    return loose;
  };
  const auto text = [&](std::string_view name, std::string_view want, bool& decoded) {
    const json::Value* v = find(name);
    if (!v || v->is_null()) return false;
    if (!v->is_string()) {
      decoded = false;
      return false;
    }
    return std::string_view(v->get_ref<const json::SecureString&>()) == want;
  };
  bool decoded = true;
  const bool service = text("Service", "vuvo-speedtest", decoded);
  const bool version = text("Version", "0.1.0", decoded);
  const bool state = text("Status", "ok", decoded);
  const json::Value* max = find("max_download_bytes");
  bool max_ok = false;
  if (max && !max->is_null()) {
    // An integer of the signed 64-bit range; a fraction or exponent does not decode.
    if (max->is_number_integer()) {
      // The value must equal 67108864 exactly. A negative integer is not held as unsigned and
      // fails without a comparison.
      max_ok = max->is_number_unsigned()
                   ? max->get<std::uint64_t>() == static_cast<std::uint64_t>(kExpectedMaxDownload)
                   : false;
    } else {
      decoded = false;
    }
  }
  return decoded && status == 200 && service && version && state && max_ok;
}

bool handshake_in_dump(std::string_view dump) {
  bool verified = false;
  constexpr std::string_view kKey = "last_handshake_time_sec=";
  while (!dump.empty()) {
    const auto nl = dump.find('\n');
    // On a last line without a newline, nl is npos and substr takes all that remains; the next
    // statement then empties the dump and ends the loop.
    const std::string_view line = dump.substr(0, nl);
    dump = nl == std::string_view::npos ? std::string_view{} : dump.substr(nl + 1);
    if (!line.starts_with(kKey)) continue;
    const auto v = line.substr(kKey.size());
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Overwritten by each matching line, so a value of 1700000000 followed by a line with 0 ends
    // as false. Trailing characters after the number also fail.
    verified = ec == std::errc() && p == v.data() + v.size() && n > 0;
  }
  return verified;
}

Signal::TimePoint run_deadline(const platform::Clock& clock, std::int64_t grant_expires_at) {
  const auto mono = clock.monotonic_now();
  const auto now = clock.system_now();
  const auto now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Measured against the run limit in whole seconds first: the input takes any expiry of the signed
  // 64-bit range, and one beyond about 9.2e9 does not fit the system clock's nanoseconds.
  if (grant_expires_at > now_seconds + std::chrono::seconds(kRunLimit).count()) return mono + kRunLimit;
  if (grant_expires_at <= now_seconds) return mono;
  const auto grant_point = std::chrono::system_clock::time_point(std::chrono::seconds(grant_expires_at));
  // With the system clock at 1000.4 s and an expiry of 1030, the deadline is 29.6 s from now. The
  // remaining time is moved onto the monotonic clock, so later changes of the system clock do not
  // shift it.
  return std::min(mono + kRunLimit,
                  mono + std::chrono::duration_cast<std::chrono::nanoseconds>(grant_point - now));
}

// Each early return leaves status at its initial "failed" and sets only the error. Once the device
// exists, every exit must go through finish.
Result Run(const Signal& cancel, const Progress& progress, Input& input, const RunSettings& settings,
           const platform::Clock& clock, platform::Random& random) {
  Result result;
  if (!input.Validate()) {
    result.error = "invalid_candidate";
    return result;
  }
  const auto now_seconds = static_cast<std::int64_t>(clock.unix_seconds());
  if (now_seconds >= input.grant_expires_at) {
    result.error = "grant_expired";
    return result;
  }
  const Signal run = cancel.child();
  // Set on the child, so the time limit belongs to this run and not to the caller's signal.
  run.add_deadline(run_deadline(clock, input.grant_expires_at));

  std::vector<Ipv4> resolvers;
  for (const auto& d : input.dns) resolvers.push_back(*parse_ipv4(d));
  // The stack needs its output callback before the device exists, so the callback goes through
  // this pointer and drops packets while it is null. Declared before the stack so that it outlives
  // it.
  std::atomic<wireguard::Device*> device_ref{nullptr};
  auto stack =
      Netstack::create(*parse_ipv4(input.address), resolvers, kMtu, [&](std::span<const std::uint8_t> p) {
        if (auto* d = device_ref.load()) d->send_packet(p);
      });
  if (!stack) {
    result.error = "stack_unavailable";
    return result;
  }
  auto udp = platform::make_udp_bind();
  // Declaration order matters: locals are destroyed in reverse, so the client goes first, then the
  // device, the counted bind, the inner bind and last the stack, each before what it uses.
  observedBind outer(*udp, input.endpoint, input.deny_outer, clock.monotonic_now(), clock);
  wireguard::Device device(outer, clock, [&random](std::span<std::uint8_t> b) { random.fill(b); });
  device.set_inbound([s = stack->get()](std::span<const std::uint8_t> p) { s->input(p); });
  device_ref = &device;

  std::unique_ptr<HttpClient> client;
  // Every way out from here: idle connections closed, the outer counters copied, the device closed.
  const auto finish = [&](Result r) {
    if (client) client->close_idle_connections();
    r.outer_tx_bytes = outer.tx;
    r.outer_rx_bytes = outer.rx;
    // No packet of the stack may reach the device once it is closed and gone.
    (*stack)->detach_output();
    // Cleared only after detach_output, which has waited for a callback in flight that may still
    // hold the device pointer.
    device_ref = nullptr;
    device.close();
    return r;
  };

  SecretText config;
  config.append("private_key=");
  config.append(input.private_key.view());
  config.append("\npublic_key=");
  // In WireGuard's configuration protocol this line opens the peer, so the lines after it, the
  // preshared key included, apply to that peer.
  config.append(input.public_key);
  config.append("\nallowed_ip=0.0.0.0/0\nendpoint=");
  config.append(input.endpoint);
  config.append("\npersistent_keepalive_interval=15\n");
  if (!input.preshared_key.empty()) {
    config.append("preshared_key=");
    config.append(input.preshared_key.view());
    config.append("\n");
  }
  const bool configured = device.set(config.view()).has_value();
  // Wiped before the outcome is looked at, so the joined text with the keys is gone on the failure
  // path too.
  config.clear();
  if (!configured || !device.up()) {
    result.error = "tunnel_unavailable";
    return finish(result);
  }
  input.private_key.clear();
  input.preshared_key.clear();

  std::atomic<bool> timing_health{true};
  ConnectionTimings timings;
  timings.lookup = [&](std::chrono::nanoseconds d) {
    // Lookup and TCP keep the first non-zero time. TLS instead takes the latest one, but only
    // until the health request returns, so connections made for the download do not replace it.
    if (result.dns_ms == 0) result.dns_ms = whole_microsecond_ms(d);
  };
  timings.tcp = [&](std::chrono::nanoseconds d) {
    if (result.tcp_ms == 0) result.tcp_ms = whole_microsecond_ms(d);
  };
  timings.tls = [&](std::chrono::nanoseconds d) {
    if (timing_health) result.tls_ms = whole_microsecond_ms(d);
  };
  client = make_tunnel_http_client(
      **stack, TunnelClientSettings{settings.speedtest_host, "443", settings.ca_file}, timings);
  progress("connecting_test_tunnel");

  const auto health_start = clock.monotonic_now();
  auto health = client->get(HttpRequest{"/health", {}}, run);
  timing_health = false;
  if (!health) {
    result.error = "tunnel_handshake_or_https_failed";
    return finish(result);
  }
  std::string body;
  std::array<std::uint8_t, kHealthLimit> buf{};
  while (body.size() < kHealthLimit && health->body) {
    auto n = health->body->read(std::span(buf.data(), kHealthLimit - body.size()), run);
    // A read error ends the loop just like the end of the body; whatever arrived is then judged by
    // health_accepted.
    if (!n || *n == 0) break;
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  health->body->close();
  if (!health_accepted(health->status, body)) {
    result.error = "invalid_health_response";
    return finish(result);
  }
  // Spans the whole health exchange, from the request through the body to its acceptance,
  // including any tunnel and connection setup it had to wait for.
  result.setup_ms = whole_microsecond_ms(clock.monotonic_now() - health_start);

  auto dump = device.get();
  result.handshake_verified = dump && handshake_in_dump(*dump);
  // Two separate witnesses must agree: the device's own record of a completed handshake and a
  // response seen on the wire from the expected endpoint.
  if (!dump || !result.handshake_verified || outer.handshake == 0) {
    result.error = "handshake_unverified";
    return finish(result);
  }
  // Nanoseconds to milliseconds, counted from the creation of the counted bind, so device
  // configuration is included. 25,000,000 ns gives 25 ms.
  result.handshake_ms = static_cast<double>(outer.handshake.load()) / 1'000'000.0;
  if (auto ray = health->header("CF-Ray")) result.cloudflare_location = cloudflare_location_of(*ray);

  // The result so far goes in by value and the returned one replaces it; finish then adds the
  // outer counters, which by now include the download's traffic.
  result = download(run, *client, input.token, progress, result, real_wait());
  return finish(result);
}

}  // namespace vuvo::measurement
