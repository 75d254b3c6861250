// Launch at sign-in against the registry emulation in a temporary user hive.
#include "desktop_state/launch_at_sign_in.h"

#include "desktop_state/state_test_support.h"
#include "support/utf8.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;
using desktop::StartupState;
using platform::RegistryRoot;
using platform::RegistryValue;
using platform::RegistryView;

// Every path of a test lies below root_, so each test starts with an empty registry and leaves
// nothing behind. put and run_value go to the registry directly; the functions under test reach
// the same one through launch().
class LaunchAtSignIn : public StateFolderTest {
 protected:
  // The base SetUp has to run first: it makes root_, from which the hives, the installed path and
  // the command are all built.
  void SetUp() override {
    StateFolderTest::SetUp();
    hives_.machine = root_ / "machine";
    hives_.user = root_ / "config/vuvo/registry";
    registry_ = platform::make_linux_registry(hives_);
    installed_ = desktop::installed_program_path(root_ / "vroot");
    // The exact text a sign-in entry must hold: the installed path in quotes, one space, then the
    // argument. The path contains spaces, so the quotes are part of what is compared.
    command_ = "\"" + installed_.string() + "\" --autostart";
  }

  // Takes the running path as a parameter, so one test can act as the installed copy, as a copy
  // elsewhere or, with nullopt, as a program whose path is unknown. It uses whatever registry_
  // holds at the call, so call it again after replacing registry_.
  desktop::LaunchAtSignIn launch(std::optional<fs::path> running) {
    return {*registry_, installed_, [running] { return running; }};
  }
  // ASSERT_TRUE leaves only this helper, not the calling test: a failed write is reported and the
  // test carries on.
  void put(std::string_view key, RegistryValue v) {
    ASSERT_TRUE(registry_->set_value(RegistryRoot::current_user, key, RegistryView::native, "ROZI VIR", v));
  }
  // Asks for the name in lower case while put writes it in capitals, so a value from put is found
  // only if names are matched without regard to case.
  std::optional<RegistryValue> run_value() {
    auto key = registry_->open_key(RegistryRoot::current_user, desktop::kRunKey, RegistryView::native);
    // Two different outcomes end here, the open failing and the key not being there. Both read as
    // no value.
    if (!key || !*key) return std::nullopt;
    return *registry_->query_value(**key, "rozi vir");
  }
  // Callers give the length with any literal that holds zero bytes. Without it "\x02\0\0\0" would
  // end at its first zero and become one byte instead of four.
  static RegistryValue binary(std::string bytes) { return {platform::kRegBinary, std::move(bytes)}; }

  platform::RegistryHives hives_;
  std::unique_ptr<platform::Registry> registry_;
  fs::path installed_;
  std::string command_;
};

// Nothing creates the installed program in these tests, so a match has to come from the path
// itself and not from looking at the file.
TEST_F(LaunchAtSignIn, InstalledPathIsTheLinuxPlaceOfTheProgramFilesCopy) {
  EXPECT_EQ(desktop::installed_program_path("/r"),
            fs::path("/r/C/Program Files/ROZI VIR/varu-ziziver-uzuvo1.exe"));
  auto l = launch(installed_);
  EXPECT_EQ(desktop::installed_launch_command(l, installed_), command_);
  // Compared as paths; the command quotes the path as given.
  const fs::path dotted = installed_.parent_path() / "." / installed_.filename();
  // std::filesystem keeps "." as an element when it compares paths, so plain == would tell these
  // two apart. They have to match all the same, and the dot stays in the command.
  EXPECT_EQ(desktop::installed_launch_command(l, dotted), "\"" + dotted.string() + "\" --autostart");
  // A path that merely begins with the installed one is another program.
  EXPECT_EQ(desktop::installed_launch_command(l, fs::path(installed_.string() + "2")), std::nullopt);
  EXPECT_EQ(desktop::installed_launch_command(l, root_ / "elsewhere/varu-ziziver-uzuvo1.exe"), std::nullopt);
  // The real running path is this test binary, never the installed copy.
  ASSERT_TRUE(desktop::running_program_path());
  EXPECT_TRUE(fs::exists(*desktop::running_program_path()));
}

