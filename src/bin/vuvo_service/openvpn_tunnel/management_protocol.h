#pragma once
// The OpenVPN management protocol without any I/O: bytes in, lines and decisions out. The socket loop
// (management_socket.h) and the handshake feed it what they read and do what it answers, so every
// rule about lines, prompts, state reports and pushed options is tested without a socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/ipv4.h"
#include "support/secret.h"
#include "support/utf8.h"

namespace vuvo::openvpn_tunnel {

// A management line may be this long, its line feed included.
inline constexpr std::size_t kMaxManagementLine = 16'384;
inline constexpr std::size_t kMaxCredentialBytes = 512;

// Collects what the connection delivers into lines. A line that is only partly there when a read
// times out stays here until its line feed arrives, so a pause inside a line never cuts or drops it.
// Everything held is wiped when it is handed out or the buffer goes.
class ManagementLineBuffer {
 public:
  void feed(std::span<const std::uint8_t> bytes);
  // The next complete line with its line end, nothing while only a partial line is held, or
  // "management_invalid" once the line being gathered exceeds kMaxManagementLine.
  Result<std::optional<SecretText>> next_line();
  std::size_t pending() const { return pending_.size(); }
  void clear() { pending_.clear(); }

 private:
  SecretBytes pending_;
};

struct Credentials {
  SecretText username;
  SecretText password;
};

// 1 to 512 bytes, no character below U+0020 and none from U+007F to U+009F; backslashes doubled,
// quotation marks escaped, the whole in quotation marks. Error "invalid_credentials".
Result<SecretText> quote_management_credential(std::string_view text);

// The two lines that answer OpenVPN's prompt for the tunnel credentials.
Result<SecretText> compose_credential_answer(const Credentials& credentials);

// What the prompt handler makes of one line: an answer to write (a prompt for the credentials) and
// then, also after an answer, a failure when the server rejected them.
struct PromptDecision {
  std::optional<SecretText> answer;
  std::optional<Error> failure;  // "invalid_credentials" (no answer then) or "openvpn_auth_failed"
};
PromptDecision decide_prompt(std::string_view line, const Credentials& credentials);

// ">STATE:" lines: connected only with ",CONNECTED,SUCCESS," (both commas).
bool is_state_line(std::string_view line);
bool is_connected_state(std::string_view line);
bool reports_tls_error(std::string_view line);
bool confirms_management_password(std::string_view line);

// What the server pushed: its route gateway and DNS servers (first appearance, no repeats).
struct PushedOptions {
  std::optional<Ipv4> gateway;
  std::vector<Ipv4> dns_servers;
};
// Takes a line holding "PUSH_REPLY" apart at its commas; false for any other line.
bool read_push_reply(std::string_view line, PushedOptions& pushed);

// The connected wait of the handshake as a state machine: each line gives what to write, whether the
// wait ended with the connected state, or its failure.
class ConnectedWait {
 public:
  explicit ConnectedWait(const Credentials& credentials) : credentials_(credentials) {}
  struct Step {
    std::optional<SecretText> write;
    bool connected = false;
    std::optional<Error> failure;
  };
  Step on_line(std::string_view line);
  const PushedOptions& pushed() const { return pushed_; }

 private:
  const Credentials& credentials_;
  PushedOptions pushed_;
};

// The management reader of a running tunnel: each line gives what to write and whether the tunnel
// left the connected state or the reader must end.
struct ReaderStep {
  std::optional<SecretText> write;
  bool clear_connected = false;
  bool end = false;
};
ReaderStep watch_running_tunnel(std::string_view line, const Credentials& credentials);

}  // namespace vuvo::openvpn_tunnel
