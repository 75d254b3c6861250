#pragma once
// A cryptographically secure random source.
#include <cstdint>
#include <span>
#include <string>

#include "support/secret.h"

namespace vuvo::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills the whole buffer; a source that cannot deliver ends the process rather than hand out
  // predictable bytes.
  virtual void fill(std::span<std::uint8_t> out) = 0;

  // `bytes` random bytes as lower-case hex.
  std::string hex(std::size_t bytes);
  std::uint64_t next_u64();
};

// `bytes` random bytes as lower-case hex, for a secret (a password handed to another program): the
// text and the raw bytes live only in wiped storage, unlike Random::hex.
SecretText random_secret_hex(Random& random, std::size_t bytes);

class SystemRandom final : public Random {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

}  // namespace vuvo::platform
