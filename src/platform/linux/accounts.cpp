/*
 * Decides whether a Unix user holds the rights it asks for, against an access list written in the
 * Windows descriptor language. access_list_from_sddl turns the text into entries of a principal
 * and a mask; on the way principal_from_sid maps SIDs to uids or to the administrators, and
 * sid_for_uid goes the other way. AccessList::allows adds up the masks that apply to one uid,
 * while read_write_grants works out beforehand who would pass for reading and writing. Parsing
 * refuses anything but allow entries, so masks only add up and the order of entries does not
 * matter.
 */
#include "platform/accounts.h"

#include <grp.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace vuvo::platform {
namespace {

// Splits "S-1-5-21-0-0-0-1000" into its numbers after the revision. Every part must be a decimal
// number without sign; the empty part that "S-1-5-21-" leaves is refused.
std::optional<std::vector<std::uint64_t>> sid_numbers(std::string_view sid) {
  // "S-1-5-32-544" yields {5, 32, 544}: the authority comes first, and its range and the number of
  // parts are left to principal_from_sid.
  if (sid.size() < 4 || sid.substr(0, 4) != "S-1-") return std::nullopt;
  std::vector<std::uint64_t> numbers;
  std::string_view rest = sid.substr(4);
  while (true) {
    const auto dash = rest.find('-');
    const std::string_view part = rest.substr(0, dash);
    // The largest 64-bit number has 20 digits. A 20-digit part that still overflows is refused by
    // from_chars, and trailing characters as in "12a" by the check of the end pointer.
    if (part.empty() || part.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(value);
    if (dash == std::string_view::npos) break;
    rest = rest.substr(dash + 1);
  }
  return numbers;
}

// Null groups mean that no membership is known, so only uid 0 passes then. The administrators'
// groups are looked up afresh on each call that gets that far.
bool is_administrator(uid_t uid, const std::vector<gid_t>* groups) {
  if (uid == 0) return true;
  if (groups == nullptr) return false;
  const std::vector<gid_t> admin_groups = administrator_groups();
  return std::ranges::any_of(*groups, [&](gid_t g) { return std::ranges::find(admin_groups, g) != admin_groups.end(); });
}

// Generic-all grants everything; otherwise every wanted bit must be there.
bool grants_enough(std::uint32_t granted, std::uint32_t wanted) {
  // Wanting no rights at all passes only with generic-all; without the zero test an empty grant
  // would satisfy it.
  return (granted & kGenericAll) || (wanted != 0 && (granted & wanted) == wanted);
}

// Takes a hexadecimal mask or a run of two-letter codes: "GRGW" gives read and write together.
// Empty text, an unknown code or a mask beyond 32 bits gives nullopt, so a misspelt right refuses
// the entry and is not dropped silently.
std::optional<std::uint32_t> rights_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.size() > 2 && text.substr(0, 2) == "0x") {
    std::uint32_t mask = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), mask, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return mask;
  }
  if (text.size() % 2 != 0) return std::nullopt;
  std::uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::string_view code = text.substr(i, 2);
    if (code == "GA") mask |= kGenericAll;
    else if (code == "GR") mask |= kGenericRead;
    else if (code == "GW") mask |= kGenericWrite;
    else if (code == "GX") mask |= kGenericExecute;
    else return std::nullopt;
  }
  return mask;
}

Result<Principal> trustee(std::string_view text) {
  if (text == "SY") return principal_from_sid(kLocalSystemSid);
  if (text == "BA") return principal_from_sid(kAdministratorsSid);
  return principal_from_sid(text);
}

}  // namespace

// Group 0 is in the result even when neither name exists. A name that is missing or whose look-up
// fails is skipped, and a gid already listed is not added twice.
std::vector<gid_t> administrator_groups() {
  std::vector<gid_t> groups{0};
  for (const char* name : {"sudo", "wheel"}) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        std::ranges::find(groups, found->gr_gid) == groups.end()) {
      groups.push_back(found->gr_gid);
    }
  }
  return groups;
}

// A malformed or out-of-range SID is an error, but a well-formed one that matches no pattern here
// comes back as a default Principal. The limits are 48 bits for the authority and 32 for each
// sub-authority, which also keeps the cast to uid_t below from cutting anything off.
Result<Principal> principal_from_sid(std::string_view sid) {
  const auto numbers = sid_numbers(sid);
  // authority plus 1 to 15 sub-authorities
  if (!numbers || numbers->size() < 2 || numbers->size() > 16) return fail("invalid_sid", "malformed SID");
  if ((*numbers)[0] >= (std::uint64_t{1} << 48)) return fail("invalid_sid", "authority out of range");
  for (std::size_t i = 1; i < numbers->size(); ++i) {
    if ((*numbers)[i] > 0xFFFFFFFFu) return fail("invalid_sid", "sub-authority out of range");
  }
  const auto& n = *numbers;
  if (n.size() == 2 && n[0] == 5 && n[1] == 18) return Principal{Principal::Kind::user, 0};
  if (n.size() == 3 && n[0] == 5 && n[1] == 32 && n[2] == 544) return Principal{Principal::Kind::administrators, 0};
  if (n.size() == 6 && n[0] == 5 && n[1] == 21 && n[2] == 0 && n[3] == 0 && n[4] == 0) {
    return Principal{Principal::Kind::user, static_cast<uid_t>(n[5])};
  }
  return Principal{};
}

