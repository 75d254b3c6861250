/*
 * Rebuilds a server-supplied OpenVPN profile as one the service controls. Each line is kept,
 * dropped or refused by a fixed table, inline blocks are checked by content, and the single remote
 * is resolved to an IPv4 address. A fixed set of client directives is then appended.
 * adjust_profile_for_role edits that result for the entry or exit leg of a chain by searching for
 * exact appended lines, so the wording of those lines is shared between the two functions.
 */
#include "openvpn/sanitiser.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "support/text_lines.h"

namespace vuvo::openvpn {
namespace {

// `drop` is for lines the service replaces or does without, `refuse` for those that fail the whole
// profile with a code of their own. The last two carry arguments that need checking, so they get
// separate cases.
enum class Action { keep, drop, refuse, remote, remote_cert_tls };

struct DirectiveRule {
  std::string_view name;
  Action action;
  std::string_view code = {};  // for refuse
};

// The whole allow-list: anything not named here is refused as unsafe.
constexpr DirectiveRule kDirectives[] = {
    {"auth", Action::keep},
    {"auth-nocache", Action::drop},
    {"auth-retry", Action::refuse, "profile_auth_retry"},
    {"auth-user-pass", Action::drop},
    {"block-outside-dns", Action::refuse, "profile_block_dns"},
    {"cipher", Action::keep},
    {"client", Action::drop},
    {"comp-lzo", Action::refuse, "profile_comp_lzo"},
    {"connect-retry", Action::drop},
    {"connect-timeout", Action::drop},
    {"data-ciphers", Action::keep},
    {"data-ciphers-fallback", Action::keep},
    {"dev", Action::drop},
    {"dhcp-option", Action::drop},
    {"explicit-exit-notify", Action::keep},
    {"fast-io", Action::refuse, "profile_fast_io"},
    {"float", Action::refuse, "profile_float"},
    {"keepalive", Action::keep},
    {"key-direction", Action::keep},
    {"mssfix", Action::keep},
    {"mute", Action::drop},
    {"nobind", Action::drop},
    {"persist-key", Action::drop},
    {"persist-tun", Action::drop},
    {"ping", Action::keep},
    {"ping-restart", Action::keep},
    {"proto", Action::drop},
    {"pull", Action::refuse, "profile_pull"},
    {"rcvbuf", Action::refuse, "profile_rcvbuf"},
    {"redirect-gateway", Action::drop},
    {"remote", Action::remote},
    {"remote-cert-eku", Action::keep},
    {"remote-cert-tls", Action::remote_cert_tls},
    {"remote-random", Action::refuse, "profile_remote_random"},
    {"reneg-sec", Action::keep},
    {"resolv-retry", Action::drop},
    {"route", Action::drop},
    {"route-delay", Action::refuse, "profile_route_delay"},
    {"route-ipv6", Action::drop},
    {"setenv", Action::refuse, "profile_setenv"},
    {"sndbuf", Action::refuse, "profile_sndbuf"},
    {"tls-cipher", Action::keep},
    {"tls-ciphersuites", Action::keep},
    {"tls-client", Action::drop},
    {"tls-timeout", Action::refuse, "profile_tls_timeout"},
    {"tls-version-min", Action::keep},
    {"tun-mtu", Action::keep},
    {"verb", Action::drop},
    {"verify-x509-name", Action::keep},
};

// Names accepted as inline blocks. The same names written as ordinary directives, which would
// point to a file, are not in the table above and are refused.
constexpr std::array<std::string_view, 6> kBlocks{"ca", "key", "cert", "tls-auth", "tls-crypt", "tls-crypt-v2"};


// The words are views into `line` and live no longer than its text. Quotes have no special
// meaning, so a quoted argument keeps its quote marks and a quoted one with a space becomes two
// words.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_line_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_line_space(line[i])) ++i;
    // Trailing space leaves `i` at the end with nothing after `start`; the test keeps that from
    // adding an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool is_plain_line(std::string_view line) {
  return line.size() <= kMaxProfileLine && line.find('\r') == std::string_view::npos &&
         line.find('\0') == std::string_view::npos;
}

// Inside an inline block openvpn ends the block at any line that merely begins with the closing tag,
// so a server line such as "</ca>x" would end it there and turn the lines after it into directives
// the allow-list never saw. Block content is therefore held to what keys and certificates are made
// of: PEM armour lines and Base64 (or hex) text.
bool is_block_content(std::string_view line) {
  if (!is_plain_line(line)) return false;
  auto armour = [&](std::string_view prefix) {
    // The extra 6 stands for the five closing dashes and at least one label character. With the
    // 11-character "-----BEGIN " the shortest accepted line has 17 characters, and the closing
    // dashes cannot overlap the prefix.
    if (!line.starts_with(prefix) || !line.ends_with("-----") || line.size() < prefix.size() + 6) return false;
    const std::string_view label = line.substr(prefix.size(), line.size() - prefix.size() - 5);
    return std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
    });
  };
  if (armour("-----BEGIN ") || armour("-----END ")) return true;
  // Neither '<' nor a space is allowed here, so no content line can look like a tag or a directive
  // with arguments.
  return std::all_of(line.begin(), line.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
}

