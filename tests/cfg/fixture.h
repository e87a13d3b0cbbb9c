// Shared fixture of the settings store tests: an empty store, the real clock, a fresh
// temporary folder and the settings-related environment restored afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/cfg.h"

class CfgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string tmpl = std::filesystem::temp_directory_path() / "qvncfg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // By default every settings file lives in the temporary folder.
    unsetenv("QVN_CONFIG");
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    qvncfg::ResetForTest();
    qvncfg::SetClockForTest(nullptr);
  }

  void TearDown() override {
    for (auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    qvncfg::ResetForTest();
    qvncfg::SetClockForTest(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  static void Env(const char* name, std::optional<std::string> v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  static void WriteAll(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The names in folder that a save's temporary files have ("settings.ini.tmp.PID..."),
  // sorted.
  static std::vector<std::string> TempFiles(const std::string& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().filename().string().find(".tmp") != std::string::npos) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The temporary file this process's next save of path makes first.
  static std::string OwnTemp(const std::string& path) { return path + ".tmp." + std::to_string(getpid()); }

  // The folder Load() uses with XDG_CONFIG_HOME pointing at the temporary folder.
  std::string ConfigDir() const { return dir_ + "/qvn"; }

  static constexpr const char* kVars[] = {"QVN_CONFIG", "XDG_CONFIG_HOME", "HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string dir_;
};

inline constexpr const char* kFileHeader =
    "# Quorvane Book One PC port settings (written by the in-game menu, F1).\n"
    "# QVN_CONFIG names another settings file; no other environment variable sets anything (the menu's Info\n"
    "# page lists the few read for debugging).  Every key: cfg/keys.cpp; see the README.\n";
