// The Core's view of the runtime guard verifier: the checks of runtime guard evidence that the
// Core service asks for inside its policy revisions and explicit child admissions. The service
// holds at most one verifier and knows only these interfaces; the runtime policy implements them
// and the daemon's composition hands its verifier to the service.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/meta.h"
#include "core/session.h"
#include "internal/canonical/value.h"
#include "platform/errors/errors.h"

namespace darovidiz::core {

// The runtime policy's check of runtime guard evidence.
class RuntimeGuardVerifier {
 public:
  virtual ~RuntimeGuardVerifier() = default;
  // Whether the evidence admits a child session under the parent's policy receipt. No Core
  // operation calls it.
  virtual platform::errors::Status VerifyChildAdmission(const CallContext& ctx,
                                                        const CommandMeta& meta,
                                                        const RuntimeGuardEvidence& evidence,
                                                        const RSIPolicyReceipt& parent) const = 0;
  // Whether the evidence is acceptable for a policy revision given by its three canonical
  // policy objects (an absent execution object is refused).
  virtual platform::errors::Status VerifyPolicy(const CallContext& ctx, const CommandMeta& meta,
                                                const RuntimeGuardEvidence& evidence,
                                                const canonical::Value& behavior,
                                                const canonical::Value& budget,
                                                const canonical::Value& execution) const = 0;
};

// Offered besides RuntimeGuardVerifier by verifiers that also admit explicit child sessions; the
// service asks its verifier for it with Narrow (core/narrow.h).
class ExplicitChildGuardVerifier {
 public:
  virtual ~ExplicitChildGuardVerifier() = default;
  // Whether the evidence admits a child under the parent's current policy receipt and the
  // named multi-agent policy revision.
  virtual platform::errors::Status VerifyExplicitChildAdmission(
      const CallContext& ctx, const CommandMeta& meta, const RuntimeGuardEvidence& evidence,
      const RSIPolicyReceipt& parent, int64_t multi_agent_policy_revision,
      std::string_view multi_agent_policy_content_hash) const = 0;
};

}  // namespace darovidiz::core
