// The page's words for what the daemon answers in codes: its refusal codes, the HTTP statuses it
// answers without a code of its own, a failed turn's reason, and what each choice of a
// permission does. Every line of the page that would otherwise show a code or a status number
// takes its words from here, so that one text changes in one place.

// A refusal code of the daemon, in words.
export const kCodeWords = {
  runtime_not_connected: "the runtime is not connected",
  runtime_lease_required: "this tab does not hold the runtime (connect it here first)",
  runtime_lease_mismatch: "another tab, browser or client connected the runtime since, so " +
    "this tab no longer holds it",
  runtime_lease_expired: "this tab's hold on the runtime lapsed (it was closed or asleep a while)",
  runtime_session_not_found: "this daemon does not serve it (no registration for it)",
  runtime_unavailable: "the runtime cannot be reached now (it is starting, or its process ended)",
  runtime_generation_stale: "the session moved on meanwhile (another tab or client sent a turn " +
    "or reconnected it)",
  runtime_identity_mismatch: "the session belongs to another runtime or workspace",
  runtime_busy: "the runtime is busy with another request; try again in a moment",
  runtime_turn_running: "another turn of this session is running",
  runtime_turn_ambiguous: "an earlier turn's outcome is not known",
  runtime_turn_unresolved: "an earlier turn of this session is not settled yet",
  runtime_error: "the runtime failed",
  interaction_stale: "that request is no longer pending (answered, or the agent moved on)",
  interaction_answered: "that request was answered already",
  question_stale_or_invalid: "that question is no longer pending (answered, skipped, or the " +
    "agent moved on)",
  desktop_token_required: "this link's token is no longer the daemon's (it was started again " +
    "with a new one): open the link it printed",
  session_host_unavailable: "the daemon's session host is not available",
  database_unavailable: "the daemon's storage is full or unavailable: nothing was saved. Free " +
    "disk space where the daemon keeps its state, then try again",
  acp_timeout: "the agent did not answer in time",
  acp_process: "the agent's process ended",
  acp_protocol: "the agent or its model refused the request (check the runtime's model " +
    "configuration)",
  acp_canceled: "the agent stopped the turn",
  acp_rejected: "the agent refused the request",
  acp_permission_denied: "a permission was refused",
  acp_resume_unavailable: "the agent cannot resume this session's conversation",
  acp_runtime_unsupported: "this runtime cannot do that",
  acp_protocol_unsupported: "the agent speaks a version of its protocol the daemon does not",
  acp_capability_unavailable: "the agent does not offer that",
  acp_image_unsupported: "the agent does not take images",
  acp_attachments_invalid: "an attachment was refused",
  acp_frame_bounds: "the agent sent a message larger than the daemon takes",
  progress_persistence_failed: "the daemon's storage is full or unavailable: the turn could " +
    "not be saved. Free disk space where the daemon keeps its state",
};

// A session the daemon keeps no record of: one started after the backup its database was
// restored from (or one of another daemon's).
export const kSessionGone = "The daemon keeps no record of this session: its database may have " +
  "been restored from a backup older than the session. Start a new session (New session, or a " +
  "goal) to go on.";

// An HTTP status the daemon answered without a code of its own, in words.
export function statusWords(status) {
  if (status === 400) return "the daemon did not take the request as the page sent it";
  if (status === 401) return "the daemon refused this link's token (it was started again with " +
    "a new one): open the link it printed";
  if (status === 403) return "the daemon refused the request: it did not come from its own page " +
    "on its own address";
  if (status === 404) return "the daemon does not know it (it may be another daemon's, or newer " +
    "than its restored database)";
  if (status === 409) return "it conflicts with what the daemon holds now (another tab or " +
    "client changed it, or its database was restored)";
  if (status === 413) return "it is larger than the daemon takes";
  if (status === 429 || status === 503) return "the daemon is busy; try again in a moment";
  if (status >= 500) return "the daemon failed to do it";
  return "the daemon refused it";
}

// The words of a code, or "" for one the page has no words for.
export function codeWords(code) {
  return typeof code === "string" && Object.prototype.hasOwnProperty.call(kCodeWords, code)
    ? kCodeWords[code] : "";
}

// A code whose causes the daemon's detail tells apart, in words by code and detail: a lease that
// another connect replaced is stale where the turn routes check it.
const kDetailWords = {
  runtime_lease_expired: { "The runtime lease is stale.": kCodeWords.runtime_lease_mismatch },
};

// The words of a refusal: ours for its code (and detail, where that tells causes apart), else the
// daemon's own detail, else the status's. No code and no status number is shown.
export function refusalWords(answer) {
  const b = (answer && answer.body) || {};
  // A detail that names a code in parentheses ("... (runtime_error)") is shown without it.
  const detail = typeof b.detail === "string"
    ? b.detail.replace(/\s*\([a-z][a-z0-9]*(_[a-z0-9]+)+\)\s*\.?\s*$/, "").trim() : "";
  const byDetail = typeof b.code === "string" &&
      Object.prototype.hasOwnProperty.call(kDetailWords, b.code) &&
      Object.prototype.hasOwnProperty.call(kDetailWords[b.code], detail)
    ? kDetailWords[b.code][detail] : "";
  const words = byDetail || codeWords(b.code) || detail || statusWords(answer ? answer.status : 0);
  return words.charAt(0).toUpperCase() + words.slice(1) + (/[.!?]$/.test(words) ? "" : ".");
}

// A rule a runtime keeps lives on in its running agent too: taken out of its file, it holds until
// the agent starts again.
export const kRuleStays = "The running agent keeps the rule until it starts again: deleting it " +
  "from that file takes it back only after Disconnect and Connect, which start the runtime again.";

