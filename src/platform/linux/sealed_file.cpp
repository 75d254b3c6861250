// Sealed memfd: F_SEAL_WRITE, F_SEAL_SHRINK and F_SEAL_GROW forbid every change, F_SEAL_SEAL keeps
// the seals from being lifted.
#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vuvo::platform {

// Writing must come before sealing, since F_SEAL_WRITE would refuse it. An empty span gives a
// sealed empty file.
Result<SealedFile> SealedFile::create(std::string_view name, std::span<const std::uint8_t> bytes) {
  const int fd = ::memfd_create(std::string(name).c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail("io_error", "memfd_create");
  // Takes over the descriptor at once, so each failing return below closes it.
  SealedFile file(fd);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("io_error", "write");
    written += static_cast<std::size_t>(n);
  }
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return fail("io_error", "seal");
  }
  // Writing left the offset at the end; a reader sharing this descriptor would otherwise get
  // nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail("io_error", "seek");
  return file;
}

// The source is left with -1, which close() ignores, so one object alone closes the descriptor.
SealedFile::SealedFile(SealedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SealedFile& SealedFile::operator=(SealedFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SealedFile::~SealedFile() { close(); }

// Names the process by number instead of "self", so another process can open it too, but only
// while this object keeps the descriptor open.
std::string SealedFile::path() const {
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

void SealedFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vuvo::platform
