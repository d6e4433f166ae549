// The drift commands: checking a planned action against its goal (check_drift) and closing an
// open drift event (resolve_drift), with the stored receipts of both read back on replay.
#include "service/drift_commands.h"

#include <utility>

#include <fmt/format.h>

#include "internal/canonical/canonical.h"
#include "internal/domain/enums.h"
#include "internal/policy/policy.h"
#include "platform/text/text.h"
#include "service/drift.h"
#include "service/drift_rows.h"
#include "service/event.h"
#include "service/faults.h"
#include "service/goal.h"
#include "service/goal_rows.h"
#include "service/memory_conflict.h"
#include "service/memory_rows.h"
#include "service/runner.h"
#include "service/session.h"
#include "service/sqlcodec.h"

namespace darovidiz::service {

namespace {

constexpr std::string_view kInvalidDriftReceipt = "persisted drift receipt is invalid";
constexpr std::string_view kInvalidResolutionReceipt =
    "persisted drift resolution receipt is invalid";
constexpr std::string_view kAlreadyResolved = "The drift event has already been resolved.";

errors::Error Integrity(std::string_view detail) {
  return core::AsError(Fault("integrity_error", std::string(detail)));
}

// The members of a stored receipt that its reader asks for; any other key is left behind, so
// that the strict decoder of the receipt does not refuse it.
errors::Result<canonical::Value> Members(std::string_view bytes,
                                         std::initializer_list<std::string_view> keys,
                                         std::string_view invalid) {
  errors::Result<canonical::Value> parsed = canonical::Decode(bytes);
  // Undecodable bytes and a decoded value that is not an object end in the same fault, so the
  // caller supplies the one message for both.
  if (!parsed || !parsed->IsObject()) return errors::Fail(Integrity(invalid));
  canonical::Object kept;
  for (std::string_view key : keys) {
    const canonical::Value* v = parsed->AsObject().Find(key);
    // A missing key fails here, so after a successful call the readers below dereference Find for
    // a key they listed without a null check.
    if (v == nullptr) return errors::Fail(Integrity(invalid));
    kept.Set(std::string(key), *v);
  }
  return canonical::Value(std::move(kept));
}

// Lets EncodeProjector serialise a receipt through its domain canonical form.
class DriftCheckProjector final : public CanonicalProjector {
 public:
  explicit DriftCheckProjector(const core::DriftCheckReceipt& receipt) : receipt_(receipt) {}
  errors::Result<canonical::Value> Canonical() const override {
    return domain::Canonical(receipt_);
  }

 private:
  // Held by reference and not copied, so the receipt must outlive the projector. The callers build
  // the projector as a temporary inside the EncodeProjector call and move the receipt only
  // afterwards.
  const core::DriftCheckReceipt& receipt_;
};

class DriftResolutionProjector final : public CanonicalProjector {
 public:
  explicit DriftResolutionProjector(const core::DriftResolutionReceipt& receipt)
      : receipt_(receipt) {}
  errors::Result<canonical::Value> Canonical() const override {
    return domain::Canonical(receipt_);
  }

