#!/usr/bin/env python3
"""Writes contract_surface.json: the tool surfaces of the MCP server with their frozen input and
output schemas and the SHA-256 of each schema's canonical JSON.

The document is constant data of the program (the server loads its schemas from it and refuses
it when a digest does not match), so it is generated once and committed; the mcpserver tests run
this script again and compare. Run it from anywhere:

    python3 backend/mcpserver/contract_surface.py            # rewrites the document
    python3 backend/mcpserver/contract_surface.py --stdout   # prints it
"""

import hashlib
import json
import os
import sys

GENERATOR = "backend/mcpserver/contract_surface.py"


def canonical(value):
    # Keys in code point order (the same as UTF-8 byte order), no white space, raw non-ASCII,
    # floats in their shortest round-trip form: the canonical encoding of the Core.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def digest(value):
    return hashlib.sha256(canonical(value).encode("utf-8")).hexdigest()


# ---------------------------------------------------------------------------------------------
# Schema builders. A property schema carries a title made from its property name (set by obj);
# bare references carry none.

NULL = {"type": "null"}
NO_DEFAULT = object()


def ref(name):
    return {"$ref": "#/$defs/" + name}


def string(lo=None, hi=None, pattern=None, fmt=None):
    s = {"type": "string"}
    if lo is not None:
        s["minLength"] = lo
    if hi is not None:
        s["maxLength"] = hi
    if pattern is not None:
        s["pattern"] = pattern
    if fmt is not None:
        s["format"] = fmt
    return s


def ident():
    return string(1, 160)


def datetime():
    return string(fmt="date-time")


def sha256():
    return string(pattern="^[0-9a-f]{64}$")


def integer(lo=None, hi=None):
    s = {"type": "integer"}
    if lo is not None:
        s["minimum"] = lo
    if hi is not None:
        s["maximum"] = hi
    return s


def number(lo=None, hi=None):
    s = {"type": "number"}
    if lo is not None:
        s["minimum"] = lo
    if hi is not None:
        s["maximum"] = hi
    return s


def boolean():
    return {"type": "boolean"}


def array(items, lo=None, hi=None):
    s = {"type": "array", "items": items}
    if lo is not None:
        s["minItems"] = lo
    if hi is not None:
        s["maxItems"] = hi
    return s


def map_of(values):
    return {"type": "object", "additionalProperties": values}


def const(value):
    kind = "integer" if isinstance(value, int) else "string"
    return {"type": kind, "const": value}


def nullable(schema):
    return {"anyOf": [schema, NULL]}


def payload_union():
    names = {
        "episodic": "EpisodicMemoryPayload",
        "procedural": "ProceduralMemoryPayload",
        "semantic": "SemanticMemoryPayload",
        "working": "WorkingMemoryPayload",
    }
    order = ["working", "episodic", "semantic", "procedural"]
    return {
        "oneOf": [ref(names[k]) for k in order],
        "discriminator": {
            "propertyName": "kind",
            "mapping": {k: "#/$defs/" + names[k] for k in order},
        },
    }


def title_of(name):
    return " ".join(word.capitalize() for word in name.split("_"))


class P:
    """One property: its schema, whether it is required, and its default."""

    def __init__(self, schema, required=False, default=NO_DEFAULT, null=False):
        self.schema = schema
        self.required = required
        self.default = default
        self.null = null


def req(schema):
    return P(schema, required=True)


def opt(schema, default):
    return P(schema, default=default)


def optnull(schema):
    return P(schema, default=None, null=True)


def prop_schema(name, p):
    schema = dict(p.schema)
    if p.null:
        schema = nullable(schema)
    bare_ref = list(schema.keys()) == ["$ref"]
    if p.default is not NO_DEFAULT:
        schema["default"] = p.default
    if not bare_ref:
        schema["title"] = title_of(name)
    return schema


def obj(name, props, description=None):
    d = {
        "type": "object",
        "additionalProperties": False,
        "properties": {k: prop_schema(k, p) for k, p in props.items()},
        "title": name,
    }
    required = sorted(k for k, p in props.items() if p.required)
    if required:
        d["required"] = required
    if description is not None:
        d["description"] = description
    return d


def enum(name, members, description=None):
    d = {"type": "string", "enum": members, "title": name}
    if description is not None:
        d["description"] = description
    return d


# ---------------------------------------------------------------------------------------------
# Shared definitions.

DEFS = {}


def define(schema):
    DEFS[schema["title"]] = schema


def define_empty(name):
    DEFS[name] = {}


define(enum("ActionCheckOutcome", ["allow", "warn", "block"]))
define(enum("ActorKind", ["human", "agent", "service", "system"]))
define(enum("CompletionBlockerKind", [
    "criterion_unsatisfied", "evidence_missing", "goal_not_active", "hard_constraint_violation",
    "open_conflict", "open_drift", "subgoal_incomplete"]))
define(enum("ConflictKind", ["value", "temporal", "procedural", "visibility"]))
define(enum("ConflictStatus", ["open", "resolved", "dismissed"]))
define(enum("ConstraintKind", ["hard", "soft"]))
define(enum("ConstraintOperator", [
    "equals", "not_equals", "in", "not_in", "present", "absent", "less_than_or_equal",
    "greater_than_or_equal"]))
