// The disk of the tests of the daemon's records: one file in a fresh temporary
// directory, removed with it, read and written whole behind the record's back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

class RecordFileTest : public ::testing::Test {
 protected:
  // The file's name in the directory.
  explicit RecordFileTest(std::string_view name) : name_(name) {}

  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / ("velmaron-" + name_ + "-XXXXXX")).string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = (dir_ / name_).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

  std::filesystem::path dir_;
  std::string path_;

 private:
  std::string name_;
};
