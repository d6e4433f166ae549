// Framework instructions for a Devin route, as rule files: the offer's text is written once as a
// Devin global rule below the supervisor's private rules base, the rule's directory is handed to
// the new session as an additional directory, and the runtime's own listing of the session's
// rules proves that it loaded exactly that rule, always on.
//
//   R/<route identity digest>/<offer SHA-256>/.devin/global_rules.md
//
// Every directory is 0700 and the rule file 0600, made through a handle confined beneath R; an
// existing file is never rewritten, only judged.
#pragma once

#include <string>
#include <string_view>

#include "acp/route/framework_prompt.h"
#include "acp/route/route.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::acp {

namespace errors = platform::errors;
using Err = errors::Error;

// What stands before the Devin extension methods' names.
inline constexpr std::string_view kDevinExtensionPrefix = "_cognition.ai/";

inline const Err kErrDevinRouteNotQualified =
    Err("acp: Devin native framework route is not qualified");
inline const Err kErrDevinRuleBaseNotCanonical =
    Err("acp: private Devin rule base must be a canonical absolute path");
inline const Err kErrDevinStorageAuthorityChanged =
    Err("acp: retained Devin framework storage authority changed");
inline const Err kErrDevinRuleRouteInvalid = Err("acp: invalid private Devin rule route");
inline const Err kErrDevinRuleDirectoryCreate =
    Err("acp: cannot create private Devin rule directory");
inline const Err kErrDevinRuleDirectoryIndirect =
    Err("acp: private Devin rule directory is indirect");
inline const Err kErrDevinRuleWrite = Err("acp: cannot write private Devin framework rule");
inline const Err kErrDevinRuleUnavailable = Err("acp: private Devin framework rule is unavailable");
inline const Err kErrDevinRuleScopeChanged = Err("acp: retained Devin rule scope changed");
inline const Err kErrDevinRuleDirectoryUnavailable =
    Err("acp: private Devin rule directory is unavailable or indirect");
inline const Err kErrDevinRuleDirectoryEntries =
    Err("acp: private Devin rule directory contains unexpected entries");
inline const Err kErrDevinRuleChanged = Err("acp: private Devin framework rule changed");
inline const Err kErrDevinRuleUnreadable = Err("acp: private Devin framework rule is unreadable");
inline const Err kErrDevinRuleIdentityChanged =
    Err("acp: private Devin framework rule identity changed");
inline const Err kErrDevinRuleBytesChanged = Err("acp: private Devin framework rule bytes changed");
inline const Err kErrDevinRuleChangedDuringCheck =
    Err("acp: private Devin framework rule changed during verification");
inline const Err kErrDevinReadbackInvalid = Err("acp: invalid native Devin rules readback");
inline const Err kErrDevinReadbackRow = Err("acp: invalid native Devin rule row");
inline const Err kErrDevinRuleNotAlwaysOn =
    Err("acp: native Devin framework rule is not always-on in this session");
inline const Err kErrDevinRuleAcceptanceCount =
    Err("acp: exact native Devin framework rule acceptance is missing or duplicated");
inline const Err kErrDevinRuleSession =
    Err("acp: Devin rule read requires the exact native session");
inline const Err kErrDevinRulesAckMalformed =
    Err("acp: malformed native Devin rules acknowledgement");

// Where one offer's rule lives for one route.
struct DevinRulePlacement {
  std::string directory;     // R/D/S, the session's additional directory
  std::string rules_path;    // R/D/S/.devin/global_rules.md
  std::string route_digest;  // D
  std::string sha256;        // S
  friend bool operator==(const DevinRulePlacement&, const DevinRulePlacement&) = default;
};

// The placement the route (set up for rules, its rules root's authority unchanged) and the offer
// call for under root; nothing is touched.
errors::Result<DevinRulePlacement> ExpectedDevinFrameworkRules(
    std::string_view root, const FrameworkInstructionOffer& offer, const Route& route,
    ReviewedArtifacts reviewed);
// Makes the placement's directories and its rule file when missing, then validates it.
errors::Result<DevinRulePlacement> PrepareDevinFrameworkRules(
    std::string_view root, const FrameworkInstructionOffer& offer, const Route& route,
    ReviewedArtifacts reviewed);
// The placement is the expected one, its directories direct and holding nothing else, and the
// rule file holds exactly the offer's text (the same file from its examination to its reading).
errors::Status ValidateDevinFrameworkRules(std::string_view root,
                                           const FrameworkInstructionOffer& offer,
                                           const DevinRulePlacement& placement, const Route& route,
                                           ReviewedArtifacts reviewed);
// The receipt of the runtime's rules listing (the decoded result object): exactly one always-on
// workspace rule at the placement's file, not user-invocable.
errors::Result<FrameworkInstructionReceipt> DevinFrameworkRuleReceipt(
    std::string_view root, const FrameworkInstructionOffer& offer,
    const DevinRulePlacement& placement, const Route& route, const canonical::Value& readback,
    ReviewedArtifacts reviewed);

}  // namespace darovidiz::acp
