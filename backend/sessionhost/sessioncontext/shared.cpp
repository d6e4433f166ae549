// The receipt reader, the handle replacement and the identities the parts share.
#include <cstring>
#include <mutex>

#include "internal/canonical/canonical.h"
#include "sessionhost/sessioncontext/sessioncontext_internal.h"

namespace darovidiz::sessionhost::sessioncontext {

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
  auto value = canonical::Decode(json);
  if (!value || !value->IsObject()) return std::nullopt;
  const canonical::ObjectView o = value->AsObject();
  auto text = [](const canonical::ObjectView& in, std::string_view key, std::string& out) {
    const canonical::Value* v = in.Find(key);
    if (v == nullptr || !v->IsString()) return false;
    out = std::string(v->AsString());
    return true;
  };
  auto integer = [](const canonical::ObjectView& in, std::string_view key, int64_t& out) {
    const canonical::Value* v = in.Find(key);
    if (v == nullptr || !v->IsInt()) return false;
    auto [n, exact] = v->AsInt().Int64();
    out = n;
    return exact;
  };
  auto boolean = [](const canonical::ObjectView& in, std::string_view key, bool& out) {
    const canonical::Value* v = in.Find(key);
    if (v == nullptr || !v->IsBool()) return false;
    out = v->AsBool();
    return true;
  };
  TurnReceipt t;
  if (!text(o, "id", t.id) || !text(o, "session_id", t.session_id) ||
      !integer(o, "segment_ordinal", t.segment_ordinal) ||
      !integer(o, "generation", t.generation) || !text(o, "status", t.status) ||
      !text(o, "input_fingerprint", t.input_fingerprint))
    return std::nullopt;
  if (const canonical::Value* lines = o.Find("assistant_text"); lines != nullptr) {
    if (!lines->IsArray()) return std::nullopt;
    for (const canonical::Value& line : lines->AsArray()) {
      if (!line.IsString()) return std::nullopt;
      t.assistant.emplace_back(line.AsString());
    }
  }
  if (const canonical::Value* a = o.Find("context_capture_admission"); a != nullptr) {
    if (!a->IsObject()) return std::nullopt;
    const canonical::ObjectView admission = a->AsObject();
    host::ContextCaptureAdmissionReceipt r;
    const canonical::Value* policy = admission.Find("policy");
    if (!boolean(admission, "available", r.available) || policy == nullptr || !policy->IsObject() ||
        !boolean(policy->AsObject(), "enabled", r.policy.enabled) ||
        !integer(policy->AsObject(), "revision", r.policy.revision) ||
        !boolean(admission, "no_memory_writes", r.no_memory_writes) ||
        !integer(admission, "context_revision", r.context_revision))
      return std::nullopt;
    t.admission = r;
  }
  return t;
}

bool AdmissionShowsContext(const TurnReceipt& receipt) {
  return receipt.admission && receipt.admission->available &&
         !receipt.admission->no_memory_writes &&
         (receipt.admission->policy.enabled || receipt.admission->policy.revision <= 0);
}

std::string ReplaceHandles(std::string text, const std::vector<std::string>& handles) {
  // memmem: a handle's first byte is common in prose, where find would stop at each.
  auto find = [&](const std::string& handle, size_t from) {
    const void* at = memmem(text.data() + from, text.size() - from, handle.data(), handle.size());
    return at == nullptr ? std::string::npos
                         : static_cast<size_t>(static_cast<const char*>(at) - text.data());
  };
  for (const std::string& handle : handles) {
    if (handle.empty() || find(handle, 0) == std::string::npos) continue;
    std::string out;
    size_t from = 0;
    for (size_t at = find(handle, 0); at != std::string::npos; at = find(handle, from)) {
      out.append(text, from, at - from);
      out += kPrivateReference;
      from = at + handle.size();
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

sessionjournal::Identity SegmentIdentity(const Deps& deps, std::string_view session_id,
                                         const Segment& segment) {
  sessionjournal::Identity id;
  id.scope.workspace_id = deps.host->options().workspace.workspace_id;
  id.scope.agent_id = deps.host->ActorAgentID();
  id.scope.host_id = segment.host_id;
  id.session_handle = host::RuntimeSegmentJournalKey(session_id, segment.ordinal);
  return id;
}

ResetHold ReadResetLock(const Deps& deps, std::string_view session_id) {
  ResetHold h;
  h.lock = deps.host->ResetLock(session_id);
  h.hold = std::shared_lock<std::shared_mutex>(*h.lock);
  return h;
}

}  // namespace darovidiz::sessionhost::sessioncontext
