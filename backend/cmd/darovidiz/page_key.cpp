/*
 * Reads the workspace's page key, or makes one when there is none. A missing file is the one case
 * that leads to a new key; a file that fails a check is an error and stays untouched. A new key is
 * read back from disk under the same checks, so daemons starting together end with the same key.
 */
#include "cmd/darovidiz/page_key.h"

#include <fmt/format.h>

#include "cmd/darovidiz/core_only.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/atomic.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/text/ascii.h"
#include "statepaths/paths.h"

namespace darovidiz::cmd {

namespace fs = platform::fs;

namespace {

constexpr size_t kKeyHex = 64;

// Wrapped so that errors::Is finds kErrPageKeyUnsafe while the message names path and reason.
Error Unsafe(const std::string& path, std::string_view why) {
  return errors::WrapText(fmt::format("{}: {}: {}", kErrPageKeyUnsafe.Message(), path, why),
                          kErrPageKeyUnsafe);
}

// The key at path; nullopt when there is no file.
Result<std::optional<std::string>> ReadKey(const std::string& path) {
  Result<fs::File> opened = fs::OpenReadOnly(path, /*follow_links=*/false);
  if (!opened) {
    if (errors::Is(opened.error(), fs::kErrNotExist)) return std::optional<std::string>();
    return errors::Fail(Unsafe(path, opened.error().Message()));
  }
  // Asks the opened file, not the path, so the checks concern the very file that is read.
  const fs::FileInfo info = DZ_TRY(opened->Stat());
  if (!info.IsRegular()) return errors::Fail(Unsafe(path, "not a regular file"));
  if (info.uid != fs::EffectiveUID()) return errors::Fail(Unsafe(path, "owned by another user"));
  // Mode 0640 leaves 040 here and is refused; 0600 leaves 0.
  if ((info.mode & 077) != 0) return errors::Fail(Unsafe(path, "readable by others"));
  // One character beyond 64, so that a longer file is refused instead of being cut to a valid key.
  Result<std::string> text = opened->ReadAll(kKeyHex + 1);
  if (!text || !platform::text::IsLowerHex(*text, kKeyHex)) {
    return errors::Fail(Unsafe(path, "not 64 lower-case hex digits"));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::string> PageKey(const Config& config, const Getenv& getenv) {
  const statepaths::Paths paths =
      DZ_TRY(statepaths::Resolve(config.workspace_root, config.workspace_id, HomeLookup(getenv)));
  DZ_TRY(statepaths::Ensure(paths));
  const std::string path = fs::Join(paths.runtime_dir, kPageKeyName);
  if (std::optional<std::string> kept = DZ_TRY(ReadKey(path))) return std::move(*kept);
  const std::string key = platform::crypto::HexEncode(DZ_TRY(platform::crypto::RandomBytes(32)));
  Status made = fs::CreateFileAtomic(path, key, 0600);
  // Another start made it first: its key is the one.
  if (!made && !errors::Is(made.error(), fs::kErrExist)) return errors::Fail(made.error());
  if (std::optional<std::string> kept = DZ_TRY(ReadKey(path))) return std::move(*kept);
  return errors::Fail(Unsafe(path, "gone once made"));
}

}  // namespace darovidiz::cmd
