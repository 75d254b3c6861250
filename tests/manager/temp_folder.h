/*
 * SetUp makes the directory with mkdtemp, and put, get and present resolve their names against
 * dir_, so they are meaningful only between SetUp and TearDown.
 */
#pragma once
// A fresh service folder per test, removed afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace vuvo::testing {

class ServiceFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/vuvo-manager-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void put(std::string_view name, std::string_view content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  std::string get(std::string_view name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // symlink_status does not follow a link, so a link whose target is gone still counts as present.
  bool present(std::string_view name) { return std::filesystem::exists(std::filesystem::symlink_status(dir_ / name)); }

  std::filesystem::path dir_;
};

}  // namespace vuvo::testing