define(enum("CriterionStatus", ["pending", "satisfied", "waived"]))
define(enum("DriftKind", ["hard_rule", "soft_rule", "objective", "scope", "evidence"]))
define(enum("EvidenceKind", ["assertion", "observation", "artifact", "event",
                             "external_reference"]))
define(enum("GoalStatus", ["draft", "active", "paused", "blocked", "completed", "abandoned"]))
define(enum("IntegrityWarningCode", ["hash_mismatch", "missing_resource", "unmanifested_resource",
                                     "version_gap", "stale_reference"]))
define(enum("ManifestResourceKind", ["goal", "memory", "conflict", "drift_event", "event",
                                     "checkpoint"]))
define(enum("MemoryKind", ["working", "episodic", "semantic", "procedural"]))
define(enum("MemoryStatus", ["active", "disputed", "superseded", "retracted"]))
define(enum("MemoryVisibility", ["shared", "agent_private"]))
define(enum("ProvenanceKind", ["user", "agent", "event", "artifact", "import", "inference"]))
define(enum("ResolutionStrategy", ["keep_existing", "accept_incoming", "merge", "retract_both",
                                   "manual"]))
define(enum(
    "SessionCapability", ["continuity", "rsi_child_task"],
    "The Core-owned capability of one canonical session, derived from its durable admission "
    "relation and never chosen by a caller, request or provider process. Child sessions keep the "
    "same root lineage but receive only a bounded task and proposal surface."))
define_empty("JsonValue")

JSON_OBJECT = map_of(ref("JsonValue"))

define(obj("ActionCheckResult", {
    "action_id": req(ident()),
    "checks": req(array(ref("ConstraintCheck"))),
    "goal_id": req(ident()),
    "goal_version": req(integer(1)),
    "outcome": req(ref("ActionCheckOutcome")),
    "violated_constraint_ids": opt(array(ident()), []),
}))
define(obj("ActionIntent", {
    "action_id": req(ident()),
    "action_type": req(string(1, 300)),
    "parameters": P(JSON_OBJECT),
    "requested_at": req(datetime()),
    "requested_by": req(ident()),
    "target": optnull(string()),
}))
define(obj("ActorContext", {
    "actor_id": req(ident()),
    "agent_id": optnull(ident()),
    "display_name": optnull(string()),
    "kind": req(ref("ActorKind")),
    "roles": opt(array(string()), []),
}))
define(obj("BitemporalWindow", {
    "transaction_from": req(datetime()),
    "transaction_to": optnull(datetime()),
    "valid_from": req(datetime()),
    "valid_to": optnull(datetime()),
}, "Half-open valid-time and transaction-time intervals."))
define(obj("Checkpoint", {
    "checkpoint_id": req(ident()),
    "created_at": req(datetime()),
    "goal_id": req(ident()),
    "goal_version": req(integer(1)),
    "progress": req(ref("ProgressSnapshot")),
    "state_hash": req(sha256()),
    "stream_version": req(integer(1)),
    "working_state": req(ref("WorkingState")),
    "workspace_id": req(ident()),
}))
define(obj("CheckpointReceipt", {
    "checkpoint": req(ref("Checkpoint")),
    "completed_subgoal_ids": opt(array(string()), []),
    "memories": opt(array(ref("MemoryRecord")), []),
}))
define(obj("CompletionBlocker", {
    "detail": req(string()),
    "kind": req(ref("CompletionBlockerKind")),
    "resource_id": req(ident()),
}))
define(obj("CompletionCriterion", {
    "criterion_id": req(ident()),
    "description": req(string(1, 2000)),
    "evidence": opt(array(ref("Evidence")), []),
    "evidence_required": opt(boolean(), True),
    "required": opt(boolean(), True),
    "status": opt(ref("CriterionStatus"), "pending"),
    "updated_at": req(datetime()),
}))
define(obj("CompletionResult", {
    "checkpoint_goal_version": req(integer()),
    "checkpoint_id": req(string()),
    "checkpoint_state_hash": req(string()),
    "checkpoint_stream_version": req(integer()),
    "goal": req(ref("GoalSummary")),
    "satisfied_criterion_ids": req(array(string())),
}, "Durable evidence checkpoint plus the terminal goal it authorized."))
define(obj("Conflict", {
    "claim_identity": req(string(1, 2000)),
    "conflict_id": req(ident()),
    "detected_at": req(datetime()),
    "goal_id": optnull(ident()),
    "kind": req(ref("ConflictKind")),
    "memory_ids": req(array(ident(), lo=2)),
    "resolution": optnull(ref("ConflictResolution")),
    "revision": opt(integer(1), 1),
    "status": opt(ref("ConflictStatus"), "open"),
    "workspace_id": req(ident()),
}))
define(obj("ConflictListOutput", {"items": req(array(ref("Conflict")))}))
define(obj("ConflictResolution", {
    "merged_memory_id": optnull(ident()),
    "rationale": req(string(1, 5000)),
    "resolved_at": req(datetime()),
    "resolved_by": req(ident()),
    "selected_memory_ids": opt(array(ident()), []),
    "strategy": req(ref("ResolutionStrategy")),
}))
define(obj("ConflictSummary", {
    "conflict_id": req(string()),
    "goal_id": optnull(string()),
    "kind": req(ref("ConflictKind")),
}))
define(obj("ConstraintCheck", {
    "actual_value": optnull(ref("JsonValue")),
    "constraint_id": req(ident()),
    "kind": req(ref("ConstraintKind")),
    "passed": req(boolean()),
    "reason": req(string()),
}))
define(obj("ContinuityContext", {
    "blockers": opt(array(string()), []),
    "constraints": opt(array(string()), []),
    "goal": req(ref("GoalSummary")),
    "hard_warning": optnull(string()),
    "memories": opt(array(ref("RecalledMemory")), []),
    "memories_truncated": opt(boolean(), False),
    "memory_limit": opt(integer(), 20),
    "memory_warnings": opt(array(string()), []),
    "next_actions": opt(array(string()), []),
    "open_conflicts": opt(array(ref("ConflictSummary")), []),
    "open_criteria": opt(array(string()), []),
    "open_drift_signals": opt(array(string()), []),
    "progress_fraction": opt(number(), 0.0),
    "progress_summary": opt(string(), "No checkpoint yet"),
    "suggested_focus": optnull(string()),
}, "A verified resume expressed as a compact working briefing."))
define(obj("CriterionEvidenceDraft", {
    "content_hash": optnull(sha256()),
    "criterion_id": req(ident()),
    "kind": opt(ref("EvidenceKind"), "observation"),
    "source_uri": optnull(string(1, 4096)),
    "summary": req(string(1, 2000)),
}, "Agent-written evidence content for one exact criterion. The Core mints evidence_id and "
   "captured_at, so the agent never supplies identity or time fields."))
