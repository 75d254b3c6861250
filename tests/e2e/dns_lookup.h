#pragma once
// DNS as an ordinary program of the machine sees it: one question from a UDP socket of the test
// process inside the client namespace (an ephemeral port, no permit of the service's) with its answer
// read back, and the servers the machine's resolver configuration names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "endpoint_dns/dns_message.h"
#include "fixtures/e2e/world.h"

namespace vuvo::e2e {

struct DnsAnswer {
  bool answered = false;
  std::uint16_t id = 0;
  std::uint16_t query_id = 0;
  int rcode = -1;
  bool response = false;
  std::uint16_t qdcount = 0;
  std::uint16_t ancount = 0;
  std::vector<std::string> addresses;  // A records
  std::string describe() const {
    std::string out = answered ? "rcode " + std::to_string(rcode) + " an " + std::to_string(ancount) : "no answer";
    for (const auto& a : addresses) out += " " + a;
    return out;
  }
};

inline DnsAnswer read_answer(const std::vector<std::uint8_t>& m, std::uint16_t query_id) {
  DnsAnswer a;
  a.query_id = query_id;
  if (m.size() < endpoint_dns::kHeaderBytes) return a;
  a.answered = true;
  a.id = endpoint_dns::read_u16(m, 0);
  a.response = (m[2] & 0x80) != 0;
  a.rcode = m[3] & 0x0F;
  a.qdcount = endpoint_dns::read_u16(m, 4);
  a.ancount = endpoint_dns::read_u16(m, 6);
  std::optional<std::size_t> at = endpoint_dns::kHeaderBytes;
  for (int i = 0; i < a.qdcount && at; ++i) {
    at = endpoint_dns::skip_dns_name(m, *at);
    if (at) *at += 4;
  }
  if (!at) return a;
  (void)endpoint_dns::find_answer(m, *at, a.ancount, 128, [&](const endpoint_dns::AnswerRecord& r) {
    if (r.type == 1 && r.data.size() == 4)
      a.addresses.push_back(std::to_string(r.data[0]) + "." + std::to_string(r.data[1]) + "." +
                            std::to_string(r.data[2]) + "." + std::to_string(r.data[3]));
    return false;  // every record
  });
  return a;
}

// One UDP query from an ordinary program of the machine (an ephemeral port) to `server`:53.
inline DnsAnswer ask(const World& world, const std::string& server, const std::string& name,
              std::chrono::milliseconds wait = std::chrono::seconds(7)) {
  static std::mt19937 random{std::random_device{}()};
  const auto id = static_cast<std::uint16_t>(random());
  const auto query = endpoint_dns::build_a_query(id, name);
  std::vector<std::uint8_t> reply;
  auto ran = run_in_namespace(world.client_ns(), [&]() -> Result<void> {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return fail("socket_failed");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    ::inet_pton(AF_INET, server.c_str(), &to.sin_addr);
    if (::sendto(s, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      ::close(s);
      return {};  // refused on the way out: no answer
    }
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
      std::vector<std::uint8_t> buffer(4096);
      const auto n = ::recv(s, buffer.data(), buffer.size(), 0);
      if (n > 0) reply.assign(buffer.begin(), buffer.begin() + n);
    }
    ::close(s);
    return {};
  });
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().code);
  return read_answer(reply, id);
}

// The servers the machine's resolver configuration names, in order.
inline std::vector<std::string> resolver_servers(const fs::path& root) {
  std::ifstream in(root / "etc" / "resolv.conf");
  std::vector<std::string> servers;
  std::string word, value;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    if (fields >> word >> value && word == "nameserver") servers.push_back(value);
  }
  return servers;
}

}  // namespace vuvo::e2e
