#include "dns/tunnel_dns.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "dns/probe_message.h"
#include "endpoint_dns/dns_message.h"
#include "endpoint_dns/dns_socket.h"

namespace vuvo::dns {

namespace {

using endpoint_dns::SocketFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxServers = 4;
constexpr std::size_t kUdpReplyBytes = 4096;
constexpr std::size_t kMaxTcpReply = 4096;
constexpr std::size_t kMaxNameServerUnits = 512;
constexpr std::uint16_t kDnsPort = 53;
const Ipv4 kLoopback{{127, 0, 0, 1}};

bool is_loopback(Ipv4 a) { return a.octets[0] == 127; }

std::string name_server_text(const std::vector<Ipv4>& servers) {
  std::string text;
  for (const Ipv4& s : servers) {
    if (!text.empty()) text += ",";
    text += s.to_string();
  }
  return text;
}

// The IPv4 addresses of an interface's name-server text; other pieces (empty ones, IPv6) dropped.
std::vector<Ipv4> servers_in(std::string_view text) {
  // The text ends at the first NUL or after 512 characters, whichever comes first; without a NUL,
  // find gives npos and the cap wins.
  text = text.substr(0, std::min(text.find('\0'), kMaxNameServerUnits));
  std::vector<Ipv4> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(", ", start);
    if (end == std::string_view::npos) end = text.size();
    if (auto a = parse_ipv4(text.substr(start, end - start))) out.push_back(*a);
    start = end + 1;
  }
  return out;
}

Result<bool> probe_error(std::string code) { return fail(std::move(code)); }

// The interface a probe must leave through, whatever the routes say.
bool pin_to_interface(int fd, std::uint32_t interface_index) {
  const int index = static_cast<int>(interface_index);
  return ::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0;
}

// Port 0 lets the kernel choose the local port.
bool bind_source(int fd, Ipv4 source) {
  const sockaddr_in sa = endpoint_dns::socket_address(source, 0);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// A stream socket may take just part of the data, so the rest is sent in further rounds.
// MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
// that could end the process.
bool send_all(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Exactly out.size() bytes before the deadline; each read gets the time that is left.
Result<void> read_exact(int fd, std::span<std::uint8_t> out, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The cast drops fractions, so less than 1 ms left counts as expired. That also keeps a zero
    // from reaching the socket option, where it would mean waiting without limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return fail("probe_timeout");
    if (!endpoint_dns::set_receive_timeout(fd, left)) return fail("probe_failed");
    const ssize_t n = ::recv(fd, out.data() + done, out.size() - done, 0);
    // The peer closed the stream before all the expected bytes had arrived.
    if (n == 0) return fail("probe_closed");
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("probe_timeout");
      return fail("probe_failed");
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

TunnelDns::TunnelDns(platform::IpHelper& ip, platform::DnsSettings& dns, FilteringControl& filtering,
                     platform::Random& random, TunnelDnsSettings settings)
    : ip_(ip), dns_(dns), filtering_(filtering), random_(random), settings_(std::move(settings)) {}

bool TunnelDns::is_filtering_case(const std::vector<Ipv4>& servers) {
  return servers.size() == 1 && servers.front() == settings_.product_resolver && filtering_.running();
}

// Writing and comparing both go through this substitution, so the comparison is made against what
// was really written to the interface.
std::vector<Ipv4> TunnelDns::effective_servers(const std::vector<Ipv4>& servers) {
  if (is_filtering_case(servers)) return {kLoopback};
  return servers;
}

Result<void> TunnelDns::set_interface_dns(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  // Accepts one to four servers. A loopback address is refused from callers because this class
  // puts it in itself for the filtering case.
  const bool refused = servers.empty() || servers.size() > kMaxServers || luid == 0 ||
                       std::any_of(servers.begin(), servers.end(), [](Ipv4 s) { return s == Ipv4{} || is_loopback(s); });
  if (refused) return fail("invalid_parameter");
  auto guid = ip_.luid_to_guid(luid);
  if (!guid) return std::unexpected(guid.error());
  // This must be read before the write, since afterwards the comparison would no longer show
  // whether anything changed. A failed read counts as a change, so the cache is flushed.
  const auto matched = interface_dns_matches(luid, servers);
  const bool unchanged = matched && *matched;
  if (auto written = dns_.set_interface_dns(*guid, name_server_text(effective_servers(servers))); !written)
    return written;
  if (!unchanged) dns_.flush_resolver_cache();
  return {};
}

Result<bool> TunnelDns::interface_dns_matches(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  if (luid == 0) return fail("invalid_parameter");
  auto guid = ip_.luid_to_guid(luid);
  if (!guid) return std::unexpected(guid.error());
  auto text = dns_.get_interface_dns(*guid);
  if (!text) return std::unexpected(text.error());
  auto current = servers_in(*text);
  auto expected = effective_servers(servers);
  // Sorting makes the order of servers irrelevant, but duplicates still count: the same address
  // twice does not match it once.
  std::sort(current.begin(), current.end());
  std::sort(expected.begin(), expected.end());
  return current == expected;
}

bool TunnelDns::routes_via_interface(std::uint64_t luid, const std::vector<Ipv4>& servers) {
  // all_of is true for an empty list, so that case has to be turned away here.
  if (servers.empty()) return false;
  const auto index = ip_.luid_to_index(luid);
  if (!index || *index == 0) return false;
  return std::all_of(servers.begin(), servers.end(), [&](Ipv4 s) {
    const auto best = ip_.best_interface(s);
    return best && *best == *index;
  });
}

bool TunnelDns::check_dns_protection(std::uint64_t luid, const DnsConfiguration& config) {
  if (!is_valid_dns_configuration(config)) return false;
  const auto servers = dns_servers_for(config);
  const auto matches = interface_dns_matches(luid, servers);
  if (!matches || !*matches) return false;
  // The interface now points at loopback, which is not routed through the tunnel, so the filter's
  // own state is asked for instead.
  if (is_filtering_case(servers)) return filtering_.is_filtering_active_for(luid);
  return routes_via_interface(luid, servers);
}

Result<void> TunnelDns::verify_tunnel_dns(std::uint64_t luid, Ipv4 tunnel_address, const std::vector<Ipv4>& servers,
                                          const CancelTest& cancelled) {
  auto cancel = [] { return fail("operation_cancelled"); };
  auto unavailable = [](std::string why) { return fail("dns_unavailable", std::move(why)); };
  if (cancelled()) return cancel();

  if (is_filtering_case(servers)) {
    // The profile has to be in place before the probes, because they go to the forwarder on
    // loopback.
    if (auto ensured = filtering_.ensure_filter_profile(luid, tunnel_address, cancelled); !ensured) return ensured;
    // The index 0 is never used: a probe with a loopback source is not pinned to an interface.
    const auto udp = probe_tunnel_dns(kLoopback, 0, kLoopback, ProbeTransport::udp);
    if (!udp || !*udp) return unavailable("loopback forwarder gave no UDP answer");
    const auto tcp = probe_tunnel_dns(kLoopback, 0, kLoopback, ProbeTransport::tcp);
    if (!tcp || !*tcp) return unavailable("loopback forwarder gave no TCP answer");
    return {};
  }

  if (servers.empty()) return unavailable("no servers");
  const auto index = ip_.luid_to_index(luid);
  if (!index || *index == 0) return unavailable("tunnel interface gone");
  // Every server must be reached through the tunnel before any packet is sent to one of them.
  for (const Ipv4& server : servers) {
    const auto best = ip_.best_interface(server);
    if (!best || *best != *index) return unavailable("server " + server.to_string() + " not routed through the tunnel");
  }
  // One server is enough, but it must answer over both transports itself; UDP from one and TCP
  // from another do not add up. Cancellation is tested around each probe because a probe can block
  // for its time-out, and it takes precedence even over a probe that has just succeeded.
  for (const Ipv4& server : servers) {
    if (cancelled()) return cancel();
    const auto udp = probe_tunnel_dns(tunnel_address, *index, server, ProbeTransport::udp);
    if (cancelled()) return cancel();
    const auto tcp = probe_tunnel_dns(tunnel_address, *index, server, ProbeTransport::tcp);
    if (cancelled()) return cancel();
    if (udp && *udp && tcp && *tcp) return {};
  }
  return unavailable("no server answered over UDP and TCP");
}

// An error means the exchange could not be completed, while false means that an answer came and
// was not acceptable. The random id ties the reply to this query; bytes 0x12 and 0x34 give 0x1234.
Result<bool> TunnelDns::probe_tunnel_dns(Ipv4 source, std::uint32_t interface_index, Ipv4 server,
                                         ProbeTransport transport) {
  std::uint8_t id[2];
  random_.fill(id);
  const auto query =
      endpoint_dns::build_a_query(static_cast<std::uint16_t>(id[0] << 8 | id[1]), settings_.control_host);
  return transport == ProbeTransport::udp ? probe_udp(source, interface_index, server, query)
                                          : probe_tcp(source, interface_index, server, query);
}

Result<bool> TunnelDns::probe_udp(Ipv4 source, std::uint32_t interface_index, Ipv4 server,
                                  std::span<const std::uint8_t> query) {
  SocketFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || !bind_source(fd.get(), source)) return probe_error("probe_failed");
  if (!is_loopback(source) && !pin_to_interface(fd.get(), interface_index)) return probe_error("probe_failed");
  if (!endpoint_dns::set_receive_timeout(fd.get(), settings_.probe_timeout) ||
      !endpoint_dns::set_send_timeout(fd.get(), settings_.probe_timeout))
    return probe_error("probe_failed");
  const sockaddr_in to = endpoint_dns::socket_address(server, kDnsPort);
  // Connecting a UDP socket sends nothing; it fixes the peer, so recv takes datagrams from this
  // server and port alone.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return probe_error("probe_failed");
  if (::send(fd.get(), query.data(), query.size(), 0) != static_cast<ssize_t>(query.size()))
    return probe_error("probe_failed");
  std::vector<std::uint8_t> reply(kUdpReplyBytes);
  ssize_t n;
  do {
    n = ::recv(fd.get(), reply.data(), reply.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return probe_error(errno == EAGAIN || errno == EWOULDBLOCK ? "probe_timeout" : "probe_failed");
  // Cut to the received length, so the check does not take the buffer's zero filling for part of
  // the message.
  reply.resize(static_cast<std::size_t>(n));
  return check_probe_reply(reply, query);
}

Result<bool> TunnelDns::probe_tcp(Ipv4 source, std::uint32_t interface_index, Ipv4 server,
                                  std::span<const std::uint8_t> query) {
  SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return probe_error("probe_failed");
  if (!is_loopback(source) && !pin_to_interface(fd.get(), interface_index)) return probe_error("probe_failed");
  if (!bind_source(fd.get(), source)) return probe_error("probe_failed");
  if (!endpoint_dns::connect_within(fd.get(), endpoint_dns::socket_address(server, kDnsPort), settings_.probe_timeout))
    return probe_error("probe_failed");
  if (!endpoint_dns::set_receive_timeout(fd.get(), settings_.probe_timeout) ||
      !endpoint_dns::set_send_timeout(fd.get(), settings_.probe_timeout))
    return probe_error("probe_failed");
  // DNS over TCP puts the message length in front as two bytes, high byte first: a query of 300
  // bytes is preceded by 0x01 0x2C.
  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  if (!send_all(fd.get(), framed)) return probe_error("probe_failed");

  std::uint8_t length_bytes[2];
  // The length and the message each get a fresh deadline, so the two reads together may take up to
  // twice the probe time-out.
  if (auto r = read_exact(fd.get(), length_bytes, Clock::now() + settings_.probe_timeout); !r)
    return std::unexpected(r.error());
  const std::size_t length = static_cast<std::size_t>(length_bytes[0] << 8 | length_bytes[1]);
  // A longer announced reply is given up before any buffer is made for it. A length of 0 passes
  // here, reads nothing and then fails the check, as the reply is shorter than the query.
  if (length > kMaxTcpReply) return false;
  std::vector<std::uint8_t> reply(length);
  if (auto r = read_exact(fd.get(), reply, Clock::now() + settings_.probe_timeout); !r)
    return std::unexpected(r.error());
  return check_probe_reply(reply, query);
}

}  // namespace vuvo::dns
