// One prompt turn on a host's runtime: the route, the retained handle's checks, the selections,
// the supervisor's turn, the public events mapped to provider events, and the next handle.
#include <algorithm>
#include <chrono>

#include "platform/time/time.h"
#include "sessionhost/fault.h"
#include "sessionhost/host/models/model_controls.h"
#include "sessionhost/host_errors.h"
#include "sessionhost/provider/acp_provider.h"
#include "sessionhost/provider/direct_binding_alias.h"
#include "sessionhost/provider/failures.h"
#include "sessionhost/provider/framework_receipts.h"
#include "sessionhost/provider/handle.h"
#include "sessionhost/provider/migration_gates.h"
#include "sessionhost/provider/provider_events.h"
#include "sessionhost/provider/selections.h"
#include "sessionhost/provider/switch_targets.h"
#include "vantorellink/offer.h"

namespace darovidiz::sessionhost::provider {

namespace {

// Builds a refusal from plain text. The false flag sets these failures apart from the unencodable
// handle at the end of Submit, which passes true because its turn has already run; the uses of
// this helper all come before the supervisor gets the turn.
errors::Error Failure(std::string cause, std::string code) {
  return MakeProviderFailure(errors::Error(std::move(cause)), false, std::move(code), "");
}
// Same as Failure, but keeps an error that already exists as the cause, so what the failed step
// reported travels on under the given code.
errors::Error FailureOf(const errors::Error& cause, std::string code) {
  return MakeProviderFailure(cause, false, std::move(code), "");
}

// Decides in Submit whether the model and effort options get the fixed _vantorel_native_ ids or,
// for effort, an id looked up in the remembered options.
bool GenericHost(std::string_view host_id) {
  return SupportedHost(host_id) && !PinnedHost(host_id);
}

// At most 24 entries and 64,000 bytes, NUL bytes removed, white space trimmed, cut on a UTF-8
// boundary, empty entries dropped.
std::vector<std::string> BoundedText(const std::string& text) {
  // NUL bytes go first, so one at either end cannot shield the white space behind it from the
  // trim.
  std::string s;
  for (char c : text)
    if (c != '\0') s.push_back(c);
  const auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but white space gives an empty list, not a list with an empty string. Past
  // this check the search from the end must find a character too, so the length below cannot wrap.
  if (first == std::string::npos) return {};
  s = s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
  if (s.size() > 64000) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte. With a
    // three-byte character at offsets 63999 to 64001, s[64000] is a continuation byte and s[63999]
    // is not, so the cut lands on 63999 and the whole character goes. Reading s[64000] is in range
    // because the size is above 64000.
    size_t cut = 64000;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return {s};
}

}  // namespace

namespace {

// At most this many sessions are remembered live; those gone are let go first.
constexpr size_t kRememberedLive = 64;

// The NUL between the parts keeps pairs apart that would otherwise join to the same text: "ab"
// with "c" and "a" with "bc" give different keys.
std::string LiveKey(std::string_view host_id, std::string_view native_session_id) {
  std::string key(host_id);
  key += '\0';
  key += native_session_id;
  return key;
}

}  // namespace

// Tells whether a stored session may continue on this resolved route, and remembers it when the
// supervisor had to vouch for it. Submit calls it on each turn with a handle;
// ConversationResumable calls it when KnownLive has no answer.
bool ACPProvider::ResumableOnRoute(const ACPRouteConfig& config, std::string_view host_id,
                                   std::string_view native_session_id) {
  // Routes that are neither basic-only nor qwen pass without a lookup and are not recorded in
  // live_, so KnownLive does not shortcut them.
  if (!config.basic_acp_only && config.route.provider != "qwen") return true;
  // The supervisor is asked before live_mu_ is taken, so the mutex guards the map alone and is not
  // held across a call into another component.
  std::shared_ptr<acp::SessionState> live =
      supervisor_->UsableSession(config.route, native_session_id);
  if (live == nullptr) return false;
  std::lock_guard lock(live_mu_);
  // A full map first loses the entries whose session is gone. If 64 live ones remain, the first in
  // the container's order is dropped, without regard to age. A dropped session is not ended: its
  // next check resolves the route again instead of taking the shortcut.
  if (live_.size() >= kRememberedLive) {
    std::erase_if(live_, [](const auto& e) { return e.second.expired(); });
    if (live_.size() >= kRememberedLive) live_.erase(live_.begin());
  }
  // The map holds weak references, so remembering a session does not keep it alive. A newer state
  // for the same key replaces the old one.
  live_[LiveKey(host_id, native_session_id)] = live;
  return true;
}

// Answers from memory whether an earlier check found this session live and the supervisor still
// has it so. False means only that the shortcut does not apply; the caller then has to resolve the
// route.
bool ACPProvider::KnownLive(std::string_view host_id, std::string_view native_session_id) {
  std::shared_ptr<acp::SessionState> state;
  {
    std::lock_guard lock(live_mu_);
    auto it = live_.find(LiveKey(host_id, native_session_id));
    if (it == live_.end()) return false;
    // Locking the weak reference gives this call its own hold on the state, so it stays valid
    // after the mutex is released even if another thread erases the entry.
    state = it->second.lock();
    if (state == nullptr) {
      live_.erase(it);
      return false;
    }
  }
  // Asked outside the lock, as in ResumableOnRoute. A state that still exists but is no longer
  // live gives false and keeps its entry.
  return supervisor_->StillLive(state);
}

// Tells ahead of a turn whether the stored conversation can continue. True also covers the cases
// this check cannot judge, which Submit then refuses with their own codes; false comes from
// ResumableOnRoute alone.
bool ACPProvider::ConversationResumable(const sync::Context& ctx, std::string_view host_id,
                                        std::string_view session_id,
                                        std::string_view provider_handle) {
  // Whatever else would refuse the handle is the turn's to meet, as before.
  auto handle = DecodeACPHandle(provider_handle);
  if (!handle || handle->host_id != host_id) return true;
  // A conversation that an earlier turn found live and that is still registered live on its
  // connection resumes: the route is not resolved again for it (every turn of a live one).
  if (KnownLive(host_id, handle->session_id)) return true;
  // The route as a turn resolves it (the turn's selections do not change its kind).
  auto route = Route(ctx, host_id, session_id, "", "", "", false);
  // An unresolvable route is no verdict on the conversation: Submit resolves it again and reports
  // the error as acp_rejected.
  if (!route) return true;
  return ResumableOnRoute(*route, host_id, handle->session_id);
}

// Maps the supervisor's answer to what the host stores. The next handle comes as a callback
// because encoding it can fail; it is called only on paths where the result names a session.
Result<host::ProviderOutcome> TurnOutcomeOf(
    const acp::SubmitOutcome& answer, const std::function<Result<std::string>()>& next_handle) {
  const acp::TurnResult& result = answer.result;
  host::ProviderOutcome out;
  if (answer.error) {
    const errors::Error& e = *answer.error;
    const errors::Error wrapped = WrapACPFailure(e);
    const acp::ErrorDetail* detail = errors::As<acp::ErrorDetail>(e);
    // A cancellation that is fully proved becomes an ordinary "interrupted" outcome although the
    // supervisor reported an error. All four conditions must hold: a canceled kind with an empty
    // session id, for example, falls through to the failure path below.
    if (detail != nullptr && detail->kind == "canceled" &&
        !errors::Is(e, acp::kErrClaudeModelUncertain) && !result.session_id.empty() &&
        result.outcome == acp::kOutcomeCanceled) {
      out.provider_handle = DZ_TRY(next_handle());
      out.status = "interrupted";
      return out;
    }
    const host::ProviderFailure* failure = host::AsProviderFailure(wrapped);
    // Without a session, or when the failure is not ambiguous, there is nothing to recover, so the
    // failure goes back with no handle attached.
    if (result.session_id.empty() || failure == nullptr || !failure->OutcomeAmbiguous())
      return errors::Fail(wrapped);
    // The runtime may have run the turn on a session it named: the handle goes back with the
    // failure, so the host can keep the session for recovery.
    auto handle = next_handle();
    // Joining keeps both the turn's failure and the encoding failure visible.
    if (!handle) return errors::Fail(*errors::Join({wrapped, handle.error()}));
    out.provider_handle = std::move(*handle);
    out.ambiguous = true;
    out.reason_code = failure->FailureCode();
    return errors::Fail(host::WithProviderOutcome(wrapped, std::move(out)));
  }
  // No error but also no session id: the call succeeds with an ambiguous outcome that has a reason
  // but neither status nor handle.
  if (result.session_id.empty()) {
    out.ambiguous = true;
    out.reason_code = "acp_session_unproved";
    return out;
  }
  // The handle comes before the status, so a completed turn whose handle cannot be encoded is
  // returned as a failure, not as "completed".
  out.provider_handle = DZ_TRY(next_handle());
  if (result.outcome == acp::kOutcomeCompleted) {
    out.status = "completed";
  } else if (result.outcome == acp::kOutcomeCanceled) {
    out.status = "interrupted";
  } else if (result.outcome == acp::kOutcomeFailed) {
    out.status = "failed";
    if (result.stop_reason == "auth_required")
      out.failure_classification = "authentication_required";
  } else {
    // An outcome outside the three known ones is not guessed at. The handle set above stays in the
    // result, while status and assistant text are left empty.
    out.ambiguous = true;
    out.reason_code = "acp_terminal_unproved";
    return out;
  }
  // Reached by completed, interrupted and failed results alike, so partial text of a stopped turn
  // is kept too.
  out.assistant = BoundedText(result.text);
  return out;
}

// Runs the turn in a fixed order: refuse bad requests, resolve the route, check the retained
// handle against it, choose selections and prompt, then hand everything to the supervisor. Each
// refusal up to that hand-over returns before the supervisor gets the prompt.
Result<host::ProviderOutcome> ACPProvider::Submit(const sync::Context& caller,
                                                  host::ProviderRequest r) {
  if (Status valid = ValidateClaudeExplicitProviderRequest(r); !valid) {
    return errors::Fail(FailureOf(valid.error(), "acp_rejected"));
  }
  const sync::Context ctx = DebugTurnContext(caller, r.host_id, r.turn_id);
  std::optional<acp::PreparedSessionReceipt> prepared;
  if (r.prepared_target_session) {
    // A prepared session is accepted only together with the very handle it was prepared for; its
    // receipt then goes to the supervisor with the request.
    if (r.prepared_target_session->provider_handle != r.provider_handle ||
        !ValidateTargetSessionHandle(*r.prepared_target_session)) {
      return errors::Fail(Failure(std::string(kPreparedSessionUnavailable), "acp_route_mismatch"));
    }
    prepared = r.prepared_target_session->prepared;
  }
  const platform::time::Instant started = platform::time::SystemClock().Now();
  const bool debug = DebugTimingsEnabled();
  if (debug) DebugStage(ctx, "provider_entry", started, std::nullopt);
  // The body is a lambda so that each of its many early returns still passes the debug stage at
  // the end.
  auto outcome = [&]() -> Result<host::ProviderOutcome> {
    // The comparison is exact, so "Plan" is refused while "plan" and an empty mode pass. Standing
    // before the usage reset and the route, a refused mode changes neither.
    if (r.host_id == "grok_build" && !r.mode.empty() && r.mode != "auto" && r.mode != "plan" &&
        r.mode != "default" && r.mode != "always-approve") {
      return errors::Fail(Failure("Grok workflow mode is not qualified for this ACP runtime",
                                  "grok_mode_unavailable"));
    }
    // Usage from the last turn is dropped before the route is resolved, so a turn refused from
    // here on does not leave old figures standing.
    usage_.Clear(r.host_id, r.session_id);
    auto routed = Route(ctx, r.host_id, r.session_id, r.model, r.effort, r.mode, false);
    if (!routed) return errors::Fail(FailureOf(routed.error(), "acp_rejected"));
    ACPRouteConfig config = std::move(*routed);
    // Whatever the resolved config says is discarded; the flag becomes true only after the proof
    // further down.
    config.claude_explicit_model_proved = false;
    // The offer and the route must agree both ways: a link route needs the current offer and the
    // bridge role, and any other route needs a default-constructed offer.
    if (config.vantorel_link) {
      if (!config.basic_acp_only || r.vantorel_link != vantorellink::CurrentOffer() ||
          r.session_mcp_role != host::SessionMCPRole::kLinkBridge) {
        return errors::Fail(
            Failure("VantorelLink requires the exact trusted offer and limited MCP role",
                    "acp_vantorel_link_unavailable"));
      }
    } else if (r.vantorel_link != vantorellink::Offer{}) {
      return errors::Fail(
          Failure("VantorelLink is unavailable for this route", "acp_vantorel_link_unavailable"));
    }
    // An explicit model needs proof from two sides: the route and the connected runtime's
    // capability first, then the requested mode among the remembered mode options. A failed
    // capability call counts as unproved.
    if (r.claude_explicit_model) {
      auto cap = supervisor_->CapabilityConnected(ctx, config.route);
      bool proved =
          cap && !config.basic_acp_only && config.route.provider == "claude" &&
          config.route.launch.framework_prompt_transport == "claude-acp-0.70.0-addendum-v1" &&
          cap->provider == "claude" && cap->supports_claude_explicit_model;
      if (proved) {
        const host::ModeRow modes = host::ModeCapability(RememberedConfig(r.host_id));
        proved = std::any_of(modes.options.begin(), modes.options.end(),
                             [&](const acp::ModeOption& m) { return m.id == r.mode; });
      }
      if (!proved) return errors::Fail(FailureOf(kErrInvalidRequest, "acp_rejected"));
      config.claude_explicit_model_proved = true;
    }
    // Computed once and used twice: to compare with the retained handle and to build the next one.
    // Without it no handle could be checked on a later turn, so the turn stops here.
    auto digest = config.route.identity
                      ? config.route.identity->Digest()
                      : Result<std::string>(errors::Fail("route has no identity"));
    if (!digest) return errors::Fail(FailureOf(digest.error(), "acp_rejected"));

    std::string session_handle;
    acp::FrameworkInstructionReceipt resume_framework;
    bool reattest = false, refresh = false;
    // An empty handle skips all these checks and leaves session_handle empty, with no framework
    // receipt to resume and both framework flags false.
    if (!r.provider_handle.empty()) {
      auto handle = DecodeACPHandle(r.provider_handle);
      if (!handle || handle->host_id != r.host_id) {
        return errors::Fail(
            Failure("durable ACP route handle is incompatible", "acp_route_mismatch"));
      }
      if (!ResumableOnRoute(config, r.host_id, handle->session_id)) {
        return errors::Fail(Failure("ACP resume is unavailable until the exact route is qualified",
                                    "acp_resume_unavailable"));
      }
      if (config.vantorel_link) {
        // A link session continues only while the supervisor still holds the very receipt the
        // handle was made from.
        auto [receipt, live] =
            supervisor_->LiveVantorelLinkReceipt(handle->session_id, config.route);
        // Version 3 belongs to link sessions alone. It is required here, and the branch below
        // refuses it on other routes, so a session cannot move between the two kinds.
        if (handle->schema_version != 3 || !live ||
            VantorelLinkReceiptDigest(receipt) != handle->vantorel_link_receipt_sha256) {
          return errors::Fail(Failure("VantorelLink exact retained receipt is incompatible",
                                      "acp_vantorel_link_mismatch"));
        }
      } else if (handle->schema_version == 3) {
        return errors::Fail(Failure("VantorelLink handle cannot inherit other route authority",
                                    "acp_route_mismatch"));
      }
      const std::string& transport = config.route.launch.framework_prompt_transport;
      if (handle->route_digest != *digest) {
        // A route changed by a reviewed step of its history only: the session continues and its
        // framework is attested again.
        const GateInput gate{release_, r.framework, config.predecessor_mcp_digests, *handle,
                             config.route};
        // An empty answer means that no permitted migration covers the change from the handle's
        // route to this one.
        if (MigrationGate(gate).empty()) {
          return errors::Fail(
              Failure("durable ACP route handle is incompatible", "acp_route_mismatch"));
        }
        reattest = true;
      } else if (handle->schema_version == 2) {
        // The transport counts only if the framework was applied. A handle with equal version and
        // digest, not applied, is unchanged even when the route's transport differs.
        const bool changed =
            handle->framework_version != r.framework.version ||
            handle->framework_sha256 != r.framework.sha256 ||
            (handle->framework_applied && handle->framework_transport != transport);
        if (!changed) {
          // Nothing changed, so the receipt is rebuilt from the handle's own fields for the
          // supervisor to resume with.
          resume_framework = {1, handle->framework_version, handle->framework_sha256,
                              handle->framework_transport, handle->framework_applied};
        } else if (!CanReattestFramework(r.framework, transport, *handle, release_.frameworks)) {
          return errors::Fail(
              Failure("durable ACP framework receipt is incompatible", "acp_framework_mismatch"));
        } else if (handle->framework_applied) {
          // Of an accepted change, an applied framework is attested again and one not yet applied
          // is refreshed. The two flags are never both set.
          reattest = true;
        } else {
          refresh = true;
        }
      }
      session_handle = handle->session_id;
    }

    const std::vector<acp::ConfigOption> observed = RememberedConfig(r.host_id);
    // Generic hosts use fixed option ids for model and effort; the remembered options are
    // consulted for the mode, and for the effort of other hosts.
    if (GenericHost(r.host_id)) config.model_option_id = "_vantorel_native_model";
    if (!r.effort.empty()) {
      config.effort_option_id = GenericHost(r.host_id) ? "_vantorel_native_effort"
                                                       : GenericEffortOptionID(observed, r.effort);
    }
    if (!r.mode.empty()) config.mode_option_id = ModeOptionID(observed, r.mode);
    auto selections = ACPSelections(r, config);
    if (!selections) {
      // An error that is already a provider failure keeps its own code; wrapping it would turn
      // that code into acp_rejected.
      if (AsACPProviderFailure(selections.error()) != nullptr)
        return errors::Fail(selections.error());
      return errors::Fail(FailureOf(selections.error(), "acp_rejected"));
    }

    std::string prompt = r.prompt;
    // On a basic route the user text wins, then the application prompt, then the plain prompt.
    // Other routes start at the application prompt.
    if (config.basic_acp_only && !r.prompt_context.user_text.empty()) {
      prompt = r.prompt_context.user_text;
    } else if (!r.application_prompt.empty()) {
      prompt = r.application_prompt;
    }
    acp::FrameworkInstructionOffer framework = r.framework;
    if (config.basic_acp_only) {
      // Only instruction text is refused. An offer with just a version or digest passes and is
      // cleared below, so the supervisor gets an empty one.
      if (!r.framework.text.empty()) {
        return errors::Fail(Failure(
            "generic ACP route does not prove Vantorel framework or RSI instruction placement",
            "acp_framework_unsupported"));
      }
      framework = {};
    }
    std::optional<acp::Route> catalog;
    // The catalog route is resolved separately, with no session or selections and with discovery
    // on. Its failure fails the turn.
    if (config.route.provider == "codex" && !config.basic_acp_only) {
      auto discovery = Route(ctx, r.host_id, "", "", "", "", true);
      if (!discovery) return errors::Fail(FailureOf(discovery.error(), "acp_rejected"));
      catalog = discovery->route;
    }

    acp::SubmitRequest s;
    s.prepared_session = prepared;
    s.codex_computer_route = r.codex_computer_route;
    // Host and session joined by a NUL, the same form as LiveKey; the edit scope's session key has
    // to equal this string exactly.
    s.runtime_scope = r.host_id;
    s.runtime_scope.push_back('\0');
    s.runtime_scope.append(r.session_id);
    s.turn_key = r.turn_id;
    s.provider_session_handle = session_handle;
    s.prompt = prompt;
    s.attachments = r.attachments;
    s.native_connections = r.native_connections;
    s.fallback_prompt = prompt;
    // The runtime reads the turn's text from the context's user text (the request with its skill
    // block); the binding snapshot reaches it as the context's own-continuity block once the
    // runtime acknowledged the framework. The prompt chosen above is the text of a turn without
    // a context.
    s.context = r.prompt_context;
    s.catalog_route = catalog;
    auto servers = AppendCodexDirectBindingAlias(r.mcp_servers, r.session_mcp_role, config.route);
    if (!servers) {
      // A Fault carries its own code, which is passed on in place of the general one.
      if (const Fault* fault = AsFault(servers.error())) {
        return errors::Fail(FailureOf(servers.error(), fault->code));
      }
      return errors::Fail(FailureOf(servers.error(), "acp_rejected"));
    }
    s.framework = framework;
    s.resume_framework = resume_framework;
    s.reattest_framework = reattest;
    s.refresh_framework = refresh;
    s.vantorel_link = r.vantorel_link;
    s.mcp_servers = std::move(*servers);
    s.route = config.route;
    s.config_selections = std::move(*selections);
    s.on_native_origin_conflict = r.on_native_origin_conflict;
    s.on_native_turn_started = r.on_native_turn_started;
    s.on_prompt_dispatch = r.on_prompt_dispatch;
    s.cancel_check = r.cancellation_check;
    auto observer = std::make_shared<PromptUsageObserver>(r.on_event);
    LiveUsageFenceRef fence = usage_.Fence(r.host_id, r.session_id);
    s.on_event =
        ProviderEventCallback(&usage_, r.host_id, r.session_id, fence, observer, r.on_event);
    // Structured edit receipts of this turn, when the host armed it for this very turn and
    // workspace and the route is reviewed for them: the updates the supervisor routes to the
    // turn go through the collector, each completed receipt to the host, and the coverage at
    // the end. A receipt turn that cannot open collects nothing and reports nothing.
    const bool collect_edits =
        r.on_structured_edit && r.edit_scope && r.edit_scope->turn_key == r.turn_id &&
        r.edit_scope->session_key == s.runtime_scope && !r.edit_scope->epoch.empty() &&
        r.edit_scope->capability == host::kStructuredEditCapability &&
        host::SameEditWorkspace(r.edit_scope->workspace_root, config.route.launch.dir) &&
        acp::SuccessfulStructuredEditsQualified(config.route, memory_artifacts_, edit_artifacts_);
    std::shared_ptr<acp::EditReceiptTurn> edit_turn;
    if (collect_edits) {
      auto opened =
          edits_.BeginTurn(r.edit_scope->session_key, r.edit_scope->turn_key, r.edit_scope->epoch,
                           r.edit_scope->workspace_root, r.edit_scope->capability);
      if (opened) {
        edit_turn = *opened;
        // The callback keeps its own share of edit_turn and its own copy of the sink. One update
        // can yield no receipt or several, and each is passed on in turn.
        s.on_edit_update = [this, edit_turn,
                            sink = r.on_structured_edit](const canonical::Value& u) {
          for (const acp::StructuredEditReceipt& receipt : edits_.Observe(edit_turn, u)) {
            sink(receipt);
          }
        };
      }
    }
    // From here on s is moved from; the code below uses the answer, the request and the locals.
    acp::SubmitOutcome answer = supervisor_->Submit(ctx, std::move(s));
    // Closed before the answer is mapped, so coverage is reported for failed and canceled turns as
    // well.
    if (edit_turn) {
      const acp::EditCoverage coverage = edits_.EndTurn(edit_turn);
      if (r.on_edit_coverage) {
        r.on_edit_coverage(host::EditReceiptCoverage{
            .partial = coverage.partial, .closed = coverage.closed, .scope = coverage.scope});
      }
    }
    const acp::TurnResult& result = answer.result;

    // Holds digest, request and result by reference, which is sound because TurnOutcomeOf calls it
    // before this lambda returns.
    auto next_handle = [&]() -> Result<std::string> {
      auto text = EncodeACPHandle(NewACPResultHandle(*digest, r, result));
      if (!text) {
        // The turn ran: hold it for recovery so that its work and runtime session are found
        // again, rather than failing it and orphaning both.
        return errors::Fail(MakeProviderFailure(
            errors::WrapText("ACP provider handle cannot be encoded", text.error()), true,
            "acp_handle_unencodable", ""));
      }
      return text;
    };
    return TurnOutcomeOf(answer, next_handle);
  }();
  // Only observes: the error is copied for the log and the outcome is returned unchanged.
  if (debug) {
    std::optional<errors::Error> err;
    if (!outcome) err = outcome.error();
    DebugStage(ctx, "provider_submit", started, err);
  }
  return outcome;
}

}  // namespace darovidiz::sessionhost::provider
