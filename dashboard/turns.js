// A turn: sent, followed through its event stream to its end, its activity (tool calls with
// the permission answers) and outcome; cancel; a fresh conversation where it cannot resume.
import { activityRows, showTasks, toolRows } from "./activity.js";
import {
  host, hostHeaders, newKey, ok, readEvents, refusal, sessionGone, turnPath,
} from "./api.js";
import { refreshCookies } from "./cookies.js";
import {
  forgetTurn, kElsewhere, noteEnded, noteSent, readSessionTurns, runningUnnamed, showTranscript,
  turnsOf,
} from "./transcript.js";
import { keepPending, pendingHint, pendingTurn, settled } from "./pending.js";
import {
  $, el, kTurnKey, load, putDraft, save, state, tell, updateSend, wire,
} from "./state.js";
import { codeWords, kSessionGone, kWaitingWords, modeCheckWords } from "./words.js";

export function clearTurnView() {
  state.tasks = [];
  state.shown = "";
  $("reply").textContent = "";
  $("tasks").textContent = "";
  $("interactions").textContent = "";
  $("questions").textContent = "";
  state.waiting = "";
  $("questions").dataset.ids = "";
  $("outcome").textContent = "";
  $("outcome").dataset.kind = "";
  $("turn-state").textContent = "";
  $("turn-note").textContent = "";
  $("fresh").hidden = true;
  showPrompt(null);
}

// The prompt of the turn on screen, above its reply (null: none shown).
export function showPrompt(input) {
  const line = $("current-prompt");
  line.textContent = "";
  line.hidden = input === null || input === undefined;
  if (line.hidden) return;
  line.appendChild(el("span", "muted", "You: "));
  line.appendChild(input ? el("span", "turn-input", input)
    : el("span", "turn-input turn-elsewhere", kElsewhere));
}

export function generationOf(session) {
  const g = load("dashboardGeneration:" + session);
  return typeof g === "number" ? g : 0;
}

export function setTurn(turn) {
  if (!turn || !state.turn || state.turn.key !== turn.key) {
    const kept = load("dashboardActivity");
    state.activity = turn && kept && kept.length && kept[0].turn === turn.key ? kept : [];
  }
  if (!turn || !state.turn || state.turn.key !== turn.key) state.phase = null;
  state.turn = turn;
  save("dashboardTurn", turn);
  $("cancel").disabled = !turn;
  updateSend();
}

export async function send() {
  const input = $("prompt").value.trim();
  if (!input || !state.lease || !state.session || state.turn || state.sending ||
      state.connecting || state.otherRuntime) {
    return;
  }
  // Send stays disabled from the click to the turn's end: a second prompt is never posted
  // while one is on its way or running.
  state.sending = true;
  $("send").disabled = true;
  try {
    clearTurnView();
    $("session-state").textContent = "";
    showTranscriptOf(state.session);
    const key = newKey("turn");
    await post({ session: state.session, key: key, input: input }, false);
  } finally {
    state.sending = false;
    updateSend();
  }
}

// Posts the turn (after a stale generation, once more at the session's current one). The
// request is kept until the daemon answers it (see pending.js); body, when given, is a request
// posted before and left unanswered, sent again as it was.
export async function post(turn, retried, body) {
  const again = !!body;
  if (!body) {
    body = { idempotency_key: turn.key, input: turn.input,
             expected_generation: generationOf(turn.session) };
    if ($("model").value) body.model = $("model").value;
    const mode = wire.turnMode();
    if (mode) body.mode = mode;
    turn.check = modeCheckWords(state.lease.host, mode);
  }
  const hostId = state.lease.host;
  $("turn-state").textContent = again ? "Sending the unanswered turn again…" : "Sending…";
  keepPending(turn.session, hostId, turn.key, body);
  try {
    const posted = await host("/v2/sessions/" + encodeURIComponent(turn.session) + "/turns", "POST",
                              hostId, state.lease, body, { "Prefer": "respond-async" });
    settled(turn.key);
    if (!ok(posted)) {
      if (!again && !retried && posted.status === 409 && await readGeneration(turn.session)) {
        return post(turn, true);
      }
      $("turn-state").textContent = "";
      showOutcome(turn.key, "refused", await refusedWords(turn, posted));
      return;
    }
    // The prompt sent leaves its session's box (the box of a session picked meanwhile keeps its
    // own text).
    if (!again) putDraft(turn.session, "", true);
    // What was said of the turns before (a failure line among it) is not this turn's.
    showOutcome(turn.key, "", "");
    $("fresh").hidden = true;
    showPrompt(turn.input);
    noteSent(turn.session, turn.key, turn.input, hostId);
    sentHere(turn.key);
    state.shown = turn.key;
    setTurn(turn);
    showTranscriptOf(turn.session);
    wire.sessionsChanged();
    showProgress(posted.body.progress);
    follow();
  } catch (err) {
    wire.failed(err, $("turn-state"));
  }
}

