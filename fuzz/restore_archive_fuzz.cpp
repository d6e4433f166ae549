// The restore archive reader on arbitrary archive bytes, as db restore reads a backup file: it
// may refuse, never crash, hang or write outside the payload directory; an archive it accepts
// unpacks exactly the manifest's payloads, each with the manifest's size and SHA-256.
// Seeds: fuzz/seeds/restore_archive
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbops/internal.h"
#include "fuzz_support.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/tempdir.h"
#include "platform/sync/context.h"

using namespace darovidiz;

namespace {

// One directory for the whole run, removed when it ends.
const std::string& WorkDir() {
  static const platform::fs::TempDir dir = [] {
    auto made = platform::fs::TempDir::Create("restore-archive-fuzz");
    if (!made) fuzz::Broken("temporary directory", made.error().Message());
    return std::move(*made);
  }();
  return dir.path();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace stdfs = std::filesystem;
  const std::string archive = WorkDir() + "/backup.zip";
  const std::string payloads = WorkDir() + "/payloads";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto extracted = dbops::ExtractBackupArchive(platform::sync::Background(), archive, payloads);
  if (extracted) {
    if (extracted->files.size() != extracted->manifest.payloads.size()) {
      fuzz::Broken("unpacked files differ from the manifest's payloads");
    }
    for (const dbops::Payload& p : extracted->manifest.payloads) {
      auto file = extracted->files.find(p.path);
      if (file == extracted->files.end()) fuzz::Broken("payload not unpacked", p.path);
      if (!file->second.starts_with(payloads + "/")) fuzz::Broken("unpacked outside", file->second);
      const std::string bytes = ReadAll(file->second);
      if (static_cast<int64_t>(bytes.size()) != p.size ||
          platform::crypto::SHA256Hex(bytes) != p.sha256) {
        fuzz::Broken("unpacked payload differs from its manifest entry", p.path);
      }
    }
  }
  // Nothing but the archive and the payload directory may appear beside them.
  for (const stdfs::directory_entry& e : stdfs::directory_iterator(WorkDir())) {
    const std::string name = e.path().filename().string();
    if (name != "backup.zip" && name != "payloads") fuzz::Broken("written outside", name);
  }
  std::error_code ec;
  stdfs::remove_all(payloads, ec);
  return 0;
}
