#pragma once
// What every fuzz target shares: the libFuzzer entry point it defines, and the check that turns a
// broken property into a crash the fuzzer records (a plain return would let it pass unseen).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vuvo::fuzz {

[[noreturn]] inline void property_broken(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

#define VUVO_FUZZ_REQUIRE(condition) \
  do {                               \
    if (!(condition)) ::vuvo::fuzz::property_broken(#condition); \
  } while (0)

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Inputs that pick one of several readers: the first byte chooses, the rest is the reader's input.
struct Selected {
  std::uint8_t choice = 0;
  std::span<const std::uint8_t> rest;
  std::string_view text() const { return {reinterpret_cast<const char*>(rest.data()), rest.size()}; }
};
inline bool select(const std::uint8_t* data, std::size_t size, std::uint8_t choices, Selected& out) {
  if (size == 0) return false;
  out.choice = static_cast<std::uint8_t>(data[0] % choices);
  out.rest = {data + 1, size - 1};
  return true;
}

}  // namespace vuvo::fuzz