define(obj("CriterionUpdate", {
    "criterion_id": req(ident()),
    "evidence": opt(array(ref("Evidence")), []),
    "note": optnull(string()),
    "status": req(ref("CriterionStatus")),
}))
define(obj("DomainErrorPayload", {
    "blockers": opt(array(ref("CompletionBlocker")), []),
    "code": req(string()),
    "current_versions": P(map_of(integer())),
    "detail": req(string()),
    "metadata": P(JSON_OBJECT),
    "status": req(integer(400, 599)),
}))
define(obj("DriftCheckResponse", {
    "drift_events": opt(array(ref("DriftEvent")), []),
    "result": req(ref("ActionCheckResult")),
    "signals": opt(array(string()), []),
}))
define(obj("DriftEvent", {
    "action": req(ref("ActionIntent")),
    "detected_at": req(datetime()),
    "drift_event_id": req(ident()),
    "explanation": req(string(1, 5000)),
    "goal_id": req(ident()),
    "goal_version": req(integer(1)),
    "kind": req(ref("DriftKind")),
    "outcome": req(ref("ActionCheckOutcome")),
    "violated_constraint_ids": opt(array(ident()), []),
    "workspace_id": req(ident()),
}))
define(obj("DriftResolutionReceipt", {
    "drift_event": req(ref("DriftEvent")),
    "reason": req(string(1, 5000)),
    "resolved_at": req(datetime()),
    "resolved_by": req(string()),
    "status": opt(const("resolved"), "resolved"),
    "stream_version": req(integer(1)),
}))
define(obj("EpisodicMemoryPayload", {
    "details": P(JSON_OBJECT),
    "episode_id": req(ident()),
    "kind": opt(const("episodic"), "episodic"),
    "occurred_at": req(datetime()),
    "participants": opt(array(ident()), []),
    "summary": req(string(1, 10000)),
}))
define(obj("EventListOutput", {"items": req(array(ref("EventRecord")))}))
define(obj("EventRecord", {
    "actor": req(ref("ActorContext")),
    "causation_id": optnull(ident()),
    "correlation_id": optnull(ident()),
    "event_id": req(ident()),
    "event_type": req(string(1, 300)),
    "idempotency_key": optnull(string(8, 256)),
    "occurred_at": req(datetime()),
    "payload": req(JSON_OBJECT),
    "recorded_at": req(datetime()),
    "schema_version": opt(integer(1), 1),
    "stream_id": req(ident()),
    "stream_version": req(integer(1)),
    "workspace_id": req(ident()),
}, "Immutable event envelope; a store must only append these records."))
define(obj("Evidence", {
    "captured_at": req(datetime()),
    "content_hash": optnull(sha256()),
    "data": P(JSON_OBJECT),
    "evidence_id": req(ident()),
    "kind": req(ref("EvidenceKind")),
    "source_id": optnull(ident()),
    "source_uri": optnull(string()),
    "summary": req(string(1, 2000)),
}))
define(obj("ExecutionContext", {
    "session": req(ref("SessionContext")),
    "workspace": req(ref("WorkspaceContext")),
}))
define(obj("Goal", {
    "constraints": opt(array(ref("GoalConstraint")), []),
    "created_at": req(datetime()),
    "criteria": req(array(ref("CompletionCriterion"), lo=1)),
    "description": req(string(1, 10000)),
    "goal_id": req(ident()),
    "goal_version": opt(integer(1), 1),
    "origin_session_id": optnull(ident()),
    "owner_agent_id": req(ident()),
    "parent_goal_id": optnull(ident()),
    "required_for_parent": opt(boolean(), True),
    "status": opt(ref("GoalStatus"), "draft"),
    "stream_version": opt(integer(0), 0),
    "subgoals": opt(array(ref("SubgoalLink")), []),
    "tags": opt(array(string()), []),
    "title": req(string(1, 300)),
    "updated_at": req(datetime()),
    "workspace_id": req(ident()),
}))
define(obj("GoalConstraint", {
    "constraint_id": req(ident()),
    "description": req(string(1, 2000)),
    "enabled": opt(boolean(), True),
    "field": req(string(1, 256)),
    "kind": opt(ref("ConstraintKind"), "hard"),
    "operator": req(ref("ConstraintOperator")),
    "value": optnull(ref("JsonValue")),
}, "A deterministic rule evaluated against an ActionIntent document. field is a dotted path "
   "such as action_type, target or parameters.max_cost; hard constraints block, soft "
   "constraints warn."))
