#include <vector>

#include "acp/connection/failure_stage.h"
#include "acp/connection/framing.h"
#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "platform/fs/fs_error.h"
#include "platform/process/process.h"
#include "platform/sync/context.h"

namespace darovidiz::acp {
namespace {

struct TextReason {
  std::string_view reason;
  std::vector<std::string_view> messages;
};

// Exact message texts and their reasons.
const std::vector<TextReason>& MessageTable() {
  static const std::vector<TextReason> table = {
      {"connection_closed", {"connection closed"}},
      {"process_exited", {"ACP process exited"}},
      {"invalid_request_id", {"invalid ACP request id"}},
      {"invalid_frame", {"invalid JSON-RPC frame"}},
      {"missing_session_id", {"acp: missing session id"}},
      {"frame_bounds",
       {"acp: JSON key is too long", "acp: JSON nesting exceeds limit",
        "acp: JSON array exceeds 1024 items", "acp: JSON object exceeds 64 fields"}},
      {"supervisor_closed", {"acp: supervisor is closed"}},
      {"not_connected", {"acp: route is not connected"}},
      {"connection_unavailable", {"ACP connection is unavailable"}},
      {"protocol_unsupported", {"ACP protocol version is not 1"}},
      {"invalid_config",
       {"acp: duplicate config option", "acp: malformed config option",
        "acp: malformed config acknowledgement", "acp: Claude current model is unproved",
        "acp: Claude current effort is unproved", "acp: Claude model catalog is malformed",
        "acp: Claude effort selector was not restored",
        "acp: Claude effort acknowledgement is malformed",
        "acp: Claude model acknowledgement is a partial snapshot",
        "acp: Claude model catalog is unavailable or exceeds its probe bound"}},
      {"route_invalid",
       {"acp: launch argv is required", "acp: route provider is required",
        "acp: launch directory is invalid", "acp: launch environment is invalid",
        "acp: launch environment contains NUL", "dynamic ACP route identity is invalid",
        "acp: executable digest must be SHA-256", "acp: launch argv contains invalid value",
        "acp: launch executable must be absolute",
        "acp: durable route host does not match provider",
        "acp: external executable pin differs from route identity"}},
      {"model_catalog_unavailable",
       {"acp: model catalog is unavailable", "acp: live model catalog is unavailable",
        "acp: model catalog discovery failed; reconnect runtime to retry"}},
      {"invalid_model_catalog",
       {"acp: invalid Codex model/effort pair", "acp: unproved Codex model/effort pair"}},
      {"framework_mismatch",
       {"acp: invalid framework instruction offer", "acp: framework instruction digest mismatch",
        "acp: Grok native instruction runtime changed",
        "acp: native framework reattestation was not acknowledged",
        "acp: resumed native framework instruction receipt is unavailable",
        "acp: Grok native rules require the original session instruction receipt; create an "
        "explicit provider handoff for a legacy session"}},
      {"config_mismatch", {"acp: configuration acknowledgement mismatch"}},
      {"executable_changed", {"pinned executable is unavailable or changed"}},
      {"runtime_bundle_changed",
       {"acp: Qwen archive digest differs from reviewed release",
        "acp: Qwen extracted tree differs from reviewed release",
        "acp: Qwen launch component digest differs from reviewed release"}},
      {"runtime_bundle_unavailable",
       {"acp: Qwen bundle root is unavailable or indirect",
        "acp: Qwen archive is unavailable or unreadable",
        "acp: Qwen launch component is unavailable or indirect"}},
      {"mcp_transport_unavailable",
       {"acp: negotiated stdio MCP transport unavailable",
        "acp: standard framework requires negotiated stdio MCP transport"}},
      {"capability_unavailable",
       {"acp: Claude per-model effort catalog is unavailable",
        "ACP live authentication/model catalog is unavailable"}},
      {"auth_method_unavailable", {"acp: required cached authentication method is unavailable"}},
      {"vantorel_link_descriptor_invalid",
       {"acp: VantorelLink descriptor identity value is invalid",
        "acp: VantorelLink descriptor identity value is missing",
        "acp: VantorelLink descriptor repeats identity arguments",
        "acp: VantorelLink descriptor contains an unowned argument",
        "acp: VantorelLink descriptor role is missing or duplicated",
        "acp: VantorelLink requires canonical paired identity arguments",
        "acp: VantorelLink descriptor requires an exact canonical session",
        "acp: VantorelLink requires exactly one owned limited MCP descriptor",
        "acp: VantorelLink descriptor contains broader capability environment"}},
  };
  return table;
}

std::string_view ReasonOfText(std::string_view text) {
  for (const TextReason& row : MessageTable()) {
    for (std::string_view m : row.messages) {
      if (m == text) return row.reason;
    }
  }
  return "";
}

// ^[a-z][a-z0-9_]{0,63}$
bool SnakeCode(std::string_view code) {
  if (code.empty() || code.size() > 64 || code[0] < 'a' || code[0] > 'z') return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

FailureReason Only(std::string_view reason) {
  return FailureReason{std::string(reason), std::nullopt, std::nullopt};
}

}  // namespace

FailureReason DebugReason(const Err& err) {
  namespace errors = platform::errors;
  if (errors::Is(err, kErrFrameBounds)) return Only("frame_bounds");
  if (errors::Is(err, platform::sync::kErrDeadlineExceeded)) return Only("timeout");
  if (errors::Is(err, platform::sync::kErrCanceled)) return Only("canceled");
  if (const auto* p = errors::As<ProviderError>(err); p != nullptr) {
    return {"rpc_error", p->code, std::nullopt};
  }
  // A file error's number, else the number of a system call's failure (a pipe or a spawn that
  // met the open-file limit, say).
  int code = platform::fs::ErrnoOf(err);
  if (code == 0) code = errors::SystemErrnoOf(err);
  if (code != 0) return {"os_error", std::nullopt, static_cast<uint32_t>(code)};
  if (errors::Is(err, jsonrpc::kErrEndOfInput)) return Only("eof");
  const std::pair<const Err*, std::string_view> terminal[] = {
      {&kErrTerminalUnauthorized, "terminal_unauthorized"},
      {&kErrTerminalEnvironment, "terminal_environment_denied"},
      {&kErrTerminalHostShell, "terminal_host_unavailable"},
      {&kErrTerminalCwd, "terminal_cwd_denied"},
      {&kErrTerminalLimits, "terminal_request_bounds"},
  };
  for (const auto& [sentinel, reason] : terminal) {
    if (errors::Is(err, *sentinel)) return Only(reason);
  }
  if (errors::As<platform::process::ExitError>(err) != nullptr) return Only("process_exited");
  if (errors::Is(err, canonical::kErrSyntax) || errors::Is(err, canonical::kErrUnexpectedEnd)) {
    return Only("invalid_json");
  }
  // The error's own text, then each single cause's, at most 8 levels deep.
  const Err* level = &err;
  for (int depth = 0; depth < 8 && level != nullptr; ++depth) {
    if (std::string_view r = ReasonOfText(level->Message()); !r.empty()) return Only(r);
    if (!level->Members().empty()) break;
    level = level->Cause();
  }
  if (const auto* e = errors::As<ErrorDetail>(err); e != nullptr) {
    for (std::string_view kind :
         {kKindProcess, kKindTimeout, kKindCanceled, kKindProtocol, kKindPermissionDenied}) {
      if (e->kind == kind) return Only(e->kind);
    }
  }
  if (const auto* d = errors::As<DiagnosticCodeDetail>(err); d != nullptr) {
    return Only(SnakeCode(d->Code()) ? std::string_view(d->Code()) : "unclassified");
  }
  return Only("unknown");
}

}  // namespace darovidiz::acp