 private:
  const core::DriftResolutionReceipt& receipt_;
};

}  // namespace

std::string DriftBoundExplanation(std::string_view explanation) {
  if (platform::text::RuneCount(explanation) <= kDriftExplanationMaxChars) {
    return std::string(explanation);
  }
  // The suffix is 24 characters long, so 4976 characters of the text are kept. A text of 5001
  // characters therefore loses its last 25 and comes out at exactly 5000, while one of 5000 has
  // already returned unchanged above.
  const size_t keep = kDriftExplanationMaxChars - platform::text::RuneCount(kDriftExplanationCut);
  std::string out;
  size_t count = 0;
  std::string_view rest = explanation;
  while (!rest.empty() && count < keep) {
    const platform::text::Rune r = platform::text::DecodeRune(rest);
    // The original bytes are copied, not a re-encoded character. A character of three bytes moves
    // rest on by three but count by one, which keeps the limit in characters and the cut between
    // them.
    out.append(rest.substr(0, r.len));
    rest.remove_prefix(r.len);
    ++count;
  }
  out += kDriftExplanationCut;
  return out;
}

errors::Result<domain::ActionIntent> DriftValidatedAction(const domain::ActionIntent& action) {
  // Encoding and then strictly decoding puts an action built in memory through the same rules as a
  // decoded one. Callers must go on with the returned value, since its texts may differ from the
  // argument's.
  errors::Result<canonical::Value> form = domain::Canonical(action);
  if (!form) return errors::Fail(ValidationError(form.error().Message()));
  errors::Result<domain::ActionIntent> decoded = domain::DecodeActionIntent("action", *form);
  if (!decoded) return errors::Fail(ValidationError(decoded.error().Message()));
  return std::move(*decoded);
}

errors::Error DriftActionActorFault(std::string_view action_id, std::string_view actor_id) {
  return DeniedError(
      fmt::format("action requested_by must match the requesting command actor (action_id={}, "
                  "command_actor_id={})",
                  errors::Quote(action_id), errors::Quote(actor_id)));
}

errors::Status DriftRequireStream(store::Tx& tx, std::string_view workspace_id,
                                  std::string_view root_goal_id, int64_t expected) {
  // This only reads and compares; the version is not advanced. It serves the path of CheckDrift
  // that records no event, while the paths that append to the stream use CASVersion instead.
  std::optional<int64_t> current = DZ_TRY(FindStreamVersion(tx, workspace_id, root_goal_id));
  if (!current) return errors::Fail(Integrity("goal root projection is missing"));
  if (*current != expected) {
    return errors::Fail(store::AsError(store::VersionConflictError(
        store::kVersionTargetRootStream, std::string(root_goal_id), expected, *current)));
  }
  return {};
}

errors::Result<bool> DriftHasSharedOpenConflict(const core::CallContext& ctx, store::Tx& tx,
                                                std::string_view workspace_id,
                                                std::string_view root_goal_id) {
  const std::vector<ConflictRow> open =
      DZ_TRY(ListConflictRows(tx, workspace_id, root_goal_id, std::string("open")));
  for (const ConflictRow& row : open) {
    // One shared conflict is enough, so the scan stops at the first. With no open rows, or only
    // private ones, the answer is false.
    if (DZ_TRY(
            DriftConflictShared(ctx, tx, row.incumbent_revision_id, row.challenger_revision_id))) {
      return true;
    }
  }
  return false;
}

errors::Result<core::DriftCheckReceipt> DriftDecodeCheckReceipt(std::string_view bytes) {
  canonical::Value kept =
      DZ_TRY(Members(bytes, {"result", "signals", "drift_events"}, kInvalidDriftReceipt));
  if (!kept.AsObject().Find("drift_events")->IsArray()) {
    return errors::Fail(Integrity(kInvalidDriftReceipt));
  }
  // Called for its check alone: the decoded strings are dropped, and the receipt decoder below
  // reads the signals again.
  DZ_TRY(DriftDecodeStrings(*kept.AsObject().Find("signals")));
  errors::Result<core::DriftCheckReceipt> receipt = core::DecodeDriftCheckReceipt("receipt", kept);
  if (!receipt) return errors::Fail(Integrity(kInvalidDriftReceipt));
  return std::move(*receipt);
}

errors::Result<core::DriftResolutionReceipt> DriftDecodeResolutionReceipt(std::string_view bytes) {
  canonical::Value kept = DZ_TRY(Members(
      bytes, {"drift_event", "status", "reason", "resolved_by", "resolved_at", "stream_version"},
      kInvalidResolutionReceipt));
  const canonical::Value* at = kept.AsObject().Find("resolved_at");
  if (!at->IsString()) return errors::Fail(Integrity(kInvalidResolutionReceipt));
  // The parsed time is dropped too. Parsing it before the full decoder is what lets a malformed
  // time surface with the parser's own fault instead of the general receipt message.
  DZ_TRY(ParseTime(at->AsString()));
  errors::Result<core::DriftResolutionReceipt> receipt =
      core::DecodeDriftResolutionReceipt("receipt", kept);
  if (!receipt) return errors::Fail(Integrity(kInvalidResolutionReceipt));
  return std::move(*receipt);
}

errors::Result<core::Outcome<core::DriftCheckReceipt>> Service::CheckDrift(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::CheckDriftCommand& cmd) {
  // The request below and both lambdas use this normalised copy, never cmd.action, so two calls
  // whose actions differ only in trimmed spaces build the same request.
  const domain::ActionIntent action = DZ_TRY(DriftValidatedAction(cmd.action));
  errors::Result<canonical::Value> action_form = domain::Canonical(action);
  if (!action_form) return errors::Fail(ValidationError(action_form.error().Message()));
  errors::Result<canonical::Value> actor = domain::Canonical(meta.actor);
  if (!actor) return errors::Fail(ValidationError(actor.error().Message()));
  const canonical::Object request{
      {"goal_id", cmd.goal_id},
      {"action", *action_form},
      {"actor", *actor},
      {"session_id", meta.session_id},
      {"expected_stream_version", cmd.expected_stream_version},
  };
  const std::string& workspace = meta.workspace.workspace_id;
  const int64_t expected = cmd.expected_stream_version;

  // Both lambdas capture the locals of this call by reference, so they are valid only until
  // CheckDrift returns.
  CommandExecute<core::DriftCheckReceipt> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<core::DriftCheckReceipt>> {
    if (action.requested_by != meta.actor.actor_id) {
      return errors::Fail(DriftActionActorFault(action.action_id, meta.actor.actor_id));
    }
    const LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    const domain::Goal& goal = loaded.goal;
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, this, tx, loaded.root_goal_id, now, meta,
                         loaded.session ? &*loaded.session : nullptr));
    errors::Result<domain::ActionCheckResult> policy =
        policy::CheckHardRuleDrift(goal, action, true);
    if (!policy) return errors::Fail(ValidationError(policy.error().Message()));