// A turn this page posted and got no answer for (the daemon stopped, or the page reloaded,
// before its 202), as this origin kept it: once the page holds a lease on its runtime, shown as
// ended when the daemon ended it, else sent again under its key (the daemon accepts it or
// replays what it accepted). A turn only the cookie names is no request of this origin's: it is
// looked for among the session's running turns (findRunning), never sent or cancelled.
export async function settlePending() {
  const p = pendingTurn();
  if (!p || !state.lease || state.lease.host !== p.host || state.turn) return;
  const turn = { session: p.session, key: p.key, input: p.body.input };
  try {
    const read = await host(turnPath(turn), "GET", p.host, state.lease);
    const known = ok(read);
    const ended = known && read.body.status !== "pending" && read.body.status !== "accepted";
    if (ended) {
      // It ran to its end meanwhile: shown as the session's turn, as if the page had followed it.
      settled(p.key);
      noteSent(turn.session, turn.key, turn.input, p.host);
      if (state.session === turn.session) {
        clearTurnView();
        state.shown = turn.key;
        setTurn(turn);
        showPrompt(turn.input);
        await finish(turn);
      } else {
        noteEnded(turn.session, turn.key, endedOf(read.body));
      }
      return;
    }
    if (!known && read.status !== 404) return;
    if (state.session !== turn.session) clearTurnView();
    await post(turn, true, p.body);
  } catch (err) {
    wire.failed(err, $("turn-state"));
  }
}

// The words for a turn the daemon refused: one refused because another turn of the session runs
// says so, shows that turn where this page can follow it, and tells what to do.
async function refusedWords(turn, posted) {
  const code = posted.body && posted.body.code;
  if (posted.status === 404 && await sessionGone(turn.session)) {
    return "Not sent: " + kSessionGone.charAt(0).toLowerCase() + kSessionGone.slice(1) +
      " Your prompt stays in the prompt box.";
  }
  // The daemon names a running turn's refusal; an older daemon answered it as a stale generation.
  if (posted.status !== 409 || (code !== "runtime_turn_running" &&
                                 code !== "runtime_generation_stale")) {
    return "Not sent: " + refusal(posted);
  }
  const next = " Your prompt stays in the prompt box: send it again once that turn has ended.";
  if (await findRunning(turn.session)) {
    return "Not sent: another turn of this session is running (sent from another tab or link " +
      "of the daemon); it is shown here, with its questions. Wait for it to end, or Cancel it." +
      next;
  }
  try {
    await readSessionTurns(turn.session);
  } catch (err) {
    // The words below without the daemon's list.
  }
  if (runningUnnamed(turn.session)) {
    return "Not sent: another turn of this session is running, sent from another browser or " +
      "client (this page does not hold its key, so it cannot show it). Wait for it to end, or " +
      "cancel it where it was sent." + next;
  }
  return "Not sent: the session's state changed meanwhile (" + refusal(posted) + "). Send the " +
    "prompt again.";
}

// The turns this tab sent (its session storage, which no other tab or page reads or writes),
// the latest few: a turn followed again after a reload is told as this tab's own.
const kSentHere = "dashboardSentHere";
function sentHere(key) {
  const kept = load(kSentHere);
  const keys = Array.isArray(kept) ? kept.filter((k) => kTurnKey.test(k) && k !== key) : [];
  save(kSentHere, keys.concat([key]).slice(-16));
}
function wasSentHere(key) {
  const kept = load(kSentHere);
  return Array.isArray(kept) && kept.includes(key);
}