define(obj("GoalListOutput", {"items": req(array(ref("Goal")))}))
define(obj("GoalSummary", {
    "criteria": req(array(string())),
    "description": req(string()),
    "goal_id": req(string()),
    "status": req(ref("GoalStatus")),
    "tags": opt(array(string()), []),
    "title": req(string()),
}, "Useful goal state without exposing service precondition bookkeeping."))
define(obj("IntegrityWarning", {
    "actual": P({"anyOf": [string(), integer(), NULL]}, default=None),
    "code": req(ref("IntegrityWarningCode")),
    "detail": req(string(1, 5000)),
    "expected": P({"anyOf": [string(), integer(), NULL]}, default=None),
    "resource_id": optnull(ident()),
    "resource_kind": optnull(ref("ManifestResourceKind")),
}))
define(obj("ManifestEntry", {
    "content_hash": req(sha256()),
    "resource_id": req(ident()),
    "resource_kind": req(ref("ManifestResourceKind")),
    "version": req(integer(0)),
}))
define(obj("MemoryListOutput", {"items": req(array(ref("MemoryRecord")))}))
define(obj("MemoryRecord", {
    "claim_hash": optnull(sha256()),
    "goal_id": optnull(ident()),
    "memory_id": req(ident()),
    "owner_agent_id": optnull(ident()),
    "payload": req(payload_union()),
    "provenance": req(ref("Provenance")),
    "revision": opt(integer(1), 1),
    "status": opt(ref("MemoryStatus"), "active"),
    "superseded_by_memory_id": optnull(ident()),
    "supersedes_memory_id": optnull(ident()),
    "temporal": req(ref("BitemporalWindow")),
    "visibility": req(ref("MemoryVisibility")),
    "workspace_id": req(ident()),
}))
define(obj("MemoryWrite", {
    "expected_prior_revision": optnull(integer(1)),
    "goal_id": optnull(ident()),
    "memory_id": req(ident()),
    "owner_agent_id": optnull(ident()),
    "payload": req(payload_union()),
    "provenance": req(ref("Provenance")),
    "revision": opt(integer(1), 1),
    "supersedes_memory_id": optnull(ident()),
    "temporal": req(ref("BitemporalWindow")),
    "visibility": req(ref("MemoryVisibility")),
}))
define(obj("ProceduralMemoryPayload", {
    "applicability": req(string(1, 2000)),
    "kind": opt(const("procedural"), "procedural"),
    "procedure": req(string(1, 300)),
    "steps": req(array(ref("ProcedureStep"), lo=1)),
}))
define(obj("ProcedureStep", {
    "guard": optnull(string()),
    "instruction": req(string(1, 5000)),
    "ordinal": req(integer(1)),
}))
define(obj("ProgressSnapshot", {
    "fraction_complete": req(number(0.0, 1.0)),
    "milestones_completed": opt(array(string()), []),
    "summary": req(string(1, 5000)),
}))
define(obj("Provenance", {
    "actor_id": req(ident()),
    "captured_at": req(datetime()),
    "derivation": optnull(string()),
    "event_id": optnull(ident()),
    "kind": req(ref("ProvenanceKind")),
    "source_hash": optnull(sha256()),
    "source_id": optnull(ident()),
    "source_uri": optnull(string()),
}))
define(obj("RecalledMemory", {
    "goal_id": optnull(string()),
    "kind": req(ref("MemoryKind")),
    "memory_id": req(string()),
    "status": req(ref("MemoryStatus")),
    "text": req(string()),
    "visibility": req(ref("MemoryVisibility")),
}))
define(obj("RememberResult", {
    "auto_checkpoint_warning": optnull(string()),
    "auto_checkpointed": opt(boolean(), False),
    "kind": req(ref("MemoryKind")),
    "memory_id": req(string()),
    "suggested_focus": optnull(string()),
    "text": req(string()),
    "visibility": req(ref("MemoryVisibility")),
}))
define(obj("ResumeBundle", {
    "ancestor_goals": opt(array(ref("Goal")), []),
    "bundle_id": req(ident()),
    "checkpoint": optnull(ref("Checkpoint")),
    "conflicts": opt(array(ref("Conflict")), []),
    "context": req(ref("ExecutionContext")),
    "created_at": req(datetime()),
    "drift_events": opt(array(ref("DriftEvent")), []),
    "events": opt(array(ref("EventRecord")), []),
    "goal": req(ref("Goal")),
    "integrity_warnings": opt(array(ref("IntegrityWarning")), []),
    "manifest": req(ref("ResumeManifest")),
    "memories": opt(array(ref("MemoryRecord")), []),
    "subgoals": opt(array(ref("Goal")), []),
}))
define(obj("ResumeManifest", {
    "entries": req(array(ref("ManifestEntry"))),
    "generated_at": req(datetime()),
    "manifest_hash": req(sha256()),
    "schema_version": opt(const(1), 1),
}, "Exact, ordered inventory of every object carried by a resume bundle."))
define(obj("RsiChildTaskContext", {
    "capability": opt(ref("SessionCapability"), "rsi_child_task"),
    "root": req(ref("RsiChildTaskGoalContext")),
    "schema_version": opt(const(1), 1),
}, "The complete Core context available to a child provider session."))
define(obj("RsiChildTaskCriterion", {
    "criterion_id": req(ident()),
    "description": req(string(1, 2000)),
    "status": req(ref("CriterionStatus")),
}, "Criterion context safe to disclose to an RSI child provider session."))
define(obj("RsiChildTaskGoalContext", {
    "constraints": opt(array(ref("GoalConstraint")), []),
    "criteria": opt(array(ref("RsiChildTaskCriterion")), []),
    "description": req(string(1, 10000)),
    "goal_id": req(ident()),
    "goal_version": req(integer(1)),
    "status": req(ref("GoalStatus")),
    "stream_version": req(integer(0)),
    "subgoals": opt(array(ref("SubgoalLink")), []),
    "tags": opt(array(string()), []),
    "title": req(string(1, 300)),
}, "Read-only goal facts needed to execute a child task. Parent session identity, goal "
   "ownership, provenance, criterion evidence, checkpoints and memory are absent."))
