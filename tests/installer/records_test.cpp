// The installer's records and checks: strict JSON (repeated keys, positional forms, depth, trailing
// bytes, byte-order mark), the manifest's limits and identities, payload paths, the guard marker, the
// registration binding, account SIDs and the update-stop acknowledgement.
#include "native_installer/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vuvo::installer {
namespace {

// Sixty-four lower-case hex digits, the digest shape the manifest check accepts. It has to stand
// above kManifest, whose initialiser reads it through file_entry's default argument: globals in
// one file are initialised in the order they are written.
const std::string kHash(64, 'a');
const std::string kBom = "\xEF\xBB\xBF";

// The files text goes in raw, so the caller supplies the commas between entries. An empty string
// still gives well-formed JSON with an empty array, which the "no files" row relies on.
std::string manifest_with(const std::string& files) {
  return R"({"version":"0.2.7","profile":"production-stable","files":[)" + files + "]}";
}
// Nothing is escaped: path and hash land in the JSON as given. A backslash in a path must
// therefore arrive already doubled, and a malformed hash such as "z" goes through for the check to
// refuse.
std::string file_entry(const std::string& path, const std::string& hash = kHash) {
  return R"({"path":")" + path + R"(","sha256":")" + hash + R"(","length":3})";
}
const std::string kManifest = manifest_with(file_entry("vuvo_service.exe"));

// A depth of 3 gives "[[[]]]". Zero gives empty text, which is no JSON value, and a negative depth
// would become a huge size in the cast, so pass a positive count.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// What the manifest check answers: "ok" or its failure text.
std::string manifest_outcome(const std::string& bytes,
                             std::optional<std::string_view> target = std::nullopt) {
  // Without a target the manifest's version is not held against an expected one. Handing back the
  // failure text, not just a bool, lets a test see which stage refused the bytes.
  auto m = check_payload_manifest(bytes, target);
  return m ? "ok" : m.error();
}

// Rows that cannot be decoded share one text, while "no files" decodes and fails at the later
// inventory check with another. The positional form is [version, profile, files], with files as
// [path, sha256, length]: an optional slot may hold null but may not be left out. Lengths are
// unsigned 64-bit integers, so 18446744073709551615 passes and one more does not. In the UTF-8
// row, C3 announces a continuation byte and 28 is not one.
TEST(PayloadManifest, StrictReadingTable) {
  constexpr const char* kInvalid = "invalid payload manifest";
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"object form", kManifest, "ok"},
      {"positional form", R"(["0.2.7",null,[["a.dll",")" + kHash + R"(",null]]])", "ok"},
      {"positional file inside object", R"({"version":"0.2.7","files":[["a.dll",")" + kHash + R"(",7]]})",
       "ok"},
      {"positional without the optional profile", R"(["0.2.7",[["a.dll",")" + kHash + R"(",null]]])",
       kInvalid},
      {"positional with an extra element", R"(["0.2.7",null,[["a.dll",")" + kHash + R"(",null]],1])",
       kInvalid},
      {"positional file without length", R"(["0.2.7",null,[["a.dll",")" + kHash + R"("]]])", kInvalid},
      {"repeated top-level key", R"({"version":"0.2.7","version":"0.2.7","files":[)" + file_entry("a") + "]}",
       kInvalid},
      {"repeated key in a file entry",
       manifest_with(R"({"path":"a","path":"b","sha256":")" + kHash + R"("})"), kInvalid},
      {"extra top-level key", R"({"comment":"x","version":"0.2.7","files":[)" + file_entry("a") + "]}",
       kInvalid},
      {"extra key in a file entry", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","mode":1})"),
       kInvalid},
      {"missing files", R"({"version":"0.2.7"})", kInvalid},
      {"missing version", R"({"files":[)" + file_entry("a") + "]}", kInvalid},
      {"missing sha256", manifest_with(R"({"path":"a"})"), kInvalid},
      {"profile absent", R"({"version":"0.2.7","files":[)" + file_entry("a") + "]}", "ok"},
      {"profile null", R"({"version":"0.2.7","profile":null,"files":[)" + file_entry("a") + "]}", "ok"},
      {"profile a number", R"({"version":"0.2.7","profile":1,"files":[)" + file_entry("a") + "]}", kInvalid},
      {"length absent", manifest_with(R"({"path":"a","sha256":")" + kHash + R"("})"), "ok"},
      {"length null", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":null})"), "ok"},
      {"length negative", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":-1})"), kInvalid},
      {"length fractional", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":1.5})"),
       kInvalid},
      {"length 1.0", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":1.0})"), kInvalid},
      {"length a string", manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":"3"})"),
       kInvalid},
      {"length 2^64-1",
       manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":18446744073709551615})"), "ok"},
      {"length 2^64",
       manifest_with(R"({"path":"a","sha256":")" + kHash + R"(","length":18446744073709551616})"), kInvalid},
      {"white space after the value", kManifest + " \t\r\n", "ok"},
      {"bytes after the value", kManifest + " x", kInvalid},
      {"a second value", kManifest + "{}", kInvalid},
      {"byte-order mark", kBom + kManifest, "ok"},
      {"two byte-order marks", kBom + kBom + kManifest, kInvalid},
      {"byte-order mark after white space", " " + kBom + kManifest, kInvalid},
      {"invalid UTF-8 in a string",
       R"({"version":"0.2.)"
       "\xC3\x28"
       R"(","files":[)" +
           file_entry("a") + "]}",
       kInvalid},
      {"not JSON", "{version:1}", kInvalid},
      {"empty", "", kInvalid},
      {"no files", manifest_with(""), "unexpected payload version or inventory"},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the row's label
  // names it in the output.
  for (const auto& c : cases) EXPECT_EQ(manifest_outcome(c.bytes), c.expected) << c.what;
}

