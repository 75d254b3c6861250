#pragma once
// The loopback DNS forwarder's sockets and threads: one UDP receiver, four UDP workers fed through a
// 64-entry queue, and one TCP accept thread that gives each loopback connection a thread of its own,
// up to a bound. Every wait is on the sockets and a stop event (no sleeps, no polling time-outs), so
// an idle forwarder costs nothing and stops at once. What a query is answered with is the handler's
// business (the filtering context's handle_dns_query).
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "filtering/dns_message.h"
#include "support/error.h"
#include "support/ipv4.h"

namespace vuvo::filtering {

using QueryHandler = std::function<DnsBytes(std::span<const std::uint8_t>)>;

struct ForwarderSettings {
  Ipv4 address{{127, 0, 0, 1}};
  // 0 picks a free port that is free for both UDP and TCP (tests).
  std::uint16_t port = 53;
  std::size_t udp_workers = 4;
  std::size_t queue_capacity = 64;
  std::size_t queries_per_connection = 16;
  // TCP connections served at a time; further clients wait in the listen backlog.
  std::size_t tcp_connections = 8;
  // The longest a TCP client may take to send one length or query, or to take one answer.
  std::chrono::milliseconds tcp_io_limit{2000};
};

class LoopbackForwarder {
 public:
  // Error "proxy_unavailable" when a socket cannot be made or bound (the port is taken).
  static Result<std::unique_ptr<LoopbackForwarder>> start(const ForwarderSettings& settings, QueryHandler handler);
  ~LoopbackForwarder();
  LoopbackForwarder(const LoopbackForwarder&) = delete;
  LoopbackForwarder& operator=(const LoopbackForwarder&) = delete;

  // Sets the stop flag, wakes every thread and waits for them; each closes its own socket. A TCP
  // client in the middle of a query holds stop up for that query's handler only. Idempotent.
  void stop();
  std::uint16_t port() const { return port_; }

 private:
  struct Shared;
  LoopbackForwarder() = default;
  std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

// A peer we serve: IPv4 127.0.0.0/8 or the IPv6 loopback address.
bool is_loopback_peer(const void* sockaddr_storage_ptr);

}  // namespace vuvo::filtering
