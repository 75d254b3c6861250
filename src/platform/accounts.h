#pragma once
// Accounts: SIDs, their Linux identities, and the access lists that security descriptors in SDDL text
// stand for.
//
// Fixed mapping on Linux: S-1-5-18 (LocalSystem) is uid 0; S-1-5-32-544 (the Administrators) is every
// member of group 0 and of the group named "sudo" or "wheel"; a user account is
// S-1-5-21-0-0-0-<uid>. Any other well-formed SID stands for nobody on this machine.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace vuvo::platform {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";

// Access rights as the generic bits of an access mask.
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;

// Who a SID names on this machine.
struct Principal {
  enum class Kind { user, administrators, nobody };
  Kind kind = Kind::nobody;
  uid_t uid = 0;  // for Kind::user

  bool operator==(const Principal&) const = default;
};

// Reads a SID in its text form (S-1-<authority>-<sub-authority>..., 1 to 15 sub-authorities of at most
// 32 bits, authority below 2^48) and maps it. Error code: "invalid_sid".
Result<Principal> principal_from_sid(std::string_view sid);

// The SID of a uid: S-1-5-18 for uid 0, S-1-5-21-0-0-0-<uid> otherwise.
std::string sid_for_uid(uid_t uid);

// The peer whose access is being decided: its uid and every group it belongs to.
struct Identity {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};

struct AccessEntry {
  Principal principal;
  std::uint32_t mask = 0;  // generic rights granted
};

// A protected allow-only access list: what is not granted by an entry is refused.
class AccessList {
 public:
  AccessList() = default;
  explicit AccessList(std::vector<AccessEntry> entries) : entries_(std::move(entries)) {}

  // True when the entries together grant every bit of `wanted` to `who` (generic-all grants all).
  bool allows(const Identity& who, std::uint32_t wanted) const;
  // The same answer for a peer whose groups cost a look-up of their own (a socket's peer): `groups`
  // is called only when the entries naming a user do not grant enough and an entry names the
  // administrators. It returns the primary and supplementary groups, or null when they cannot be had,
  // which grants nothing more.
  using GroupLookup = std::function<const std::vector<gid_t>*()>;
  bool allows(uid_t uid, std::uint32_t wanted, const GroupLookup& groups) const;
  std::span<const AccessEntry> entries() const { return entries_; }

  // Who the entries can grant read and write at all, for a gate in front of allows() that cannot add
  // up grants of a user's and a group's entries (a file's permission bits): the users whose own
  // entries grant both, and whether the administrators can be granted both (by their entries alone,
  // or together with a user's). allows() still decides; the gate only refuses whom it would refuse.
  struct ReadWriteGrants {
    std::vector<uid_t> users;
    bool administrators = false;
  };
  ReadWriteGrants read_write_grants() const;

 private:
  std::vector<AccessEntry> entries_;
};

// The groups whose members are the administrators: group 0 and the groups named "sudo" and "wheel"
// where they exist.
std::vector<gid_t> administrator_groups();

// Converts the SDDL subset that our descriptors use: a DACL only ("D:" with the optional flag "P"),
// allow entries "(A;;<rights>;;;<trustee>)" with rights made of GA, GR, GW, GX or a 0x hex mask, and
// trustees SY, BA or a SID. Anything else, a malformed SID included, is refused with
// "invalid_security_descriptor".
Result<AccessList> access_list_from_sddl(std::string_view sddl);

}  // namespace vuvo::platform
