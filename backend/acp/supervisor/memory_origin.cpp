// The memory origin of a reviewed Codex route: the route test, the identifier rule and the
// runtime's report of the native turn a prompt started, bound once to the daemon's turn.
#include <algorithm>

#include "acp/artifacts/adapters.h"
#include "acp/supervisor/active_turn.h"
#include "internal/canonical/canonical.h"
#include "platform/text/text.h"

namespace darovidiz::acp {

bool MemoryOriginIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 256 || platform::text::TrimSpace(id).size() != id.size()) {
    return false;
  }
  for (size_t i = 0; i < id.size();) {
    const platform::text::Rune r = platform::text::DecodeRune(id.substr(i));
    if (r.cp <= 0x1F || (r.cp >= 0x7F && r.cp <= 0x9F)) return false;
    i += r.len;
  }
  return true;
}

bool MemoryOriginRouteQualified(const Route& route, const std::vector<std::string>& artifacts) {
  if (route.provider != "codex" || !route.identity) return false;
  const DurableRouteIdentity& id = *route.identity;
  return id.schema_version == 3 && id.host == "codex" && id.adapter_family == "codex-acp" &&
         id.adapter_version == kReviewedCodexVersion &&
         id.provider_runtime_family == "codex-app-server" &&
         id.provider_runtime_version == "app-server-v1" &&
         std::find(artifacts.begin(), artifacts.end(), id.adapter_artifact_digest) !=
             artifacts.end() &&
         id.adapter_artifact_digest == id.provider_runtime_artifact_digest &&
         id.launch_policy_revision == "codex-acp-launch-v4-direct-session-binding" &&
         id.auth_policy_revision == "codex-agent-auth-v1" &&
         route.launch.framework_prompt_transport == "codex-acp-1.13.1-addendum-v1";
}

void Supervisor::MemoryOriginNotification(const Connection* conn, std::string_view raw_params) {
  if (conn == nullptr || !conn->Initialized() || !conn->Cap().supports_memory_origin) return;
  // Strict JSON with duplicate keys refused; bytes that are not UTF-8 read as U+FFFD, which the
  // identifier rule lets pass.
  canonical::LenientOptions strict;
  strict.numbers_as_float = false;
  strict.last_duplicate_wins = false;
  errors::Result<canonical::Value> params = canonical::DecodeLenient(raw_params, strict);
  if (!params || !params->IsObject() || params->AsObject().size() != 5) return;
  const canonical::ObjectView o = params->AsObject();
  const canonical::Value* version = o.Find("schemaVersion");
  if (version == nullptr || !version->IsInt() || version->AsInt() != canonical::Int::NewInt(1)) {
    return;
  }
  auto text = [&](std::string_view key) {
    const canonical::Value* v = o.Find(key);
    return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
  };
  const std::string session_id = text("sessionId"), request_id = text("requestId"),
                    thread_id = text("nativeThreadId"), turn_id = text("nativeTurnId");
  if (request_id.size() != 64 || !MemoryOriginIdentifier(session_id) ||
      !MemoryOriginIdentifier(thread_id) || !MemoryOriginIdentifier(turn_id)) {
    return;
  }
  std::function<void()> call;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, turn] : turns_) {
      if (turn->conn.get() != conn || turn->session_id != session_id ||
          turn->memory_request_id != request_id || turn->canceled.load() ||
          !turn->on_native_turn_started) {
        continue;
      }
      if (turn->memory_origin_conflicted) return;
      if (turn->native_origin_turn.empty()) {
        turn->native_origin_thread = thread_id;
        turn->native_origin_turn = turn_id;
        call = [f = turn->on_native_turn_started, thread_id, turn_id] { f(thread_id, turn_id); };
      } else if (turn->native_origin_thread != thread_id || turn->native_origin_turn != turn_id) {
        turn->memory_origin_conflicted = true;
        call = turn->on_native_origin_conflict;
      }
      break;
    }
  }
  if (call) call();
}

}  // namespace darovidiz::acp