    core::DriftCheckReceipt receipt;
    receipt.result = std::move(*policy);
    // At most three signals can arise: terminal goal, stale action and shared conflict.
    receipt.signals.reserve(3);
    std::string outcome = receipt.result.outcome;
    // A starting value that the signals below may replace. For a policy outcome of "allow" it
    // reads "soft_rule", but it is then never stored: either a signal changes it or the allow path
    // returns without an event.
    std::string kind = outcome == "block" ? "hard_rule" : "soft_rule";
    // A terminal goal overrides the policy result, even a block by a hard rule, whose kind then
    // becomes "objective".
    if (domain::IsTerminalGoalStatus(goal.status)) {
      receipt.signals.push_back(fmt::format("goal is terminal ({})", goal.status));
      kind = "objective";
      outcome = "block";
    }
    // The comparison is strict, so an action requested at the very moment of the goal's last
    // update is not stale.
    if (action.requested_at < goal.updated_at) {
      receipt.signals.emplace_back(kDriftStaleSignal);
      // The later signals only raise "allow" to "warn" and never lower a stronger outcome. An
      // allowed action that is stale becomes "warn" with kind "evidence"; a shared conflict on top
      // adds its signal and changes nothing else. A blocked one keeps its outcome and kind.
      if (outcome == "allow") {
        outcome = "warn";
        kind = "evidence";
      }
    }
    // Looked up even when the outcome is already "block", because the signal and the visibility
    // mark in the row's payload both depend on it.
    const bool shared_conflict =
        DZ_TRY(DriftHasSharedOpenConflict(c, tx, workspace, loaded.root_goal_id));
    if (shared_conflict) {
      receipt.signals.emplace_back(kDriftConflictClause);
      if (outcome == "allow") {
        outcome = "warn";
        kind = "evidence";
      }
    }
    // Writes the raised outcome back, so that the receipt agrees with the event and the row.
    receipt.result.outcome = outcome;

    if (outcome == "allow") {
      // Nothing is appended to the stream here, yet a caller with an outdated version must still
      // get the conflict. The stream stays at expected, which is also the version returned.
      DZ_TRY(DriftRequireStream(tx, workspace, loaded.root_goal_id, expected));
      std::string json = DZ_TRY(EncodeProjector(DriftCheckProjector(receipt)));
      return CommandValue<core::DriftCheckReceipt>{std::move(receipt), std::move(json), 0,
                                                   expected};
    }