TEST(PayloadManifest, SizeCountAndVersionLimits) {
  // Exactly 2,097,152 bytes (padded with white space after the value) decodes; one more byte does not.
  std::string exact = kManifest;
  // The padding counts on white space after the value being accepted, and on kManifest being
  // shorter than the limit, since resize would otherwise cut the JSON short.
  exact.resize(kMaxManifestBytes, ' ');
  EXPECT_EQ(manifest_outcome(exact), "ok");
  // The extra byte is another harmless space, so the size alone can be the reason for the refusal.
  EXPECT_EQ(manifest_outcome(exact + " "), "payload manifest size limit");

  auto many = [](std::size_t n) {
    std::string files;
    // Numbered names keep the paths distinct, so the duplicate check cannot fire first. An entry
    // takes about 104 bytes with its comma, so 10,001 of them come to roughly 1 MB, under the byte
    // limit, and the count is what gets tested.
    for (std::size_t i = 0; i < n; ++i) files += (i ? "," : "") + file_entry("f" + std::to_string(i));
    return manifest_with(files);
  };
  EXPECT_EQ(manifest_outcome(many(10'000)), "ok");
  EXPECT_EQ(manifest_outcome(many(10'001)), "unexpected payload version or inventory");

  EXPECT_EQ(manifest_outcome(kManifest, "0.2.7"), "ok");
  EXPECT_EQ(manifest_outcome(kManifest, "0.2.8"), "unexpected payload version or inventory");
  // The target is compared exactly: a trailing space is not trimmed away.
  EXPECT_EQ(manifest_outcome(kManifest, "0.2.7 "), "unexpected payload version or inventory");
}

TEST(PayloadManifest, IdentitiesAndDigests) {
  const std::string identity = "invalid or duplicate payload identity";
  // Four backslashes in the source are two in the JSON and one in the decoded path, so this
  // compares Bin/A.dll with bin\a.dll. They count as the same file because neither letter case nor
  // the kind of separator sets two identities apart.
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("Bin/A.dll") + "," + file_entry("bin\\\\a.dll"))),
            identity);
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("bin/a.dll") + "," + file_entry("bin/b.dll"))), "ok");
  // Upper-case hex is refused even at the right length; the next two lines miss the length by one
  // on either side.
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("a.dll", std::string(64, 'A')))), identity);
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("a.dll", std::string(63, 'a')))), identity);
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("a.dll", std::string(65, 'a')))), identity);
  // An unsafe path's own text wins over the identity check, and the entries are checked in order.
  EXPECT_EQ(manifest_outcome(manifest_with(file_entry("../x", "z") + "," + file_entry("a"))),
            "unsafe payload path");
  // The decoded manifest keeps the paths as written.
  auto m = check_payload_manifest(manifest_with(file_entry("drivers/tap/OemVista.inf")), std::nullopt);
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(m);
  // The forward slashes stay here, whereas check_payload_path returns the same path joined with
  // backslashes.
  EXPECT_EQ(m->files.at(0).path, "drivers/tap/OemVista.inf");
  EXPECT_EQ(m->files.at(0).length, 3u);
  EXPECT_EQ(m->profile, "production-stable");
}

