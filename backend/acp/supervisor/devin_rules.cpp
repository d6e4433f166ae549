/*
 * Places the framework instruction text as a global rules file under a base directory and proves
 * that an agent loaded it. The path is computed from the route digest and the offer's hash, so a
 * change to either leads to a different directory. Preparation creates the directories and file,
 * then runs the same validation that the receipt step repeats before reading the agent's rule
 * list. Validation recomputes the placement rather than relying on the one passed in. Nothing is
 * cached here: the state lives on disk, and each check reads it again.
 */
#include "acp/supervisor/devin_rules.h"

#include <algorithm>
#include <vector>

#include "acp/connection/direct_paths.h"
#include "acp/supervisor/supervisor_rules.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/fs/root.h"

namespace darovidiz::acp {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kRulesDir = ".devin";
constexpr std::string_view kRulesFile = "global_rules.md";
constexpr size_t kMaxRuleRead = 8193;
constexpr size_t kMaxReadbackRules = 4096;

// A missing member arrives as null and counts as a mismatch, so callers can pass the result of
// Find directly.
bool StringIs(const canonical::Value* v, std::string_view want) {
  return v != nullptr && v->IsString() && v->AsString() == want;
}

// The one name a directory of the placement may hold.
errors::Status OnlyEntry(const fs::Root& base, const std::string& dir, std::string_view name) {
  errors::Result<fs::File> opened = base.OpenDirectory(dir);
  if (!opened) return errors::Fail(kErrDevinRuleDirectoryUnavailable);
  // Two names are enough to tell a lone entry from a directory holding something extra. An empty
  // directory fails the size test as well.
  errors::Result<std::vector<std::string>> names = fs::ReadDirNames(*opened, 2);
  if (!names || names->size() != 1 || (*names)[0] != name) {
    return errors::Fail(kErrDevinRuleDirectoryEntries);
  }
  return {};
}

}  // namespace

// Computes the placement without creating anything. It fails unless the route qualifies, the offer
// is valid and the root is a clean absolute path to a direct directory.
errors::Result<DevinRulePlacement> ExpectedDevinFrameworkRules(
    std::string_view root, const FrameworkInstructionOffer& offer, const Route& route,
    ReviewedArtifacts reviewed) {
  if (!DevinNativeRulesRouteQualified(route, reviewed) || !ValidateOffer(offer)) {
    return errors::Fail(kErrDevinRouteNotQualified);
  }
  if (!CleanAbsolutePath(root)) return errors::Fail(kErrDevinRuleBaseNotCanonical);
  if (!RegularDirect(root, true)) return errors::Fail(kErrRuleBaseIndirect);
  const std::string authority = DZ_TRY(FrameworkRulesBaseAuthority(root, false));
  // The route's session config must name the same base authority that the root has now. A missing
  // or non-text entry is refused like a different one.
  if (!StringIs(route.identity->immutable_session_config.Find("framework_rules_root"), authority)) {
    return errors::Fail(kErrDevinStorageAuthorityChanged);
  }
  errors::Result<std::string> digest = route.identity->Digest();
  if (!digest) return errors::Fail(kErrDevinRuleRouteInvalid);
  DevinRulePlacement p;
  p.route_digest = *digest;
  p.sha256 = offer.sha256;
  // With root "/r", route digest "d" and offer hash "s", the file is
  // /r/d/s/.devin/global_rules.md.
  p.directory = fs::Join(root, p.route_digest, p.sha256);
  p.rules_path = fs::Join(p.directory, kRulesDir, kRulesFile);
  return p;
}

// Can be repeated for the same offer and route: existing directories and an existing file are
// accepted, provided the final validation passes.
errors::Result<DevinRulePlacement> PrepareDevinFrameworkRules(
    std::string_view root, const FrameworkInstructionOffer& offer, const Route& route,
    ReviewedArtifacts reviewed) {
  DevinRulePlacement p = DZ_TRY(ExpectedDevinFrameworkRules(root, offer, route, reviewed));
  fs::Root base = DZ_TRY(OpenDevinRuleBase(root));
  const std::string session_dir = p.route_digest + "/" + p.sha256;
  const std::string rules_dir = session_dir + "/" + std::string(kRulesDir);
  // Parents come before children: d, then d/s, then d/s/.devin. A level that already exists still
  // has to pass the RegularDirect check before the next is made in it.
  for (const std::string& rel : {p.route_digest, session_dir, rules_dir}) {
    if (errors::Status made = base.Mkdir(rel, 0700);
        !made && !errors::Is(made.error(), fs::kErrExist)) {
      return errors::Fail(kErrDevinRuleDirectoryCreate);
    }
    if (!RegularDirect(fs::Join(root, rel), true)) {
      return errors::Fail(kErrDevinRuleDirectoryIndirect);
    }
  }
  // Exclusive creation means an existing rules file is never overwritten. Its content is judged by
  // the validation below, which refuses any text other than the offer's.
  errors::Result<fs::File> created =
      base.CreateExclusive(rules_dir + "/" + std::string(kRulesFile), 0600);
  if (created) {
    if (!created->WriteAll(offer.text) || !created->Close()) {
      return errors::Fail(kErrDevinRuleWrite);
    }
  } else if (!errors::Is(created.error(), fs::kErrExist)) {
    return errors::Fail(kErrDevinRuleUnavailable);
  }
  DZ_TRY(ValidateDevinFrameworkRules(root, offer, p, route, reviewed));
  return p;
}

