/*
 * Exercises the everyday preferences file and the rules for a connection choice. A missing file
 * gives the defaults, but bad content, an oversized file, a failing operation and an unresolvable
 * data folder answer "storage", so stored settings are not silently reset. Saves go through a
 * temporary file that is flushed and then renamed over the old one, and the tests break that
 * sequence step by step to see the old file survive. The table at the end calls
 * validate_connect_selection directly, with no files involved.
 */
#include "desktop_state/everyday_preferences.h"

#include "desktop_state/state_test_support.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;
using desktop::Preferences;

// An id is a prefix and 24 characters: loc_ plus 24 makes 28, port_ plus 24 makes 29. The cut and
// altered ids in the tables depend on these lengths.
const std::string kLoc = "loc_ABCDEFGHIJKLMNOPQRSTUVWX";
const std::string kLoc2 = "loc_abcdefghijklmnopqrstu-_9";
const std::string kPort = "port_ABCDEFGHIJKLMNOPQRSTUVWX";

class EverydayPreferences : public StateFolderTest {};

TEST_F(EverydayPreferences, NoFileGivesTheDefaultsAndWritesNothing) {
  auto prefs = desktop::load_everyday_preferences(state());
  ASSERT_TRUE(prefs) << prefs.error().message;
  EXPECT_EQ(*prefs, Preferences{});
  EXPECT_TRUE(prefs->autoReconnect);
  EXPECT_EQ(prefs->mode, "Automatic");
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(EverydayPreferences, FileEdgeTable) {
  Preferences udp_port;
  udp_port.mode = "UDP";
  udp_port.portId = kPort;
  // The array form fills the fields in the order in which a save writes them, so [true,true] sets
  // launchOnStartup and autoConnect and leaves the other six at their defaults.
  Preferences first_two;
  first_two.launchOnStartup = true;
  first_two.autoConnect = true;
  // Null is accepted for the three optional ids but not for a flag or the mode. A repeated key is
  // refused even when its first value was null, so a duplicate check cannot rest on whether the
  // field already holds a value. The array of nine has one entry more than there are fields.
  struct Case {
    const char* name;
    std::string text;
    std::optional<Preferences> want;  // nullopt: "storage"
  } cases[] = {
      {"empty object", "{}", Preferences{}},
      {"white space around", " \n{}\t ", Preferences{}},
      {"empty file", "", std::nullopt},
      {"not JSON", "launchOnStartup=true", std::nullopt},
      {"trailing text", "{}x", std::nullopt},
      {"unknown key", R"({"theme":"dark"})", std::nullopt},
      {"duplicate key", R"({"autoConnect":true,"autoConnect":true})", std::nullopt},
      {"duplicate after null", R"({"locationId":null,"locationId":null})", std::nullopt},
      {"mode in lower case", R"({"mode":"automatic"})", std::nullopt},
      {"port with TCP", R"({"mode":"TCP","portId":")" + kPort + R"("})", std::nullopt},
      {"port with UDP", R"({"mode":"UDP","portId":")" + kPort + R"("})", udp_port},
      {"short port id", R"({"mode":"UDP","portId":"port_ABC"})", std::nullopt},
      {"location id of a wrong form", R"({"locationId":"loc_ABCDEFGHIJKLMNOPQRSTUVW!"})", std::nullopt},
      {"entry equal to location", R"({"locationId":")" + kLoc + R"(","entryLocationId":")" + kLoc + R"("})",
       std::nullopt},
      {"entry with WireGuard", R"({"mode":"WireGuard","entryLocationId":")" + kLoc + R"("})", std::nullopt},
      {"entry with a port",
       R"({"mode":"UDP","portId":")" + kPort + R"(","entryLocationId":")" + kLoc + R"("})", std::nullopt},
      {"flag as text", R"({"autoConnect":"true"})", std::nullopt},
      {"flag as null", R"({"autoReconnect":null})", std::nullopt},
      {"mode as null", R"({"mode":null})", std::nullopt},
      {"id as a number", R"({"locationId":5})", std::nullopt},
      {"ids as null", R"({"locationId":null,"portId":null,"entryLocationId":null})", Preferences{}},
      {"array form, trailing defaults", "[true,true]", first_two},
      {"empty array", "[]", Preferences{}},
      {"array of nine", R"([false,false,true,false,null,"Automatic",null,null,null])", std::nullopt},
      {"a bare value", "true", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(file(desktop::kEverydayPreferencesFile), c.text);
    auto got = desktop::load_everyday_preferences(state());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code, "storage");
    }
  }
}

TEST_F(EverydayPreferences, ReadsExactly4096BytesAndRefusesOneMore) {
  const std::string text = R"({"autoConnect":true})";
  // Padding changes the size but not the meaning, so the two files differ just in the one byte
  // that crosses the limit.
  put_file(file(desktop::kEverydayPreferencesFile), padded(text, 4096));
  ASSERT_TRUE(desktop::load_everyday_preferences(state()));
  EXPECT_TRUE(desktop::load_everyday_preferences(state())->autoConnect);
  put_file(file(desktop::kEverydayPreferencesFile), padded(text, 4097));
  EXPECT_EQ(desktop::load_everyday_preferences(state()).error().code, "storage");
}

