#include "acp/supervisor/supervisor_rules.h"

#include "acp/connection/direct_paths.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kRulesScope = "framework_rules";
constexpr std::string_view kRulesPathLabel = "framework-rules-root";
constexpr size_t kMarkerBytes = 64;

bool LowerHex64(std::string_view s) { return platform::text::IsLowerHex(s, kMarkerBytes); }

// Writes a new marker; kErrExist when another one won the race.
errors::Status CreateMarker(const std::string& path) {
  errors::Result<std::string> random = platform::crypto::RandomBytes(32);
  if (!random) return errors::Fail(kErrRulesAuthorityCreate);
  errors::Result<fs::File> f = fs::CreateExclusive(path, 0600);
  if (!f) {
    if (errors::Is(f.error(), fs::kErrExist)) return std::unexpected(f.error());
    return errors::Fail(kErrRulesAuthorityCreate);
  }
  const std::string text = platform::crypto::HexEncode(*random);
  if (!f->WriteAll(text) || !f->Sync() || !f->Close()) {
    static_cast<void>(fs::Remove(path));
    return errors::Fail(kErrRulesAuthorityCreate);
  }
  return {};
}

errors::Result<std::string> ReadMarker(const std::string& path) {
  errors::Result<fs::FileInfo> checked = RegularDirect(path, false);
  if (!checked) {
    if (fs::IsNotExist(checked.error())) return errors::Fail(kErrRulesAuthorityChanged);
    return errors::Fail(kErrRulesAuthorityInvalid);
  }
  if (checked->size != static_cast<int64_t>(kMarkerBytes)) {
    return errors::Fail(kErrRulesAuthorityInvalid);
  }
  errors::Result<fs::File> f = fs::OpenReadOnly(path, false);
  if (!f) {
    if (fs::IsNotExist(f.error())) return errors::Fail(kErrRulesAuthorityChanged);
    return errors::Fail(kErrRulesAuthorityUnreadable);
  }
  errors::Result<fs::FileInfo> opened = f->Stat();
  if (!opened) return errors::Fail(kErrRulesAuthorityUnreadable);
  if (!fs::SameFile(*checked, *opened) || !opened->IsRegular() || opened->size != checked->size) {
    return errors::Fail(kErrRulesAuthorityChanged);
  }
  errors::Result<std::string> text = f->ReadAll(kMarkerBytes);
  if (!text) return errors::Fail(kErrRulesAuthorityUnreadable);
  if (text->size() != kMarkerBytes) return errors::Fail(kErrRulesAuthorityChanged);
  if (!LowerHex64(*text)) return errors::Fail(kErrRulesAuthorityInvalid);
  return *text;
}

}  // namespace

bool CleanAbsolutePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  while (i <= p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

errors::Result<std::string> InitializeFrameworkRulesBase(std::string_view root) {
  if (!CleanAbsolutePath(root)) return errors::Fail(kErrRulesBaseNotCanonical);
  // The base is the directory itself, reached with no link on its path.
  if (errors::Result<fs::FileInfo> dir = RegularDirect(root, true); !dir) {
    return std::unexpected(dir.error());
  }
  const std::string marker =
      std::string(root == "/" ? "" : root) + "/" + std::string(kFrameworkAuthorityMarker);
  errors::Result<fs::FileInfo> existing = fs::Lstat(marker);
  if (!existing) {
    if (!fs::IsNotExist(existing.error())) return errors::Fail(kErrRulesAuthorityUnavailable);
    if (errors::Status made = CreateMarker(marker);
        !made && !errors::Is(made.error(), fs::kErrExist)) {
      return std::unexpected(made.error());
    }
  }
  std::string incarnation = DZ_TRY(ReadMarker(marker));
  return AuthorityDigest(kRulesScope, {{"incarnation", incarnation},
                                       {"path", PrivateAuthorityDigest(kRulesPathLabel, root)}});
}

}  // namespace darovidiz::acp
