/*
 * Turns the bytes that fill delivers into hex text and 64-bit numbers, with getrandom as the
 * system source.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "support/hex.h"
#include "support/secret.h"

namespace vuvo::platform {

std::string Random::hex(std::size_t bytes) {
  std::string out;
  std::uint8_t buf[64];
  while (bytes > 0) {
    const std::size_t n = bytes < sizeof buf ? bytes : sizeof buf;
    fill(std::span(buf, n));
    out += to_hex(std::span<const std::uint8_t>(buf, n));
    bytes -= n;
  }
  secure_wipe(buf, sizeof buf);
  return out;
}

// Digits go straight into the SecretText, so no ordinary string holds them: byte 0xa7 becomes
// "a7".
SecretText random_secret_hex(Random& random, std::size_t bytes) {
  SecretBytes raw(bytes);
  random.fill(raw.bytes());
  static constexpr char kDigits[] = "0123456789abcdef";
  SecretText out;
  for (std::uint8_t b : raw.bytes()) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  raw.clear();
  return out;
}

std::uint64_t Random::next_u64() {
  std::uint8_t buf[8];
  fill(buf);
  std::uint64_t v = 0;
  // The first byte ends up highest: six zeros, then 1 and 2, give 258.
  for (std::uint8_t b : buf) v = v << 8 | b;
  return v;
}

void SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // fill has no way to report failure, and returning would leave bytes that are not random.
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vuvo::platform