TEST_F(EverydayPreferences, SaveWritesTheEightKeysInOrderAndLeavesNoTemporaryFile) {
  Preferences p;
  p.launchOnStartup = true;
  p.locationId = kLoc;
  p.entryLocationId = kLoc2;
  ASSERT_TRUE(desktop::save_everyday_preferences(state(), p));
  // Unset ids are written as null rather than left out, and the untouched autoReconnect shows its
  // default of true.
  EXPECT_EQ(
      file_text(file(desktop::kEverydayPreferencesFile)),
      R"({"launchOnStartup":true,"autoConnect":false,"autoReconnect":true,"maximumLeakProtection":false,)"
      R"("locationId":")" +
          kLoc + R"(","mode":"Automatic","portId":null,"entryLocationId":")" + kLoc2 + R"("})");
  EXPECT_FALSE(fs::exists(file(desktop::kEverydayPreferencesTemp)));
  EXPECT_EQ(*desktop::load_everyday_preferences(state()), p);
  // The flush happened before the rename.
  EXPECT_EQ(faulty_.calls(Step::flush), 1);
}

TEST_F(EverydayPreferences, AFailedSaveLeavesThePreviousFileAndReportsStorage) {
  Preferences old;
  old.autoConnect = true;
  ASSERT_TRUE(desktop::save_everyday_preferences(state(), old));
  const auto before = file_text(file(desktop::kEverydayPreferencesFile));
  Preferences next;
  next.maximumLeakProtection = true;
  for (Step step : kSaveSteps) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    auto saved = desktop::save_everyday_preferences(state(), next);
    // Healing comes right after the save, because the load that checks the old values uses the
    // same layer and would meet the same fault.
    faulty_.heal();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().code, "storage");
    EXPECT_EQ(file_text(file(desktop::kEverydayPreferencesFile)), before);
    EXPECT_EQ(*desktop::load_everyday_preferences(state()), old);
  }
  // A read that fails for another reason than a missing file is "storage", never the defaults.
  faulty_.fail_at(Step::read);
  EXPECT_EQ(desktop::load_everyday_preferences(state()).error().code, "storage");
}

TEST_F(EverydayPreferences, AnUnresolvableDataFolderIsStorage) {
  desktop::StateFolder nowhere{faulty_, platform::AppDataFolder::for_user(""), random_};
  // The load must not take a folder it cannot resolve for a missing file, which would give the
  // defaults.
  EXPECT_EQ(desktop::load_everyday_preferences(nowhere).error().code, "storage");
  EXPECT_EQ(desktop::save_everyday_preferences(nowhere, {}).error().code, "storage");
}

TEST(ConnectSelection, Table) {
  // Applies one edit to default preferences and returns the result, so each row shows just the
  // fields it changes and the others stay valid.
  auto with = [](auto edit) {
    Preferences p;
    edit(p);
    return p;
  };
  // A port id passes with UDP and fails with Automatic. An entry location passes in Automatic mode
  // with or without a locationId, but not when the two are equal. Modes are matched by exact
  // spelling. The cut ids are one character short: 28 of 29 for the port, 27 of 28 for the
  // location.
  struct Case {
    const char* name;
    Preferences p;
    bool valid;
  } cases[] = {
      {"defaults", Preferences{}, true},
      {"each mode", with([](Preferences& p) { p.mode = "WireGuard"; }), true},
      {"Auto", with([](Preferences& p) { p.mode = "Auto"; }), false},
      {"empty mode", with([](Preferences& p) { p.mode = ""; }), false},
      {"udp lower case", with([](Preferences& p) { p.mode = "udp"; }), false},
      {"port with Automatic", with([](Preferences& p) { p.portId = kPort; }), false},
      {"port with UDP", with([](Preferences& p) { p.mode = "UDP", p.portId = kPort; }), true},
      {"port id one short", with([](Preferences& p) { p.mode = "UDP", p.portId = kPort.substr(0, 28); }),
       false},
      {"location 27 characters", with([](Preferences& p) { p.locationId = kLoc.substr(0, 27); }), false},
      {"location with a space", with([](Preferences& p) { p.locationId = "loc_ABCDEFGHIJKLMNOPQRSTUV X"; }),
       false},
      {"entry differs", with([](Preferences& p) { p.locationId = kLoc, p.entryLocationId = kLoc2; }), true},
      {"entry without exit", with([](Preferences& p) { p.entryLocationId = kLoc; }), true},
      {"entry same as exit", with([](Preferences& p) { p.locationId = kLoc, p.entryLocationId = kLoc; }),
       false},
      {"entry with TCP", with([](Preferences& p) { p.mode = "TCP", p.entryLocationId = kLoc; }), false},
      {"entry of a wrong form", with([](Preferences& p) { p.entryLocationId = "loc_"; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::validate_connect_selection(c.p), c.valid) << c.name;
}

}  // namespace
}  // namespace vuvo::testing
