#pragma once
// The registry: keys and typed values in the machine hive and the current user's hive, with the 32-bit
// and 64-bit views of the machine's software key.
//
// Linux stand-in (docs/installer.md): a hive is a folder tree, one folder per key (names folded to
// ASCII lower case, as key names compare without regard to case), each holding `values.json` with the
// key's values as {name, type, data in hex}. The data are the raw bytes the original platform keeps
// (strings as UTF-16LE with their NUL), so odd sizes, missing or doubled NULs and invalid UTF-16 are
// real values here too. The machine hive lives under <root>/var/lib/vuvo/registry/ and is read only
// while the files and their folders are root's alone, so no user can plant a value the installer
// trusts. In the 32-bit view a path below SOFTWARE is redirected to SOFTWARE\WOW6432Node, as on a
// 64-bit machine; the 64-bit and the native view read the path as given.
#include <cstdint>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

enum class RegistryRoot { local_machine, current_user };
enum class RegistryView { native, view32, view64 };

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

struct RegistryValue {
  std::uint32_t type = kRegSz;
  std::string data;  // raw bytes

  bool operator==(const RegistryValue&) const = default;
};

// REG_SZ data for a UTF-8 text: UTF-16LE with one terminating NUL.
RegistryValue registry_string(std::string_view utf8_text);
RegistryValue registry_dword(std::uint32_t value);

// An opened key; it names the key's folder (reached without following links).
struct RegistryKey {
  RegistryRoot root = RegistryRoot::local_machine;
  std::filesystem::path folder;
};

// Key paths use "\" between names; empty names, "." and "..", "/" and NUL are refused with
// "invalid_key". Other error codes: "access_denied" (a hive file or folder that is not trusted),
// "io_error" (unreadable or malformed store).
class Registry {
 public:
  virtual ~Registry() = default;
  // nullopt when the key does not exist.
  virtual Result<std::optional<RegistryKey>> open_key(RegistryRoot root, std::string_view subkey,
                                                      RegistryView view) = 0;
  // nullopt when the value does not exist. Value names compare without regard to ASCII case.
  virtual Result<std::optional<RegistryValue>> query_value(const RegistryKey& key, std::string_view name) = 0;
  // Creates the key (and its parents) as needed and sets the value.
  virtual Result<void> set_value(RegistryRoot root, std::string_view subkey, RegistryView view,
                                 std::string_view name, const RegistryValue& value) = 0;
  // A missing value counts as deleted.
  virtual Result<void> delete_value(RegistryRoot root, std::string_view subkey, RegistryView view,
                                    std::string_view name) = 0;
};

struct RegistryHives {
  std::filesystem::path machine;  // <root>/var/lib/vuvo/registry
  std::filesystem::path user;     // $XDG_CONFIG_HOME/vuvo/registry
  // Another account's hive opened by root (the original platform's HKEY_USERS\<SID>): its folders
  // are that account's, and what root creates or rewrites in it is given back to it, so the account
  // can still read and change its own values. Unset: the calling user's hive.
  std::optional<std::pair<uid_t, gid_t>> user_owner;
};

// The machine hive of a system root and the calling user's hive from XDG_CONFIG_HOME (or
// $HOME/.config).
RegistryHives registry_hives(const std::filesystem::path& root);

std::unique_ptr<Registry> make_linux_registry(RegistryHives hives);

}  // namespace vuvo::platform
