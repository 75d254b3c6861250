/*
 * Reads the parts of a PE image that the signature and identity checks rest on. read_pe_layout
 * comes first: it validates the headers and the certificate table and yields a PeLayout, whose
 * offsets the other functions use without checking them again, so a layout must only be used with
 * the file it was read from. From it come the signature bytes, the image digest and the part of
 * the file before the certificate table. The product name and version are found by walking the
 * resource directory to the version resource and then its tree of nodes. Malformed input ends in a
 * labelled failure or an empty optional.
 */
#include "staging_installer/pe_image.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include "support/hex.h"
#include "support/utf8.h"

namespace vuvo::staging_installer {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Reads are only made through these, after the caller checked the range; they check again so a
// mistake above can never read past the end.
std::optional<std::uint16_t> u16(Bytes b, std::uint64_t at) {
  // Testing `at` first keeps the subtraction from wrapping; adding to `at` instead could overflow
  // for a huge offset.
  if (at > b.size() || b.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::optional<std::uint32_t> u32(Bytes b, std::uint64_t at) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Where the data directories start, counted from the optional header; PE32+ has them 16 bytes
// later than PE32.
constexpr std::uint64_t kDirectoryStart32Plus = 112;
constexpr std::uint64_t kDirectoryStart32 = 96;
constexpr std::uint64_t kResourceIndex = 2;
constexpr std::uint64_t kSecurityIndex = 4;

// Offset of an 8-byte directory entry (address, then size). The certificate table's entry, index
// 4, lies at 112 + 32 = 144 bytes into a PE32+ optional header and at 96 + 32 = 128 in a PE32 one.
// Any magic other than 0x20B counts as PE32, which holds because read_pe_layout admits only the
// two.
std::uint64_t directory_entry(const PeLayout& layout, std::uint64_t index) {
  const std::uint64_t start = layout.magic == 0x20B ? kDirectoryStart32Plus : kDirectoryStart32;
  return layout.optional_header + start + index * 8;
}

auto version_failure() { return fail("version_resource"); }

// A file offset for an RVA inside one section's raw data, with `length` bytes available there.
std::optional<std::uint64_t> rva_to_offset(Bytes file, const PeLayout& layout, std::uint32_t rva,
                                           std::uint64_t length) {
  // The 20-byte COFF header sits right before the optional header. It gives the number of sections
  // and the optional header's size, and the section table starts where that size ends.
  const std::uint64_t coff = layout.optional_header - 20;
  auto sections = u16(file, coff + 2);
  auto optional_size = u16(file, coff + 16);
  if (!sections || !optional_size) return std::nullopt;
  const std::uint64_t table = layout.optional_header + *optional_size;
  for (std::uint64_t i = 0; i < *sections; ++i) {
    const std::uint64_t header = table + i * 40;
    auto virtual_address = u32(file, header + 12);
    auto raw_size = u32(file, header + 16);
    auto raw_pointer = u32(file, header + 20);
    if (!virtual_address || !raw_size || !raw_pointer) return std::nullopt;
    if (rva < *virtual_address) continue;
    // For a section at address 0x3000 with raw size 0x800 and raw pointer 0x2400, the RVA 0x3100
    // is 0x100 inside and maps to file offset 0x2500.
    const std::uint64_t inside = static_cast<std::uint64_t>(rva) - *virtual_address;
    // The whole range must fit into this section's raw data; otherwise a later section may still
    // match.
    if (inside >= *raw_size || *raw_size - inside < length) continue;
    const std::uint64_t offset = static_cast<std::uint64_t>(*raw_pointer) + inside;
    // A matching section that points outside `file` is a failure, not a reason to search on.
    // read_product_info passes only the signed part, so no offset can lead into the certificate
    // table.
    if (offset > file.size() || file.size() - offset < length) return std::nullopt;
    return offset;
  }
  return std::nullopt;
}

// UTF-16LE code units up to a NUL before `end`; nullopt without a NUL or for a broken surrogate pair.
std::optional<std::string> utf16_to_utf8(Bytes b, std::uint64_t at, std::uint64_t end, std::uint64_t* after) {
  end = std::min<std::uint64_t>(end, b.size());
  for (std::uint64_t i = at; i + 2 <= end; i += 2) {
    // Both bytes of the unit must be zero: "A" is stored as 41 00, and its zero byte does not end
    // the text.
    if (b[i] != 0 || b[i + 1] != 0) continue;
    std::string out;
    if (!utf16le_to_utf8(std::string_view(reinterpret_cast<const char*>(b.data() + at), i - at), out)) {
      return std::nullopt;
    }
    // The position behind the NUL, from which read_node works out where the value starts.
    if (after) *after = i + 2;
    return out;
  }
  return std::nullopt;
}

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::uint64_t align4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

// One node of the version information tree: wLength, wValueLength, wType, a NUL-terminated key,
// the value and the children, each aligned to 4 bytes from the start of the resource.
struct VersionNode {
  std::string key;
  // Counts 16-bit units when `type` is 1 (text), bytes otherwise.
  std::uint16_t value_length = 0;
  std::uint16_t type = 0;
  std::uint64_t value = 0;     // offset of the value
  std::uint64_t children = 0;  // offset of the first child
  // Offset just past the node, from its own length field; its key, value and children stay below
  // it.
  std::uint64_t end = 0;
};

std::optional<VersionNode> read_node(Bytes res, std::uint64_t at, std::uint64_t limit) {
  auto length = u16(res, at);
  auto value_length = u16(res, at + 2);
  auto type = u16(res, at + 4);
  // `limit` is the parent's end, so a child cannot reach out of its parent. The minimum of 6
  // bytes, the size of the three fields, also guarantees that each_child moves forward with every
  // node.
  if (!length || !value_length || !type || *length < 6 || at + *length > limit) return std::nullopt;
  VersionNode node;
  node.end = at + *length;
  node.value_length = *value_length;
  node.type = *type;
  std::uint64_t after_key = 0;
  auto key = utf16_to_utf8(res, at + 6, node.end, &after_key);
  if (!key) return std::nullopt;
  node.key = std::move(*key);
  node.value = align4(after_key);
  const std::uint64_t value_bytes = node.type == 1 ? std::uint64_t{node.value_length} * 2 : node.value_length;
  // Aligning after the key can step past the node's end, so that is tested before the subtraction.
  if (node.value > node.end || node.end - node.value < value_bytes) return std::nullopt;
  // A last value need not be padded: with a value ending at 46 and the node ending there too,
  // alignment gives 48, and the clamp brings it back to 46, which leaves no children.
  node.children = std::min(align4(node.value + value_bytes), node.end);
  return node;
}

// Visits the direct children in order. False means a malformed child; a visitor that returns false
// merely stops the walk, and the result is still true. Visitors therefore have to report their own
// failures through a captured variable.
template <class Visit>
bool each_child(Bytes res, const VersionNode& parent, Visit&& visit) {
  std::uint64_t at = parent.children;
  // Fewer than 6 bytes left cannot hold a node and are passed over as padding.
  while (at + 6 <= parent.end) {
    auto child = read_node(res, at, parent.end);
    if (!child) return false;
    if (!visit(*child)) return true;
    at = align4(child->end);
  }
  return true;
}

}  // namespace

// Checks the headers from the front, each range before it is read, and then requires the
// certificate table to be the last thing in the file and to hold exactly one entry.
Result<PeLayout> read_pe_layout(Bytes file) {
  const std::uint64_t length = file.size();
  if (length < kMinPeBytes || length > kMaxPeBytes) return fail("pe_size");
  if (file[0] != 'M' || file[1] != 'Z') return fail("pe_magic");
  const std::uint64_t p = *u32(file, 60);
  PeLayout layout;
  layout.optional_header = p + 24;
  // 136 bytes reach the end of a PE32 certificate table entry (128 + 8). The longer PE32+ header
  // is checked once the magic is known.
  if (layout.optional_header + 136 > length) return fail("pe_header");
  if (*u32(file, p) != 0x00004550) return fail("pe_header");
  layout.magic = *u16(file, layout.optional_header);
  if (layout.magic != 0x20B && layout.magic != 0x10B) return fail("pe_arch");
  layout.checksum_offset = layout.optional_header + 64;
  layout.security_entry = directory_entry(layout, kSecurityIndex);
  // The entry ends 16 bytes further into a PE32+ header than into a PE32 one.
  if (layout.security_entry + 8 > length) return fail("pe_header");
  const std::uint64_t o = *u32(file, layout.security_entry);
  const std::uint64_t s = *u32(file, layout.security_entry + 4);
  // The table must end exactly at the end of the file, so nothing can follow it, and must start
  // behind its own directory entry, so it cannot overlap the header fields read here.
  if (o == 0 || s < 8 || o + s != length || o < layout.security_entry + 8) return fail("pe_certificate_table");
  const std::uint64_t n = *u32(file, o);
  const std::uint16_t revision = *u16(file, o + 4);
  const std::uint16_t type = *u16(file, o + 6);
  // The entry's length, rounded up to 8, must fill the whole table, which leaves no room for a
  // second entry. For example, n = 1501 requires s = 1504.
  if (n < 8 || n > s || ((n + 7) & ~std::uint64_t{7}) != s || revision != 0x0200 || type != 2) {
    return fail("pe_single_signature");
  }
  for (std::uint64_t i = o + n; i < length; ++i) {
    if (file[i] != 0) return fail("pe_certificate_padding");
  }
  layout.table_offset = o;
  layout.certificate_length = static_cast<std::uint32_t>(n);
  return layout;
}

// Skips the entry's 8-byte header; read_pe_layout made sure that the length is at least 8.
Bytes signature_blob(Bytes file, const PeLayout& layout) {
  return file.subspan(layout.table_offset + 8, layout.certificate_length - 8);
}

// `encoded` is the length of the signature's own encoding, which may be shorter than the entry
// claims. The rest of the table must be zeros and fewer than 8 bytes: 1490 encoded bytes make 1498
// used, which fits a 1504-byte table with six zeros.
bool only_padding_after_signature(Bytes file, const PeLayout& layout, std::uint64_t encoded) {
  const std::uint64_t used = 8 + encoded;  // the WIN_CERTIFICATE header and the encoding
  const std::uint64_t table = file.size() - layout.table_offset;
  if (used > layout.certificate_length || ((used + 7) & ~std::uint64_t{7}) != table) return false;
  return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(layout.table_offset + used), file.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// Everything before the certificate table. As a prefix of the file it keeps all offsets unchanged.
// It still contains the checksum and the table's directory entry, which image_digest leaves out.
Bytes signed_contents(Bytes file, const PeLayout& layout) { return file.first(layout.table_offset); }

// SHA-256 as Authenticode defines it, in lowercase or uppercase as to_hex writes it. The checksum,
// the certificate table's directory entry and the table itself are skipped, because adding the
// signature changes them.
std::string image_digest(Bytes file, const PeLayout& layout) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // With a PE32+ optional header at 152, the checksum is at 216 and the directory entry at 296, so
  // the ranges are 0 to 216, 220 to 296, and 304 to the table.
  const std::array<std::pair<std::uint64_t, std::uint64_t>, 3> ranges{{
      {0, layout.checksum_offset},
      {layout.checksum_offset + 4, layout.security_entry},
      {layout.security_entry + 8, layout.table_offset},
  }};
  for (auto [from, to] : ranges) {
    if (to > from) EVP_DigestUpdate(ctx, file.data() + from, to - from);
  }
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  EVP_MD_CTX_free(ctx);
  return to_hex(digest);
}

// Offset of the first occurrence, counted from the start of the bytes given.
std::optional<std::uint64_t> find_package_marker(Bytes bytes) {
  const auto found = std::search(bytes.begin(), bytes.end(), kPackageMarker.begin(), kPackageMarker.end(),
                                 [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  if (found == bytes.end()) return std::nullopt;
  return static_cast<std::uint64_t>(found - bytes.begin());
}

Result<ProductInfo> read_product_info(Bytes whole_file, const PeLayout& layout) {
  const Bytes file = signed_contents(whole_file, layout);
  auto dir_rva = u32(file, directory_entry(layout, kResourceIndex));
  auto dir_size = u32(file, directory_entry(layout, kResourceIndex) + 4);
  if (!dir_rva || !dir_size || *dir_rva == 0 || *dir_size < 16) return version_failure();
  auto base = rva_to_offset(file, layout, *dir_rva, *dir_size);
  if (!base) return version_failure();
  Bytes rsrc = file.subspan(*base, *dir_size);

  // Type RT_VERSION (16), then the first name and the first language below it.
  std::uint64_t dir = 0;
  // Each directory has a 16-byte header, with the counts of named and numbered entries at 12 and
  // 14, followed by 8-byte entries. The fixed three levels also keep offsets that point back from
  // causing an endless walk.
  for (int level = 0; level < 3; ++level) {
    auto named = u16(rsrc, dir + 12);
    auto ids = u16(rsrc, dir + 14);
    if (!named || !ids) return version_failure();
    std::optional<std::uint32_t> next;
    const std::uint64_t count = std::uint64_t{*named} + *ids;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto name = u32(rsrc, dir + 16 + i * 8);
      auto target = u32(rsrc, dir + 16 + i * 8 + 4);
      if (!name || !target) return version_failure();
      if (level == 0 && *name != 16) continue;
      next = *target;
      break;
    }
    if (!next) return version_failure();
    const bool subdirectory = (*next & 0x80000000u) != 0;
    // The top bit marks a subdirectory: it must be set on the first two levels and clear on the
    // third, which leads to the data entry.
    if (subdirectory != (level < 2)) return version_failure();
    dir = *next & 0x7FFFFFFFu;
  }
  auto data_rva = u32(rsrc, dir);
  auto data_size = u32(rsrc, dir + 4);
  if (!data_rva || !data_size) return version_failure();
  // The data entry holds an RVA of the image, not an offset within the resource section, so it is
  // mapped through the section table again.
  auto data = rva_to_offset(file, layout, *data_rva, *data_size);
  if (!data) return version_failure();
  Bytes res = file.subspan(*data, *data_size);

  auto root = read_node(res, 0, res.size());
  if (!root || root->key != "VS_VERSION_INFO") return version_failure();
  std::optional<std::string> translation;
  std::vector<std::pair<std::string, VersionNode>> tables;
  bool well_formed = each_child(res, *root, [&](const VersionNode& child) {
    if (child.key == "VarFileInfo") {
      each_child(res, child, [&](const VersionNode& var) {
        if (var.key == "Translation" && var.value_length >= 4 && !translation) {
          char key[9];
          // Language, then code page, as the string tables are named: 0x0409 and 0x04B0 give
          // "040904B0". Only the first pair is used.
          std::snprintf(key, sizeof key, "%04X%04X", *u16(res, var.value), *u16(res, var.value + 2));
          translation = key;
        }
        return true;
      });
    } else if (child.key == "StringFileInfo") {
      each_child(res, child, [&](const VersionNode& table) {
        tables.emplace_back(table.key, table);
        return true;
      });
    }
    return true;
  });
  if (!well_formed) return version_failure();

  // The file's declared translation is tried first, then the fixed fallbacks.
  std::vector<std::string> wanted;
  if (translation) wanted.push_back(*translation);
  for (const char* fallback : {"040904B0", "040904E4", "04090000"}) wanted.emplace_back(fallback);
  for (const auto& key : wanted) {
    for (const auto& [table_key, table] : tables) {
      if (table_key.size() != key.size() || !std::equal(key.begin(), key.end(), table_key.begin(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
          })) {
        continue;
      }
      // The first table that matches decides: if it lacks a name or version, the result is a
      // failure and no other table is tried. A key repeated within the table takes its last value.
      std::optional<std::string> name, version;
      bool bad_text = false;
      bool ok = each_child(res, table, [&](const VersionNode& entry) {
        if (entry.key == "ProductName" || entry.key == "ProductVersion") {
          // An empty value need not have a terminator, so it is not searched for one.
          auto text = entry.value_length == 0 ? std::optional<std::string>("")
                                              : utf16_to_utf8(res, entry.value, entry.end, nullptr);
          if (!text) {
            // Needed because stopping the walk does not make each_child return false.
            bad_text = true;
            return false;
          }
          (entry.key == "ProductName" ? name : version) = std::move(text);
        }
        return true;
      });
      if (!ok || bad_text || !name || !version) return version_failure();
      return ProductInfo{std::move(*name), std::move(*version)};
    }
  }
  return version_failure();
}

}  // namespace vuvo::staging_installer
