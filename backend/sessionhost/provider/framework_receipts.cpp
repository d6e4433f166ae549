/*
 * Decides whether a handle's framework is the current parent one or a recorded earlier one, and
 * whether an earlier receipt can move to the current offer. A version counts only together with
 * its digest, and the number EarlierFramework finds then selects the transport to expect. The
 * functions keep no state.
 */
#include "sessionhost/provider/framework_receipts.h"

#include "sessionhost/host/turns/framework.h"

namespace darovidiz::sessionhost::provider {

namespace {

bool Recorded(const ACPHandle& h, std::string_view version, const std::string& digest) {
  // Without the empty check, a handle with an empty digest would match a build that records none.
  return !digest.empty() && h.framework_version == version && h.framework_sha256 == digest;
}

// 2, 3 or 4 for a handle of an earlier parent framework with its recorded digest; else 0.
int EarlierFramework(const ACPHandle& h, const ParentFrameworkDigests& recorded) {
  if (Recorded(h, "vantorel-framework-2", recorded.v2)) return 2;
  if (Recorded(h, "vantorel-framework-3", recorded.v3)) return 3;
  if (Recorded(h, "vantorel-framework-4", recorded.v4)) return 4;
  return 0;
}

}  // namespace

bool KnownParentFramework(const ACPHandle& h, const ParentFrameworkDigests& recorded) {
  const acp::FrameworkInstructionOffer current = host::VantorelFrameworkOffer();
  if (h.framework_version == current.version && h.framework_sha256 == current.sha256) return true;
  const int earlier = EarlierFramework(h, recorded);
  // Version 2 is left out here; callers ask for it through ParentFrameworkTwo.
  return earlier == 3 || earlier == 4;
}

bool ParentFrameworkTwo(const ACPHandle& h, const ParentFrameworkDigests& recorded) {
  return Recorded(h, "vantorel-framework-2", recorded.v2);
}

bool CurrentParentOffer(const acp::FrameworkInstructionOffer& offer) {
  const acp::FrameworkInstructionOffer current = host::VantorelFrameworkOffer();
  return offer.version == current.version && offer.sha256 == current.sha256 &&
         acp::ValidateOffer(offer).has_value();
}

bool CanReattestFramework(const acp::FrameworkInstructionOffer& offer, std::string_view transport,
                          const ACPHandle& h, const ParentFrameworkDigests& recorded) {
  const int earlier = EarlierFramework(h, recorded);
  if (earlier == 0) return false;
  std::string_view expected;
  if (h.host_id == "codex") {
    expected = earlier == 2 ? kCodex162Transport : kCodex113Transport;
  } else if (h.host_id == "claude_code") {
    expected = kClaudeTransport;
  } else {
    return false;
  }
  bool matches = transport == h.framework_transport && transport == expected;
  // A handle that recorded no transport is judged by the route alone: versions 3 and 4 need the
  // expected transport, while version 2 needs an empty one.
  if (!h.framework_applied && h.framework_transport.empty()) {
    matches =
        matches || (earlier != 2 && transport == expected) || (earlier == 2 && transport.empty());
  }
  return h.schema_version == 2 && matches && CurrentParentOffer(offer);
}

}  // namespace darovidiz::sessionhost::provider
