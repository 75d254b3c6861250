// A save killed between writing the temporary file and renaming it: a real child process is stopped
// with SIGKILL at that point, and the previous file must still read as before.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "desktop_state/dns_preferences.h"
#include "desktop_state/everyday_preferences.h"
#include "desktop_state/filter_intent.h"
#include "desktop_state/state_test_support.h"
#include "desktop_state/transport_policy_cache.h"

namespace vuvo::testing {
namespace {
namespace fs = std::filesystem;

struct StateFile {
  const char* name;
  std::string_view file;
  std::string_view temp;
  std::function<bool(const desktop::StateFolder&, int version)> save;
  // What the file reads as now, as text to compare.
  std::function<std::string(const desktop::StateFolder&)> load;
};

std::vector<StateFile> state_files(const fs::path& data) {
  auto path = [data](std::string_view name) { return data / name; };
  return {
      {"everyday preferences", desktop::kEverydayPreferencesFile, desktop::kEverydayPreferencesTemp,
       [](const desktop::StateFolder& s, int v) {
         desktop::Preferences p;
         p.autoConnect = v == 2;
         return desktop::save_everyday_preferences(s, p).has_value();
       },
       [](const desktop::StateFolder& s) {
         auto p = desktop::load_everyday_preferences(s);
         return p ? desktop::preferences_json_text(*p) : "error " + p.error().message;
       }},
      {"filter intent", desktop::kFilterIntentFile, "dns-filtering.beta.pending",
       [path](const desktop::StateFolder& s, int v) {
         return desktop::save_filter_intent(path(desktop::kFilterIntentFile),
                                            Intent{std::string(64, v == 2 ? 'b' : 'a')}, s.files)
             .has_value();
       },
       [](const desktop::StateFolder& s) {
         auto i = desktop::load_filter_intent(s);
         return i ? desktop::filter_intent_json_text(*i) : "error " + i.error().message;
       }},
      {"DNS preferences", desktop::kDnsPreferencesFile, "dns-preferences.beta.pending",
       [path](const desktop::StateFolder& s, int v) {
         DnsConfiguration c;
         if (v == 2) c = {DnsMode::custom, CustomDnsConfig{*parse_ipv4("9.9.9.9"), std::nullopt}};
         return desktop::save_dns_configuration(path(desktop::kDnsPreferencesFile), c, s.files).has_value();
       },
       [](const desktop::StateFolder& s) {
         auto c = desktop::load_dns_configuration(s);
         return c ? desktop::dns_configuration_json_text(*c) : "error " + c.error().message;
       }},
      {"transport policy cache", desktop::kTransportPolicyFile, "transport-policy-v1.tmp",
       [path](const desktop::StateFolder& s, int v) {
         return desktop::store_cached_transport_policy(
                    s.files, {default_transport_policy(), static_cast<std::uint64_t>(v)},
                    path(desktop::kTransportPolicyFile))
             .has_value();
       },
       [path](const desktop::StateFolder& s) {
         auto c = desktop::load_cached_transport_policy(s.files, path(desktop::kTransportPolicyFile), 100);
         return c ? desktop::cached_policy_json_text(*c) : std::string("none");
       }},
  };
}

class KilledSave : public StateFolderTest {};

TEST_F(KilledSave, ChildKilledBetweenWriteAndRenameLeavesThePreviousFileReadable) {
  for (const auto& f : state_files(data_)) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(f.save(state(), 1));
    const std::string before_text = *file_text(file(f.file));
    const std::string before = f.load(state());
    ASSERT_FALSE(before.starts_with("error")) << before;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      // The child's own layer: it tells the parent when the temporary file is written and flushed,
      // then waits at the rename until it is killed.
      FaultyStateFiles files(*real_);
      files.before = [&](Step step) {
        if (step != Step::rename) return;
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
      };
      desktop::StateFolder s{files, platform::AppDataFolder::at(data_), random_};
      f.save(s, 2);
      ::_exit(3);  // the save returned: it never reached the rename
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child never reached the rename";
    ::close(ready[0]);
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The new content reached the temporary file in full; the target is untouched and reads as before.
    EXPECT_TRUE(fs::exists(file(f.temp)));
    EXPECT_NE(file_text(file(f.temp)), before_text);
    EXPECT_EQ(file_text(file(f.file)), before_text);
    EXPECT_EQ(f.load(state()), before);
    // The next save truncates the leftover and goes through.
    ASSERT_TRUE(f.save(state(), 2));
    EXPECT_NE(f.load(state()), before);
    EXPECT_FALSE(fs::exists(file(f.temp)));
  }
}

}  // namespace
}  // namespace vuvo::testing
