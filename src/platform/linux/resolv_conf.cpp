/*
 * Extracts DNS server addresses from resolver configuration text. read_servers() loads the file
 * with a size limit and passes its text to parse_servers(), which walks it line by line and
 * ignores whatever is not a nameserver line.
 */
#include "platform/linux/resolv_conf.h"

#include "support/files.h"

namespace vuvo::platform::resolv_conf {

namespace {
constexpr std::size_t kMaxBytes = 64 * 1024;

// A carriage return counts as blank, so a file with CRLF line ends does not leave one stuck to an
// address.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
}  // namespace

std::filesystem::path path_for(const std::filesystem::path& root) { return root / "etc" / "resolv.conf"; }

std::vector<std::string> parse_servers(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::size_t i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    line = line.substr(i);
    constexpr std::string_view kKey = "nameserver";
    // The keyword must be followed by a blank, so "nameservers x" is skipped.
    if (!line.starts_with(kKey) || line.size() == kKey.size() || !is_blank(line[kKey.size()])) continue;
    line = line.substr(kKey.size());
    i = 0;
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_blank(line[j]) && line[j] != '#' && line[j] != ';') ++j;
    // "nameserver abc;x" yields "abc"; a line with no address adds nothing. The text is not
    // checked to be an address.
    if (j > i) servers.emplace_back(line.substr(i, j - i));
  }
  return servers;
}

Result<std::vector<std::string>> read_servers(const std::filesystem::path& path) {
  // Distributions commonly make this file a link to the resolver daemon's copy.
  auto text = files::read_file(path, {.max_bytes = kMaxBytes, .follow_links = true});
  if (!text) return std::unexpected(text.error());
  return parse_servers(*text);
}

}  // namespace vuvo::platform::resolv_conf