// The three flags of want are, in order: starts at sign-in, switched off by the approval value,
// and can be registered by this program. The first needs a matching command, no refusing approval
// and the installed running path together. Approvals starting with 2 or 6 allow and 3 or 7 refuse;
// one shorter than four bytes refuses too, even if it starts with 2.
TEST_F(LaunchAtSignIn, StartupStateTable) {
  // One UTF-16 zero unit, which is two zero bytes.
  const std::string nul(2, '\0');
  auto sz = [](const std::string& text) { return platform::registry_string(text); };
  // Stores the bytes untouched, where sz goes through registry_string. The cases with a missing
  // terminator, an odd length or a broken surrogate need this.
  auto raw = [](std::string bytes) { return RegistryValue{platform::kRegSz, std::move(bytes)}; };
  std::string at_limit = utf8_to_utf16le(command_) + nul;
  // Fills up with x behind the terminating zero. Reading stops at that zero, so the filler does
  // not change the text and only the size is put to the test.
  at_limit.resize(4096, 'x');
  // Two bytes more rather than one keeps the count even at 4098, so the size limit refuses it and
  // not the rule about odd lengths.
  std::string over_limit = at_limit + "xx";
  struct Case {
    const char* name;
    std::optional<RegistryValue> run;
    std::optional<RegistryValue> approval;
    bool installed;
    StartupState want;
  } cases[] = {
      {"run value is the command, no approval", sz(command_), std::nullopt, true, {true, false, true}},
      {"no run value", std::nullopt, std::nullopt, true, {false, false, true}},
      {"approval 2", sz(command_), binary(std::string("\x02\0\0\0", 4)), true, {true, false, true}},
      {"approval 6, 12 bytes",
       sz(command_),
       binary(std::string("\x06\0\0\0\0\0\0\0\0\0\0\0", 12)),
       true,
       {true, false, true}},
      {"approval 3", sz(command_), binary(std::string("\x03\0\0\0", 4)), true, {false, true, true}},
      {"approval 7", sz(command_), binary(std::string("\x07\0\0\0", 4)), true, {false, true, true}},
      {"approval 3 bytes starting with 2",
       sz(command_),
       binary(std::string("\x02\0\0", 3)),
       true,
       {false, true, true}},
      {"approval empty", sz(command_), binary(""), true, {false, true, true}},
      {"approval 3 without a run value",
       std::nullopt,
       binary(std::string("\x03\0\0\0", 4)),
       true,
       {false, true, true}},
      {"approval above 4096 bytes counts as absent",
       sz(command_),
       binary(std::string(4097, '\x03')),
       true,
       {true, false, true}},
      {"path without quotes",
       sz(installed_.string() + " --autostart"),
       std::nullopt,
       true,
       {false, false, true}},
      {"without the argument",
       sz("\"" + installed_.string() + "\""),
       std::nullopt,
       true,
       {false, false, true}},
      {"text ends at the first zero unit",
       raw(utf8_to_utf16le(command_) + nul + utf8_to_utf16le("junk")),
       std::nullopt,
       true,
       {true, false, true}},
      {"no terminating zero", raw(utf8_to_utf16le(command_)), std::nullopt, true, {true, false, true}},
      {"odd byte count",
       raw(utf8_to_utf16le(command_) + nul + "x"),
       std::nullopt,
       true,
       {false, false, true}},
      {"unpaired surrogate",
       raw(utf8_to_utf16le(command_) + std::string("\x00\xD8", 2) + nul),
       std::nullopt,
       true,
       {false, false, true}},
      {"type is ignored", binary(utf8_to_utf16le(command_) + nul), std::nullopt, true, {true, false, true}},
      {"exactly 4096 bytes", raw(at_limit), std::nullopt, true, {true, false, true}},
      {"4098 bytes count as absent", raw(over_limit), std::nullopt, true, {false, false, true}},
      {"not the installed copy", sz(command_), std::nullopt, false, {false, false, false}},
      {"not installed, approval 3",
       sz(command_),
       binary(std::string("\x03\0\0\0", 4)),
       false,
       {false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears both values of the case before. "No run value" follows a case that wrote one, so the
    // same registry_ object must notice that the files are gone.
    fs::remove_all(hives_.user);
    if (c.run) put(desktop::kRunKey, *c.run);
    if (c.approval) put(desktop::kStartupApprovedKey, *c.approval);
    auto running = c.installed ? installed_ : root_ / "build/varu-ziziver-uzuvo1.exe";
    EXPECT_EQ(desktop::read_startup_state(launch(running)), c.want);
  }
  // A program that cannot learn its own path is never available.
  fs::remove_all(hives_.user);
  put(desktop::kRunKey, platform::registry_string(command_));
  // The matching command is in place, so only the unknown path can turn the first flag off.
  EXPECT_EQ(desktop::read_startup_state(launch(std::nullopt)), (StartupState{false, false, false}));
}

TEST_F(LaunchAtSignIn, ADamagedHiveReadsAsAbsent) {
  put(desktop::kRunKey, platform::registry_string(command_));
  // The emulation keeps a key as nested folders in lower case, with its values in one JSON file.
  const fs::path values = hives_.user / "software/microsoft/windows/currentversion/run/values.json";
  // put_file would create a missing path by itself. This check makes sure the damage hits the file
  // the registry really wrote.
  ASSERT_TRUE(fs::exists(values));
  put_file(values, "{not json");
  // The same answer as for an empty registry: damage is not reported as an error, and registering
  // stays possible.
  EXPECT_EQ(desktop::read_startup_state(launch(installed_)), (StartupState{false, false, true}));
  EXPECT_EQ(desktop::read_registry_string(launch(installed_), desktop::kRunKey), std::nullopt);
}

TEST_F(LaunchAtSignIn, RegisterClearAndStatus) {
  // Registering writes REG_SZ: the command in UTF-16LE with its terminating zero.
  ASSERT_TRUE(desktop::apply_launch_on_startup(launch(installed_), true));
  EXPECT_EQ(run_value(), platform::registry_string(command_));
  // Two bytes for each character and two for the zero, so a command of 50 characters takes 102.
  // This holds because the command is plain ASCII.
  EXPECT_EQ(run_value()->data.size(), 2 * command_.size() + 2);
  EXPECT_EQ(desktop::read_startup_state(launch(installed_)), (StartupState{true, false, true}));

  // Clearing removes it; clearing again (nothing there) still succeeds.
  ASSERT_TRUE(desktop::apply_launch_on_startup(launch(installed_), false));
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_TRUE(desktop::apply_launch_on_startup(launch(installed_), false));
  EXPECT_EQ(desktop::read_startup_state(launch(installed_)), (StartupState{false, false, true}));
}

TEST_F(LaunchAtSignIn, RegisteringIsRefusedWithoutWritingFromACopyOrWhenSwitchedOff) {
  const fs::path copy = root_ / "build/varu-ziziver-uzuvo1.exe";
  EXPECT_EQ(desktop::apply_launch_on_startup(launch(copy), true).error().code,
            "startup_requires_installed_path");
  EXPECT_EQ(desktop::apply_launch_on_startup(launch(std::nullopt), true).error().code,
            "startup_requires_installed_path");
  // Setting up the registry does not create the user hive's folder, so its absence proves that
  // neither refusal wrote anything.
  EXPECT_FALSE(fs::exists(hives_.user));

  // The running path is the installed one from here on, so the approval is the only reason left to
  // refuse.
  put(desktop::kStartupApprovedKey, binary(std::string("\x03\0\0\0", 4)));
  EXPECT_EQ(desktop::apply_launch_on_startup(launch(installed_), true).error().code,
            "startup_disabled_in_windows");
  EXPECT_EQ(run_value(), std::nullopt);

  // Unregistering checks neither: a copy removes the installed copy's entry.
  put(desktop::kRunKey, platform::registry_string(command_));
  ASSERT_TRUE(desktop::apply_launch_on_startup(launch(copy), false));
  EXPECT_EQ(run_value(), std::nullopt);
}

TEST_F(LaunchAtSignIn, ARegistryThatCannotBeWrittenIsStorage) {
  // The hive's place is taken by a file: every write fails for real.
  put_file(root_ / "blocked", "x");
  hives_.user = root_ / "blocked/registry";
  // The hive paths are handed over when the registry is made, so changing hives_ needs a new
  // registry.
  registry_ = platform::make_linux_registry(hives_);
  EXPECT_EQ(desktop::apply_launch_on_startup(launch(installed_), true).error().code, "storage");
  // Clearing an absent entry normally succeeds, but here it must not pass for success.
  EXPECT_EQ(desktop::apply_launch_on_startup(launch(installed_), false).error().code, "storage");
  // Reading is milder than writing: an unreachable hive counts as having no entry.
  EXPECT_EQ(desktop::read_startup_state(launch(installed_)), (StartupState{false, false, true}));
}

}  // namespace
}  // namespace vuvo::testing