// Either separator splits the path, and the parts are checked one by one, so a bad folder refuses
// the path as a bad file name does. A device name is matched without regard to case on the text
// before the first dot: "aux.tar.gz" is refused, "nul1" and "console.txt" are not. A part ending
// in a dot gets the device/alias text too, as Windows drops that dot and would open another name.
// Two dots in a row are refused even inside a name, and 512 bytes is the longest path accepted.
TEST(PayloadPath, RulesTable) {
  const std::string unsafe = "unsafe payload path";
  const std::string device = "Windows device/alias payload path refused";
  const struct {
    std::string path;
    std::string expected;  // the joined path, or the failure text
  } cases[] = {
      {"vuvo_service.exe", "vuvo_service.exe"},
      {"drivers/tap/OemVista.inf", "drivers\\tap\\OemVista.inf"},
      {"a\\b/c", "a\\b\\c"},
      {"A-z_0+9@x.y", "A-z_0+9@x.y"},
      {"", unsafe},
      {"/a", unsafe},
      {"\\a", unsafe},
      {"a//b", unsafe},
      {"a/./b", unsafe},
      {".", unsafe},
      {"a/", unsafe},
      {"a..b", unsafe},
      {"../a", unsafe},
      {"a b", unsafe},
      {"C:a", unsafe},
      {"a*b", unsafe},
      {"caf\xC3\xA9", unsafe},
      {"nul.txt", device},
      {"Com1", device},
      {"lpt9.log", device},
      {"dir/CON", device},
      {"aux.tar.gz", device},
      {"name.", device},
      {"dir./a", device},
      {"com0", "com0"},
      {"lpt0.txt", "lpt0.txt"},
      {"console.txt", "console.txt"},
      {"nul1", "nul1"},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(513, 'a'), unsafe},
  };
  for (const auto& c : cases) {
    auto joined = check_payload_path(c.path);
    // One column can hold both kinds of result because a path with a space is refused, so no
    // accepted path can equal a failure text.
    EXPECT_EQ(joined ? *joined : joined.error(), c.expected) << c.path;
  }
}

TEST(GuardMarker, MatchesInstallerAndReadsStrictly) {
  // The check needs just the version and the digest. The other two keys show that unknown keys are
  // ignored here, while the manifest refuses them.
  const std::string marker = R"({"version":"0.2.8","installer_sha256":")" + kHash +
                             R"(","control_ip":"203.0.113.5","protected_before":true})";
  // The defaults agree with the marker, so a call that passes bytes alone tests the reading, and a
  // call that overrides one value tests the comparison.
  auto check = [](const std::string& bytes, const std::string& version = "0.2.8",
                  const std::string& digest = std::string(64, 'a')) {
    auto r = check_guard_matches_installer(bytes, version, digest);
    return r ? std::string("ok") : r.error();
  };
  const std::string mismatch = "installer does not match TUF-authorized guard version/hash";
  const std::string invalid = "invalid update guard";
  EXPECT_EQ(check(marker), "ok");
  EXPECT_EQ(check(kBom + marker), "ok");
  EXPECT_EQ(check(R"(["0.2.8",")" + kHash + R"("])"), "ok");
  // Extra keys in an object are ignored, but an extra element in the positional form is not.
  EXPECT_EQ(check(R"(["0.2.8",")" + kHash + R"(",1])"), invalid);
  EXPECT_EQ(check(R"({"version":"0.2.8"})"), invalid);
  EXPECT_EQ(check(R"({"version":"0.2.8","version":"0.2.8","installer_sha256":")" + kHash + R"("})"), invalid);
  // A repeated key among the ignored ones refuses the marker too (one strict reader for every file).
  EXPECT_EQ(check(R"({"x":1,"x":2,"version":"0.2.8","installer_sha256":")" + kHash + R"("})"), invalid);
  EXPECT_EQ(check(marker + "x"), invalid);
  // Nesting: 128 levels (the object and 127 arrays inside an ignored key) decode, 129 do not.
  const std::string deep = R"({"version":"0.2.8","installer_sha256":")" + kHash + R"(","x":)";
  EXPECT_EQ(check(deep + nested_arrays(127) + "}"), "ok");
  EXPECT_EQ(check(deep + nested_arrays(128) + "}"), invalid);
  // The marker reads well in this call and the next, so the text changes from invalid to mismatch;
  // version and digest must both agree.
  EXPECT_EQ(check(marker, "0.2.7"), mismatch);
  EXPECT_EQ(check(marker, "0.2.8", std::string(64, 'b')), mismatch);
  // An upper-case digest in the marker never matches, even against the same digits.
  const std::string upper = R"({"version":"0.2.8","installer_sha256":")" + std::string(64, 'A') + R"("})";
  EXPECT_EQ(check(upper, "0.2.8", std::string(64, 'A')), mismatch);

  std::string exact = marker;
  exact.resize(kMaxGuardBytes, ' ');
  EXPECT_EQ(check(exact), "ok");
  // The text differs from the one for unreadable markers, so a size refusal can be told apart.
  EXPECT_EQ(check(exact + " "), "guard marker size limit");
}