    const int64_t next = expected + 1;
    // The version is claimed before the drift row and the stream event are written, so a caller
    // that lost the race stops here. With expected at 7 the stream moves to 8, and the event is
    // appended as 8.
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, loaded.root_goal_id, expected,
                         next, now));
    domain::DriftEvent event;
    event.drift_event_id = DZ_TRY(NewID());
    event.workspace_id = workspace;
    event.goal_id = cmd.goal_id;
    event.goal_version = goal.goal_version;
    event.action = action;
    event.kind = kind;
    event.outcome = outcome;
    event.violated_constraint_ids = receipt.result.violated_constraint_id;
    std::string explanation;
    // Signals take precedence: when there is one, the reasons of failed checks stay out of the
    // explanation and are found only in the receipt's checks. Several parts are joined with "; ".
    if (!receipt.signals.empty()) {
      for (const std::string& s : receipt.signals) {
        if (!explanation.empty()) explanation += "; ";
        explanation += s;
      }
    } else {
      for (const domain::ConstraintCheck& check : receipt.result.checks) {
        if (check.passed) continue;
        if (!explanation.empty()) explanation += "; ";
        explanation += check.reason;
      }
    }
    event.explanation = DriftBoundExplanation(explanation);
    event.detected_at = now;
    // Taken once, after the last field is set, and used for both the row and the stream event so
    // that the two carry the same content.
    canonical::Value event_form = DZ_TRY(domain::Canonical(event));

    canonical::Object payload{{"drift_event", event_form}};
    // The mark goes into the row's payload only; the appended stream event is built without it.
    if (shared_conflict) payload.Set("_conflict_visibility", canonical::Value("shared"));
    DriftInsertRow row;
    row.id = event.drift_event_id;
    row.workspace_id = workspace;
    row.root_goal_id = loaded.root_goal_id;
    row.goal_id = cmd.goal_id;
    row.session_id = meta.session_id;
    row.kind = kind;
    row.severity = outcome;
    row.payload_json = DZ_TRY(EncodeCanonical(canonical::Value(std::move(payload))));
    row.occurred_at = FormatRFC3339Micros(now);
    DZ_TRY(InsertDriftEventRow(tx, row));
    DZ_TRY(AppendEvent(c, *this, tx, loaded.root_goal_id, next,
                       canonical::Object{{"drift_event", event_form}}, meta,
                       domain::kEventDriftDetected, now, {}));
    // The event joins the receipt before encoding, because replay reads it back from the stored
    // JSON to find the stream version.
    receipt.drift_events.push_back(std::move(event));
    std::string json = DZ_TRY(EncodeProjector(DriftCheckProjector(receipt)));
    return CommandValue<core::DriftCheckReceipt>{std::move(receipt), std::move(json), 0, next};
  };

  CommandReplay<core::DriftCheckReceipt> replay = [&](const core::CallContext& c, store::Tx& tx,
                                                      const store::IdempotencyRecord& stored)
      -> errors::Result<CommandValue<core::DriftCheckReceipt>> {
    // A replay repeats the actor, goal and session checks before it returns the stored receipt, so
    // having run the command once does not exempt a caller from them.
    if (action.requested_by != meta.actor.actor_id) {
      return errors::Fail(DriftActionActorFault(action.action_id, meta.actor.actor_id));
    }
    const LoadedGoal loaded = DZ_TRY(AuthorizeGoal(c, tx, cmd.goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, loaded.root_goal_id, meta));
    core::DriftCheckReceipt receipt = DZ_TRY(DriftDecodeCheckReceipt(stored.response));
    // A receipt without events came from the allow path, which returned expected. Otherwise the
    // version is the sequence of the detection event, looked up through a probe row that holds
    // just the fields set here.
    int64_t stream = expected;
    if (!receipt.drift_events.empty()) {
      DriftRow probe;
      probe.id = receipt.drift_events.front().drift_event_id;
      probe.root_goal_id = loaded.root_goal_id;
      probe.event = receipt.drift_events.front();
      std::optional<int64_t> sequence = DZ_TRY(DriftDetectionSequence(c, tx, probe));
      if (!sequence) {
        return errors::Fail(Integrity("cached drift receipt is missing its detection event"));
      }
      stream = *sequence;
    }
    return CommandValue<core::DriftCheckReceipt>{std::move(receipt), stored.response, 0, stream};
  };
  return RunCommand<core::DriftCheckReceipt>(ctx, *this, core::kOpCheckDrift,
                                             canonical::Value(request), replay, execute, meta);
}

