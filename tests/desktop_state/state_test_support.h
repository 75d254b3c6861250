#pragma once
// A temporary data folder with the real file layer, a fault-injecting one over it, and the few file
// helpers the state-file tests share.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>

#include "desktop_state/state_folder.h"
#include "fixtures/faulty_state_files.h"
#include "platform/random.h"
#include "platform/state_files.h"

namespace vuvo::testing {

// Counts up from a start byte, so a fresh identifier is known in advance.
class CountingRandom final : public platform::Random {
 public:
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
  }

 private:
  std::uint8_t next_ = 0;
};

inline std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void put_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `text` followed by spaces up to exactly `size` bytes.
inline std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');
  return text;
}

class StateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vuvo-state-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // A folder below the temporary one, so tests also see it (and its parents) being created.
    data_ = root_ / "share" / "com.example.test";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  desktop::StateFolder state() { return {faulty_, platform::AppDataFolder::at(data_), random_}; }
  std::filesystem::path file(std::string_view name) const { return data_ / name; }

  std::filesystem::path root_;
  std::filesystem::path data_;
  std::unique_ptr<platform::StateFiles> real_ = platform::make_linux_state_files();
  FaultyStateFiles faulty_{*real_};
  CountingRandom random_;
};

using Step = FaultyStateFiles::Step;

// Every step of a save that can fail, for the tables of failing saves.
inline constexpr Step kSaveSteps[] = {Step::create_folders, Step::create, Step::write,
                                      Step::flush,          Step::close,  Step::rename};

inline const char* step_name(Step s) {
  switch (s) {
    case Step::file_size:
      return "file_size";
    case Step::read:
      return "read";
    case Step::create_folders:
      return "create_folders";
    case Step::create:
      return "create";
    case Step::write:
      return "write";
    case Step::flush:
      return "flush";
    case Step::close:
      return "close";
    case Step::rename:
      return "rename";
  }
  return "?";
}

}  // namespace vuvo::testing