define(obj("SemanticMemoryPayload", {
    "confidence": opt(number(0.0, 1.0), 1.0),
    "kind": opt(const("semantic"), "semantic"),
    "object": req(ref("JsonValue")),
    "predicate": req(string(1, 300)),
    "qualifiers": P(JSON_OBJECT),
    "subject": req(string(1, 1000)),
}))
define(obj("SessionBindingReceipt", {
    "actor": req(ref("ActorContext")),
    "root": req(ref("Goal")),
    "schema_version": opt(const(1), 1),
    "session": req(ref("SessionContext")),
    "started_at": req(datetime()),
    "workspace": req(ref("WorkspaceContext")),
}, "The authoritative durable identity of one bound continuity session, rebuilt from the "
   "durable session row and its bound root goal and checked as one record, never taken from a "
   "caller-supplied SessionContext. schema_version lets the record evolve without changing the "
   "session table."))
define(obj("SessionContext", {
    "actor": req(ref("ActorContext")),
    "correlation_id": optnull(ident()),
    "parent_session_id": optnull(ident()),
    "session_id": req(ident()),
    "started_at": req(datetime()),
    "workspace_id": req(ident()),
}))
define(obj("SubgoalCompletion", {
    "evidence": req(array(ref("Evidence"), lo=1)),
    "expected_goal_version": req(integer(1)),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
}))
define(obj("SubgoalLink", {
    "goal_id": req(ident()),
    "goal_version": req(integer(1)),
    "required": opt(boolean(), True),
    "status": req(ref("GoalStatus")),
    "stream_version": req(integer(0)),
}))
define(obj("TimelineItem", {
    "occurred_at": req(datetime()),
    "payload": P({"type": "object"}),
    "resource_id": req(string()),
    "source_kind": req(string()),
    "stream_version": optnull(integer()),
}))
define(obj("TimelineListOutput", {"items": req(array(ref("TimelineItem")))}))
define(obj("TrackResult", {
    "advisories": opt(array(string()), []),
    "checked": opt(boolean(), False),
    "on_track": optnull(boolean()),
    "open_conflicts": opt(array(ref("ConflictSummary")), []),
    "open_drift_signals": opt(array(string()), []),
    "outcome": optnull(ref("ActionCheckOutcome")),
    "suggested_focus": optnull(string()),
    "violated_constraint_ids": opt(array(string()), []),
    "warning": optnull(string()),
}, "A non-authoritative briefing around the service's drift decision."))
define(obj("UnboundSessionBindingOutput", {
    "actor": req(ref("ActorContext")),
    "root": P(NULL, default=None),
    "schema_version": opt(const(1), 1),
    "session": req(ref("SessionContext")),
    "started_at": req(datetime()),
    "workspace": req(ref("WorkspaceContext")),
}, "MCP-only projection of an existing canonical session without a root."))
define(obj("WorkingMemoryPayload", {
    "expires_at": optnull(datetime()),
    "key": req(string(1, 300)),
    "kind": opt(const("working"), "working"),
    "purpose": optnull(string()),
    "value": req(ref("JsonValue")),
}))
define(obj("WorkingState", {
    "blockers": opt(array(string()), []),
    "focus": optnull(string()),
    "next_actions": opt(array(string()), []),
    "state": P(JSON_OBJECT),
}))
define(obj("WorkspaceContext", {
    "name": optnull(string()),
    "policy_version": optnull(string()),
    "timezone": opt(string(), "UTC"),
    "workspace_id": req(ident()),
}))

