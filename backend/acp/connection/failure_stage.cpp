/*
 * Builds the error values of the ACP connection and reads facts back out of an error chain: the
 * failure stage, the guard word and the details of an agent's error reply. Builders attach a
 * detail object to an Err, and the readers search the chain for the first detail of the type they
 * need. Text from the agent is parsed once, in ProviderErrorOf, and only a few recognised shapes
 * become fixed words. Stages are checked against one closed table when they are read, not when
 * they are attached.
 */
#include "acp/connection/failure_stage.h"

#include <array>

#include <set>
#include <tuple>
#include <vector>

#include "internal/canonical/canonical.h"
#include "internal/jsonrpc/jsonrpc.h"
#include "runtimediag/runtimediag.h"

namespace darovidiz::acp {
namespace {

// Order doesn't matter, as the table is only searched for equality. The size must match the number
// of entries: a size too large would fill the rest with empty views, and KnownFailureStage("")
// would become true.
constexpr std::array<std::string_view, 37> kStages = {
    "executable_verify",
    "process_start",
    "initialize_rpc",
    "initialize_ack",
    "authenticate_rpc",
    "authenticate_selection",
    "executable_safety",
    "version_probe",
    "help_probe",
    "hardening",
    "catalog_parse",
    "session_new_rpc",
    "session_new_ack",
    "session_resume_rpc",
    "session_resume_ack",
    "direct_binding_ack",
    "framework_receipt",
    "retained_session_mcp",
    "config_selection",
    "config_rpc",
    "config_ack_parse",
    "config_ack_snapshot",
    "config_ack_value",
    "config_selection_ack",
    "model_refresh_request",
    "model_refresh_rpc",
    "model_refresh_ack",
    "native_mode_selection",
    "native_mode_rpc",
    "native_mode_ack",
    "runtime_scope",
    "runtime_session",
    "framework_request",
    "framework_reattest_ack",
    "before_prompt_validation",
    "prompt_transport",
    "prompt_result",
};

// The first error of the chain (depth first through causes and joined members) that offers a
// stage, with that stage as it offers it.
const Err* FirstStaged(const Err& err) {
  // The error's own detail is tested before its cause, so the outermost stage wins. The result
  // points at err itself or at an error below it, so the caller must keep err alive while using
  // it.
  if (dynamic_cast<const ErrorDetail*>(err.OwnDetail()) != nullptr ||
      dynamic_cast<const StagedFailure*>(err.OwnDetail()) != nullptr) {
    return &err;
  }
  if (const Err* c = err.Cause()) {
    if (const Err* f = FirstStaged(*c)) return f;
  }
  for (const Err& m : err.Members()) {
    if (const Err* f = FirstStaged(m)) return f;
  }
  return nullptr;
}

}  // namespace

bool KnownFailureStage(std::string_view stage) {
  for (std::string_view s : kStages) {
    if (s == stage) return true;
  }
  return false;
}

// The field keeps whatever text it was given; only this reading of it drops a stage outside the
// table.
std::string ErrorDetail::FailureStage() const { return KnownFailureStage(stage) ? stage : ""; }

Err MakeError(std::string_view kind, std::string_view op, std::optional<Err> cause,
              std::string_view stage) {
  // For example, kind "process", op "session/new" and cause "x" give "process: session/new: x".
  // The cause's message is copied here, before the cause is moved into the new error.
  std::string text = std::string(kind) + ": " + std::string(op);
  if (cause) text += ": " + cause->Message();
  return Err::WithDetail(
      std::move(text),
      std::make_shared<const ErrorDetail>(std::string(kind), std::string(op), std::string(stage)),
      std::move(cause));
}

std::optional<Err> WithFailureStage(std::optional<Err> err, std::string_view stage) {
  // No error in gives no error out, so a result that may be a success can be passed through
  // unchecked.
  if (!err) return std::nullopt;
  // Copied first, because err is moved away in the same call that takes the text.
  std::string text = err->Message();
  return Err::WithDetail(std::move(text), std::make_shared<const StagedFailure>(std::string(stage)),
                         std::move(err));
}

Err ProviderErrorOf(std::string_view raw, ProviderErrorOptions options) {
  auto detail = std::make_shared<ProviderError>();
  // This text is not redacted, so it is kept in a field of its own and only on request; the
  // message below takes the sanitised text.
  if (options.diagnostics) detail->diagnostic_message = RPCDiagnosticMessage(raw);
  if (options.timing) detail->guard = RPCGuardFromFrame(raw);
  // Both names are set together or both stay empty; the default options name no provider and so
  // give two empty texts.
  std::tie(detail->diagnostic_service, detail->diagnostic_error_name) =
      OpenCodeRPCDiagnostic(options.provider, raw);
  detail->message = "acp provider error: " + runtimediag::SanitizeText(raw, kMaxAgentErrorText);
  // The code, when the member is an object whose "code" is a 32-bit integer.
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  // A member that doesn't parse, or isn't an object, still gives a provider error, only without a
  // code. The raw text "null" is such a case.
  if (Result<canonical::Value> v = canonical::DecodeLenient(raw, exact); v && v->IsObject()) {
    const canonical::Value* code = v->AsObject().Find("code");
    if (code != nullptr && code->IsInt()) {
      auto [n, ok] = code->AsInt().Int64();
      // Checked before the cast, so a code such as 2147483648 is left out and not wrapped to a
      // negative number.
      if (ok && n >= INT32_MIN && n <= INT32_MAX) detail->code = static_cast<int32_t>(n);
    }
  }
  // Copied out because the detail, which owns the text, is moved in the next call.
  std::string message = detail->message;
  return Err::WithDetail(std::move(message), std::move(detail));
}

std::string RPCGuardFromFrame(std::string_view raw) {
  // The bound counts the raw bytes, blanks included, and is tested before any decoding.
  if (raw.size() > 256) return "";
  canonical::LenientOptions exact;
  exact.numbers_as_float = false;
  Result<canonical::Value> v = canonical::DecodeLenient(raw, exact);
  if (!v || !v->IsObject()) return "";
  const canonical::Value* code = v->AsObject().Find("code");
  const canonical::Value* data = v->AsObject().Find("data");
  // Int64 returns the number with a flag that says whether it fitted. Comparing the pair rejects a
  // missing fit as well as another code.
  if (code == nullptr || !code->IsInt() ||
      code->AsInt().Int64() != std::pair<int64_t, bool>{-32600, true}) {
    return "";
  }
  if (data == nullptr || !data->IsString()) return "";
  if (data->AsString() == "Computer routing unavailable") return std::string(kGuardComputerRouting);
  if (data->AsString() == "Vantorel MCP refresh unavailable") return std::string(kGuardMCPRefresh);
  return "";
}

namespace {

// The members of one JSON object text with no name repeated and nothing after it.
std::optional<std::vector<jsonrpc::RawMember>> UniqueMembers(std::string_view raw) {
  const size_t end = jsonrpc::FirstValueEnd(raw);
  if (end == std::string_view::npos || !jsonrpc::Blank(raw.substr(end))) return std::nullopt;
  if (!canonical::DecodeLenient(raw.substr(0, end))) return std::nullopt;
  Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(raw.substr(0, end));
  if (!members) return std::nullopt;
  std::set<std::string> names;
  for (const jsonrpc::RawMember& m : *members) {
    // A repeated name makes the whole object unusable, so no choice between two values is ever
    // needed and MemberOf may stop at the first match.
    if (!names.insert(m.key).second) return std::nullopt;
  }
  return std::move(*members);
}

std::optional<std::string_view> MemberOf(const std::vector<jsonrpc::RawMember>& ms,
                                         std::string_view key) {
  for (const jsonrpc::RawMember& m : ms) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

bool StringEquals(std::optional<std::string_view> raw, std::string_view want) {
  if (!raw) return false;
  // Compares the decoded string with the wanted text, so a trailing space as in "APIError " is a
  // mismatch. A missing member never matches.
  Result<canonical::Value> v = canonical::Decode(*raw);
  return v && v->IsString() && v->AsString() == want;
}

}  // namespace

std::pair<std::string, std::string> OpenCodeRPCDiagnostic(std::string_view provider,
                                                          std::string_view raw) {
  if (provider != "opencode" || raw.size() > 4096) return {};
  std::optional<std::vector<jsonrpc::RawMember>> error = UniqueMembers(raw);
  if (!error) return {};
  std::optional<std::string_view> code = MemberOf(*error, "code");
  if (!code) return {};
  Result<canonical::Value> c = canonical::Decode(*code);
  if (!c || !c->IsInt() || c->AsInt().Int64() != std::pair<int64_t, bool>{-32603, true}) return {};
  std::optional<std::string_view> data = MemberOf(*error, "data");
  // Names are unique and there are exactly two, so finding both "service" and "errorName" proves
  // that data holds nothing else. The outer object may hold further members.
  std::optional<std::vector<jsonrpc::RawMember>> d = data ? UniqueMembers(*data) : std::nullopt;
  if (!d || d->size() != 2 || !StringEquals(MemberOf(*d, "service"), "session") ||
      !StringEquals(MemberOf(*d, "errorName"), "APIError")) {
    return {};
  }
  // Returns constants and not the agent's own bytes.
  return {"session", "APIError"};
}

std::string RPCDiagnosticMessage(std::string_view raw) {
  Result<canonical::Value> v = canonical::DecodeLenient(raw);
  if (!v || !v->IsObject()) return "";
  const canonical::Value* m = v->AsObject().Find("message");
  if (m == nullptr || !m->IsString() || m->AsString().size() > 65536) return "";
  return std::string(m->AsString());
}

std::string RPCGuardOf(const Err& err) {
  const auto* p = errors::As<ProviderError>(err);
  // The field is public and can hold any text, so a word other than the two guards is read as
  // none.
  if (p == nullptr || (p->guard != kGuardComputerRouting && p->guard != kGuardMCPRefresh))
    return "";
  return p->guard;
}

Err BeforePromptDispatchError(const Err& err) {
  if (errors::As<ErrorDetail>(err) != nullptr) return err;
  std::string stage = FailureStageOf(err);
  // The stage found is a known one or empty, so after this line it is always in the table.
  if (stage.empty()) stage = "before_prompt_validation";
  return MakeError(kKindProtocol, "before prompt dispatch", err, stage);
}

std::string FailureStageOf(const Err& err) {
  // An outer error with an empty or unknown stage hides a known one below it: an ErrorDetail with
  // stage "" around a "session_new_rpc" failure gives "".
  const Err* f = FirstStaged(err);
  if (f == nullptr) return "";
  if (const auto* e = dynamic_cast<const ErrorDetail*>(f->OwnDetail())) return e->FailureStage();
  const auto* s = dynamic_cast<const StagedFailure*>(f->OwnDetail());
  return KnownFailureStage(s->stage) ? s->stage : "";
}

// Each word returned here must also stand in kStages, or FailureStageOf would drop it. Only
// session/prompt looks at sent: a prompt that never went out failed in transport, one that did
// failed in its result.
std::string RPCFailureStage(std::string_view method, bool sent) {
  if (method == "initialize") return "initialize_rpc";
  if (method == "authenticate") return "authenticate_rpc";
  if (method == "session/new") return "session_new_rpc";
  if (method == "session/load" || method == "session/resume") return "session_resume_rpc";
  if (method == "session/set_config_option") return "config_rpc";
  if (method == "session/set_model") return "model_refresh_rpc";
  if (method == "session/set_mode") return "native_mode_rpc";
  if (method == "session/prompt") return sent ? "prompt_result" : "prompt_transport";
  return "";
}

}  // namespace darovidiz::acp
