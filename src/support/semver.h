#pragma once
// Semantic Versioning 2.0.0: the strict grammar (no leading "v", no leading zeros in numeric parts,
// no empty identifiers) and precedence, where build metadata is ignored.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// Error code "invalid_version".
Result<SemVer> parse_semver(std::string_view text);

// Precedence of section 11 of the SemVer rules.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace vuvo
