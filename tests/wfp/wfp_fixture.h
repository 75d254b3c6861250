#pragma once
// A temporary system root with the firewall store, the programs the filters name, and a ruleset sink
// that records batches instead of loading them (it can also refuse on demand).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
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
    const auto at = batch.find("chain gen_");
    generation = at == std::string::npos ? std::nullopt
                                         : std::optional<std::uint64_t>(std::stoull(batch.substr(at + 10)));
    return code::kSuccess;
  }
  platform::FwResult<std::optional<std::uint64_t>> live_generation() override { return generation; }

  std::vector<std::string> batches;
  std::optional<std::uint64_t> generation;
  bool refuse = false;
};

inline fs::path make_temp_dir(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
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
    write_program(settings.dhcp_client);
    settings.own_program_path = [p = service] { return std::optional<fs::path>(p); };
  }
  fs::path service;
  fs::path openvpn;
  WfpSettings settings;
};

}  // namespace vuvo::wfp::testing
