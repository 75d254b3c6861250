#pragma once
// A scripted DNS server over UDP and TCP on port 53 of one address inside a test namespace. Each
// query gets the answer of the script entry for its number (the last entry repeats), built from the
// query's own bytes, so a test chooses exactly which fault a reply carries.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/netns_fixture.h"
#include "support/ipv4.h"

namespace vuvo::testing {

enum class Reply {
  good,               // one A record 198.51.100.4
  loopback_then_good, // A 127.0.0.1, then A 198.51.100.4
  truncated,          // TC bit set
  wrong_id,
  rcode_servfail,     // RCODE 2
  rcode_nxdomain,     // RCODE 3
  cname_only,
  oversize_length,    // TCP only: announces 5000 bytes
  silent,
};

// The question's name in dotted lower-case form; empty when it does not parse.
inline std::string question_name(const std::vector<std::uint8_t>& q) {
  std::string name;
  for (std::size_t at = 12; at < q.size();) {
    const std::size_t length = q[at];
    if (length == 0) return name;
    if (length > 63 || at + 1 + length > q.size()) return {};
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i)
      name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(q[at + 1 + i]))));
    at += 1 + length;
  }
  return {};
}

// `names` gives the A record of particular names; every other name gets 198.51.100.4.
inline std::vector<std::uint8_t> make_reply(const std::vector<std::uint8_t>& q, Reply kind,
                                            const std::map<std::string, Ipv4>& names = {}) {
  std::vector<std::uint8_t> r(q);
  if (r.size() < 12) return r;
  r[2] = 0x81;  // QR, RD
  r[3] = 0x80;  // RA
  auto add_record = [&](std::uint16_t type, std::vector<std::uint8_t> data) {
    const std::uint8_t fixed[] = {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1,
                                  0, 0, 0, 60, static_cast<std::uint8_t>(data.size() >> 8),
                                  static_cast<std::uint8_t>(data.size())};
    r.insert(r.end(), std::begin(fixed), std::end(fixed));
    r.insert(r.end(), data.begin(), data.end());
    r[7] = static_cast<std::uint8_t>(r[7] + 1);
  };
  switch (kind) {
    case Reply::loopback_then_good:
      add_record(1, {127, 0, 0, 1});
      add_record(1, {198, 51, 100, 4});
      break;
    case Reply::cname_only:
      add_record(5, {3, 'c', 'd', 'n', 0xC0, 0x0C});
      break;
    default: {
      const auto named = names.find(question_name(q));
      if (named != names.end())
        add_record(1, {named->second.octets.begin(), named->second.octets.end()});
      else
        add_record(1, {198, 51, 100, 4});
      break;
    }
  }
  if (kind == Reply::truncated) r[2] |= 0x02;
  if (kind == Reply::wrong_id) r[1] = static_cast<std::uint8_t>(r[1] ^ 0x5A);
  if (kind == Reply::rcode_servfail) r[3] |= 2;
  if (kind == Reply::rcode_nxdomain) r[3] |= 3;
  return r;
}

class DnsResponder {
 public:
  // Runs in the named namespace on address:53, with one script for UDP and one for TCP; `names`
  // answers particular names with their own address in the good replies.
  DnsResponder(const std::string& netns, Ipv4 address, std::vector<Reply> udp_script, std::vector<Reply> tcp_script,
               std::map<std::string, Ipv4> names = {})
      : udp_script_(std::move(udp_script)), tcp_script_(std::move(tcp_script)), names_(std::move(names)) {
    std::atomic<int> ready{0};
    thread_ = std::thread([this, netns, address, &ready] {
      NamespaceEntry entry(netns);
      if (!entry.entered() || !open_sockets(address)) {
        ready = -1;
        return;
      }
      ready = 1;
      serve();
    });
    while (ready == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ok_ = ready == 1;
  }
  ~DnsResponder() {
    stop_ = true;
    thread_.join();
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
  }
  bool ok() const { return ok_; }
  int udp_queries() const { return udp_count_; }
  int tcp_queries() const { return tcp_count_; }

 private:
  bool open_sockets(Ipv4 address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    std::memcpy(&sa.sin_addr, address.octets.data(), 4);
    const int on = 1;
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    return udp_ >= 0 && tcp_ >= 0 && ::bind(udp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
           ::bind(tcp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 8) == 0;
  }

  static Reply pick(const std::vector<Reply>& script, int n) {
    if (script.empty()) return Reply::silent;
    return script[std::min<std::size_t>(static_cast<std::size_t>(n), script.size() - 1)];
  }

  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents & POLLIN) serve_udp();
      if (p[1].revents & POLLIN) serve_tcp();
    }
  }

  void serve_udp() {
    std::vector<std::uint8_t> q(4096);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    q.resize(static_cast<std::size_t>(n));
    const Reply kind = pick(udp_script_, udp_count_++);
    if (kind == Reply::silent) return;
    const auto r = make_reply(q, kind, names_);
    ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }

  void serve_tcp() {
    const int c = ::accept(tcp_, nullptr, nullptr);
    if (c < 0) return;
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t head[2];
    std::vector<std::uint8_t> q;
    if (::recv(c, head, 2, MSG_WAITALL) == 2) {
      q.resize(static_cast<std::size_t>(head[0] << 8 | head[1]));
      if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
        const Reply kind = pick(tcp_script_, tcp_count_++);
        if (kind == Reply::silent) {
          // Hold the connection open past the client's deadline.
          for (int i = 0; i < 60 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
          auto r = make_reply(q, kind, names_);
          std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(r.size() >> 8), static_cast<std::uint8_t>(r.size())};
          if (kind == Reply::oversize_length) framed = {5000 >> 8, 5000 & 0xFF};
          framed.insert(framed.end(), r.begin(), r.end());
          ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
    }
    ::close(c);
  }

  std::vector<Reply> udp_script_;
  std::vector<Reply> tcp_script_;
  std::map<std::string, Ipv4> names_;
  std::thread thread_;
  int udp_ = -1;
  int tcp_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_count_{0};
  std::atomic<int> tcp_count_{0};
};

}  // namespace vuvo::testing
