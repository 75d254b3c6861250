/*
 * Covers the stored filter intent: an installation identifier, the applied categories with their
 * profile and revision, and a request still pending. A first load creates the file with a new
 * identifier; after that, a file that breaks a rule is refused as "storage" and left alone, so the
 * identifier does not change unnoticed. An update stores the wanted categories as pending, and
 * reconciling with an applied snapshot records what is in force and clears the request once it
 * matches. Call counts taken from faulty_ show where nothing was written.
 */
#include "desktop_state/filter_intent.h"

#include <sys/stat.h>

#include "desktop_state/state_test_support.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;
using desktop::kFilterIntentFile;

// An identifier is 64 lower-case hexadecimal digits, the text form of 32 bytes, and a profile is
// profile_ with 32 digits. Refused values below are one digit short or have one capital.
const std::string kId(64, 'a');
const std::string kProfile = "profile_" + std::string(32, '0');
const std::string kAllOff =
    R"({"ads":false,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":false})";
const std::string kAdsOn =
    R"({"ads":true,"tracking":false,"malware":false,"gambling":false,"adult_content":false,"social_media":false})";

// The rest goes in after the categories and must bring its own leading comma, as in ,"revision":7.
// Without it the text lacks profile_id, revision and pending, which a load accepts as unset.
std::string intent_text(const std::string& id, const std::string& rest = "") {
  return R"({"installation_id":")" + id + R"(","categories":)" + kAllOff + rest + "}";
}

class FilterIntent : public StateFolderTest {
 protected:
  void store(const Intent& intent) {
    ASSERT_TRUE(desktop::save_filter_intent(file(kFilterIntentFile), intent, faulty_));
  }
  // A failed load is recorded and answered with an empty Intent, because a function that returns a
  // value cannot use the ASSERT macros.
  Intent stored() {
    auto got = desktop::load_filter_intent(state());
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : Intent{};
  }
};

TEST_F(FilterIntent, AMissingFileIsCreatedWithAFreshIdentifierThatStays) {
  auto fresh = desktop::load_filter_intent(state());
  ASSERT_TRUE(fresh) << fresh.error().message;
  // 32 random bytes, two lower-case digits each, in order.
  EXPECT_EQ(fresh->installation_id, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(*fresh, (Intent{fresh->installation_id, std::nullopt, std::nullopt, {}, std::nullopt}));
  // The new file spells out the unset fields as null, though a load does not require those keys.
  EXPECT_EQ(file_text(file(kFilterIntentFile)), R"({"installation_id":")" + fresh->installation_id +
                                                    R"(","profile_id":null,"revision":null,"categories":)" +
                                                    kAllOff + R"(,"pending":null})");
  EXPECT_FALSE(fs::exists(file("dns-filtering.beta.pending")));
  EXPECT_EQ(stored(), *fresh);  // the second load reads the file, the random source is not asked again
  EXPECT_EQ(faulty_.calls(Step::create), 1);
}

TEST_F(FilterIntent, TheSystemSourceGivesEachInstallationItsOwnIdentifier) {
  // The fixture's own source gives predictable bytes, so the system source is used here. Both
  // folders share it and the file layer; the identifiers must differ because each creation draws
  // fresh bytes.
  platform::SystemRandom system;
  desktop::StateFolder a{faulty_, platform::AppDataFolder::at(root_ / "a"), system};
  desktop::StateFolder b{faulty_, platform::AppDataFolder::at(root_ / "b"), system};
  auto ia = desktop::load_filter_intent(a);
  auto ib = desktop::load_filter_intent(b);
  ASSERT_TRUE(ia && ib);
  EXPECT_TRUE(is_valid_filter_intent(*ia));
  EXPECT_NE(ia->installation_id, ib->installation_id);
}

