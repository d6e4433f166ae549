// The read loop of a connection: replies to pending requests, the agent's requests (queued as
// interactions or answered at once), notifications and session updates, and the interaction
// answers written back.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/connection/connection.h"
#include "internal/canonical/canonical.h"

namespace darovidiz::acp {
namespace {

const Err kErrInvalidFrame("invalid JSON-RPC frame");
const Err kErrInvalidRequestID("invalid ACP request id");

// The leading slash is part of the suffix, so it must directly follow the vendor domain.
constexpr std::string_view kVendorSessionNotification = "/session_notification";

// Calls an optional callback; whatever it throws stops here, so a failing handler never ends
// the read loop.
template <class F, class... Args>
void SafeCall(const F& f, Args&&... args) {
  if (!f) return;
  try {
    f(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// Missing, of another type and empty all come out as "", so callers need just one test for "no
// usable text".
std::string StringOf(const canonical::Value* v) {
  return v != nullptr && v->IsString() ? std::string(v->AsString()) : std::string();
}

// The update kind of raw session/update params: params.update.sessionUpdate when update is an
// object, else params.sessionUpdate; read from the raw members without decoding the rest.
std::string UpdateKindOf(std::string_view raw_params) {
  errors::Result<std::vector<jsonrpc::RawMember>> members = jsonrpc::RawMembers(raw_params);
  if (!members) return "";
  // The last sessionUpdate member wins, and a later one that is not a string clears an earlier
  // kind. This matches the decoding of other updates, where the last duplicate wins.
  auto kind_in = [](const std::vector<jsonrpc::RawMember>& ms) {
    std::string kind;
    for (const jsonrpc::RawMember& m : ms) {
      if (m.key != "sessionUpdate") continue;
      errors::Result<canonical::Value> v = canonical::DecodeLenient(m.value);
      kind = v && v->IsString() ? v->AsString() : "";
    }
    return kind;
  };
  // Searched from the end so that the last update member decides. If it is an object its answer is
  // final, even when empty: {"update":{},"sessionUpdate":"x"} gives "". Only an update that is not
  // an object falls back to the outer members.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key != "update") continue;
    if (errors::Result<std::vector<jsonrpc::RawMember>> inner = jsonrpc::RawMembers(it->value)) {
      return kind_in(*inner);
    }
    break;
  }
  return kind_in(*members);
}

}  // namespace

// Handles one frame at a time on the calling thread, so a slow callback holds up every later
// frame. It returns only through EndLoop.
void Connection::ReadLoop() {
  int non_protocol = 0;
  for (;;) {
    errors::Result<std::string> frame = reader_->Read();
    if (!frame) {
      // Unreadable frames and frames that do not parse draw on the same count, which is not reset
      // by good frames. The tolerance is therefore for the whole life of the loop: once it is used
      // up, the next bad frame of either kind ends it.
      if (errors::Is(frame.error(), kErrNonProtocol) && non_protocol < kNonProtocolTolerance) {
        ++non_protocol;
        continue;
      }
      return EndLoop(frame.error());
    }
    errors::Result<jsonrpc::Message> m = jsonrpc::ParseMessage(*frame);
    if (!m) {
      if (non_protocol >= kNonProtocolTolerance) return EndLoop(kErrInvalidFrame);
      ++non_protocol;
      continue;
    }
    if (m->IsRequest()) {
      // Both ways of handling a request answer it by this id, so a bad id ends the loop and is not
      // skipped like a bad frame.
      if (!jsonrpc::ValidRequestID(m->id)) return EndLoop(kErrInvalidRequestID);
      // True means the request was taken and its answer comes later through the interaction.
      // Otherwise it is answered at once, so that the agent is not left waiting.
      if (options_.interactions != nullptr &&
          options_.interactions->QueueInteraction(*this, m->id, m->method_name, m->params)) {
        continue;
      }
      AnswerAgentRequest(m->id, m->method_name);
      continue;
    }
    if (m->IsReply()) {
      const std::optional<int64_t> id = jsonrpc::IntegerID(m->id);
      if (!id) continue;
      std::optional<jsonrpc::PendingTable::Slot> slot = pending_.Take(*id);
      // Told of the answer even when no requester is waiting any more, so this call has to stay
      // above the check of slot.
      model_proof_.ReceiveAnswer(*id);
      if (!slot) continue;  // late, or never sent
      jsonrpc::Reply reply;
      if (m->has_error) {
        // TimingOn is tested first, and options_.timing is used only when it holds.
        const bool diagnostics = TimingOn() && options_.timing->Diagnostics() != nullptr;
        reply.error = ProviderErrorOf(m->error, {diagnostics, TimingOn(), spec_.provider});
      } else {
        reply.result = m->result;
      }
      // A model selection the proof follows settles before any later update is read.
      // A runtime's error answer reaches the requester as it is; the proof only forgets.
      errors::Result<uint64_t> observed =
          model_proof_.CompleteRequest(*id, reply.result, m->has_error);
      if (observed) {
        reply.tag = *observed;
      } else if (!m->has_error) {
        reply.error = observed.error();
      }
      // Sent last, so the requester wakes only after the proof has dealt with this answer.
      slot->Send(std::move(reply));
      continue;
    }
    HandleNotification(m->method_name, m->params);
  }
}

void Connection::AnswerAgentRequest(std::string_view raw_id, std::string_view method) {
  // A permission request gets a normal result with a cancelled outcome, under either spelling of
  // its name, while the rest get JSON-RPC errors: -32602 for elicitation and -32601 for a method
  // not offered.
  errors::Result<std::string> answer =
      method == "elicitation/create"
          ? jsonrpc::ErrorText(raw_id, -32602, "Unsupported form or no active interaction scope")
      : method == "session/request_permission" || method == "session/requestPermission"
          ? jsonrpc::ResultText(raw_id, R"({"outcome":{"outcome":"cancelled"}})")
          : jsonrpc::ErrorText(raw_id, -32601, "Method not available");
  if (answer) static_cast<void>(Write(*answer));  // a failed answer is not the loop's concern
}

void Connection::HandleNotification(std::string_view method, std::string_view raw_params) {
  const NotificationHandlers& h = options_.notifications;
  if (method == "session/update") return HandleSessionUpdate(raw_params);
  if (method == "_vantorel/codexTurnStarted") return SafeCall(h.memory_origin, raw_params);
  if (method == "_auth/status_update") return HandleAccountStatus(raw_params);
  if (method == "$/cancel_request") {
    // No terminal request is ever accepted, so only interactions can be withdrawn.
    if (options_.interactions != nullptr)
      options_.interactions->CancelInteractionRequest(*this, raw_params);
    return;
  }
  std::string_view vendor = options_.vendor_domain;
  if (vendor.starts_with('_')) vendor.remove_prefix(1);
  // Without this return an empty domain would match a bare "/session_notification".
  if (vendor.empty()) return;
  std::string_view m = method;
  if (m.starts_with('_')) m.remove_prefix(1);
  // The equal lengths make the prefix and the suffix cover the whole name with no gap or overlap.
  // For the domain "example" that is 7 + 21 = 28 characters. One leading underscore has been
  // dropped on each side, so either may be written with or without it.
  if (m.size() == vendor.size() + kVendorSessionNotification.size() && m.starts_with(vendor) &&
      m.ends_with(kVendorSessionNotification)) {
    SafeCall(h.vendor_session, raw_params);
  }
}

// Fills in a missing tool title on an MCP approval, using what pending_tool_title knows about the
// call. Whenever a condition fails, the original text goes back byte for byte, so callers can use
// the result without asking whether anything changed.
std::string Connection::CorrelatedMCPPermission(std::string_view method,
                                                std::string_view raw) const {
  const std::string unchanged(raw);
  if (spec_.provider != "codex" ||
      (spec_.framework_prompt_transport != "codex-acp-1.13.1-addendum-v1" &&
       spec_.framework_prompt_transport != "codex-acp-1.6.2-addendum-v1") ||
      !options_.pending_tool_title ||
      (method != "session/request_permission" && method != "session/requestPermission") ||
      raw.size() > kMaxInteractionParamsBytes) {
    return unchanged;
  }
  canonical::LenientOptions generic;
  generic.last_duplicate_wins = true;
  errors::Result<canonical::Value> params = canonical::DecodeLenient(raw, generic);
  if (!params || !params->IsObject()) return unchanged;
  const canonical::ObjectView p = params->AsObject();
  const canonical::Value* meta = p.Find("_meta");
  const canonical::Value* approval =
      meta != nullptr && meta->IsObject() ? meta->AsObject().Find("is_mcp_tool_approval") : nullptr;
  if (approval == nullptr || !approval->IsBool() || !approval->AsBool()) return unchanged;
  const canonical::Value* tool = p.Find("toolCall");
  // A title that is present is kept whatever its type; only a missing one is filled in.
  if (tool == nullptr || !tool->IsObject() || tool->AsObject().Contains("title")) return unchanged;
  const canonical::Value* sid = p.Find("sessionId");
  std::optional<std::string> session = sid ? InteractionText(*sid, 1024) : std::nullopt;
  const canonical::Value* call = tool->AsObject().Find("toolCallId");
  // The id must have 1 to 512 bytes and no NUL before it is handed to the callback.
  if (!session || call == nullptr || !call->IsString() || call->AsString().empty() ||
      call->AsString().size() > 512 || call->AsString().find('\0') != std::string::npos) {
    return unchanged;
  }
  std::string title;
  try {
    title = options_.pending_tool_title(*session, call->AsString());
  } catch (...) {
    return unchanged;
  }
  if (title.empty()) return unchanged;
  // Copies are changed and toolCall is put back in the copy of the params, so the other members of
  // both objects are carried over.
  canonical::Object titled_tool(tool->AsObject());
  titled_tool.Set("title", title);
  canonical::Object rewritten(p);
  rewritten.Set("toolCall", std::move(titled_tool));
  errors::Result<std::string> text = jsonrpc::Encode(canonical::Value(std::move(rewritten)));
  return text ? *text : unchanged;
}

void Connection::HandleAccountStatus(std::string_view raw) {
  if (spec_.provider != "codex") return;
  // Stays 0, for unknown, when the text is over 16384 bytes, does not decode or has a kind not
  // listed below. The store at the end runs in those cases too, so a bad update replaces an
  // earlier good state.
  uint32_t code = 0;
  if (raw.size() <= 16384) {
    if (errors::Result<canonical::Value> v = canonical::Decode(raw); v && v->IsObject()) {
      const canonical::Value* status = v->AsObject().Find("authStatus");
      const canonical::Value* kind =
          status != nullptr && status->IsObject() ? status->AsObject().Find("kind") : nullptr;
      const std::string k = StringOf(kind);
      code = k == "none" ? 2 : (k == "account" || k == "api_key") ? 1 : 0;
    }
  }
  account_state_.store(code);
}

acp::Capability Connection::AccountCapability() const {
  acp::Capability copy = cap_;
  copy.provider_account_state = "unknown";
  // A connection that is no longer usable reports "unknown", whatever state was stored last.
  if (copy.supports_provider_account_state && Usable()) {
    const uint32_t code = account_state_.load();
    if (code == 1) copy.provider_account_state = "account_configured";
    if (code == 2) copy.provider_account_state = "sign_in_required";
  }
  return copy;
}

void Connection::BeginLoading(const std::string& session_id) {
  std::lock_guard lock(loading_mu_);
  // A count, not a flag, because loads of one session may overlap: after two begins and one end
  // the session still counts as loading.
  ++loading_[session_id];
}

void Connection::EndLoading(const std::string& session_id) {
  std::lock_guard lock(loading_mu_);
  auto it = loading_.find(session_id);
  // The entry has to go when the count reaches zero, since Loading only asks whether one exists.
  // An end without a begin does nothing.
  if (it != loading_.end() && --it->second <= 0) loading_.erase(it);
}

bool Connection::Loading(const std::string& session_id) const {
  std::lock_guard lock(loading_mu_);
  return loading_.contains(session_id);
}

void Connection::HandleSessionUpdate(std::string_view raw_params) {
  // Configuration rows keep every number as written and take no repeated member name.
  canonical::LenientOptions decode;
  // The kind is needed before decoding, because it decides how numbers and repeated names are
  // read.
  const std::string kind = UpdateKindOf(raw_params);
  const bool rows_update = kind == "config_option_update";
  decode.numbers_as_float = !rows_update;
  decode.keep_number_text = rows_update;
  decode.last_duplicate_wins = !rows_update;
  errors::Result<canonical::Value> params = canonical::DecodeLenient(raw_params, decode);
  if (!params || !params->IsObject()) return;
  const canonical::ObjectView p = params->AsObject();
  SessionUpdate u;
  u.session_id = StringOf(p.Find("sessionId"));
  if (u.session_id.empty()) u.session_id = StringOf(p.Find("session_id"));
  if (u.session_id.empty()) return;
  const canonical::Value* update = p.Find("update");
  const bool nested = update != nullptr && update->IsObject();
  // When update is not an object the params themselves serve as the update, so the code below can
  // treat both layouts alike.
  u.update = nested ? *update : *params;
  u.kind = StringOf(u.update.AsObject().Find("sessionUpdate"));
  u.params = *params;
  std::optional<std::vector<SlashCommand>> commands = ParseAvailableCommands(u.update);

  // Read once, so that both tests below agree even if a load begins or ends meanwhile.
  const bool loading = Loading(u.session_id);
  if (!loading && options_.on_edit_update) SafeCall(options_.on_edit_update, *params);
  // While a session loads only its command list is kept, in the buffer; nothing else in the update
  // reaches the proof or the callbacks.
  if (loading) {
    if (commands) commands_.Buffer(u.session_id, std::move(*commands));
    return;
  }
  // Without a session_binding callback every session counts as current.
  const SessionBinding binding =
      options_.session_binding ? options_.session_binding(u.session_id) : SessionBinding::kCurrent;
  if (binding != SessionBinding::kCurrent || !Usable()) {
    if (commands) commands_.Buffer(u.session_id, std::move(*commands));
    // The rows themselves are not kept for an unknown session, only the fact that its controls
    // changed.
    if (binding == SessionBinding::kUnknown && u.kind == "config_option_update" &&
        u.update.AsObject().Contains("configOptions")) {
      commands_.BufferControlInvalidation(u.session_id);
    }
    return;
  }
  if (commands) commands_.Store(u.session_id, std::move(*commands));
  if (const canonical::Value* rows = u.update.AsObject().Find("configOptions");
      u.kind == "config_option_update" && rows != nullptr) {
    errors::Result<std::vector<ConfigOption>> parsed = ParseConfigMap(*rows);
    // Rows that do not parse are announced as an empty list, so the proof and the callback still
    // hear that the configuration changed.
    const std::vector<ConfigOption> announced = parsed ? *parsed : std::vector<ConfigOption>{};
    if (options_.model_config_route) {
      // Captures u and announced by reference, so observe_model_controls must run it before
      // returning and must not store it. That callback decides when, and whether, the proof sees
      // the update.
      auto observe = [&] { model_proof_.ObserveUpdate(u.session_id, announced); };
      if (options_.observe_model_controls) {
        SafeCall(options_.observe_model_controls, u.session_id, observe);
      } else {
        observe();
      }
    } else {
      model_proof_.AdvanceForUpdate();
    }
    if (options_.on_config_options) SafeCall(options_.on_config_options, u.session_id, announced);
  } else if (u.kind == "config_option_update" && !options_.model_config_route) {
    // With no model_config_route an update without rows still moves the proof on; with a route it
    // is ignored, as there are no rows to observe.
    model_proof_.AdvanceForUpdate();
  }
  SafeCall(options_.on_session_update, u);
  // Projection comes after the configuration has been applied and on_session_update has run.
  // on_projected_update is called even with no events, on_public_events only when there are some.
  std::vector<PublicEvent> events = projector_->Project(u.session_id, u.update);
  SafeCall(options_.on_projected_update, u.session_id, u.update, events);
  if (!events.empty()) SafeCall(options_.on_public_events, u.session_id, events);
}

Status Connection::WriteInteractionResponses(std::vector<std::string> frames) {
  if (frames.empty()) return {};
  // With room for one status the writer thread can always hand over its result and finish, even
  // when this method has already given up waiting.
  sync::Channel<Status> outcome(1);
  {
    std::lock_guard lock(writers_mu_);
    // Counted before the thread starts, so anyone waiting for writers_ to reach zero cannot miss
    // it. The thread is detached and uses this, so the connection has to stay alive until the
    // count drops again.
    ++writers_;
  }
  std::thread([this, frames = std::move(frames), outcome] {
    Status st;
    for (const std::string& f : frames) {
      st = Write(f);
      // The first failed write ends the batch; frames before it have been written and those after
      // it are not tried.
      if (!st) break;
    }
    outcome.Send(std::move(st));
    std::lock_guard lock(writers_mu_);
    --writers_;
    // Notified under the lock, so a waiter cannot see zero and destroy the condition variable
    // before this call is done with it.
    writers_cv_.notify_all();
  }).detach();
  auto [timer, cancel] = sync::WithTimeout(sync::Background(), kInteractionWriteTimeout);
  std::optional<Status> result;
  sync::Select select;
  select.Recv<Status>(outcome, [&](std::optional<Status> s) { result = std::move(s); });
  select.Recv<int>(pending_.Done(), [](std::optional<int>) {});
  // 0 is the write's own status, 1 means the pending table is done, and a negative number means
  // the timer ran out.
  const int chosen = select.Wait(timer);
  cancel();
  if (chosen == 0 && result) return *result;
  // On a timeout the writer may still be inside Write, so the connection is given up: the waiting
  // requests fail and it is closed. The caller gets the same error as when the table is done.
  if (chosen < 0) {
    FailPending(Err("interaction response write timed out"));
    static_cast<void>(Close());
  }
  return errors::Fail(kErrInteractionNotPending);
}

}  // namespace darovidiz::acp