// Looks among the session's turns that this page names and has not seen end (sent from another
// tab or link of the daemon) and running (a key the daemon named to this tab's lease) for one
// the daemon still runs, and follows it here, with its permissions and questions. True if so.
export async function findRunning(session, running) {
  if (!state.lease || !session || state.turn) return false;
  const lease = state.lease;
  await refreshCookies();
  // A turn this origin kept the request of is settlePending's to send again, not one to follow.
  const own = pendingTurn();
  const candidates = turnsOf(session).filter((t) => !t.outcome && t.host === lease.host &&
                                                   (!own || own.key !== t.key))
    .reverse().map((t) => ({ key: t.key, input: t.input, hinted: false }));
  const named = running && !candidates.some((c) => c.key === running) && own?.key !== running;
  if (named) candidates.push({ key: running, input: "", hinted: false });
  const hint = pendingHint();
  if (hint && hint.session === session && hint.host === lease.host &&
      (!own || own.key !== hint.key) && !candidates.some((c) => c.key === hint.key)) {
    candidates.unshift({ key: hint.key, input: "", hinted: true });
  }
  for (const c of candidates) {
    const turn = { session: session, key: c.key, input: c.input || "" };
    const read = await host(turnPath(turn), "GET", lease.host, lease);
    if (!ok(read)) {
      if (c.hinted && read.status === 404) settled(c.key);
      continue;
    }
    const ended = endedOf(read.body);
    if (c.hinted) {
      settled(c.key);
      noteSent(session, c.key, "", lease.host);
      // The daemon's list of the session then names it by its key.
      await readSessionTurns(session);
    }
    if (ended) {
      noteEnded(session, c.key, ended);
      continue;
    }
    if (state.turn || state.session !== session || state.lease !== lease) return false;
    clearTurnView();
    state.shown = c.key;
    setTurn(turn);
    showPrompt(turn.input);
    showTranscriptOf(session);
    $("turn-note").textContent = c.hinted
      ? "A turn posted from an earlier link of the daemon, left without its answer there, runs " +
        "in this session: it is followed here (Cancel stops it)."
      : wasSentHere(c.key)
        ? "This tab's turn runs on: it is followed here again, with its permissions and " +
          "questions."
        : "A turn of this session sent from another tab or link runs: it is followed here, " +
          "with its permissions and questions.";
    if (read.body.progress) showProgress(read.body.progress);
    follow();
    return true;
  }
  if (state.session === session) showTranscriptOf(session);
  return false;
}

// The session's current generation, from its runtime record; false when there is none.
export async function readGeneration(session) {
  const read = await host("/v2/sessions/" + encodeURIComponent(session) + "/runtime", "GET",
                          state.lease.host, state.lease);
  if (!ok(read) || typeof read.body.generation !== "number") return false;
  if (read.body.generation === generationOf(session)) return false;
  save("dashboardGeneration:" + session, read.body.generation);
  return true;
}

// The words of each phase a running turn's progress names; the outcome line says how a turn
// ended (a failed one too).
export const kPhases = {
  admitted: "Accepted; the agent is being prepared…",
  preparing: "Preparing the agent…",
  preparation_retryable: "Preparing the agent (its preparation is tried again)…",
  stopping: "Stopping the turn…",
  running: "The agent is working…",
  compacting_context: "The agent is compacting its context to go on…",
  interaction_answered: "Your answer went to the agent; it is working…",
  switch_target_prepare: "Preparing the runtime the session moves to…",
  completed: "Ended; reading its outcome…",
  failed: "Ended; reading its outcome…",
  interrupted: "Stopped; reading its outcome…",
};

// The words of a phase: a phase with none of its own reads as the agent at work, never as its
// code.
export function phaseWords(phase) {
  if (typeof phase !== "string" || !phase) return "";
  return Object.prototype.hasOwnProperty.call(kPhases, phase) ? kPhases[phase]
    : "The agent is working…";
}

export function showProgress(progress) {
  if (!progress) return;
  if (typeof progress.assistant_text === "string") $("reply").textContent = progress.assistant_text;
  state.phase = { phase: progress.phase, cancel: !!progress.cancel_requested };
  showTurnState();
  showTasks(progress);
}