TEST_F(FilterIntent, FileEdgeTableRefusesWithoutRepairing) {
  // An identifier of 63 times a and one A has the right length but fails on the capital. Revision
  // 0 is refused although it is a plain number, so a stored revision starts at 1. A sixth key is
  // refused even when its value is null.
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"without the optional keys", intent_text(kId), true},
      {"all five",
       intent_text(kId, R"(,"profile_id":")" + kProfile + R"(","revision":7,"pending":)" + kAdsOn), true},
      {"array form", "[\"" + kId + "\",null,null," + kAllOff + "]", true},
      {"empty file", "", false},
      {"not JSON", "installation_id=" + kId, false},
      {"trailing text", intent_text(kId) + ",", false},
      {"duplicate key", intent_text(kId, R"(,"revision":1,"revision":1)"), false},
      {"a sixth key", intent_text(kId, R"(,"note":null)"), false},
      {"an unknown category",
       R"({"installation_id":")" + kId + R"(","categories":{"ads":false,"news":true}})", false},
      {"no categories", R"({"installation_id":")" + kId + R"("})", false},
      {"upper-case hex", intent_text(std::string(63, 'a') + "A"), false},
      {"63 digits", intent_text(std::string(63, 'a')), false},
      {"31-digit profile", intent_text(kId, R"(,"profile_id":"profile_)" + std::string(31, '0') + "\""),
       false},
      {"revision 0", intent_text(kId, R"(,"revision":0)"), false},
      {"revision as text", intent_text(kId, R"(,"revision":"7")"), false},
      {"negative revision", intent_text(kId, R"(,"revision":-1)"), false},
      {"identifier as a number", R"({"installation_id":1,"categories":)" + kAllOff + "}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_file(file(kFilterIntentFile), c.text);
    auto got = desktop::load_filter_intent(state());
    EXPECT_EQ(got.has_value(), c.loads) << (got ? "" : got.error().message);
    if (!got) {
      EXPECT_EQ(got.error().code, "storage");
    }
    // Never repaired, regenerated or rewritten by a load.
    EXPECT_EQ(file_text(file(kFilterIntentFile)), c.text);
  }
}

TEST_F(FilterIntent, ReadsExactly4096BytesAndRefusesOneMore) {
  put_file(file(kFilterIntentFile), padded(intent_text(kId), 4096));
  EXPECT_EQ(stored().installation_id, kId);
  put_file(file(kFilterIntentFile), padded(intent_text(kId), 4097));
  EXPECT_EQ(desktop::load_filter_intent(state()).error().code, "storage");
  EXPECT_EQ(faulty_.calls(Step::read), 1);  // the oversized file is refused before it is read
}

TEST_F(FilterIntent, FailuresOfTheFileLayerAreStorageAndKeepTheFile) {
  // The first creation fails at any step: the load fails and no file (or a stale pending one) is left.
  for (Step step : kSaveSteps) {
    // The file is still missing at the start of each round, so each load is a first creation again
    // and meets the failing step on its way through the save.
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_EQ(desktop::load_filter_intent(state()).error().code, "storage");
    faulty_.heal();
    EXPECT_FALSE(fs::exists(file(kFilterIntentFile)));
  }
  put_file(file(kFilterIntentFile), intent_text(kId));
  for (Step step : {Step::file_size, Step::read}) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_EQ(desktop::load_filter_intent(state()).error().code, "storage");
    faulty_.heal();
  }
  // A folder in the file's place is neither missing nor an intent.
  fs::remove(file(kFilterIntentFile));
  fs::create_directories(file(kFilterIntentFile));
  EXPECT_EQ(desktop::load_filter_intent(state()).error().code, "storage");
}

TEST_F(FilterIntent, SaveRefusesAnInvalidIntentAndWritesNothing) {
  Intent bad{kId, "profile_" + std::string(31, '0'), std::nullopt, {}, std::nullopt};
  EXPECT_EQ(desktop::save_filter_intent(file(kFilterIntentFile), bad, faulty_).error().code, "invalid_input");
  // The intent is valid here; the bare file name in place of a full path is what gets refused.
  EXPECT_EQ(desktop::save_filter_intent("dns-filtering.beta.json", Intent{kId}, faulty_).error().code,
            "invalid_input");
  // The checks come before any disk work, so not even the data folder is made.
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_EQ(faulty_.calls(Step::create), 0);
}

