// A pinned runtime bundle written for tests: the given files below a root and the manifest that
// lists each of them with its size and digest.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "internal/canonical/canonical.h"
#include "platform/crypto/crypto.h"

namespace darovidiz::acp::testing {

// What the manifest says of the bundle besides its files.
struct PinnedBundleManifest {
  std::string host_id, family, package_name, package_version, entry, semantic_tree_sha256;
  int64_t minimum_node_major = 22;
  canonical::Value native_package = canonical::Value(canonical::Null{});
};

// Writes files (relative path, contents; each made owner-executable) below root and the
// manifest root/manifest.json listing them; returns the manifest's path.
inline std::string WritePinnedBundle(
    const std::string& root, const PinnedBundleManifest& about,
    const std::vector<std::pair<std::string, std::string>>& files) {
  namespace stdfs = std::filesystem;
  canonical::Array listed;
  int64_t total = 0;
  for (const auto& [rel, body] : files) {
    stdfs::create_directories(stdfs::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel, std::ios::binary) << body;
    stdfs::permissions(root + "/" + rel, stdfs::perms::owner_all);
    listed.push_back(canonical::Value(
        canonical::Object{{"path", canonical::Value(rel)},
                          {"sha256", canonical::Value(platform::crypto::SHA256Hex(body))},
                          {"size", canonical::Value(static_cast<int64_t>(body.size()))}}));
    total += static_cast<int64_t>(body.size());
  }
  canonical::Object m;
  m.Set("schema_version", canonical::Value(2));
  m.Set("format", canonical::Value("vantorel-acp-wheel-bundle-v2"));
  m.Set("target", canonical::Value("linux-x64-gnu"));
  m.Set("host_id", canonical::Value(about.host_id));
  m.Set("family", canonical::Value(about.family));
  m.Set("package_name", canonical::Value(about.package_name));
  m.Set("package_version", canonical::Value(about.package_version));
  m.Set("entry", canonical::Value(about.entry));
  m.Set("supported_platforms",
        canonical::Value(canonical::Array{canonical::Value("linux-x64-gnu")}));
  m.Set("minimum_node_major", canonical::Value(about.minimum_node_major));
  m.Set("asset_tree_sha256", canonical::Value(std::string(64, '6')));
  m.Set("semantic_tree_sha256", canonical::Value(about.semantic_tree_sha256));
  m.Set("packages", canonical::Value(canonical::Object{}));
  m.Set("native_package", about.native_package);
  m.Set("file_count", canonical::Value(static_cast<int64_t>(listed.size())));
  m.Set("total_bytes", canonical::Value(total));
  m.Set("files", canonical::Value(std::move(listed)));
  const std::string manifest = root + "/manifest.json";
  std::ofstream(manifest) << canonical::Encode(canonical::Value(std::move(m))).value() << "\n";
  return manifest;
}

}  // namespace darovidiz::acp::testing