// The running turn's status line: what the agent waits on while a card of this tab asks the
// user, else its phase's words.
export function showTurnState() {
  if (!state.turn || (!state.phase && !state.waiting)) return;
  // A tab that let the lease go follows the turn no more: its line says so, and no later read
  // of what the session waits on makes it say the agent is at work here.
  if (!state.lease) return;
  const { phase, cancel } = state.phase || { phase: "running", cancel: false };
  const waiting = phase !== "stopping" && Object.prototype.hasOwnProperty.call(kWaitingWords,
                                                                              state.waiting)
    ? kWaitingWords[state.waiting] : "";
  const check = phase === "running" && typeof state.turn.check === "string" ? state.turn.check : "";
  // Its permissions wait behind another session's card (the line above the prompt names it).
  const behind = phase === "running" && !waiting && state.behind.length
    ? " Any permission it asks waits behind another session's card (the line above says which)."
    : "";
  // A session's first turn, before anything of it shows: the runtime opens the session's
  // conversation first (OpenCode, KiloCode and Gemini CLI took 8 to 11 s there).
  const first = phase === "running" && !waiting && !$("reply").textContent && !state.tasks.length &&
    !turnsOf(state.turn.session).some((t) => t.key !== state.turn.key)
    ? " This is the session's first turn: the runtime starts its conversation first, which can " +
      "take about 10 seconds before anything shows."
    : "";
  $("turn-state").textContent = (waiting || phaseWords(phase) + (behind || check || first)) +
    (cancel && phase !== "stopping" ? " (cancel requested)" : "");
}

// Follows the turn's events to their end (a reconnect event is followed again from its cursor),
// asking for the agent's pending requests meanwhile; then reads the turn's outcome.
export async function follow() {
  if (!state.turn || state.following || !state.lease) return;
  const turn = state.turn;
  state.following = true;
  const id = ++state.follows;
  const left = () => state.follows !== id;
  wire.watchHealth();
  wire.turnFollowed();
  let cursor = 0;
  let ended = false;
  try {
    while (!ended) {
      if (!state.lease) {
        leaseLost();
        return;
      }
      const controller = new AbortController();
      state.abort = controller;
      const again = { reconnect: false };
      const read = await readEvents("/session-host-api" + turnPath(turn) + "/events?after=" + cursor,
        hostHeaders(state.lease.host, state.lease), (name, data, id) => {
          if (id && /^\d+$/.test(id)) cursor = Number(id);
          if (name === "progress") {
            if (data && typeof data.cursor === "number") cursor = data.cursor;
            showProgress(data);
          } else if (name === "reconcile") {
            ended = true;
          } else if (name === "reconnect") {
            if (data && typeof data.cursor === "number") cursor = data.cursor;
            again.reconnect = true;
          }
        }, controller.signal);
      if (left()) return;
      if (read.status !== 200) {
        if (read.status === 0) return;
        if (read.body && /lease/.test(read.body.code || "")) {
          const held = state.lease;
          await wire.leaseRefused();
          if (!state.lease || state.lease.lease_id !== held.lease_id) {
            leaseLost();
            return;
          }
        }
        tell($("turn-state"), "The turn's events: " + refusal(read), true);
        break;
      }
      if (!ended && !again.reconnect) {
        // The stream ended without its last event: read the turn to see where it is.
        ended = await turnEnded(turn);
        if (left()) return;
      }
    }
    await finish(turn);
  } catch (err) {
    if (!left()) wire.failed(err, $("turn-state"));
  } finally {
    if (!left()) {
      state.following = false;
      state.abort = null;
    }
  }
}

// The tab follows the picked session's turn: a running turn of another session goes on at the
// daemon, left here (its stream stops, its cards go with the view), and is followed again, with
// its questions and permissions, once its session is picked again (findRunning).
export function leaveTurn() {
  if (!state.turn) return;
  state.follows += 1;
  if (state.abort) state.abort.abort();
  state.abort = null;
  state.following = false;
  wire.turnEnding();
  setTurn(null);
}

export async function turnEnded(turn) {
  const read = await host(turnPath(turn), "GET", state.lease.host, state.lease);
  return ok(read) && read.body.status !== "pending" && read.body.status !== "accepted";
}

