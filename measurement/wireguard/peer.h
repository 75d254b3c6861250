#pragma once
// The WireGuard protocol for one peer on the initiating side, without I/O: datagrams, packets and the
// time go in, and what must be sent to the peer or handed to the tunnel comes out. The caller owns the
// socket, the inner interface and the clock. Handshake (Noise IKpsk2), cookie replies, transport
// messages with the replay window, retransmission and keepalive timers.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "wireguard/crypto.h"

namespace vuvo::wireguard {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct Now {
  Instant monotonic;
  WallTime wall;  // only for the handshake's timestamp and the reported handshake time
};

struct PeerSettings {
  Key private_key{};
  Key peer_public{};
  Key preshared{};  // zeros when none
  std::chrono::seconds persistent_keepalive{0};
};

// Fills the buffer from a CSPRNG (ephemeral keys, sender indices, timer jitter).
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

using Bytes = std::vector<std::uint8_t>;

struct Output {
  std::vector<Bytes> to_network;  // datagrams for the peer's endpoint, in order
  std::vector<Bytes> to_tunnel;   // decrypted IPv4 packets, padding removed
  void clear() {
    to_network.clear();
    to_tunnel.clear();
  }
};

// Protocol constants (seconds) as the protocol paper fixes them.
inline constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
inline constexpr auto kRejectAfterTime = std::chrono::seconds(180);
inline constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
inline constexpr auto kRekeyTimeout = std::chrono::seconds(5);
inline constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
inline constexpr auto kCookieLifetime = std::chrono::seconds(120);
inline constexpr std::uint64_t kRejectAfterMessages = (~std::uint64_t{0}) - (std::uint64_t{1} << 13);

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeader = 16;

// Sliding window over received counters (2048 counters behind the highest one seen).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kSize = 2048;
  // Whether the counter would be accepted (not yet seen, not too old); does not record it.
  bool check(std::uint64_t counter) const;
  // Records an authenticated counter; returns false when it was seen meanwhile.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t highest_ = 0;
  bool any_ = false;
  std::array<std::uint64_t, kSize / 64> bits_{};
};

// The handshake's hash and chaining key from the constructions of the protocol: exposed for the tests'
// responder, which must derive the same values.
Hash initial_chaining_key();
Hash initial_hash(const Key& responder_public);
// TAI64N label of a wall-clock time.
std::array<std::uint8_t, 12> tai64n(WallTime t);

class Peer {
 public:
  Peer(const PeerSettings& settings, RandomFill random);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // An IPv4 packet from the inner interface. Without session keys the packet waits (a bounded queue)
  // and a handshake starts.
  void encapsulate(std::span<const std::uint8_t> packet, const Now& now, Output& out);
  // A datagram from the peer's endpoint.
  void decapsulate(std::span<const std::uint8_t> datagram, const Now& now, Output& out);
  // Call at least every few hundred milliseconds: retransmissions and keepalives.
  void update_timers(const Now& now, Output& out);
  // Starts the first handshake at once (the device does so when it comes up).
  void start_handshake(const Now& now, Output& out);

  std::optional<WallTime> last_handshake() const { return last_handshake_; }
  std::uint64_t tx_bytes() const { return tx_bytes_; }
  std::uint64_t rx_bytes() const { return rx_bytes_; }

 private:
  struct Keypair {
    Key send{}, receive{};
    std::uint32_t local_index = 0, remote_index = 0;
    std::uint64_t send_counter = 0;
    ReplayWindow replay;
    Instant created{};
  };
  struct Handshake {
    bool active = false;
    std::uint32_t local_index = 0;
    Key ephemeral_private{};
    Hash hash{}, chaining{};
    Mac last_mac1{};
    Instant first_sent{}, last_sent{};
    std::chrono::milliseconds jitter{0};
  };

  void send_initiation(const Now& now, Output& out);
  void consume_response(std::span<const std::uint8_t> m, const Now& now, Output& out);
  void consume_cookie_reply(std::span<const std::uint8_t> m, const Now& now);
  void consume_transport(std::span<const std::uint8_t> m, const Now& now, Output& out);
  bool send_transport(std::span<const std::uint8_t> packet, const Now& now, Output& out);
  bool usable_for_sending(const Now& now) const;
  void flush_queue(const Now& now, Output& out);
  std::uint32_t new_index();

  PeerSettings settings_;
  Key own_public_{};
  Key mac1_key_peer_{};    // HASH("mac1----" || peer public): our messages' mac1
  Key mac1_key_own_{};     // HASH("mac1----" || own public): the responses' mac1
  Key cookie_key_peer_{};  // HASH("cookie--" || peer public): decrypts the peer's cookie replies
  RandomFill random_;
  Handshake hs_;
  std::optional<Keypair> current_, previous_;
  std::optional<Mac> cookie_;
  Instant cookie_received_{};
  std::deque<Bytes> queue_;
  std::optional<Instant> last_sent_, last_received_data_;
  bool keepalive_owed_ = false;  // data came in and nothing went out since
  std::optional<WallTime> last_handshake_;
  std::uint64_t tx_bytes_ = 0, rx_bytes_ = 0;
};

}  // namespace vuvo::wireguard
