/*
 * Turns management bytes into lines and lines into decisions, without touching a socket.
 * ManagementLineBuffer cuts the stream at line feeds; decide_prompt then answers credential
 * prompts and spots refusals for both phases of a tunnel. ConnectedWait uses it during the
 * handshake and gathers pushed options across lines, while watch_running_tunnel uses it afterwards
 * and keeps no state. The caller does the writing and acts on the flags and failures it gets back.
 */
#include "openvpn_tunnel/management_protocol.h"

#include <algorithm>

#include "support/text_lines.h"
#include "support/utf8.h"

namespace vuvo::openvpn_tunnel {

void ManagementLineBuffer::feed(std::span<const std::uint8_t> bytes) { pending_.append(bytes); }

Result<std::optional<SecretText>> ManagementLineBuffer::next_line() {
  const std::string_view held = pending_.view();
  const std::size_t lf = held.find('\n');
  if (lf == std::string_view::npos) {
    // Even with its line feed still to come, this line can no longer fit.
    if (held.size() >= kMaxManagementLine) {
      pending_.clear();
      return fail("management_invalid", "management line too long");
    }
    return std::optional<SecretText>{};
  }
  // The limit includes the line feed: one at index 16,383 makes a line of exactly 16,384 bytes,
  // which passes, while one at index 16,384 fails. Bytes held behind an overlong line are dropped
  // with it.
  if (lf + 1 > kMaxManagementLine) {
    pending_.clear();
    return fail("management_invalid", "management line too long");
  }
  // Decoding waits for the whole line, as a character split between two reads would otherwise be
  // taken for broken UTF-8. Cutting at the raw byte is sound because a line feed never occurs
  // inside a multi-byte character.
  std::string decoded = decode_utf8_lossy(held.substr(0, lf + 1));
  SecretText line = SecretText::take(decoded);
  // The remainder is copied out before pending_ is replaced, since held and the subspan both point
  // into pending_.
  SecretBytes rest(std::span<const std::uint8_t>(pending_.bytes().subspan(lf + 1)));
  pending_ = std::move(rest);
  return std::optional<SecretText>(std::move(line));
}

Result<SecretText> quote_management_credential(std::string_view text) {
  // The limit applies before escaping. With 512 quotation marks the result is 2 * 512 + 2 = 1026
  // bytes.
  if (text.empty() || text.size() > kMaxCredentialBytes) return fail("invalid_credentials");
  // The controls are tested on the decoded characters: C1 controls arrive as two bytes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return fail("invalid_credentials");
    // U+0080 to U+009F are encoded as C2 80 to C2 9F. So C2 85 is refused, while C2 A0, the
    // no-break space, passes.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return fail("invalid_credentials");
    }
  }
  SecretText quoted;
  quoted.push_back('"');
  for (char c : text) {
    // For example, a\b"c becomes "a\\b\"c". Unescaped, a quotation mark would end the value early.
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

Result<SecretText> compose_credential_answer(const Credentials& credentials) {
  auto user = quote_management_credential(credentials.username.view());
  if (!user) return std::unexpected(user.error());
  auto pass = quote_management_credential(credentials.password.view());
  if (!pass) return std::unexpected(pass.error());
  SecretText answer;
  // Since the quoting refuses line feeds, a credential cannot add a line of its own, and the
  // answer stays at exactly two commands.
  answer.append("username \"Auth\" ");
  answer.append(user->view());
  answer.append("\npassword \"Auth\" ");
  answer.append(pass->view());
  answer.push_back('\n');
  return answer;
}

PromptDecision decide_prompt(std::string_view line, const Credentials& credentials) {
  PromptDecision decision;
  if (line.find(">PASSWORD:Need 'Auth'") != std::string_view::npos) {
    auto answer = compose_credential_answer(credentials);
    if (!answer) {
      decision.failure = answer.error();
      return decision;
    }
    decision.answer = std::move(*answer);
  }
  // Tested even when an answer was composed, so one line can yield both. Only credentials that
  // cannot be quoted return earlier, with no answer.
  if (line.find("AUTH_FAILED") != std::string_view::npos ||
      line.find("Verification Failed") != std::string_view::npos)
    decision.failure = Error{"openvpn_auth_failed", "the server refused the tunnel credentials"};
  return decision;
}

bool is_state_line(std::string_view line) { return line.size() >= 7 && line.starts_with(">STATE:"); }
bool is_connected_state(std::string_view line) {
  return is_state_line(line) && line.find(",CONNECTED,SUCCESS,") != std::string_view::npos;
}
bool reports_tls_error(std::string_view line) { return line.find("TLS Error:") != std::string_view::npos; }
// Searched for anywhere in the line, because openvpn's password prompt has no line feed and
// therefore stands in front of the confirmation on the same line.
bool confirms_management_password(std::string_view line) {
  return line.find("SUCCESS: password is correct") != std::string_view::npos;
}

bool read_push_reply(std::string_view line, PushedOptions& pushed) {
  if (line.find("PUSH_REPLY") == std::string_view::npos) return false;
  std::string_view rest = line;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = vuvo::trim_line_space(rest.substr(0, comma));
    // The last piece carries the line end (and, in a log line, the closing quotation mark).
    const auto value_of = [](std::string_view p, std::string_view prefix) {
      std::string_view v = vuvo::trim_line_space(p.substr(prefix.size()));
      while (!v.empty() && (v.back() == '\n' || v.back() == '\''))
        v = vuvo::trim_line_space(v.substr(0, v.size() - 1));
      return v;
    };
    if (piece.starts_with("route-gateway ")) {
      pushed.gateway = parse_ipv4(value_of(piece, "route-gateway "));
    } else if (piece.starts_with("dhcp-option DNS ")) {
      if (auto dns = parse_ipv4(value_of(piece, "dhcp-option DNS "))) {
        if (std::find(pushed.dns_servers.begin(), pushed.dns_servers.end(), *dns) == pushed.dns_servers.end())
          pushed.dns_servers.push_back(*dns);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return true;
}

// A refusal comes first and hides whatever else the line says. Push replies are collected on the
// way, as they arrive in lines before the connected one, and repeated replies add to the same
// pushed_.
ConnectedWait::Step ConnectedWait::on_line(std::string_view line) {
  Step step;
  PromptDecision prompt = decide_prompt(line, credentials_);
  step.write = std::move(prompt.answer);
  if (prompt.failure) {
    step.failure = std::move(prompt.failure);
    return step;
  }
  read_push_reply(line, pushed_);
  if (is_connected_state(line)) {
    step.connected = true;
  } else if (reports_tls_error(line)) {
    step.failure = Error{"openvpn_tls_failed", "TLS error before the tunnel came up"};
  }
  return step;
}

ReaderStep watch_running_tunnel(std::string_view line, const Credentials& credentials) {
  ReaderStep step;
  // Any other state, such as RECONNECTING, clears the flag but lets the reader go on. A later
  // connected line does not set it again, for ReaderStep can only clear.
  if (is_state_line(line) && !is_connected_state(line)) step.clear_connected = true;
  // Checked ahead of the prompt, so a TLS error ends the reader without an answer being written.
  if (reports_tls_error(line)) {
    step.clear_connected = true;
    step.end = true;
    return step;
  }
  PromptDecision prompt = decide_prompt(line, credentials);
  step.write = std::move(prompt.answer);
  if (prompt.failure) {
    step.clear_connected = true;
    step.end = true;
  }
  return step;
}

}  // namespace vuvo::openvpn_tunnel