errors::Result<core::Outcome<core::DriftResolutionReceipt>> Service::ResolveDrift(
    const core::CallContext& ctx, const core::CommandMeta& meta,
    const core::ResolveDriftCommand& cmd) {
  // Trimmed first, so a reason of spaces alone counts as empty, and the limit, the request and the
  // event all see the trimmed text.
  const std::string reason(platform::text::TrimSpace(cmd.reason));
  if (reason.empty()) {
    return errors::Fail(ValidationError("drift resolution reason is required"));
  }
  if (platform::text::RuneCount(reason) > kDriftReasonMaxChars) {
    return errors::Fail(ValidationError("drift resolution reason cannot exceed 5000 characters"));
  }
  errors::Result<canonical::Value> actor = domain::Canonical(meta.actor);
  if (!actor) return errors::Fail(ValidationError(actor.error().Message()));
  const canonical::Object request{
      {"drift_event_id", cmd.drift_event_id},
      {"reason", reason},
      {"actor", *actor},
      {"session_id", meta.session_id},
      {"expected_stream_version", cmd.expected_stream_version},
  };
  const std::string& workspace = meta.workspace.workspace_id;
  const int64_t next = cmd.expected_stream_version + 1;

  CommandExecute<core::DriftResolutionReceipt> execute =
      [&](const core::CallContext& c,
          store::Tx& tx) -> errors::Result<CommandValue<core::DriftResolutionReceipt>> {
    // Loaded before authorisation because the root goal to authorise against comes from the row.
    const DriftRow row = DZ_TRY(DriftLoad(c, tx, workspace, cmd.drift_event_id));
    DZ_TRY(Authorize(c, tx, row.root_goal_id, meta));
    if (!DZ_TRY(DriftVisibleToActor(c, tx, row, meta.actor))) {
      return errors::Fail(DeniedError("actor cannot resolve private conflict drift"));
    }
    // Tested after the access checks, so an actor who may not see the event does not learn its
    // status, and before CASVersion, so a resolved event gives this fault and not a version
    // conflict.
    if (row.status != "open") {
      return errors::Fail(
          core::AsError(Fault("drift_already_resolved", std::string(kAlreadyResolved))));
    }
    const Instant now = DZ_TRY(CommandTime(*this));
    DZ_TRY(EnsureSession(c, *this, tx, row.root_goal_id, now, meta));
    DZ_TRY(tx.CASVersion(store::kVersionTargetRootStream, workspace, row.root_goal_id,
                         cmd.expected_stream_version, next, now));
    const int64_t changed =
        DZ_TRY(ResolveDriftEventRow(tx, workspace, cmd.drift_event_id, FormatRFC3339Micros(now)));
    // If the update did not change exactly one row, the command ends with the same fault as above,
    // before an event is appended.
    if (changed != 1) {
      return errors::Fail(
          core::AsError(Fault("drift_already_resolved", std::string(kAlreadyResolved))));
    }
    // The row update receives only the time, so the reason is recorded through this event and the
    // receipt.
    DZ_TRY(AppendEvent(
        c, *this, tx, row.root_goal_id, next,
        canonical::Object{
            {"drift_event_id", cmd.drift_event_id}, {"reason", reason}, {"outcome", "resolved"}},
        meta, domain::kEventDriftResolved, now, {}));
    core::DriftResolutionReceipt receipt;
    // This is the event as loaded, before the row was updated.
    receipt.drift_event = row.event;
    receipt.reason = reason;
    receipt.resolved_by = meta.actor.actor_id;
    receipt.resolved_at = now;
    receipt.stream_version = next;
    std::string json = DZ_TRY(EncodeProjector(DriftResolutionProjector(receipt)));
    return CommandValue<core::DriftResolutionReceipt>{std::move(receipt), std::move(json), 0, next};
  };

  CommandReplay<core::DriftResolutionReceipt> replay =
      [&](const core::CallContext& c, store::Tx& tx, const store::IdempotencyRecord& stored)
      -> errors::Result<CommandValue<core::DriftResolutionReceipt>> {
    // The row is needed again for its root goal and visibility. Its status is not tested, since
    // after a successful first run the event is expected to be resolved.
    const DriftRow row = DZ_TRY(DriftLoad(c, tx, workspace, cmd.drift_event_id));
    DZ_TRY(Authorize(c, tx, row.root_goal_id, meta));
    DZ_TRY(ValidateExistingSessionRoot(c, tx, row.root_goal_id, meta));
    if (!DZ_TRY(DriftVisibleToActor(c, tx, row, meta.actor))) {
      return errors::Fail(DeniedError("actor cannot resolve private conflict drift"));
    }
    core::DriftResolutionReceipt receipt = DZ_TRY(DriftDecodeResolutionReceipt(stored.response));
    // Read out first, because the receipt is moved in the return below.
    const int64_t stream = receipt.stream_version;
    return CommandValue<core::DriftResolutionReceipt>{std::move(receipt), stored.response, 0,
                                                      stream};
  };
  return RunCommand<core::DriftResolutionReceipt>(ctx, *this, core::kOpResolveDrift,
                                                  canonical::Value(request), replay, execute, meta);
}

}  // namespace darovidiz::service
