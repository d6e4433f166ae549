// What the parts of the working context share: the Core meta of a session, the accepted-turn
// receipt as these parts read it, and the replacement of provider handles.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sessionhost/sessioncontext/sessioncontext.h"

namespace darovidiz::sessionhost::sessioncontext {

// The host's workspace and actor, naming the session; the key only for commands.
core::CommandMeta MetaOf(const Deps& deps, std::string_view session_id,
                         std::string idempotency_key = "");

// The members of an accepted-turn receipt these parts check.
struct TurnReceipt {
  std::string id;
  std::string session_id;
  int64_t segment_ordinal = 0;
  int64_t generation = 0;
  std::string status;
  std::string input_fingerprint;
  std::vector<std::string> assistant;
  std::optional<host::ContextCaptureAdmissionReceipt> admission;
};
// None when the text is not an accepted-turn receipt with those members.
std::optional<TurnReceipt> DecodeTurnReceipt(std::string_view json);

// The admission lets the turn's report be shown as context: present, available, not
// forbidding memory writes, under a policy enabled or never set.
bool AdmissionShowsContext(const TurnReceipt& receipt);

// Every non-empty handle replaced everywhere in text by the private reference.
std::string ReplaceHandles(std::string text, const std::vector<std::string>& handles);

// The journal identity of a session's segment: the host's workspace and agent, the segment's
// host and its journal session handle (no key, no fingerprint).
sessionjournal::Identity SegmentIdentity(const Deps& deps, std::string_view session_id,
                                         const Segment& segment);

// A session's reset lock held for reading, with the lock kept alive while held.
struct ResetHold {
  std::shared_ptr<std::shared_mutex> lock;
  std::shared_lock<std::shared_mutex> hold;
};
ResetHold ReadResetLock(const Deps& deps, std::string_view session_id);

// The policies are one: the same enabled flag and revision.
inline bool SamePolicy(const core::SessionContextCapturePolicy& a,
                       const core::SessionContextCapturePolicy& b) {
  return a.enabled == b.enabled && a.revision == b.revision;
}

}  // namespace darovidiz::sessionhost::sessioncontext
