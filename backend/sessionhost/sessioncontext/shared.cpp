// The receipt reader, the handle replacement and the identities the parts share.
#include <cstring>
#include <mutex>

#include "internal/canonical/canonical.h"
#include "sessionhost/host/history/thread_history.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {

// Builds the command metadata for one session from the host's own workspace and actor, so
// deps.host must be set before this runs.
core::CommandMeta MetaOf(const Deps& deps, std::string_view session_id,
                         std::string idempotency_key) {
  core::CommandMeta meta;
  meta.workspace = deps.host->options().workspace;
  meta.actor = deps.host->options().actor;
  meta.session_id = std::string(session_id);
  meta.idempotency_key = std::move(idempotency_key);
  return meta;
}

std::optional<TurnReceipt> DecodeTurnReceipt(std::string_view json) {
  // A text that does not decode and a receipt with generation 0 or below both give nullopt, so
  // callers have one case to handle.
  std::optional<host::AcceptedTurn> t = host::DecodeAcceptedTurnReceipt(json);
  // A receipt without its generation shows no turn of a live segment.
  if (!t || t->generation <= 0) return std::nullopt;
  return TurnReceipt{std::move(t->id),        std::move(t->session_id),
                     t->segment_ordinal,      t->generation,
                     std::move(t->status),    std::move(t->input_fingerprint),
                     std::move(t->assistant), t->context_capture_admission};
}

// An admission must be present, be available and allow memory writes. A policy with enabled false
// still passes at revision 0, but fails at revision 2.
bool AdmissionShowsContext(const TurnReceipt& receipt) {
  return receipt.admission && receipt.admission->available &&
         !receipt.admission->no_memory_writes &&
         (receipt.admission->policy.enabled || receipt.admission->policy.revision <= 0);
}

// Replaces the handles one after another, each over the result of the one before. Where one handle
// starts another, the longer must come first: with "s-1" before "s-12", the text "s-12" would keep
// a stray "2".
std::string ReplaceHandles(std::string text, const std::vector<std::string>& handles) {
  // memmem: a handle's first byte is common in prose, where find would stop at each.
  auto find = [&](const std::string& handle, size_t from) {
    const void* at = memmem(text.data() + from, text.size() - from, handle.data(), handle.size());
    return at == nullptr ? std::string::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - text.data());
  };
  for (const std::string& handle : handles) {
    // An empty handle would match without moving the search forward, so the loop below would never
    // end. A handle that does not occur skips the copy.
    if (handle.empty() || find(handle, 0) == std::string::npos) continue;
    std::string out;
    size_t from = 0;
    for (size_t at = find(handle, 0); at != std::string::npos; at = find(handle, from)) {
      out.append(text, from, at - from);
      out += kPrivateReference;
      // The search resumes behind the match, so matches cannot overlap.
      from = at + handle.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

// Names the journal of one segment: the host id comes from the segment, while the workspace and
// agent come from the running host.
sessionjournal::Identity SegmentIdentity(const Deps& deps, std::string_view session_id,
                                         const Segment& segment) {
  sessionjournal::Identity id;
  id.scope.workspace_id = deps.host->options().workspace.workspace_id;
  id.scope.agent_id = deps.host->ActorAgentID();
  id.scope.host_id = segment.host_id;
  id.session_handle = host::RuntimeSegmentJournalKey(session_id, segment.ordinal);
  return id;
}

// Takes the reset lock shared, so readers do not block each other while an exclusive holder waits.
// The hold lasts as long as the returned value.
ResetHold ReadResetLock(const Deps& deps, std::string_view session_id) {
  ResetHold h;
  h.lock = deps.host->ResetLock(session_id);
  h.hold = std::shared_lock<std::shared_mutex>(*h.lock);
  return h;
}

}  // namespace darovidiz::sessionhost::sessioncontext
