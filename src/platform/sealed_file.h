#pragma once
// A private in-memory copy of bytes that nobody can change any more: once made, no write, truncate or
// growth succeeds, for this process or any other that opens it. A program started from it, or a
// process that reads it, sees exactly the bytes that were checked, whatever happens afterwards to the
// file they came from.
#include <cstdint>
#include <span>
#include <string>

#include "support/error.h"

namespace vuvo::platform {

class SealedFile {
 public:
  // Error "io_error" when the copy cannot be made or sealed.
  static Result<SealedFile> create(std::string_view name, std::span<const std::uint8_t> bytes);

  SealedFile() = default;
  SealedFile(SealedFile&& other) noexcept;
  SealedFile& operator=(SealedFile&& other) noexcept;
  SealedFile(const SealedFile&) = delete;
  SealedFile& operator=(const SealedFile&) = delete;
  ~SealedFile();

  bool valid() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }
  // A path another process of the same user (or root) opens to read the copy while this object lives.
  std::string path() const;
  void close();

 private:
  explicit SealedFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vuvo::platform
