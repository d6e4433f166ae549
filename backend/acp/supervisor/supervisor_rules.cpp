/*
 * Proves a private rules directory by a random marker file and turns its path and that marker into
 * an authority digest. The path is checked as text, the directory is opened and compared with the
 * one examined, and the marker is then created or read through that handle. Initialization is the
 * same path with creation allowed, so repeating it over a valid marker gives the same digest.
 */
#include "acp/supervisor/supervisor_rules.h"

#include "acp/connection/direct_paths.h"
#include "acp/route/authority.h"
#include "platform/crypto/crypto.h"
#include "platform/fs/file.h"
#include "platform/text/ascii.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kRulesScope = "private-framework-root-v1";
constexpr std::string_view kRulesPathLabel = "framework-rules-path";
// 32 random bytes written as hex, two digits to the byte.
constexpr size_t kMarkerBytes = 64;

bool LowerHex64(std::string_view s) { return platform::text::IsLowerHex(s, kMarkerBytes); }

std::string Under(std::string_view root, std::string_view name) {
  // The root "/" is dropped before joining, so the result is "/name" and not "//name".
  return std::string(root == "/" ? "" : root) + "/" + std::string(name);
}

// Makes a new marker through the base; kErrExist when there is one already.
errors::Status CreateMarker(const fs::Root& base) {
  errors::Result<fs::File> f = base.CreateExclusive(kFrameworkAuthorityMarker, 0600);
  if (!f) {
    // Passed on unchanged, so that the caller can tell an existing marker from a real failure.
    if (errors::Is(f.error(), fs::kErrExist)) return std::unexpected(f.error());
    return errors::Fail(kErrRulesAuthorityUnavailable);
  }
  errors::Result<std::string> random = platform::crypto::RandomBytes(32);
  if (!random || !f->WriteAll(platform::crypto::HexEncode(*random)) || !f->Close()) {
    return errors::Fail(kErrRulesAuthorityCreate);
  }
  return {};
}

}  // namespace

bool CleanAbsolutePath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  size_t i = 1;
  // For "/a//b" the first part is "a", then i and j are both 3 and the empty part is refused.
  while (i <= p.size()) {
    const size_t j = std::min(p.find('/', i), p.size());
    const std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

errors::Result<fs::Root> OpenDevinRuleBase(std::string_view root) {
  errors::Result<fs::FileInfo> examined = RegularDirect(root, true);
  if (!examined) return errors::Fail(kErrRuleBaseIndirect);
  errors::Result<fs::Root> base = fs::Root::Open(root);
  if (!base) return errors::Fail(kErrRuleBaseOpen);
  // Asks the open handle, not the path, so a directory swapped between the examination and the
  // opening is noticed.
  errors::Result<fs::FileInfo> held = base->Lstat(".");
  if (!held || !fs::SameFile(*held, *examined)) {
    static_cast<void>(base->Close());
    return errors::Fail(kErrRuleBaseIdentity);
  }
  return base;
}

errors::Result<std::string> FrameworkRulesBaseAuthority(std::string_view root, bool create) {
  if (!CleanAbsolutePath(root)) return errors::Fail(kErrRulesBaseNotCanonical);
  fs::Root base = DZ_TRY(OpenDevinRuleBase(root));
  if (create) {
    if (errors::Status made = CreateMarker(base);
        !made && !errors::Is(made.error(), fs::kErrExist)) {
      return std::unexpected(made.error());
    }
  }
  const std::string marker = Under(root, kFrameworkAuthorityMarker);
  errors::Result<fs::FileInfo> examined = RegularDirect(marker, false);
  if (!examined || examined->size != static_cast<int64_t>(kMarkerBytes)) {
    return errors::Fail(kErrRulesAuthorityChanged);
  }
  errors::Result<fs::File> f = base.OpenReadOnly(kFrameworkAuthorityMarker);
  if (!f) return errors::Fail(kErrRulesAuthorityUnreadable);
  // Reads one byte beyond the marker's length, so a file that has grown since it was examined
  // yields 65 characters and fails the hex check.
  errors::Result<std::string> text = f->ReadAll(kMarkerBytes + 1);
  errors::Result<fs::FileInfo> opened = f->Stat();
  if (!text || !opened || !fs::SameFile(*opened, *examined) || !LowerHex64(*text)) {
    return errors::Fail(kErrRulesAuthorityInvalid);
  }
  return AuthorityDigest(kRulesScope, {{"incarnation", *text},
                                       {"path", PrivateAuthorityDigest(kRulesPathLabel, root)}});
}

errors::Result<std::string> InitializeFrameworkRulesBase(std::string_view root) {
  return FrameworkRulesBaseAuthority(root, true);
}

}  // namespace darovidiz::acp