export function outcomeText(read) {
  const t = read.turn || {};
  const status = t.status || read.status;
  const reason = t.failure_classification || t.reason_code || t.reason || "";
  if (read.status === "ambiguous" || status === "ambiguous") {
    return ["ambiguous", "The outcome is ambiguous: the agent may have acted before the daemon " +
            "lost track of the turn. Check the workspace, then send the prompt again as a new " +
            "turn if it still needs doing."];
  }
  if (status === "completed") return ["completed", "Completed."];
  // Interrupted with no cancel asked for: the daemon stopped (or crashed) while the turn ran.
  if (status === "interrupted" && read.progress && read.progress.cancel_requested === false) {
    return ["cancelled", "Interrupted: the daemon stopped while the turn ran (what the agent " +
            "wrote until then is kept). The session is ready for the next prompt."];
  }
  if (status === "interrupted" || status === "cancelled") {
    return ["cancelled", "Cancelled" + (codeWords(reason) ? ": " + codeWords(reason) : "") +
            ". The session is ready for the next prompt."];
  }
  if (status === "failed" && reason === "acp_canceled") {
    return ["cancelled", "Cancelled: " + codeWords(reason) + ". Send the next prompt when ready."];
  }
  if (status === "failed") {
    let next = "Send the prompt again, or reconnect the runtime if it keeps failing.";
    if (reason === "acp_process") next = "Connect the runtime again, then send the prompt again.";
    if (reason === "acp_protocol") next = "";
    if (reason === "acp_resume_unavailable") next = "";
    if (reason === "progress_persistence_failed") next = "Then send the prompt again.";
    return ["failed", "Failed" + (codeWords(reason) ? ": " + codeWords(reason) : "") + "." +
            (next ? " " + next : "")];
  }
  return [status || "unknown", "Ended: " + (status || "unknown")];
}

// This tab let its lease go (another tab or client took the runtime, or it lapsed): a turn it
// follows is left at once (the stream stops, its cards go), followed again once it holds one.
export function leaseGone() {
  if (!state.turn) return;
  if (state.abort) state.abort.abort();
  leaseLost();
}

function leaseLost() {
  wire.turnEnding();
  // Its permissions and questions are answered where the lease is now: no card stays here that
  // could only be refused.
  $("interactions").textContent = "";
  $("interactions").dataset.ids = "";
  $("questions").textContent = "";
  $("questions").dataset.ids = "";
  state.waiting = "";
  // A line of the turn as this tab followed it says nothing true any more.
  $("turn-note").textContent = "";
  tell($("turn-state"), "This tab no longer holds the runtime's lease (the Runtime line says " +
       "why), so it stopped following the turn; its permissions and questions are answered " +
       "where the runtime is held now. Connect the runtime to follow it again and read its " +
       "outcome.", true);
}

export async function finish(turn) {
  wire.turnEnding();
  if (!state.lease) {
    leaseLost();
    return;
  }
  const held = state.lease;
  const read = await host(turnPath(turn), "GET", held.host, held);
  if (!ok(read) && read.body && /lease/.test(read.body.code || "")) {
    await wire.leaseRefused();
    if (!state.lease || state.lease.lease_id !== held.lease_id) {
      leaseLost();
      return;
    }
  }
  if (!ok(read)) {
    showOutcome(turn.key, "refused", "The turn could not be read: " + refusal(read));
    return;
  }
  const body = read.body;
  if (body.session && typeof body.session.generation === "number") {
    save("dashboardGeneration:" + turn.session, body.session.generation);
  }
  // What the agent streamed before the turn ended: a turn its agent's death cut keeps it, even
  // where the turn's read has none.
  const streamed = $("reply").textContent;
  if (body.progress) showProgress(body.progress);
  const [kind, text] = outcomeText(body);
  $("reply").textContent = replyOf(body) || (kind === "completed" ? "" : streamed);
  if (body.progress) showTasks(body.progress, true);
  showOutcome(turn.key, kind, text);
  noteEnded(turn.session, turn.key, {
    reply: $("reply").textContent, outcome: text, kind: kind,
    tools: activityRows(turn.key),
  });
  state.shown = turn.key;
  showPrompt(turn.input);
  showTranscriptOf(turn.session);
  $("turn-state").textContent = "";
  $("turn-note").textContent = "";
  $("interactions").textContent = "";
  // A question card still shown says in its place that the turn ended without its answer.
  wire.questionsEnded();
  state.waiting = "";
  const reason = body.turn && body.turn.failure_classification;
  $("fresh").hidden = reason !== "acp_resume_unavailable";
  state.lastInput = turn.input;
  save("dashboardLastInput", turn.input);
  // A turn that failed gives its prompt back to the prompt box (unless another is typed there),
  // to send again as it was.
  if (kind === "failed" || kind === "ambiguous") putDraft(turn.session, turn.input, false);
  setTurn(null);
  // The agent's process ended with the turn: the Runtime panel reads the runtime again (the
  // daemon answers that it is not connected).
  if (reason === "acp_process") await wire.leaseRefused();
  await wire.turnEnded();
}