errors::Status ValidateDevinFrameworkRules(std::string_view root,
                                           const FrameworkInstructionOffer& offer,
                                           const DevinRulePlacement& placement, const Route& route,
                                           ReviewedArtifacts reviewed) {
  const DevinRulePlacement want = DZ_TRY(ExpectedDevinFrameworkRules(root, offer, route, reviewed));
  // From here on only the recomputed placement is used, so a caller's stale or altered paths never
  // reach the file system.
  if (placement != want) return errors::Fail(kErrDevinRuleScopeChanged);
  const std::string rules_dir = fs::Join(want.directory, kRulesDir);
  for (const std::string& dir : {fs::Join(root, want.route_digest), want.directory, rules_dir}) {
    if (!RegularDirect(dir, true)) return errors::Fail(kErrDevinRuleDirectoryUnavailable);
  }
  fs::Root base = DZ_TRY(OpenDevinRuleBase(root));
  const std::string session_rel = want.route_digest + "/" + want.sha256;
  const std::string rules_rel = session_rel + "/" + std::string(kRulesDir);
  DZ_TRY(OnlyEntry(base, session_rel, kRulesDir));
  DZ_TRY(OnlyEntry(base, rules_rel, kRulesFile));
  // The file is examined by path first, then opened and compared with that result, so a file
  // swapped in between is detected.
  errors::Result<fs::FileInfo> examined = RegularDirect(want.rules_path, false);
  if (!examined || examined->size != static_cast<int64_t>(offer.text.size())) {
    return errors::Fail(kErrDevinRuleChanged);
  }
  errors::Result<fs::File> f = base.OpenReadOnly(rules_rel + "/" + std::string(kRulesFile));
  if (!f) return errors::Fail(kErrDevinRuleUnreadable);
  errors::Result<fs::FileInfo> opened = f->Stat();
  if (!opened || !fs::SameFile(*opened, *examined)) {
    return errors::Fail(kErrDevinRuleIdentityChanged);
  }
  errors::Result<std::string> text = f->ReadAll(kMaxRuleRead);
  if (!text || *text != offer.text) return errors::Fail(kErrDevinRuleBytesChanged);
  // Path and open handle are compared once more after the read, which catches a replacement or a
  // size change while the bytes were being checked.
  errors::Result<fs::FileInfo> again = RegularDirect(want.rules_path, false);
  errors::Result<fs::FileInfo> open_now = f->Stat();
  if (!again || !open_now || !fs::SameFile(*again, *open_now) || again->size != open_now->size) {
    return errors::Fail(kErrDevinRuleChangedDuringCheck);
  }
  return {};
}

// Issues a receipt only if the files on disk still validate and the agent's readback lists the
// rule exactly once with the expected attributes.
errors::Result<FrameworkInstructionReceipt> DevinFrameworkRuleReceipt(
    std::string_view root, const FrameworkInstructionOffer& offer,
    const DevinRulePlacement& placement, const Route& route, const canonical::Value& readback,
    ReviewedArtifacts reviewed) {
  DZ_TRY(ValidateDevinFrameworkRules(root, offer, placement, route, reviewed));
  // A readback that is not an object takes the same error path as one without rules.
  const canonical::Value* rules = readback.IsObject() ? readback.AsObject().Find("rules") : nullptr;
  if (rules == nullptr || !rules->IsArray() || rules->AsArray().size() > kMaxReadbackRules) {
    return errors::Fail(kErrDevinReadbackInvalid);
  }
  const std::string file = fs::Clean(placement.rules_path);
  size_t matching = 0;
  for (const canonical::Value& row : rules->AsArray()) {
    if (!row.IsObject()) return errors::Fail(kErrDevinReadbackRow);
    const canonical::ObjectView o = row.AsObject();
    const canonical::Value* path = o.Find("path");
    const std::string_view named = path != nullptr && path->IsString() ? path->AsString() : "";
    // Paths are compared in cleaned form, so "/r//d/s/.devin/global_rules.md" still selects this
    // row and is then refused below for not being clean, instead of being skipped as unrelated.
    if (fs::Clean(named) != file) continue;
    const canonical::Value* invocable = o.Find("userInvocable");
    // userInvocable must be present and false; leaving it out is not taken as false.
    if (invocable == nullptr || !invocable->IsBool() || invocable->AsBool() ||
        !named.starts_with('/') || fs::Clean(named) != named ||
        !StringIs(o.Find("name"), "global_rules") || !StringIs(o.Find("provider"), "devin") ||
        !StringIs(o.Find("trigger"), "always_on") || !StringIs(o.Find("scope"), "workspace")) {
      return errors::Fail(kErrDevinRuleNotAlwaysOn);
    }
    ++matching;
  }
  // Zero matches means the rule was not listed; two or more are refused even if every row is
  // valid.
  if (matching != 1) return errors::Fail(kErrDevinRuleAcceptanceCount);
  return FrameworkInstructionReceipt{1, offer.version, offer.sha256,
                                     std::string(kDevinRulesTransport), true};
}

}  // namespace darovidiz::acp
