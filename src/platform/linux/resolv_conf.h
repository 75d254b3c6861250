#pragma once
// The resolver configuration of the system root ($root/etc/resolv.conf): the DNS server list that
// the IP Helper reports and that the per-interface DNS settings of a tunnel rewrite.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform::resolv_conf {

std::filesystem::path path_for(const std::filesystem::path& root);

// The address of every "nameserver" line, in file order. Error "not_found" when there is no file.
Result<std::vector<std::string>> read_servers(const std::filesystem::path& path);

// The address texts of every "nameserver" line of a configuration text, in order.
std::vector<std::string> parse_servers(std::string_view text);

}  // namespace vuvo::platform::resolv_conf
