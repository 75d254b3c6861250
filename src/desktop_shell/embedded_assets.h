#pragma once
// The page's files, built into the program: the web interface's build output, or a placeholder page
// when the build had none. Paths have no leading slash ("index.html", "flags/at.svg").
#include <map>
#include <string>

#include "platform/asset.h"

namespace vuvo::desktop_shell {

const std::map<std::string, platform::Asset, std::less<>>& embedded_assets();
bool embedded_assets_are_placeholder();

// The page's content security policy: everything from the program's own origin, pictures also from
// data: addresses, styles also inline. A development build may add the loopback development server.
std::string content_security_policy();

}  // namespace vuvo::desktop_shell
