#pragma once
// Text from a program's output or a peer, where nothing promises valid UTF-8.
#include <string>
#include <string_view>

namespace vuvo {

// Text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vuvo
