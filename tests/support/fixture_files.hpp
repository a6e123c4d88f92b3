// The machine fixtures: every folder under tests/fixtures is one machine in one shape
// (root/, facts.json, expected/), found by listing. Expected files are compared byte for
// byte, or rewritten when PELMORA_UPDATE_FIXTURES is set to a non-empty value.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.hpp"

namespace pelmora::fixtures {

namespace fs = std::filesystem;

inline fs::path dir(const std::string& name) { return fs::path(PELMORA_FIXTURES) / name; }

// The captured file tree of machine name, as a HostFs root.
inline std::string root(const std::string& name) { return (dir(name) / "root").string(); }

inline std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(PELMORA_FIXTURES))
    if (e.is_directory()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A fixture name as a test name ("laptop-amd-apu" -> "laptop_amd_apu").
inline std::string testName(const ::testing::TestParamInfo<std::string>& p) {
  std::string n = p.param;
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

using testing::readFile;

inline bool updating() {
  const char* u = std::getenv("PELMORA_UPDATE_FIXTURES");
  return u && *u;
}

// Checks one expected file of a fixture, or rewrites it.
inline void expectFile(const std::string& name, const std::string& file, const std::string& got) {
  fs::path p = dir(name) / "expected" / file;
  if (updating()) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << got;
    std::cout << "rewrote " << p.string() << "\n";
    return;
  }
  ASSERT_TRUE(fs::exists(p)) << p << " is missing; run with PELMORA_UPDATE_FIXTURES=1 to write it";
  EXPECT_EQ(got, readFile(p)) << "differs from " << p;
}

// Captures this machine with the built pelmora-capture into dir and unpacks it there;
// the capture folder, or an empty path when the capture failed.
inline fs::path captureThisMachine(const fs::path& dir) {
  std::string tarball = (dir / "capture.tar.gz").string();
  std::string cmd = std::string(PELMORA_CAPTURE_BINARY) + " '" + tarball + "' >/dev/null 2>&1 && tar -C '" +
                    dir.string() + "' -xzf '" + tarball + "'";
  if (dir.empty() || std::system(cmd.c_str()) != 0) return {};
  return dir / "pelmora-capture";
}

}  // namespace pelmora::fixtures
