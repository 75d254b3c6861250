#pragma once
// Lower-case hexadecimal and SHA-256.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo {

using Sha256Digest = std::array<std::uint8_t, 32>;

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; error "invalid_hex" on odd length or a non-hex character.
Result<std::vector<std::uint8_t>> from_hex(std::string_view text);
// True when text is exactly `digits` characters of 0-9 a-f.
bool is_lower_hex(std::string_view text, std::size_t digits);

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 of content that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  Sha256Digest finish();

 private:
  void* context_;
};

// Streams the file through SHA-256 without following a final symbolic link. Errors: "not_found",
// "is_link", "io_error".
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);

}  // namespace vuvo
