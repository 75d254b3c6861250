/*
 * Runs the peer's state machine on threads and a UDP transport. set collects the configuration, up
 * turns it into a Peer and starts the receive and timer threads, and close stops and joins them.
 * Sending, receiving and timers share one pattern: take mutex_, let the peer fill an Output,
 * release the lock, then deliver through transmit. Delivery stays outside the lock because the
 * inbound callback may call send_packet, which takes the same mutex.
 */
#include "wireguard/device.h"

#include <charconv>

#include "support/hex.h"

namespace vuvo::wireguard {
namespace {

// While a receive thread hands a batch of packets to the inner interface, the replies the stack
// sends at once (acknowledgements, mostly) are gathered here and leave in one batched send.
thread_local Output* t_deferred = nullptr;

// The first digit of a pair is the high half: "a3" gives 10, then 10 * 16 + 3 = 163. On false, out
// may already hold the leading bytes, so the caller has to discard it.
bool parse_key(std::string_view hex, Key& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned v = 0;
    for (char c : hex.substr(2 * i, 2)) {
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<unsigned>(c - 'a' + 10);
      else
        return false;
    }
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

}  // namespace

Device::Device(platform::UdpBind& bind, const platform::Clock& clock, RandomFill random)
    : bind_(bind), clock_(clock), random_(std::move(random)) {}

// The threads use this object, and destroying a joinable std::thread ends the process, so they
// have to be joined first.
Device::~Device() { close(); }

// transmit reads the callback without a lock from several threads, so it has to be set before
// up().
void Device::set_inbound(InboundPacket inbound) { inbound_ = std::move(inbound); }

Now Device::now() const { return Now{clock_.monotonic_now(), clock_.system_now()}; }

Result<void> Device::set(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (peer_) return fail("invalid_configuration", "the device is up");
  // Parsing works on copies that are stored only at the end, so a refused text leaves the earlier
  // configuration as it was. Starting from pending_ lets a later text change just the endpoint,
  // for example, without repeating the keys.
  PeerSettings s = pending_ ? *pending_ : PeerSettings{};
  bool private_set = pending_.has_value(), peer = has_peer_;
  std::optional<platform::UdpEndpoint> endpoint = endpoint_;
  auto refuse = [&s] {
    wipe(s.private_key);
    wipe(s.preshared);
    return fail("invalid_configuration");
  };
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // The last line needs its newline too; a text cut off in the middle of a line is refused.
    if (nl == std::string_view::npos) return refuse();
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return refuse();
    const std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    // The flag peer also enforces the order: private_key comes before public_key, the other lines
    // come after it, and a second public_key is refused.
    if (k == "private_key" && !peer) {
      if (!parse_key(v, s.private_key)) return refuse();
      private_set = true;
    } else if (k == "public_key" && !peer) {
      if (!parse_key(v, s.peer_public)) return refuse();
      peer = true;
    } else if (k == "allowed_ip" && peer) {
      // The device routes everything to its one peer; narrower ranges are not supported.
      if (v != "0.0.0.0/0") return refuse();
    } else if (k == "endpoint" && peer) {
      auto e = bind_.parse_endpoint(v);
      if (!e) return refuse();
      endpoint = *e;
    } else if (k == "persistent_keepalive_interval" && peer) {
      unsigned secs = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
      // from_chars stops at the first character it cannot use: "25x" yields 25 with p short of the
      // end, which the pointer test catches. An interval of 0 turns the keepalive off.
      if (ec != std::errc() || p != v.data() + v.size() || secs > 65535) return refuse();
      s.persistent_keepalive = std::chrono::seconds(secs);
    } else if (k == "preshared_key" && peer) {
      if (!parse_key(v, s.preshared)) return refuse();
    } else {
      return refuse();
    }
  }
  // A private key without a peer is accepted here; up() refuses until a peer and an endpoint are
  // there as well.
  if (!private_set) return refuse();
  if (pending_) {
    wipe(pending_->private_key);
    wipe(pending_->preshared);
  }
  pending_ = s;
  wipe(s.private_key);
  wipe(s.preshared);
  has_peer_ = peer;
  endpoint_ = endpoint;
  return ok();
}

Result<std::string> Device::get() const {
  std::lock_guard lock(mutex_);
  std::string out;
  // has_peer_ turns true only in set, together with pending_, which is never emptied. The public
  // key and interval therefore stay readable after up() or close() wiped the secrets.
  if (!has_peer_) return out;
  out += "public_key=" + to_hex(pending_->peer_public) + "\n";
  if (endpoint_) out += "endpoint=" + endpoint_->text() + "\n";
  std::int64_t sec = 0, nsec = 0;
  std::uint64_t tx = 0, rx = 0;
  if (peer_) {
    if (auto t = peer_->last_handshake()) {
      // 1,500,000,000 ns is reported as 1 s and 500,000,000 ns.
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
      sec = ns / 1'000'000'000;
      nsec = ns % 1'000'000'000;
    }
    tx = peer_->tx_bytes();
    rx = peer_->rx_bytes();
  }
  out += "last_handshake_time_sec=" + std::to_string(sec) + "\n";
  out += "last_handshake_time_nsec=" + std::to_string(nsec) + "\n";
  out += "tx_bytes=" + std::to_string(tx) + "\n";
  out += "rx_bytes=" + std::to_string(rx) + "\n";
  out += "persistent_keepalive_interval=" + std::to_string(pending_->persistent_keepalive.count()) + "\n";
  return out;
}

Result<void> Device::up() {
  {
    std::lock_guard lock(mutex_);
    if (peer_) return ok();
    if (!pending_ || !has_peer_ || !endpoint_) return fail("invalid_configuration", "no peer or endpoint");
  }
  auto receivers = bind_.open(0);
  if (!receivers) return std::unexpected(receivers.error());
  Output out;
  {
    std::lock_guard lock(mutex_);
    // The peer keeps its own copy of the settings, so the secrets in pending_ can go at once.
    peer_ = std::make_unique<Peer>(*pending_, random_);
    wipe(pending_->private_key);
    wipe(pending_->preshared);
    // Set before the threads start, because each loop tests it first and would otherwise end
    // immediately.
    running_ = true;
    peer_->start_handshake(now(), out);
  }
  // The peer has to exist by now, since a loop that finds none returns. The first initiation
  // leaves after the receivers have started, so its response finds a reader.
  for (auto& r : *receivers) threads_.emplace_back([this, r] { receive_loop(r); });
  threads_.emplace_back([this] { timer_loop(); });
  transmit(out);
  return ok();
}

void Device::close() {
  // The exchange lets a single caller close the transport, however often close() is called.
  if (running_.exchange(false)) {
    (void)bind_.close();
    timer_cv_.notify_all();
  }
  // Joined before mutex_ is taken: the loops need it to finish their round, and holding it here
  // would deadlock. For the same reason close() must not be called from the inbound callback,
  // where a thread would join itself.
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::lock_guard lock(mutex_);
  peer_.reset();
  if (pending_) {
    wipe(pending_->private_key);
    wipe(pending_->preshared);
  }
}

void Device::transmit(Output& out) {
  const auto send_network = [this](Output& o) {
    if (o.to_network.empty() || !endpoint_) return;
    std::vector<std::span<const std::uint8_t>> views;
    views.reserve(o.to_network.size());
    for (const auto& d : o.to_network) views.emplace_back(d);
    // A refused or failed send is a lost datagram; the protocol's timers retry what matters.
    (void)bind_.send(views, *endpoint_);
    // The views point into these buffers, so they are cleared only after the send has returned.
    o.to_network.clear();
  };
  send_network(out);
  if (inbound_ && !out.to_tunnel.empty()) {
    Output replies;
    // While this is set, send_packet on this thread adds to replies instead of sending. Ten
    // packets answered by ten acknowledgements thus cost one send.
    t_deferred = &replies;
    for (const auto& p : out.to_tunnel) inbound_(p);
    t_deferred = nullptr;
    send_network(replies);
  }
  // The loops reuse their Output, and anything left in it would be delivered again next round.
  out.clear();
}

void Device::send_packet(std::span<const std::uint8_t> packet) {
  if (!running_) return;
  Output own;
  Output& out = t_deferred ? *t_deferred : own;
  {
    std::lock_guard lock(mutex_);
    // Tested again under the lock, since close() may have removed the peer after the running_
    // test.
    if (!peer_) return;
    peer_->encapsulate(packet, now(), out);
  }
  if (!t_deferred) transmit(out);
}

void Device::receive_loop(platform::ReceiveFunc receive) {
  std::vector<platform::ReceivedDatagram> batch(bind_.batch_size());
  Output out;
  while (running_) {
    auto n = receive(batch);
    if (!n) {
      if (n.error().code == "closed" || !running_) return;
      // Other errors are retried, and the pause keeps a lasting failure from spinning the thread.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      if (!peer_) return;
      const Now t = now();
      for (std::size_t i = 0; i < *n; ++i) {
        // Only the configured endpoint speaks for the peer: roaming is off.
        if (batch[i].source != *endpoint_) continue;
        peer_->decapsulate(batch[i].bytes(), t, out);
      }
    }
    transmit(out);
  }
}

void Device::timer_loop() {
  Output out;
  while (running_) {
    {
      std::unique_lock lock(timer_mutex_);
      // Wakes early on close. The step is also the timers' resolution: one may fire about 100 ms
      // late.
      timer_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !running_; });
    }
    if (!running_) return;
    {
      std::lock_guard lock(mutex_);
      if (!peer_) return;
      peer_->update_timers(now(), out);
    }
    transmit(out);
  }
}

}  // namespace vuvo::wireguard