TEST(ServiceBinding, PrefixAndSidTable) {
  const std::string prefix = service_binding_prefix();
  // The table's 75-character row is meant to fall one short of the prefix, so a change of length
  // has to be carried over there.
  EXPECT_EQ(prefix.size(), 76u);
  const std::string registration = "unexpected service registration";
  const std::string binding = "unexpected service account binding";
  std::string lower = prefix;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The failure text shows how far a line got. One that does not start with the prefix, or has
  // nothing after it, is an unexpected registration; one that goes on with anything but a whole
  // account SID is an unexpected binding. The prefix matches in any letter case, and the SID must
  // run to the end of the line, so a trailing space or quote refuses it.
  const struct {
    std::string line;
    std::string expected;
  } cases[] = {
      {prefix + "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {lower + "S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {prefix + "S-1-5-21-1-2-3-1001 ", binding},
      {prefix + "S-1-5-21-1-2-3-1001\"", binding},
      {prefix + "S-1-5-21-1-2-1001", binding},
      {prefix + "S-1-5-21-1-2-3-4-1001", binding},
      {prefix + "S-1-5-21-1-2-3-4294967296", binding},
      {prefix + "S-1-5-21-1-2-3-4294967295", "S-1-5-21-1-2-3-4294967295"},
      {prefix + "S-1-5-18", binding},
      {prefix, registration},
      {prefix.substr(0, 75), registration},
      {"\"C:\\Program Files\\Other\\vuvo_service.exe\" --allowed-user-sid S-1-5-21-1-2-3-4", registration},
      {prefix.substr(1) + "S-1-5-21-1-2-3-4", registration},
  };
  for (const auto& c : cases) {
    auto sid = check_service_binding(c.line);
    EXPECT_EQ(sid ? *sid : sid.error(), c.expected) << c.line;
  }
}

// Exactly four decimal numbers must follow S-1-5-21-, none above 4294967295. The limit is on the
// value and not the digit count, so leading zeros pass. Signs, empty parts, a lower-case s and
// trailing spaces do not.
TEST(AccountSid, DomainAccountForm) {
  for (const char* good : {"S-1-5-21-0-0-0-1000", "S-1-5-21-1-2-3-4", "S-1-5-21-0004294967295-1-2-3"}) {
    EXPECT_TRUE(is_domain_account_sid(good)) << good;
  }
  for (const char* bad :
       {"S-1-5-21-1-2-3", "S-1-5-21-1-2-3-4-5", "S-1-5-21-1-2-3-", "S-1-5-21--1-2-3", "s-1-5-21-1-2-3-4",
        "S-1-5-21-1-2-3-+4", "S-1-5-21-1-2-3-4294967296", "S-1-5-18", "S-1-5-21-", "S-1-5-21-1-2-3-4 "}) {
    EXPECT_FALSE(is_domain_account_sid(bad)) << bad;
  }
}

// Length is checked before the JSON is read, so 8,193 spaces fail for their length. Text that does
// not parse gets a second failure, and valid JSON that is not the acknowledgement a third, the
// array included. To pass, version must be the integer 1 (1.0 is refused), ok the boolean true and
// status one of the two accepted words; key order and extra keys do not matter.
TEST(UpdateStopReply, AcknowledgementShapes) {
  const std::string required = "explicit service update-stop acknowledgement required";
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"ok":true,"status":"update_guard_active","version":1})", "ok"},
      {R"({"version":1,"ok":true,"status":"update_unprotected","extra":[1,2]})", "ok"},
      {R"({"version":1.0,"ok":true,"status":"update_guard_active"})", required},
      {R"({"version":"1","ok":true,"status":"update_guard_active"})", required},
      {R"({"version":1,"ok":"true","status":"update_guard_active"})", required},
      {R"({"version":1,"ok":false,"error":"operation_busy"})", required},
      {R"({"version":1,"ok":true,"status":"ready"})", required},
      {R"({"version":1,"ok":true})", required},
      {R"([1,true,"update_guard_active"])", required},
      {R"({"version":2,"ok":true,"status":"update_guard_active"})", required},
      {"not json", "invalid service response"},
      {R"({"version":1,"ok":true,"status":"update_guard_active"} x)", "invalid service response"},
      {"", "invalid service response length"},
      {std::string(8193, ' '), "invalid service response length"},
  };
  for (const auto& c : cases) {
    auto r = parse_update_stop_reply(c.body);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.body;
  }
  std::string padded = R"({"version":1,"ok":true,"status":"update_guard_active"})";
  // 8,192 bytes is the longest body accepted, one less than the refused row above; the trailing
  // spaces do not disturb the reading.
  padded.resize(8192, ' ');
  EXPECT_TRUE(parse_update_stop_reply(padded));
}

}  // namespace
}  // namespace vuvo::installer