# ---------------------------------------------------------------------------------------------
# Tool input records.

KEY = string(8, 256)
TEXT_5000 = string(0, 5000)

define(obj("GetGoalInput", {"goal_id": req(ident())}))
define(obj("HistoryInput", {
    "after_stream_version": opt(integer(0), 0),
    "goal_id": req(ident()),
}))
define(obj("TimelineInput", {
    "goal_id": req(ident()),
    "limit": opt(integer(1, 2000), 500),
}))
define(obj("ListConflictsInput", {
    "goal_id": req(ident()),
    "status": optnull(ref("ConflictStatus")),
}))
define(obj("ListGoalsInput", {
    "limit": opt(integer(1, 500), 100),
    "parent_goal_id": optnull(ident()),
    "status": optnull(ref("GoalStatus")),
}))
define(obj("QueryMemoryInput", {
    "canonical_identity": optnull(string(1, 2000)),
    "goal_id": optnull(ident()),
    "kind": optnull(ref("MemoryKind")),
    "known_at": optnull(datetime()),
    "limit": opt(integer(1, 500), 50),
    "owner_agent_id": optnull(ident()),
    "query": optnull(string(0, 10000)),
    "root_goal_id": req(ident()),
    "statuses": opt(array(ref("MemoryStatus"), 0, 10), ["active"]),
    "valid_at": optnull(datetime()),
    "visibility": optnull(ref("MemoryVisibility")),
}))
define(obj("OnTrackInput", {
    "action_type": optnull(string(1, 300)),
    "goal_id": req(ident()),
    "intent": optnull(string(1, 10000)),
    "parameters": P(JSON_OBJECT),
    "target": optnull(string(1, 10000)),
}))
define(obj("CheckDriftInput", {
    "action_id": req(ident()),
    "action_type": req(string(1, 300)),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
    "idempotency_key": req(KEY),
    "parameters": P(JSON_OBJECT),
    "requested_at": req(datetime()),
    "target": optnull(string()),
}))
define(obj("CheckpointInput", {
    "checkpoint_id": optnull(ident()),
    "criterion_updates": opt(array(ref("CriterionUpdate"), 0, 100), []),
    "expected_goal_version": req(integer(1)),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
    "idempotency_key": req(KEY),
    "memory_writes": opt(array(ref("MemoryWrite"), 0, 100), []),
    "progress": req(ref("ProgressSnapshot")),
    "subgoal_completions": opt(array(ref("SubgoalCompletion"), 0, 100), []),
    "working_state": req(ref("WorkingState")),
}))
define(obj("CompleteInput", {
    "attempt_id": req(string(8, 128)),
    "evidence": req(array(ref("CriterionEvidenceDraft"), 1, 100)),
    "goal_id": req(ident()),
    "progress_summary": req(string(1, 5000)),
    "reason": optnull(TEXT_5000),
}))
define(obj("ContinueInput", {"goal_id": req(ident())}))
define(obj("CreateGoalInput", {
    "constraints": opt(array(ref("GoalConstraint"), 0, 100), []),
    "criteria": req(array(ref("CompletionCriterion"), 1, 100)),
    "description": req(string(1, 10000)),
    "expected_stream_version": req(integer(0)),
    "goal_id": optnull(ident()),
    "idempotency_key": req(KEY),
    "parent_goal_id": optnull(ident()),
    "required_for_parent": opt(boolean(), True),
    "status": opt(ref("GoalStatus"), "draft"),
    "tags": opt(array(string(), 0, 100), []),
    "title": req(string(1, 300)),
}))
define(obj("FinishInput", {"goal_id": req(ident()), "reason": optnull(TEXT_5000)}))
define(obj("GetSessionBindingInput", {},
           "Empty by design: process startup owns all binding identity."))
define(obj("PauseInput", {"goal_id": req(ident()), "reason": optnull(TEXT_5000)}))
define(obj("RememberInput", {
    "goal_id": req(ident()),
    "kind": optnull(ref("MemoryKind")),
    "text": req(string(1, 5000)),
    "visibility": opt(ref("MemoryVisibility"), "agent_private"),
}))
define(obj("ResolveConflictInput", {
    "conflict_id": req(ident()),
    "expected_conflict_revision": opt(integer(1), 1),
    "expected_stream_version": req(integer(0)),
    "idempotency_key": req(KEY),
    "merged_memory_id": optnull(ident()),
    "rationale": req(string(1, 5000)),
    "resolved_at": req(datetime()),
    "selected_memory_ids": opt(array(string()), []),
    "strategy": req(ref("ResolutionStrategy")),
}))
define(obj("ResolveDriftInput", {
    "drift_event_id": req(ident()),
    "expected_stream_version": req(integer(0)),
    "idempotency_key": req(KEY),
    "reason": req(string(1, 5000)),
}))
define(obj("ResumeGoalInput", {
    "checkpoint_id": optnull(ident()),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
    "idempotency_key": req(KEY),
}))
define(obj("StartGoalInput", {
    "constraints": opt(array(ref("GoalConstraint"), 0, 100), []),
    "criteria": req(array(string(1, 2000), 1, 100)),
    "description": req(string(1, 10000)),
    "tags": opt(array(string(), 0, 100), []),
    "title": req(string(1, 300)),
}))
define(obj("TransitionGoalInput", {
    "expected_goal_version": req(integer(1)),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
    "idempotency_key": req(KEY),
    "reason": optnull(TEXT_5000),
    "target_status": req(ref("GoalStatus")),
}))
define(obj("UpdateGoalInput", {
    "constraints": optnull(array(ref("GoalConstraint"), 0, 100)),
    "criteria": optnull(array(ref("CompletionCriterion"), 0, 100)),
    "description": optnull(string(1, 10000)),
    "expected_goal_version": req(integer(1)),
    "expected_stream_version": req(integer(0)),
    "goal_id": req(ident()),
    "idempotency_key": req(KEY),
    "tags": optnull(array(string(), 0, 100)),
    "title": optnull(string(1, 300)),
}))
define(obj("WriteMemoryInput", {
    "expected_stream_version": req(integer(0)),
    "idempotency_key": req(KEY),
    "root_goal_id": req(ident()),
    "write": optnull(ref("MemoryWrite")),
    "writes": opt(array(ref("MemoryWrite"), 0, 100), []),
}))

