// Test helpers of the runtime artifacts: files and links in a temporary tree, executable scripts,
// and SHA-256 from Python's hashlib as the independent reference.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "acp/connection/connection_testing.h"
#include "platform/oracle/oracle.h"

namespace darovidiz::acp {

// Writes path (creating its folders) with text.
inline void Put(const std::string& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  WriteFile(path, text);
  if (executable) ::chmod(path.c_str(), 0755);
}

inline void Link(const std::string& target, const std::string& link) {
  std::filesystem::create_directories(std::filesystem::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// hashlib.sha256 of the file's bytes, in hex.
inline std::string PySHA256File(const std::string& path) {
  std::optional<std::string> out = platform::oracle::RunPython(
      "import hashlib,sys\n"
      "print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\n",
      {path});
  return out ? out->substr(0, 64) : "";
}

// hashlib.sha256 of the text, in hex.
inline std::string PySHA256(const std::string& text) {
  std::optional<std::string> out = platform::oracle::RunPython(
      "import hashlib,sys\n"
      "print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())\n",
      {[&] {
        static const char* kHex = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : text) {
          hex += kHex[c >> 4];
          hex += kHex[c & 15];
        }
        return hex;
      }()});
  return out ? out->substr(0, 64) : "";
}

// A stand-in Node: a shell script that prints version and exits 0 (or sleeps first).
inline std::string FakeNodeScript(const std::string& version, int sleep_seconds = 0) {
  std::string s = "#!/bin/sh\n";
  if (sleep_seconds > 0) s += "sleep " + std::to_string(sleep_seconds) + "\n";
  return s + "echo " + version + "\n";
}

}  // namespace darovidiz::acp
