/*
 * Converts bytes to and from hexadecimal and computes SHA-256 through OpenSSL. Whole buffers are
 * digested in one call, while files pass block by block through the incremental hasher, so memory
 * use doesn't grow with file size. Both routes share one algorithm object that is obtained on
 * first use.
 */
#include "support/hex.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vuvo {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High nibble first: 0xA7 gives "a", then "7".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The -1 lies outside 0 to 15, so a caller can tell a bad character from the digit zero.
  return -1;
}
}  // namespace

Result<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  // The parity check lets the loop read two characters per output byte without running past the
  // end. Empty text yields an empty vector.
  if (text.size() % 2 != 0) return fail("invalid_hex");
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("invalid_hex");
    // For "a7", 10 << 4 | 7 is 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_lower_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
// The SHA-256 implementation, fetched from the provider once: handing EVP_sha256() to every digest
// makes OpenSSL look the implementation up again (a locked search of its providers) at each call.
const EVP_MD* sha256_md() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one fetch. The object is kept for the life of the process, and a failed fetch falls back to
  // the built-in handle.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}
}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, sha256_md(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

// The context is held as void*, which keeps OpenSSL's headers out of hex.h; the destructor frees
// it, so a copied hasher would free it twice.
Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256_md(), nullptr);
}
Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }
void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}
// Ends the computation: the context isn't initialised again, so one hasher serves one digest and
// update must not follow.
Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &len);
  return out;
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return fail("not_found", path.string());
    // With O_NOFOLLOW, open reports a symbolic link at the final component as ELOOP.
    if (errno == ELOOP) return fail("is_link", path.string());
    return fail("io_error", path.string());
  }
  Sha256Hasher hasher;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail("io_error", path.string());
    }
    if (n == 0) break;
    // A read may return fewer bytes than the buffer holds, so only the first n are hashed.
    hasher.update(std::span(buf, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return hasher.finish();
}

}  // namespace vuvo