// The agent's reply as a turn read carries it. A failed turn whose reply is only the daemon's
// words for the failure (it names its reason) has none: the outcome line says it, once.
export function replyOf(body) {
  const recorded = body.turn && Array.isArray(body.turn.assistant_text)
    ? body.turn.assistant_text.join("") : "";
  // A turn the daemon's stop ended has no text in its record: what it streamed is its progress's.
  const reply = recorded || (body.progress && typeof body.progress.assistant_text === "string"
    ? body.progress.assistant_text : "");
  const t = body.turn || {};
  const reason = t.failure_classification || "";
  if (t.status === "failed" && reason && reply.includes("(" + reason + ")") &&
      reply.length < 400) {
    return "";
  }
  return reply;
}

// What a turn read says a turn ended with, for the transcript; none while it runs.
export function endedOf(body) {
  if (!body || body.status === "pending" || body.status === "accepted") return null;
  const [kind, text] = outcomeText(body);
  return { reply: replyOf(body), outcome: text, kind: kind, tools: toolRows(body.progress, true) };
}

export function showTranscriptOf(session) {
  showTranscript($("transcript"), session, state.shown);
}

// The session's earlier turns that this page has not seen end (on another link of the daemon,
// none of them), read back from the daemon's turn read in order while the page holds a lease on
// the runtime they ran on, and kept as they ended. A turn the daemon does not know (a restored
// database) leaves the list.
export async function catchUpTranscript(session) {
  if (!state.lease || !session) return;
  const lease = state.lease;
  const open = turnsOf(session).filter((t) => !t.outcome && t.host === lease.host &&
                                               (!state.turn || state.turn.key !== t.key));
  for (const t of open) {
    const read = await host(turnPath({ session: session, key: t.key }), "GET", lease.host, lease);
    if (read.status === 404) forgetTurn(t.key);
    const ended = ok(read) ? endedOf(read.body) : null;
    if (ended) noteEnded(session, t.key, ended);
    if (state.session === session) showTranscriptOf(session);
  }
  if (state.session === session) showTranscriptOf(session);
}

// The outcome line of the turn key.
export function showOutcome(key, kind, text) {
  const line = $("outcome");
  line.dataset.kind = kind;
  line.dataset.turn = key;
  line.textContent = text;
}

export async function cancel() {
  if (!state.turn || !state.lease) return;
  const turn = state.turn;
  try {
    const read = await host(turnPath(turn), "GET", state.lease.host, state.lease);
    const generation = ok(read) && read.body.session ? read.body.session.generation
      : generationOf(turn.session);
    const done = await host(turnPath(turn) + "/cancel", "POST", state.lease.host, state.lease,
                            { expected_generation: generation });
    tell($("turn-state"), ok(done) ? "Cancelling…" : "Not cancelled: " + refusal(done), !ok(done));
  } catch (err) {
    wire.failed(err, $("turn-state"));
  }
}

// After "acp_resume_unavailable": the session continues in a fresh conversation of the agent,
// and the last prompt goes again.
export async function continueFresh() {
  if (!state.lease || !state.session) return;
  const session = state.session;
  try {
    await readGeneration(session);
    const done = await host("/v2/sessions/" + encodeURIComponent(session) + "/reconnect", "POST",
      state.lease.host, state.lease,
      { expected_generation: generationOf(session), idempotency_key: newKey("reconnect"),
        replace_native_session: true });
    if (!ok(done)) {
      showOutcome(newKey("reconnect"), "refused", "Not reconnected: " + refusal(done));
      return;
    }
    if (typeof done.body.generation === "number") {
      save("dashboardGeneration:" + session, done.body.generation);
    }
    $("fresh").hidden = true;
    const input = load("dashboardLastInput") || "";
    if (input) await post({ session: session, key: newKey("turn"), input: input }, false);
  } catch (err) {
    wire.failed(err, $("outcome"));
  }
}