TEST_F(FilterIntent, AFailedSaveLeavesThePreviousFile) {
  store(Intent{kId});
  const auto before = file_text(file(kFilterIntentFile));
  Intent next{kId, kProfile, 3, {}, std::nullopt};
  for (Step step : kSaveSteps) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_FALSE(desktop::save_filter_intent(file(kFilterIntentFile), next, faulty_));
    faulty_.heal();
    EXPECT_EQ(file_text(file(kFilterIntentFile)), before);
  }
  EXPECT_EQ(faulty_.calls(Step::flush), 1 + 3);  // flushed before every rename that was reached
}

// Builds a report whose status is applied unless told otherwise. A nullopt argument leaves that
// part out, which the table uses to show that an incomplete report is not written.
Snapshot applied(std::optional<std::string> profile, std::optional<std::uint64_t> revision,
                 std::optional<Categories> categories, Status status = Status::applied) {
  Snapshot s;
  s.status = status;
  s.profile_id = std::move(profile);
  s.revision = revision;
  s.applied = categories;
  return s;
}

TEST_F(FilterIntent, ReconcileTable) {
  Categories ads;
  ads.ads = true;
  Categories malware;
  malware.malware = true;
  const Intent base{kId, kProfile, 3, {}, std::nullopt};
  const std::string other_profile = "profile_" + std::string(32, 'f');
  // A report is written when it is applied, carries a profile, a revision and categories, and
  // differs from what is stored. The pending request is then compared with the applied categories.
  // With ads pending and ads applied at revision 4, the request is cleared. With malware pending
  // and ads applied, the file gets ads as its categories and keeps malware pending, because that
  // request is not met yet.
  struct Case {
    const char* name;
    Intent stored;
    Snapshot snapshot;
    std::optional<Intent> want;  // nullopt: not written
  } cases[] = {
      {"not applied", base, applied(other_profile, 9, ads, Status::pending), std::nullopt},
      {"the same content", base, applied(kProfile, 3, Categories{}), std::nullopt},
      {"no revision", base, applied(other_profile, std::nullopt, ads), std::nullopt},
      {"no profile", base, applied(std::nullopt, 9, ads), std::nullopt},
      {"no applied categories", base, applied(other_profile, 9, std::nullopt), std::nullopt},
      {"new revision, pending now applied", Intent{kId, kProfile, 3, {}, ads}, applied(kProfile, 4, ads),
       Intent{kId, kProfile, 4, ads, std::nullopt}},
      {"new revision, pending still differs", Intent{kId, kProfile, 3, {}, malware},
       applied(kProfile, 4, ads), Intent{kId, kProfile, 4, ads, malware}},
      {"first report", Intent{kId}, applied(kProfile, 1, Categories{}),
       Intent{kId, kProfile, 1, {}, std::nullopt}},
      {"categories only", base, applied(kProfile, 3, ads), Intent{kId, kProfile, 3, ads, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.stored);
    // The counters are read after store, whose own create must not be counted against the
    // reconcile.
    const int creates = faulty_.calls(Step::create);
    const int sizes = faulty_.calls(Step::file_size);
    ASSERT_TRUE(desktop::reconcile_filter_intent(state(), c.snapshot));
    if (c.want) {
      EXPECT_EQ(stored(), *c.want);  // installation_id untouched
    } else {
      EXPECT_EQ(faulty_.calls(Step::create), creates);
      EXPECT_EQ(stored(), c.stored);
    }
    // A snapshot that is not applied never reaches the file at all.
    if (c.snapshot.status != Status::applied) {
      // The one size query is the load inside stored() above, so the reconcile itself made none.
      EXPECT_EQ(faulty_.calls(Step::file_size), sizes + 1);
    }
  }
}

TEST_F(FilterIntent, ReconcileFailuresAreStorageAndKeepTheFile) {
  store(Intent{kId});
  const auto before = file_text(file(kFilterIntentFile));
  Categories ads;
  ads.ads = true;
  // Revision 2 with ads differs from the stored intent, so the reconcile gets as far as writing. A
  // report with unchanged content would stop before that and never meet the write and rename
  // faults.
  for (Step step : {Step::read, Step::write, Step::rename}) {
    SCOPED_TRACE(step_name(step));
    faulty_.fail_at(step);
    EXPECT_EQ(desktop::reconcile_filter_intent(state(), applied(kProfile, 2, ads)).error().code, "storage");
    faulty_.heal();
    EXPECT_EQ(file_text(file(kFilterIntentFile)), before);
  }
  // The lock is released on every path out: a later load does not block.
  EXPECT_TRUE(desktop::filter_intent_lock().try_lock());
  // Gives back the lock that try_lock just took; left held, it would block later loads in this
  // process.
  desktop::filter_intent_lock().unlock();
}

TEST_F(FilterIntent, TheUpdateStoresThePendingCategoriesAndNothingOnAFailure) {
  Categories wanted;
  wanted.gambling = true;
  // A fresh installation: created and the request stored in one step.
  ASSERT_TRUE(desktop::store_pending_filter_categories(state(), wanted));
  const Intent first = stored();
  // Just the request is stored. The applied categories stay all off until a snapshot reports them.
  EXPECT_EQ(first.pending, wanted);
  EXPECT_EQ(first.categories, Categories{});
  // A bad file is refused, not replaced by the update.
  put_file(file(kFilterIntentFile), intent_text(std::string(63, 'a')));
  EXPECT_EQ(desktop::store_pending_filter_categories(state(), wanted).error().code, "storage");
  EXPECT_EQ(file_text(file(kFilterIntentFile)), intent_text(std::string(63, 'a')));
  // A valid file has to replace the broken one first, so that the next failure comes from the
  // rename and not from the content.
  store(Intent{kId, kProfile, 2, {}, std::nullopt});
  faulty_.fail_at(Step::rename);
  EXPECT_EQ(desktop::store_pending_filter_categories(state(), wanted).error().code, "storage");
  faulty_.heal();
  EXPECT_EQ(stored().pending, std::nullopt);
}

TEST_F(FilterIntent, FilterPreferencesReply) {
  auto fresh = desktop::vpn_filter_preferences(state());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(json::dump(*fresh),
            R"({"categories":{"ads":false,"adult_content":false,"gambling":false,"malware":false,)"
            R"("social_media":false,"tracking":false},"pending":false,"profile_id":null,"revision":null})");
  Categories pending;
  pending.social_media = true;
  // With ads applied and social_media pending, the reply shows the pending set: ads false,
  // social_media true. Its pending field is just a flag. Once the request is gone, the reply falls
  // back to the applied set and ads is true.
  store(Intent{kId, kProfile, 5, Categories{.ads = true}, pending});
  EXPECT_EQ(json::dump(*desktop::vpn_filter_preferences(state())),
            R"({"categories":{"ads":false,"adult_content":false,"gambling":false,"malware":false,)"
            R"("social_media":true,"tracking":false},"pending":true,"profile_id":")" +
                kProfile + R"(","revision":5})");
  store(Intent{kId, kProfile, 5, Categories{.ads = true}, std::nullopt});
  EXPECT_EQ((*desktop::vpn_filter_preferences(state()))["categories"]["ads"], true);
  EXPECT_EQ((*desktop::vpn_filter_preferences(state()))["pending"], false);
  put_file(file(kFilterIntentFile), "{}");
  EXPECT_EQ(desktop::vpn_filter_preferences(state()).error().code, "storage");
}

}  // namespace
}  // namespace vuvo::testing
