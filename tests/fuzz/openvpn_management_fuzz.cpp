// What openvpn's management interface sends the service, through the line buffer the socket loop
// uses (fed in pieces, as reads arrive), the handshake's connected wait and the running tunnel's
// reader. The first byte sets the piece size. Every line handed out ends with its line feed and
// outgrows the limit only by the mending of bytes that are not UTF-8, and every line feed that
// arrived ends exactly one line.
#include <algorithm>

#include "bin/vuvo_service/openvpn_tunnel/management_protocol.h"
#include "fuzz/fuzz_target.h"

using namespace vuvo;
using namespace vuvo::openvpn_tunnel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Selected in;
  if (!fuzz::select(data, size, 255, in)) return 0;
  const std::size_t piece = std::size_t{in.choice} + 1;

  const Credentials credentials{SecretText("user-name"), SecretText("pass\"word\\")};
  ConnectedWait wait(credentials);
  bool wait_over = false;
  ManagementLineBuffer buffer;
  std::size_t line_feeds = 0, lines = 0;
  for (std::size_t at = 0; at < in.rest.size(); at += piece) {
    const auto chunk = in.rest.subspan(at, std::min(piece, in.rest.size() - at));
    buffer.feed(chunk);
    line_feeds += static_cast<std::size_t>(std::ranges::count(chunk, std::uint8_t{'\n'}));
    for (;;) {
      auto line = buffer.next_line();
      if (!line) {
        // Over-long: the socket loop ends the connection here.
        VUVO_FUZZ_REQUIRE(line.error().code == "management_invalid");
        return 0;
      }
      if (!*line) break;
      const std::string_view text = (*line)->view();
      // The limit counts the bytes that arrived; each byte that is not UTF-8 becomes U+FFFD (3 bytes).
      VUVO_FUZZ_REQUIRE(!text.empty() && text.size() <= 3 * kMaxManagementLine && text.back() == '\n');
      VUVO_FUZZ_REQUIRE(text.find('\n') == text.size() - 1);
      ++lines;

      if (!wait_over) {
        const auto step = wait.on_line(text);
        wait_over = step.connected || step.failure.has_value();
        if (step.connected) VUVO_FUZZ_REQUIRE(is_connected_state(text));
      }
      // Connected is a kind of state report, never something a plain log line can say.
      if (is_connected_state(text)) VUVO_FUZZ_REQUIRE(is_state_line(text));
      (void)watch_running_tunnel(text, credentials);
      PushedOptions pushed;
      if (read_push_reply(text, pushed)) {
        for (std::size_t i = 0; i < pushed.dns_servers.size(); ++i)
          for (std::size_t j = i + 1; j < pushed.dns_servers.size(); ++j)
            VUVO_FUZZ_REQUIRE(!(pushed.dns_servers[i] == pushed.dns_servers[j]));
      }
      (void)reports_tls_error(text);
      (void)confirms_management_password(text);
    }
  }
  VUVO_FUZZ_REQUIRE(lines == line_feeds);
  return 0;
}
