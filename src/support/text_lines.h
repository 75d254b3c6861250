#pragma once
// Reading line-based texts (tunnel configurations, profiles) one line at a time.
#include <string_view>

namespace vuvo {

inline bool is_line_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Space, tab, CR, VT and FF removed at both ends.
inline std::string_view trim_line_space(std::string_view s) {
  while (!s.empty() && is_line_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_line_space(s.back())) s.remove_suffix(1);
  return s;
}

// Takes the next line off the front of `rest`: up to its line feed, without the line feed and one
// carriage return before it. False once `rest` is empty.
inline bool next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

}  // namespace vuvo