# ---------------------------------------------------------------------------------------------
# Tool schemas: each carries in its $defs exactly the definitions it reaches.


def reached(schema, out):
    if isinstance(schema, dict):
        for k, v in schema.items():
            if k == "$ref" and isinstance(v, str):
                name = v[len("#/$defs/"):]
                if name not in out:
                    out.add(name)
                    reached(DEFS[name], out)
            elif k not in ("enum", "const"):
                reached(v, out)
    elif isinstance(schema, list):
        for v in schema:
            reached(v, out)


def with_defs(schema):
    names = set()
    reached(schema, names)
    if names:
        schema["$defs"] = {n: DEFS[n] for n in sorted(names)}
    return schema


def core_input(tool, definition):
    return with_defs({
        "type": "object",
        "properties": {"request": ref(definition)},
        "required": ["request"],
        "title": tool + "Arguments",
    })


def core_output(records, title, description):
    return with_defs({
        "type": "object",
        "anyOf": [ref(r) for r in records] + [ref("DomainErrorPayload")],
        "title": title,
        "description": description,
    })


GOAL_OUT = (["Goal"], "GoalToolOutput", "A goal projection or the shared domain-error envelope.")
SUMMARY_OUT = (["GoalSummary"], "GoalSummaryToolOutput",
               "A compact lifecycle acknowledgement or a domain error.")

CATALOG = [
    ("vantorel_get_goal", "GetGoalInput", GOAL_OUT),
    ("vantorel_get_history", "HistoryInput",
     (["EventListOutput"], "EventListToolOutput",
      "An event-history projection or the shared domain-error envelope.")),
    ("vantorel_get_timeline", "TimelineInput",
     (["TimelineListOutput"], "TimelineListToolOutput",
      "A timeline projection or the shared domain-error envelope.")),
    ("vantorel_list_conflicts", "ListConflictsInput",
     (["ConflictListOutput"], "ConflictListToolOutput",
      "A conflict-list projection or the shared domain-error envelope.")),
    ("vantorel_list_goals", "ListGoalsInput",
     (["GoalListOutput"], "GoalListToolOutput",
      "A goal-list projection or the shared domain-error envelope.")),
    ("vantorel_query_memory", "QueryMemoryInput",
     (["MemoryListOutput"], "MemoryListToolOutput",
      "A memory-list projection or the shared domain-error envelope.")),
]

SESSION_ONLY = [
    ("vantorel_am_i_on_track", "OnTrackInput",
     (["TrackResult"], "TrackToolOutput", "An agent-facing drift briefing or a domain error.")),
    ("vantorel_check_drift", "CheckDriftInput",
     (["DriftCheckResponse"], "DriftCheckToolOutput",
      "A drift decision or the shared domain-error envelope.")),
    ("vantorel_checkpoint", "CheckpointInput",
     (["CheckpointReceipt"], "CheckpointToolOutput",
      "A checkpoint receipt or the shared domain-error envelope.")),
    ("vantorel_complete", "CompleteInput",
     (["CompletionResult"], "CompletionToolOutput",
      "An evidence-anchored terminal goal receipt or a domain error.")),
    ("vantorel_continue", "ContinueInput",
     (["ContinuityContext"], "ContinuationToolOutput",
      "A compact, verified continuation briefing or a domain error.")),
    ("vantorel_create_goal", "CreateGoalInput", GOAL_OUT),
    ("vantorel_finish", "FinishInput", SUMMARY_OUT),
    ("vantorel_get_session_binding", "GetSessionBindingInput",
     (["SessionBindingReceipt", "UnboundSessionBindingOutput"], "SessionBindingToolOutput",
      "A durable session-binding receipt or a shared domain error.")),
    ("vantorel_pause", "PauseInput", SUMMARY_OUT),
    ("vantorel_remember", "RememberInput",
     (["RememberResult"], "RememberToolOutput",
      "An agent-facing memory acknowledgement or a domain error.")),
    ("vantorel_resolve_conflict", "ResolveConflictInput",
     (["Conflict"], "ConflictToolOutput",
      "A conflict projection or the shared domain-error envelope.")),
    ("vantorel_resolve_drift", "ResolveDriftInput",
     (["DriftResolutionReceipt"], "DriftResolutionToolOutput",
      "A drift-resolution receipt or the shared domain-error envelope.")),
    ("vantorel_resume_goal", "ResumeGoalInput",
     (["ResumeBundle"], "ResumeToolOutput",
      "A verified resume bundle or the shared domain-error envelope.")),
    ("vantorel_start_goal", "StartGoalInput", SUMMARY_OUT),
    ("vantorel_transition_goal", "TransitionGoalInput", GOAL_OUT),
    ("vantorel_update_goal", "UpdateGoalInput", GOAL_OUT),
    ("vantorel_write_memory", "WriteMemoryInput",
     (["MemoryRecord", "MemoryListOutput"], "MemoryWriteToolOutput",
      "One/bulk memory write output or the shared domain-error envelope.")),
]

