#pragma once
// A temporary system root with the firewall store, the programs the filters name, and a ruleset sink
// that records batches instead of loading them (it can also refuse on demand).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/firewall.h"
#include "wfp/wfp.h"

namespace vuvo::wfp::testing {

namespace fs = std::filesystem;

class RecordingSink final : public platform::RulesetSink {
 public:
  WinCode apply(const std::string& batch) override {
    if (refuse) return code::kGenFailure;
    batches.push_back(batch);
    table = shape_of(batch);
    const auto at = batch.find("chain gen_");
    generation = at == std::string::npos ? std::nullopt
                                         : std::optional<std::uint64_t>(std::stoull(batch.substr(at + 10)));
    return code::kSuccess;
  }
  platform::FwResult<std::optional<std::uint64_t>> live_generation() override { return generation; }
  // The shape of the last batch as the kernel would hold it; a test edits `table` to stand for rules
  // someone else took away.
  platform::FwResult<std::optional<platform::TableShape>> live_table() override {
    if (!generation) return std::optional<platform::TableShape>{};
    return table;
  }

  // Reads chains, hooks and rule comments back from a rendered batch.
  static std::optional<platform::TableShape> shape_of(const std::string& batch) {
    std::istringstream in(batch);
    std::string line;
    platform::TableShape shape;
    platform::TableChain* chain = nullptr;
    while (std::getline(in, line)) {
      const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
      if (text.starts_with("chain ")) {
        shape.chains.push_back({text.substr(6, text.find(' ', 6) - 6), "", 0, "", {}});
        chain = &shape.chains.back();
      } else if (!chain || text == "}" || text.empty()) {
        if (text == "}") chain = nullptr;
      } else if (text.starts_with("type filter hook ")) {
        std::istringstream words(text.substr(17));
        std::string priority_word, policy_word;
        words >> chain->hook >> priority_word >> chain->priority >> priority_word >> policy_word >> chain->policy;
        chain->policy = chain->policy.substr(0, chain->policy.find(';'));
      } else {
        const auto at = text.find("comment \"");
        chain->rules.push_back(at == std::string::npos ? "" : text.substr(at + 9, text.size() - at - 10));
      }
    }
    if (shape.chains.empty()) return std::nullopt;
    std::sort(shape.chains.begin(), shape.chains.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    return shape;
  }

  std::vector<std::string> batches;
  std::optional<std::uint64_t> generation;
  std::optional<platform::TableShape> table;
  bool refuse = false;
};

// Every byte of the firewall store (the snapshot, then the journal), to tell whether anything of it
// changed.
inline std::string store_bytes(const fs::path& root) {
  std::string all;
  for (const char* name : {"objects.json", "objects.journal"}) {
    std::ifstream in(root / "var/lib/vuvo/wfp" / name, std::ios::binary);
    all += std::string(name) + ":" + std::string(std::istreambuf_iterator<char>(in), {}) + "\n";
  }
  return all;
}

inline fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

// With VUVO_TEST_STORE_ON_RAMFS set (the ".ramfs" copies of the store's tests), the system root lies on
// ramfs, whose file times move once per timer tick: two commits within a tick leave the store files
// with the same times, as any filesystem without fine-grained times does.
inline bool store_on_ramfs() {
  const char* value = std::getenv("VUVO_TEST_STORE_ON_RAMFS");
  return value && *value && std::string_view(value) != "0";
}

// The test process's own mount namespace, in which mounts from here on stay (and end with the process,
// however it ends). Called before anything else is mounted: network namespaces named with
// `ip netns add` after it live in it too.
inline std::string enter_private_mounts() {
  static std::string outcome = [] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0)
      return std::string("mount --make-rslave /: ") + std::strerror(errno);
    return std::string();
  }();
  return outcome;
}

// A temporary system root: on ramfs in the test's own mount namespace when store_on_ramfs(), else a
// folder of /tmp. Empty with a failure when the ramfs cannot be had (it needs root).
inline fs::path make_store_root(const char* prefix) {
  const fs::path dir = make_temp_dir(prefix);
  if (!store_on_ramfs()) return dir;
  const std::string entered = enter_private_mounts();
  EXPECT_EQ(entered, "") << "the ramfs copies of the store's tests need root";
  if (!entered.empty() || ::mount("ramfs", dir.c_str(), "ramfs", 0, "mode=0755") != 0) {
    ADD_FAILURE() << "ramfs on " << dir << ": " << std::strerror(errno);
    fs::remove(dir);
    return {};
  }
  struct statfs fs_info {};
  EXPECT_EQ(::statfs(dir.c_str(), &fs_info), 0);
  EXPECT_EQ(static_cast<unsigned long>(fs_info.f_type), 0x858458f6ul);  // RAMFS_MAGIC
  return dir;
}

inline void remove_store_root(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  if (store_on_ramfs()) ::umount2(dir.c_str(), MNT_DETACH);
  fs::remove_all(dir, ec);
}

inline void write_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
}

// A system root with the four programs the kill switch names.
struct ProgramSet {
  explicit ProgramSet(const fs::path& root)
      : service(root / "C/Program Files/ROZI VIR Dev Service/vuvo_service.exe"),
        openvpn(root / "C/Program Files/ROZI VIR Dev Service/openvpn/openvpn.exe"),
        settings(default_wfp_settings(root)) {
    write_program(service);
    write_program(openvpn);
    write_program(settings.desktop_program);
    settings.own_program_path = [p = service] { return std::optional<fs::path>(p); };
  }
  fs::path service;
  fs::path openvpn;
  WfpSettings settings;
};

}  // namespace vuvo::wfp::testing
