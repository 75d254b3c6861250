#pragma once
// The parts of a Windows PE file that the installer's signature check reads: the certificate table at
// the end of the file, the ranges its image digest covers and the product name and version of its
// version resource. Every offset is checked against the file's length in 64-bit arithmetic before it
// is read; nothing here trusts a number taken from the file.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace vuvo::staging_installer {

inline constexpr std::uint64_t kMinPeBytes = 128;
inline constexpr std::uint64_t kMaxPeBytes = 268'435'456;

struct PeLayout {
  std::uint64_t optional_header = 0;    // file offset of the optional header
  std::uint16_t magic = 0;              // 0x20B (PE32+) or 0x10B (PE32)
  std::uint64_t checksum_offset = 0;    // the 4-byte CheckSum
  std::uint64_t security_entry = 0;     // the 8-byte security directory entry
  std::uint64_t table_offset = 0;       // the certificate table: the file's tail from here
  std::uint32_t certificate_length = 0; // WIN_CERTIFICATE dwLength, header included
};

// The certificate table checks in order; the error code is the failed check's label (pe_size,
// pe_magic, pe_header, pe_arch, pe_certificate_table, pe_single_signature, pe_certificate_padding).
Result<PeLayout> read_pe_layout(std::span<const std::uint8_t> file);

// The signature bytes inside the certificate table (after its 8-byte header).
std::span<const std::uint8_t> signature_blob(std::span<const std::uint8_t> file, const PeLayout& layout);

// Nothing but zero bytes up to the table's 8-byte boundary follows the signature's own encoding,
// `encoded` bytes long from the start of signature_blob.
bool only_padding_after_signature(std::span<const std::uint8_t> file, const PeLayout& layout, std::uint64_t encoded);

// The bytes before the certificate table: what the image digest covers (the CheckSum and the security
// directory entry in the headers aside). Whatever reads the package's contents (its marker, its
// cargo, its version resource) reads only these: the table is outside the digest, so bytes added to
// it leave the signature intact.
std::span<const std::uint8_t> signed_contents(std::span<const std::uint8_t> file, const PeLayout& layout);

// SHA-256 over the file without the CheckSum, the security directory entry and the certificate
// table: the Authenticode image digest of a file whose certificate table is its end.
std::string image_digest(std::span<const std::uint8_t> file, const PeLayout& layout);

// The marker of an NSIS-built package, and the offset of its first occurrence in `bytes`.
inline constexpr std::string_view kPackageMarker = "NullsoftInst";
std::optional<std::uint64_t> find_package_marker(std::span<const std::uint8_t> bytes);

struct ProductInfo {
  std::string product_name;     // UTF-8
  std::string product_version;  // UTF-8
};

// ProductName and ProductVersion of the RT_VERSION resource, from the string table the first
// translation names, else the first of 040904B0, 040904E4 and 04090000 that exists. Error code
// "version_resource" for a missing, malformed or out-of-bounds resource or a missing string. Only the
// signed contents are read: a resource reaching into the certificate table is out of bounds.
Result<ProductInfo> read_product_info(std::span<const std::uint8_t> file, const PeLayout& layout);

}  // namespace vuvo::staging_installer