// What one choice of a permission does and where the runtime keeps it, as far as the page knows
// it: a rule that a runtime writes into the workspace or the user's settings is named as such.
export function optionWords(hostId, option) {
  const id = (option && option.id) || "";
  const kind = (option && option.kind) || "";
  if (id === "proceed_always_project") {
    return "Qwen Code writes a rule into this workspace's .qwen/settings.json (a file in your " +
      "project, which the daemon cannot stop): from then on this tool runs in this project " +
      "without asking, in every session. " + kRuleStays;
  }
  if (id === "proceed_always_user") {
    return "Qwen Code writes a rule into your own ~/.qwen/settings.json: from then on this tool " +
      "runs without asking, in every project of yours. " + kRuleStays;
  }
  if (id === "proceed_once_and_switch_to_default") {
    return "Lets this call run, and switches the runtime to its Default mode, which asks before " +
      "each tool.";
  }
  if (kind === "allow_once") return "Lets this one call run; the next one asks again. Nothing is kept.";
  if (kind === "reject_once") return "Refuses this call; the agent is told, and the turn goes on.";
  if (kind === "allow_always") {
    return "Lets this call and later ones like it run without asking; the runtime keeps that " +
      "rule where it keeps its own settings. " + kRuleStays;
  }
  if (kind === "reject_always") {
    return "Refuses this call and later ones like it; the runtime keeps that rule where it " +
      "keeps its own settings. " + kRuleStays;
  }
  return "";
}

// A permission's choices in a safe order: the ones for this call alone first (allow, then
// refuse), then those the runtime keeps for later calls; the agent's order within each.
export function safeOrder(options) {
  const rank = (o) => ({ allow_once: 0, reject_once: 1, allow_always: 2, reject_always: 3 })[
    (o && o.kind) || ""] ?? 4;
  return (options || []).map((o, i) => ({ o, i }))
    .sort((a, b) => rank(a.o) - rank(b.o) || a.i - b.i).map((x) => x.o);
}

// Whether a permission's choice is kept beyond this call.
export function keptForLater(option) {
  return /_always$/.test((option && option.kind) || "");
}

// What a running turn waits on in a mode that checks each tool call first, said after the
// running turn's words: Qwen Code's Auto sends each pending call with the whole conversation to
// its model (a request of its own, not streamed) and waits for the full answer before it runs
// the call or asks; the call's row shows meanwhile, nothing else reaches the daemon.
const kModeCheckWords = new Map([
  ["qwen_code:auto", " In Auto, Qwen Code asks its model whether each tool call may run before " +
    "it runs the call or asks you: a request of its own, which can take as long as a reply."],
]);

export function modeCheckWords(hostId, mode) {
  return kModeCheckWords.get(hostId + ":" + mode) || "";
}

// The turn's status line while the agent waits on the user.
export const kWaitingWords = {
  question: "The agent waits for your answer to its question below.",
  permission: "The agent waits for your permission below.",
};

// Where a question card went without an answer from this tab, by what the turn's read said
// then: the turn runs on (its agent gave the question up, or another tab or client answered it;
// the daemon lists neither), is being cancelled, or ended.
export const kQuestionGoneWords = {
  running: "The agent stopped waiting for this answer (or another tab answered it). Its turn " +
    "goes on without an answer from here.",
  stopping: "The turn is being cancelled, so the agent no longer waits for this answer.",
  ended: "The agent's turn ended before this question was answered.",
  unknown: "The agent no longer waits for this answer.",
};

// How long a runtime's agent itself waits for the answer to a question, where it stops before
// the daemon does, as measured (Qwen Code 0.23.4 ended its wait 600.7 s after the question
// showed with the page open, 600.8 s with it closed): said on the question's card. Qwen Code is
// the one runtime offered the daemon's ask-user tool.
export const kQuestionWaitWords = {
  qwen_code: "Qwen Code waits 10 minutes for your answer, whether this page stays open or not; " +
    "the turn then goes on without it.",
};
// The same waits in milliseconds, counted from when the agent asked (its call's own time-out).
export const kQuestionWaitMs = { qwen_code: 600000 };

// Where a card went once the agent's own wait was over (its time-out, measured from when it
// asked): said in its place, whatever the turn did next.
export function questionTimedOutWords(hostId) {
  const bound = kQuestionWaitMs[hostId];
  return bound ? "The agent stopped waiting for this answer: the " + bound / 60000 + " minutes " +
    "it waits from when it asked were over, and its turn went on without it." : "";
}

// What a question's card says of the agent's wait, for a question that had waited waitedMs
// when the card showed: the plain words, and where it waited a minute or more before (its card
// showed late) until when the agent still waits, by the clock.
export function questionWaitWords(hostId, waitedMs) {
  const plain = kQuestionWaitWords[hostId] || "";
  const bound = kQuestionWaitMs[hostId];
  if (!plain || !bound || typeof waitedMs !== "number" || waitedMs < 60000) return plain;
  const minutes = Math.floor(waitedMs / 60000);
  const asked = minutes === 1 ? "1 minute" : minutes + " minutes";
  const left = bound - waitedMs;
  if (left <= 0) {
    return plain + " It asked " + asked + " before this card showed, so the agent may have " +
      "stopped waiting already.";
  }
  const until = new Date(Date.now() + left).toLocaleTimeString([], { hour: "2-digit",
                                                                    minute: "2-digit" });
  // By the minute alone, the clock reads as over in its last minute: how long is left says it.
  const leftMinutes = Math.floor(left / 60000);
  const after = leftMinutes < 1 ? "less than a minute after this card showed"
    : "at least " + leftMinutes + (leftMinutes === 1 ? " minute" : " minutes") +
      " after this card showed";
  return plain + " It asked " + asked + " before this card showed: it waits until about " +
    until + ", " + after + ".";
}
