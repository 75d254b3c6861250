/*
 * Speaks wireguard-go's text control protocol over a Unix stream socket. A configuration is first
 * turned into a "set" request; the exchange then sends a request and collects the answer until its
 * closing blank line, and the parsers read that text for the error number or the peers' handshake
 * times. The functions share no state, and each exchange opens and closes its own connection.
 * Requests and answers can both carry keys, so they are held in secret buffers.
 */
#include "platform/linux/wireguard_uapi.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "support/hex.h"

namespace vuvo::platform::wg_uapi {

namespace {

// Hex of a key straight into the secret request, so no plain string ever holds it.
void append_hex(SecretText& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : bytes) {
    // High half first: 0xA7 becomes "a7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

void append_line(SecretText& out, std::string_view key, std::string_view value) {
  out.append(key);
  out.push_back('=');
  out.append(value);
  out.push_back('\n');
}

std::string allowed_ip_text(const WireGuardAllowedIp& ip) {
  return ip_address_to_string(ip.address) + "/" + std::to_string(ip.prefix_length);
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "12x" and an empty value both fail.
  return ec == std::errc{} && end == text.data() + text.size();
}

// Walks "key=value" lines up to the blank line that ends an answer.
template <class F>
bool for_each_line(std::string_view answer, F&& on_line) {
  while (!answer.empty()) {
    const auto end = answer.find('\n');
    // A last line without its newline counts as malformed, not as a shorter value.
    if (end == std::string_view::npos) return false;
    const std::string_view line = answer.substr(0, end);
    answer.remove_prefix(end + 1);
    if (line.empty()) return true;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    if (!on_line(line.substr(0, eq), line.substr(eq + 1))) return false;
  }
  // Text that runs out after a complete line passes even without the blank line, and so does empty
  // text; callers that need a key must check that they saw it.
  return true;
}

constexpr std::uint64_t kSecondsFrom1601To1970 = 11'644'473'600ull;

}  // namespace

Result<SecretText> set_request(const WireGuardConfiguration& configuration) {
  if (configuration.private_key.size() != 32) return fail("invalid_parameter", "private key length");
  SecretText out;
  out.append("set=1\nprivate_key=");
  append_hex(out, configuration.private_key.bytes());
  out.push_back('\n');
  // Device keys come before the first public_key, because each public_key line starts a peer and
  // the lines after it apply to that peer.
  append_line(out, "listen_port", std::to_string(configuration.listen_port));
  if (configuration.replace_peers) append_line(out, "replace_peers", "true");
  for (const WireGuardPeerSettings& peer : configuration.peers) {
    out.append("public_key=");
    append_hex(out, peer.public_key);
    out.push_back('\n');
    // An empty preshared key leaves the line out; any other length than 32 fails the whole
    // request.
    if (!peer.preshared_key.empty()) {
      if (peer.preshared_key.size() != 32) return fail("invalid_parameter", "preshared key length");
      out.append("preshared_key=");
      append_hex(out, peer.preshared_key.bytes());
      out.push_back('\n');
    }
    append_line(out, "endpoint", endpoint_to_string(peer.endpoint));
    if (peer.persistent_keepalive) {
      append_line(out, "persistent_keepalive_interval", std::to_string(*peer.persistent_keepalive));
    }
    // The listed ranges replace the peer's old ones instead of adding to them.
    append_line(out, "replace_allowed_ips", "true");
    for (const WireGuardAllowedIp& ip : peer.allowed_ips) append_line(out, "allowed_ip", allowed_ip_text(ip));
  }
  out.push_back('\n');
  return out;
}

// A nonzero errno is a successful result here, so the caller must compare it with 0; failure means
// that the answer was malformed or had no errno line.
Result<int> answer_errno(std::string_view answer) {
  std::optional<int> value;
  const bool well_formed = for_each_line(answer, [&](std::string_view key, std::string_view v) {
    if (key != "errno") return true;
    int parsed = 0;
    if (!parse_number(v, parsed)) return false;
    value = parsed;
    return true;
  });
  if (!well_formed || !value) return fail("protocol_error", "no errno in the control answer");
  return *value;
}

Result<std::vector<WireGuardPeerStatus>> parse_peers(std::string_view answer) {
  std::vector<WireGuardPeerStatus> peers;
  std::uint64_t seconds = 0;
  std::uint64_t nanoseconds = 0;
  // The handshake lines follow their peer's public_key, so a peer's time is complete only at the
  // next public_key or at the end of the answer. Clearing both numbers keeps one peer's time from
  // reaching the next.
  auto finish_peer = [&] {
    if (peers.empty()) return;
    // Both zero: the peer never completed a handshake.
    if (seconds != 0 || nanoseconds != 0) {
      // In 100 ns ticks since 1601: 1 s and 500 ns give 11,644,473,601 * 10,000,000 + 5 =
      // 116,444,736,010,000,005.
      peers.back().last_handshake = (seconds + kSecondsFrom1601To1970) * 10'000'000ull + nanoseconds / 100;
    }
    seconds = nanoseconds = 0;
  };
  const bool well_formed = for_each_line(answer, [&](std::string_view key, std::string_view value) {
    if (key == "public_key") {
      finish_peer();
      auto bytes = from_hex(value);
      if (!bytes || bytes->size() != 32) return false;
      WireGuardPeerStatus peer;
      std::memcpy(peer.public_key.data(), bytes->data(), 32);
      peers.push_back(peer);
    } else if (key == "last_handshake_time_sec") {
      // The bound keeps the later multiplication by 10,000,000 within 64 bits.
      return parse_number(value, seconds) && seconds < (1ull << 40);
    } else if (key == "last_handshake_time_nsec") {
      return parse_number(value, nanoseconds) && nanoseconds < 1'000'000'000ull;
    }
    // Keys not used here are skipped, whatever their values.
    return true;
  });
  finish_peer();
  if (!well_formed) return fail("protocol_error", "malformed control answer");
  return peers;
}

Result<SecretText> exchange(const std::filesystem::path& socket_path, std::string_view request,
                            std::chrono::milliseconds timeout) {
  // One deadline for all waits below, so an answer that trickles in cannot extend the timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  // An equal length is refused too, since the terminating zero needs a byte.
  if (path.size() >= sizeof address.sun_path) return fail("invalid_parameter", "socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("io_error", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    return fail(err == ENOENT || err == ECONNREFUSED ? "not_found" : "io_error", std::strerror(err));
  }

  auto wait_for = [&](short events) -> Result<void> {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Fractions of a millisecond are cut off, so less than 1 ms left already counts as a
      // timeout.
      if (left.count() <= 0) return fail("timeout", "control socket");
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
      // An error or hang-up also wakes the poll; the send or recv that follows reports it.
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return fail("io_error", std::strerror(errno));
    }
  };

  std::size_t sent = 0;
  while (sent < request.size()) {
    if (auto ready = wait_for(POLLOUT); !ready) return std::unexpected(ready.error());
    // A closed peer gives an error instead of a SIGPIPE that could end the process, and a full
    // buffer returns to the timed wait instead of blocking.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail("io_error", std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }

  SecretText answer;
  SecretBytes chunk(4096);
  for (;;) {
    if (auto ready = wait_for(POLLIN); !ready) return std::unexpected(ready.error());
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return fail("io_error", std::strerror(errno));
    if (n == 0) return fail("io_error", "control socket closed before the answer ended");
    answer.append(std::string_view(reinterpret_cast<const char*>(chunk.data()), static_cast<std::size_t>(n)));
    if (answer.size() > kMaxAnswerBytes) return fail("too_large", "control answer");
    const std::string_view text = answer.view();
    // The stream has no length field and a read may stop anywhere, so the end is looked for in all
    // the text so far, not in the last chunk: "errno=0\n" followed by "\n" ends on the second
    // read.
    if (text == "\n" || (text.size() >= 2 && text.substr(text.size() - 2) == "\n\n")) return answer;
  }
}

}  // namespace vuvo::platform::wg_uapi