CHILD = [
    ("vantorel_rsi_child_task_context", "GetSessionBindingInput",
     (["RsiChildTaskContext"], "ChildTaskContextToolOutput",
      "A public-safe RSI child task context or a shared domain error.")),
]


def request_schema(properties, required):
    return {
        "type": "object",
        "additionalProperties": False,
        "properties": {
            "request": {
                "type": "object",
                "additionalProperties": False,
                "properties": properties,
                "required": required,
            }
        },
        "required": ["request"],
    }


RESULT_SCHEMA = {"type": "object", "additionalProperties": True}

MULTIAGENT = [
    ("vantorel_multiagent_find_models",
     request_schema({"limit": integer(1, 100), "query": string(0, 1024)}, ["limit", "query"])),
    ("vantorel_multiagent_delegate",
     request_schema({
         "effort": string(1, 160),
         "idempotency_key": string(8, 256),
         "name": string(1, 128),
         "prompt": string(1, 1048576),
         "selector": string(3, 321),
     }, ["effort", "idempotency_key", "name", "prompt", "selector"])),
    ("vantorel_multiagent_list", request_schema({}, [])),
    ("vantorel_multiagent_message",
     request_schema({
         "content": string(1, 8192),
         "kind": {"type": "string", "enum": ["instruction", "proposal", "result", "status"]},
         "message_id": string(1, 128),
         "recipient_session_id": ident(),
     }, ["content", "kind", "message_id", "recipient_session_id"])),
    ("vantorel_multiagent_stop",
     request_schema({"child_session_id": ident()}, ["child_session_id"])),
]


def tool_entry(name, input_schema, output_schema):
    return {
        "name": name,
        "classification": "required",
        "input_schema": input_schema,
        "input_schema_sha256": digest(input_schema),
        "output_schema": output_schema,
        "output_schema_sha256": digest(output_schema),
    }


def core_tools(rows):
    rows = sorted(rows, key=lambda r: r[0])
    return [tool_entry(name, core_input(name, inp), core_output(*out)) for name, inp, out in rows]


def surface(name, description, tools):
    s = {"surface": name}
    if description is not None:
        s["description"] = description
        s["tool_count"] = len(tools)
    s["tools"] = tools
    return s


ERRORS = [
    ("authorization_denied", 403), ("completion_blocked", 409),
    ("completion_handshake_required", 422), ("conflict_already_resolved", 409),
    ("domain_validation_failed", 422), ("drift_already_resolved", 409), ("hard_rule_drift", 422),
    ("idempotency_conflict", 409), ("integrity_error", 422), ("invalid_goal_transition", 409),
    ("memory_conflict", 409), ("not_found", 404), ("runtime_policy_precondition_failed", 412),
    ("session_version_conflict", 409), ("version_conflict", 409),
]

EVENTS = ["checkpoint.created", "conflict.resolved", "drift.detected", "drift.resolved",
          "goal.created", "goal.resumed", "goal.transitioned", "goal.updated", "memory.written"]


def document():
    return {
        "schema_version": 2,
        "format": "vantorel-contract-surface-v1",
        "reference_release": "0.1.2",
        "generator": GENERATOR,
        "classifications": ["compatibility_only", "implementation", "required"],
        "errors": [{"code": c, "status": s, "classification": "required"} for c, s in ERRORS],
        "events": [{"event_type": e, "schema_version": 1} for e in EVENTS],
        "mcp": {
            "surfaces": [
                surface("host_global_catalog",
                        "Read-only catalog available without an explicit Core session.",
                        core_tools(CATALOG)),
                surface("core_session", "The identity-bound Core continuity surface.",
                        core_tools(CATALOG + SESSION_ONLY)),
                surface("rsi_child",
                        "Redacted child task context plus the five private RSI bridge tools; an "
                        "RSI child never receives Core continuity tools.",
                        core_tools(CHILD)),
                surface("multiagent_v1", None,
                        [tool_entry(n, s, RESULT_SCHEMA) for n, s in MULTIAGENT]),
            ]
        },
    }


def main():
    text = json.dumps(document(), indent=1, ensure_ascii=False, sort_keys=False) + "\n"
    if "--stdout" in sys.argv[1:]:
        sys.stdout.write(text)
        return
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "contract_surface.json")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
