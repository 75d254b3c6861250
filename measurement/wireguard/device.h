#pragma once
// A user-space WireGuard device with one peer: the protocol core (peer.h) between an inner packet
// interface (the network stack) and a replaceable outer UDP transport. Driven through a text
// configuration interface ("key=value" lines) like the kernel's and wireguard-go's: set, get, up,
// close. It writes no log.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/udp_bind.h"
#include "support/error.h"
#include "support/secret.h"
#include "wireguard/peer.h"

namespace vuvo::wireguard {

// Receives a decrypted IPv4 packet for the inner interface (called from the device's receive thread).
using InboundPacket = std::function<void(std::span<const std::uint8_t>)>;

class Device {
 public:
  Device(platform::UdpBind& bind, const platform::Clock& clock, RandomFill random);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  void set_inbound(InboundPacket inbound);

  // Accepted lines: private_key=<hex>, public_key=<hex> (starts the one peer), allowed_ip=0.0.0.0/0,
  // endpoint=<a.b.c.d:port>, persistent_keepalive_interval=<seconds>, preshared_key=<hex>. Keys are
  // 64 lowercase hex digits. Any other line refuses the whole text ("invalid_configuration").
  Result<void> set(std::string_view text);
  // public_key, endpoint, last_handshake_time_sec/nsec (0 before a handshake), tx_bytes, rx_bytes.
  Result<std::string> get() const;
  // Opens the outer transport, starts the receive and timer threads and the first handshake.
  Result<void> up();
  // Closes the transport, ends the threads and wipes the keys; idempotent.
  void close();

  // An IPv4 packet from the inner interface.
  void send_packet(std::span<const std::uint8_t> packet);

 private:
  Now now() const;
  void transmit(Output& out);
  void receive_loop(platform::ReceiveFunc receive);
  void timer_loop();

  platform::UdpBind& bind_;
  const platform::Clock& clock_;
  RandomFill random_;
  InboundPacket inbound_;

  mutable std::mutex mutex_;  // the peer's state
  std::optional<PeerSettings> pending_;
  bool has_peer_ = false;
  std::optional<platform::UdpEndpoint> endpoint_;
  std::unique_ptr<Peer> peer_;
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
};

}  // namespace vuvo::wireguard