bool is_host_text(std::string_view host) {
  // A colon is not an accepted character, so the "host:port" text built for the resolver has
  // exactly one, and IPv6 literals are refused.
  if (host.empty() || host.size() > 253) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

bool is_port_text(std::string_view port) {
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  // Five digits at most keep the sum below from overflowing: 99999 still fits, and is then refused
  // by the range test.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65'535;
}

void add_line(SecretText& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

// Every occurrence of `from` replaced by `to`, into a fresh secret buffer (the old one wipes itself).
SecretText replace_all(const SecretText& text, std::string_view from, std::string_view to) {
  SecretText out;
  std::string_view rest = text.view();
  // The search goes on after each match and never looks at inserted text, so a replacement that
  // contains `from` cannot loop. `from` must not be empty, because the remaining text would then
  // never get shorter.
  for (std::size_t at; (at = rest.find(from)) != std::string_view::npos;) {
    out.append(rest.substr(0, at));
    out.append(to);
    rest.remove_prefix(at + from.size());
  }
  out.append(rest);
  return out;
}

}  // namespace

// Works through the text line by line with `closing_tag` as its only parsing state: while it is
// set, lines are block content and the directive table is not consulted. The first bad line ends
// the call, so a caller never receives a partly checked profile. The resolver is called during the
// pass, when the remote line is met.
Result<SanitisedProfile> sanitize_openvpn_profile(std::string_view text, Transport transport,
                                                  const control_api::ResolveEndpointHost& resolve) {
  if (text.size() > kMaxProfileText) return fail("invalid_configuration");
  if (transport != Transport::openvpn_udp && transport != Transport::openvpn_tcp) {
    return fail("invalid_configuration");
  }

  // `out` is secret storage: on every early return it is wiped with its whole capacity.
  SecretText out;
  std::string closing_tag;  // non-empty while a block is open
  bool has_ca = false;
  std::optional<Ipv4Endpoint> endpoint;
  std::optional<EndpointAddress> resolved;

  std::string_view rest = text;
  std::string_view line;
  while (next_line(rest, line)) {
    line = trim_line_space(line);
    // This also applies inside blocks, so blank and comment lines there are left out of the
    // rebuilt profile.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;

    if (!closing_tag.empty()) {
      // The tag must match in full. It clears the block state and is then written out like the
      // content before it.
      if (line == closing_tag) {
        closing_tag.clear();
      } else if (!is_block_content(line)) {
        return fail("invalid_configuration");
      }
      add_line(out, line);
      continue;
    }

    if (line.front() == '<') {
      if (line.size() < 2 || line.back() != '>') return fail("invalid_configuration");
      const std::string_view name = line.substr(1, line.size() - 2);
      if (std::find(kBlocks.begin(), kBlocks.end(), name) == kBlocks.end()) {
        return fail("unsafe_profile_directive");
      }
      closing_tag = "</" + std::string(name) + ">";
      // Of the block types only the CA is required, because without it the client could not verify
      // the server's certificate.
      has_ca |= name == "ca";
      add_line(out, line);
      continue;
    }

    // The line was trimmed and is not empty, so there is at least one word for front() below.
    const std::vector<std::string_view> words = words_of(line);
    const auto rule = std::find_if(std::begin(kDirectives), std::end(kDirectives),
                                   [&](const DirectiveRule& r) { return r.name == words.front(); });
    if (rule == std::end(kDirectives)) return fail("unsafe_profile_directive");
    switch (rule->action) {
      case Action::keep:
        if (!is_plain_line(line)) return fail("invalid_configuration");
        add_line(out, line);
        break;
      case Action::drop:
        break;
      case Action::refuse:
        return fail(std::string(rule->code));
      case Action::remote_cert_tls:
        // The line is checked but not copied: the same directive is appended to each profile at
        // the end, whether or not the server sent it.
        if (words.size() != 2 || words[1] != "server") return fail("unsafe_profile_directive");
        break;
      case Action::remote: {
        // A filled `resolved` means an earlier remote line was accepted, so a second one fails and
        // the profile cannot list fallback servers. A fourth word, the protocol, is allowed but
        // ignored, since the requested transport decides.
        if (words.size() < 2 || words.size() > 4 || resolved) return fail("invalid_remote");
        // 1194 is OpenVPN's default port and applies when the line names only a host.
        const std::string_view port = words.size() >= 3 ? words[2] : std::string_view("1194");
        if (!is_host_text(words[1]) || !is_port_text(port)) return fail("invalid_remote");
        auto address = resolve(std::string(words[1]) + ":" + std::string(port));
        if (!address) return std::unexpected(address.error());
        resolved = *address;
        break;
      }
    }
  }

  if (!closing_tag.empty() || !has_ca) return fail("invalid_configuration");
  if (!resolved) return fail("invalid_remote");
  const auto* v4 = std::get_if<Ipv4>(&resolved->address);
  if (v4 == nullptr || v4->to_u32() == 0 || v4->octets[0] == 127 || in_prefix(*v4, Ipv4{{224, 0, 0, 0}}, 4)) {
    return fail("invalid_remote");
  }
  endpoint = Ipv4Endpoint{*v4, resolved->port};

  add_line(out, "client");
  add_line(out, "dev tun");
  add_line(out, transport == Transport::openvpn_udp ? "proto udp" : "proto tcp-client");
  // The address is written as a number, so openvpn has no name to look up itself and connects to
  // the same endpoint that is returned to the caller.
  add_line(out, "remote " + endpoint->address.to_string() + " " + std::to_string(endpoint->port));
  add_line(out, "remote-cert-tls server");
  add_line(out, "nobind");
  // Keeps openvpn from applying routes pushed by the server; routing comes from the lines written
  // here and in adjust_profile_for_role.
  add_line(out, "route-nopull");
  add_line(out, "redirect-gateway def1");
  add_line(out, "auth-user-pass");
  add_line(out, "auth-nocache");
  add_line(out, "verb 3");
  add_line(out, "connect-retry-max 1");
  return SanitisedProfile{std::move(out), *endpoint};
}

// Expects the untouched output of sanitize_openvpn_profile and is meant to run once per profile,
// since a second run would append its lines again. The new text is built apart and moved in at the
// end, so a refused bind leaves the profile unchanged.
Result<void> adjust_profile_for_role(SanitisedProfile& profile, OpenVpnRole role,
                                     const std::optional<Ipv4Endpoint>& local_bind) {
  switch (role) {
    case OpenVpnRole::Single:
      return ok();
    case OpenVpnRole::Entry: {
      // The entry leg must not take over the default route, which belongs to the exit. Its own
      // server gets a host route through net_gateway, OpenVPN's name for the gateway that was
      // there before the tunnel, so its packets do not loop into the chain.
      SecretText text = replace_all(profile.text, "redirect-gateway def1\n", "");
      add_line(text, "route " + profile.endpoint.address.to_string() + " 255.255.255.255 net_gateway");
      profile.text = std::move(text);
      return ok();
    }
    case OpenVpnRole::Exit: {
      // The exit leg has to leave from a known address and port, so a missing bind or port 0,
      // which would let the system choose, is refused.
      if (!local_bind || local_bind->port == 0) return fail("invalid_multihop_bind");
      const Ipv4 a = local_bind->address;
      if (a.to_u32() == 0 || a.octets[0] == 127 || (a.octets[0] >= 224 && a.octets[0] <= 239)) {
        return fail("invalid_multihop_bind");
      }
      // nobind contradicts the local and lport lines added below, so it has to go.
      SecretText text = replace_all(profile.text, "nobind\n", "");
      // With the `local` flag openvpn adds no host route to the server through the old gateway.
      // Such a route would carry the exit's packets past the entry tunnel.
      text = replace_all(text, "redirect-gateway def1\n", "redirect-gateway def1 local\n");
      add_line(text, "local " + a.to_string());
      add_line(text, "lport " + std::to_string(local_bind->port));
      // The exit's packets travel inside the entry's, so a smaller MTU and segment size leave room
      // for the second layer of headers.
      add_line(text, "tun-mtu 1280");
      add_line(text, "mssfix 1200");
      profile.text = std::move(text);
      return ok();
    }
  }
  // Reached only when `role` holds a value outside the three enumerators.
  return fail("invalid_multihop_bind");
}

}  // namespace vuvo::openvpn