// For other users this is the inverse of principal_from_sid: 1000 becomes "S-1-5-21-0-0-0-1000",
// whose last number is read back as the uid. The two must change together.
std::string sid_for_uid(uid_t uid) {
  if (uid == 0) return std::string(kLocalSystemSid);
  return "S-1-5-21-0-0-0-" + std::to_string(uid);
}

bool AccessList::allows(const Identity& who, std::uint32_t wanted) const {
  return allows(who.uid, wanted, [&] { return &who.groups; });
}

// The groups callback runs only if the user's own entries fall short, some entry names the
// administrators and the uid is not 0. An empty list allows nobody, uid 0 included.
bool AccessList::allows(uid_t uid, std::uint32_t wanted, const GroupLookup& groups) const {
  std::uint32_t granted = 0;
  auto enough = [&] { return grants_enough(granted, wanted); };
  // Whether the peer is an administrator takes its groups and two group look-ups through the name
  // service (tens to hundreds of microseconds, at every pipe client), so the entries that name a
  // user are counted first and the administrators' only when those do not grant enough. Grants add
  // up, so the answer is the same in either order.
  for (const auto& entry : entries_) {
    if (entry.principal.kind == Principal::Kind::user && entry.principal.uid == uid) granted |= entry.mask;
  }
  if (enough()) return true;
  const auto names_administrators = [](const AccessEntry& e) { return e.principal.kind == Principal::Kind::administrators; };
  if (std::ranges::none_of(entries_, names_administrators)) return false;
  if (!is_administrator(uid, uid == 0 ? nullptr : groups())) return false;
  for (const auto& entry : entries_) {
    // Added to what the user's own entries gave: with read from those and write from here, an
    // administrator passes for both.
    if (names_administrators(entry)) granted |= entry.mask;
  }
  return enough();
}

// No group is looked up here, so the result can only say which uids pass by themselves and whether
// administrators must be let in to be judged by allows().
AccessList::ReadWriteGrants AccessList::read_write_grants() const {
  constexpr std::uint32_t kReadWrite = kGenericRead | kGenericWrite;
  ReadWriteGrants grants;
  std::uint32_t administrators = 0;
  bool names_administrators = false;
  for (const auto& entry : entries_) {
    if (entry.principal.kind != Principal::Kind::administrators) continue;
    names_administrators = true;
    administrators |= entry.mask;
  }
  grants.administrators = names_administrators && grants_enough(administrators, kReadWrite);
  for (const auto& entry : entries_) {
    if (entry.principal.kind != Principal::Kind::user) continue;
    const uid_t uid = entry.principal.uid;
    std::uint32_t own = 0;
    // A uid may stand in several entries, so its masks are summed first: one entry with GR and
    // another with GW make it a full user.
    for (const auto& other : entries_) {
      if (other.principal.kind == Principal::Kind::user && other.principal.uid == uid) own |= other.mask;
    }
    if (grants_enough(own, kReadWrite)) {
      // With GR for uid 1000 and GW for the administrators neither is enough alone; the sum is, so
      // the administrators' flag is set and 1000 stays out of users.
      if (std::ranges::find(grants.users, uid) == grants.users.end()) grants.users.push_back(uid);
    } else if (names_administrators && grants_enough(own | administrators, kReadWrite)) {
      // Allowed only as an administrator: the administrators' gate has to let it through.
      grants.administrators = true;
    }
  }
  return grants;
}

// "D:P(A;;GRGW;;;SY)" becomes one entry. A single refused entry fails the whole text, so no
// partial list is returned; "D:" alone is accepted and gives an empty list.
Result<AccessList> access_list_from_sddl(std::string_view sddl) {
  const auto refuse = [](std::string message) { return fail("invalid_security_descriptor", std::move(message)); };
  if (sddl.substr(0, 2) != "D:") return refuse("only a DACL is understood");
  std::string_view rest = sddl.substr(2);
  if (!rest.empty() && rest.front() == 'P') rest.remove_prefix(1);
  std::vector<AccessEntry> entries;
  while (!rest.empty()) {
    if (rest.front() != '(') return refuse("expected an entry");
    const auto close = rest.find(')');
    if (close == std::string_view::npos) return refuse("unterminated entry");
    const std::string_view ace = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    // type;flags;rights;object;inherited object;trustee
    std::vector<std::string_view> fields;
    // Empty fields are kept, since the position gives the meaning: "A;;GRGW;;;SY" splits into six,
    // with the rights third and the trustee last.
    std::size_t start = 0;
    while (true) {
      const auto semi = ace.find(';', start);
      fields.push_back(ace.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
    if (fields.size() != 6) return refuse("an entry has six fields");
    if (fields[0] != "A" || !fields[1].empty() || !fields[3].empty() || !fields[4].empty()) {
      return refuse("only plain allow entries are understood");
    }
    const auto mask = rights_from_text(fields[2]);
    if (!mask) return refuse("unknown access rights");
    auto who = trustee(fields[5]);
    if (!who) return refuse("malformed trustee");
    entries.push_back({*who, *mask});
  }
  return AccessList(std::move(entries));
}

}  // namespace vuvo::platform
