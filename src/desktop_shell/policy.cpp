#include "desktop_shell/embedded_assets.h"

namespace vuvo::desktop_shell {

std::string content_security_policy() {
  std::string policy =
      "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'";
#ifdef VUVO_DEV_SERVER
  // Only in a development build: the page may be served by the loopback development server.
  policy += " http://127.0.0.1:1420 ws://127.0.0.1:1420 http://localhost:1420 ws://localhost:1420";
#endif
  return policy;
}

}  // namespace vuvo::desktop_shell
