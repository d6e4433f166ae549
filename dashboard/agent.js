// The page's agent side: connects a runtime (a lease renewed while the page is open), starts and
// picks sessions, runs turns and follows their event streams, answers the agent's permissions
// and questions, and shows the session's memories and checkpoints.
//
// Everything an agent, a model or a user wrote is put in the page as text (textContent), never
// parsed as markup. The tab keeps its lease, its selected session and its running turn in its
// session storage, so a reload picks the turn up where it was.
import {
  Unavailable, bridge, host, hostHeaders, newKey, ok, readEvents, refusal, token,
} from "./api.js";
import { fillHosts, knownHost, labelOf } from "./hosts.js";
import { initModels, showModels as listModels } from "./models.js";
import { noteEnded, noteSent, showTranscript, turnsOf } from "./transcript.js";
import { sessionLabel } from "./sessions.js";

const kSessionId = /^[A-Za-z0-9._:-]{8,160}$/;
const kTurnKey = /^turn-[0-9a-f-]{36}$/;
const kRenewMs = 15000;      // a lease lasts 60 s
const kHealthMs = 2000;      // how often a watching page asks whether the daemon is there
const kInteractionsMs = 1000;

const state = {
  lease: null,          // { host, lease_id, generation, models }
  session: "",
  turn: null,           // { session, key, input }
  following: false,
  down: false,
  renewTimer: 0,
  healthTimer: 0,
  interactionTimer: 0,
  abort: null,
  tasks: [],            // the turn's tool calls as its progress last carried them
  activity: [],         // the permissions and questions the turn asked, with their answers
  sending: false,       // a prompt on its way to the daemon
  shown: "",            // the turn key on screen (the transcript lists the session's others)
  asking: null,         // the answers given with an ask-user permission, for its question
};

function $(id) {
  return document.getElementById(id);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function save(name, value) {
  if (value === null || value === undefined) window.sessionStorage.removeItem(name);
  else window.sessionStorage.setItem(name, JSON.stringify(value));
}

function load(name) {
  try {
    return JSON.parse(window.sessionStorage.getItem(name) || "null");
  } catch (err) {
    return null;
  }
}

// ---- The daemon's presence ----

function setDaemon(kind, text) {
  const line = $("daemon");
  line.dataset.state = kind;
  line.textContent = text;
}

function watching() {
  return state.lease !== null || state.session !== "" || state.following || state.down;
}

// Once the page holds a lease or has a session picked (or has lost the daemon), it asks for the
// daemon's health every few seconds, so a stop shows without a click.
function watchHealth() {
  if (state.healthTimer || !watching()) return;
  state.healthTimer = window.setTimeout(async () => {
    state.healthTimer = 0;
    await probe();
    watchHealth();
  }, kHealthMs);
}

async function probe() {
  let answered = false;
  try {
    const r = await fetch("/health", { headers: { "X-Vantorel-Desktop-Token": token() },
                                       credentials: "same-origin" });
    answered = r.status === 200;
  } catch (err) {
    answered = false;
  }
  if (!answered) {
    lost();
    return false;
  }
  if (state.down) await back();
  return true;
}

function lost() {
  if (!state.down) {
    state.down = true;
    $("prompt-controls").disabled = true;
    if (state.lease) showRuntime(labelOf(state.lease.host) + ": unknown while the daemon is away.");
    setDaemon("down", "The daemon is not answering: it stopped or its link changed. " +
              "The page waits for it on this link.");
  }
  watchHealth();
}

async function back() {
  state.down = false;
  setDaemon("up", "The daemon is back.");
  if (state.lease) await renew();
  if (state.session) await refreshContinuity();
  if (state.turn && !state.following) follow();
}

// Any request that found nobody listening.
function failed(err, where) {
  if (err instanceof Unavailable) {
    lost();
    return true;
  }
  if (where) where.textContent = err && err.message ? err.message : String(err);
  return false;
}

// ---- Runtimes ----

function showRuntime(text) {
  $("runtime-state").textContent = text;
}

function showModels() {
  listModels(state.lease ? state.lease.models || [] : [], fillModes);
  fillModes();
}

// The picked model's modes; the picked mode stays picked while the model offers it.
function fillModes() {
  const mode = $("mode");
  const picked = mode.value;
  mode.textContent = "";
  const none = el("option", "", "(runtime default)");
  none.value = "";
  mode.appendChild(none);
  if (!state.lease) return;
  const m = (state.lease.models || []).find((x) => x.id === $("model").value);
  if (!m) return;
  const options = Array.isArray(m.mode_options) && m.mode_options.length
    ? m.mode_options : (m.modes || []).map((id) => ({ id: id, label: id }));
  options.forEach((o) => {
    const option = el("option", "", o.label + (o.description ? " — " + o.description : ""));
    option.value = o.id;
    mode.appendChild(option);
  });
  if ([...mode.options].some((o) => o.value === picked)) mode.value = picked;
}

function keepLease(hostId, reply) {
  const r = reply.receipt || reply;
  const models = reply.models || (state.lease && state.lease.host === hostId ? state.lease.models : []);
  state.lease = { host: hostId, lease_id: r.lease_id, generation: r.generation, models: models };
  save("dashboardLease", state.lease);
}

function connected() {
  $("disconnect").disabled = !state.lease;
  $("prompt-controls").disabled = !(state.lease && state.session);
  if (state.lease) {
    $("host").value = state.lease.host;
    showRuntime(labelOf(state.lease.host) + ": connected (lease " +
                state.lease.lease_id.slice(0, 8) + "…, generation " + state.lease.generation + ").");
  }
  showModels();
  renewLater();
  watchHealth();
}

function dropLease(why) {
  state.lease = null;
  save("dashboardLease", null);
  window.clearTimeout(state.renewTimer);
  state.renewTimer = 0;
  showRuntime(why);
  connected();
}

function runtimeWords(answer, hostId) {
  const code = answer.body && answer.body.code;
  if (code === "runtime_not_connected") return labelOf(hostId) + ": not connected.";
  if (code === "runtime_session_not_found" || answer.status === 404) {
    return labelOf(hostId) + ": this daemon does not serve it (no registration for it).";
  }
  return labelOf(hostId) + ": " + refusal(answer);
}

async function connect() {
  const hostId = $("host").value;
  showRuntime("Connecting " + labelOf(hostId) + " (the runtime starts; this can take a while)…");
  $("runtime-controls").disabled = true;
  try {
    const up = await host("/v1/runtime", "POST", hostId, null, {});
    if (!ok(up)) {
      showRuntime(runtimeWords(up, hostId));
      return;
    }
    keepLease(hostId, up.body);
    connected();
  } catch (err) {
    failed(err, $("runtime-state"));
  } finally {
    $("runtime-controls").disabled = false;
  }
}

async function check() {
  const hostId = $("host").value;
  const lease = state.lease && state.lease.host === hostId ? state.lease : null;
  try {
    const read = await host("/v1/runtime", "GET", hostId, lease);
    if (!ok(read)) {
      if (lease) dropLease(runtimeWords(read, hostId));
      else showRuntime(runtimeWords(read, hostId));
      return;
    }
    showRuntime(labelOf(hostId) + ": " + (read.body.state || "connected") + ".");
    if (lease) {
      keepLease(hostId, read.body);
      connected();
    }
  } catch (err) {
    failed(err, $("runtime-state"));
  }
}

async function disconnect() {
  if (!state.lease) return;
  const lease = state.lease;
  try {
    const down = await host("/v1/runtime", "DELETE", lease.host, lease);
    if (!ok(down) && down.status !== 409) {
      showRuntime(runtimeWords(down, lease.host));
      return;
    }
    dropLease(labelOf(lease.host) + ": disconnected.");
  } catch (err) {
    failed(err, $("runtime-state"));
  }
}

// A GET of the runtime renews the lease.
async function renew() {
  if (!state.lease) return;
  const lease = state.lease;
  try {
    const read = await host("/v1/runtime", "GET", lease.host, lease);
    if (ok(read)) {
      keepLease(lease.host, read.body);
      connected();
    } else {
      dropLease(runtimeWords(read, lease.host) + " Connect it again.");
    }
  } catch (err) {
    failed(err, null);
  }
}

function renewLater() {
  window.clearTimeout(state.renewTimer);
  state.renewTimer = 0;
  if (!state.lease) return;
  state.renewTimer = window.setTimeout(async () => {
    state.renewTimer = 0;
    await renew();
    renewLater();
  }, kRenewMs);
}

// ---- Sessions ----

function knownSessions() {
  return typeof window.storedSessions === "function" ? window.storedSessions() : [];
}

// Each session the page opened, newest first, named by its goal, its runtime and its start.
function showSessions(fresh) {
  const list = $("sessions");
  list.textContent = "";
  knownSessions().slice().reverse().forEach((id) => {
    const item = el("li", id === state.session ? "picked" : "");
    const button = el("button", "link session-pick");
    button.type = "button";
    button.dataset.session = id;
    button.title = id;
    const goal = el("span", "session-goal", "…");
    const about = el("span", "session-about muted", "");
    button.appendChild(goal);
    button.appendChild(about);
    button.addEventListener("click", () => pick(id));
    item.appendChild(button);
    list.appendChild(item);
    sessionLabel(id, fresh === true).then((l) => {
      goal.textContent = l.goal || "No goal yet";
      goal.dataset.known = l.goal ? "true" : "false";
      about.textContent = [l.runtime || "no turn yet", l.started ? "started " + l.started : ""]
        .filter((t) => t).join(" · ");
    });
  });
}

async function newSession() {
  $("session-state").textContent = "Starting a session…";
  try {
    const created = await bridge("/v1/sessions", "POST", "", {}, newKey("session"));
    if (!ok(created)) {
      $("session-state").textContent = refusal(created);
      return;
    }
    const id = created.body.session.session.session_id;
    if (typeof window.keepSession === "function") window.keepSession(id);
    $("session-state").textContent = "Started a session.";
    await pick(id);
  } catch (err) {
    failed(err, $("session-state"));
  }
}

// A session the page did not start (one an HTTP API call named, such as the README's goal
// lines): listed once the bridge knows goals under it, so its goals join the goal list.
async function openSession() {
  const id = $("open-session").value.trim();
  const line = $("session-state");
  if (!kSessionId.test(id)) {
    line.textContent = "A session's id is 8 to 160 letters, digits, dots, colons, dashes or " +
      "underscores.";
    return;
  }
  try {
    const goals = await bridge("/v1/goals", "GET", id);
    if (!ok(goals) && goals.status !== 404) {
      line.textContent = refusal(goals);
      return;
    }
    if (!ok(goals) || !(goals.body.items || []).length) {
      line.textContent = "No goal is kept under the session " + id + ".";
      return;
    }
    $("open-session").value = "";
    if (typeof window.keepSession === "function") window.keepSession(id);
    if (typeof window.listGoals === "function") await window.listGoals();
    line.textContent = "Opened the session " + id + ".";
    await pick(id);
  } catch (err) {
    failed(err, line);
  }
}

async function pick(id) {
  if (state.session !== id) {
    state.session = id;
    save("dashboardSession", id);
    if (!state.turn || state.turn.session !== id) clearTurnView();
  }
  $("turn-session").textContent = id ? "in " + id : "";
  showSessions(false);
  showTranscriptOf(id);
  connected();
  watchHealth();
  await refreshContinuity();
  try {
    await catchUpTranscript(id);
  } catch (err) {
    failed(err, null);
  }
}

// ---- The session's goal and continuity ----

function criteriaOf(text) {
  return text.split(";").map((c) => c.trim()).filter((c) => c);
}

async function showSessionGoal() {
  const line = $("session-goal-state");
  const bind = $("bind-goal");
  if (!state.session) {
    line.textContent = "Pick or start a session.";
    bind.hidden = true;
    return;
  }
  const meta = await bridge("/v1/sessions/current/checkpoints", "GET", state.session);
  if (!ok(meta)) {
    line.textContent = refusal(meta);
    bind.hidden = true;
    return false;
  }
  const bound = meta.body.state === "bound" && !!meta.body.goal;
  if (!bound) {
    line.textContent = "This session has no goal yet: start one to bind it.";
    bind.hidden = false;
  } else {
    const goals = await bridge("/v1/goals", "GET", state.session);
    const goal = ok(goals) ? (goals.body.items || []).find((g) => g.goal_id === meta.body.goal.goalId)
      : null;
    line.textContent = "Goal: " + (goal ? goal.title : meta.body.goal.goalId) + " (" +
      meta.body.goal.status + ")";
    bind.hidden = true;
  }
  const list = $("checkpoints");
  list.textContent = "";
  (meta.body.checkpoints || []).forEach((c) => {
    const item = el("li", "checkpoint");
    item.appendChild(el("span", "checkpoint-id", c.checkpointId || ""));
    item.appendChild(el("span", "muted", " " + (c.createdAt || "")));
    if (c.summary || c.note || c.focus) item.appendChild(el("div", "", c.summary || c.note || c.focus));
    list.appendChild(item);
  });
  if (!list.firstChild) list.appendChild(el("li", "muted", "No checkpoints yet."));
  return bound;
}

// The session's memories; a session without a goal has none to read (they are kept under its
// goal), and says so.
async function showMemories(bound) {
  const list = $("memories");
  if (!bound) {
    list.textContent = "";
    list.appendChild(el("li", "muted no-goal",
                        "No memories: this session has no goal yet. Memories are kept under a " +
                        "session's goal; start its goal above."));
    return;
  }
  const read = await bridge("/v1/sessions/current/memory", "GET", state.session);
  list.textContent = "";
  if (!ok(read)) {
    list.appendChild(el("li", "muted", refusal(read)));
    return;
  }
  (read.body.items || []).forEach((m) => {
    const item = el("li", "memory");
    item.appendChild(el("span", "memory-text", m.text));
    item.appendChild(el("span", "muted", " " + (m.kind || "") + ", " + (m.status || "") +
                        (m.recorded_at ? ", " + m.recorded_at : "")));
    list.appendChild(item);
  });
  if (!list.firstChild) list.appendChild(el("li", "muted", "No memories yet."));
}

async function refreshContinuity() {
  if (!state.session) return;
  try {
    await showMemories(await showSessionGoal());
  } catch (err) {
    failed(err, $("session-goal-state"));
  }
}

async function bindGoal() {
  const title = $("bind-title").value.trim();
  if (!state.session) return;
  if (!title) {
    $("session-goal-state").textContent = "Give the session's goal a title.";
    return;
  }
  const criteria = criteriaOf($("bind-criteria").value);
  if (!criteria.length) {
    $("session-goal-state").textContent =
      "Give the goal at least one criterion (several are separated by semicolons).";
    return;
  }
  try {
    const started = await bridge("/v1/commands/start_goal", "POST", state.session,
      { title: title, description: title, criteria: criteria,
        constraints: [], tags: [] }, newKey("goal"));
    if (!ok(started)) {
      $("session-goal-state").textContent = refusal(started);
      return;
    }
    $("bind-title").value = "";
    $("bind-criteria").value = "";
    await refreshContinuity();
    if (typeof window.listGoals === "function") await window.listGoals();
  } catch (err) {
    failed(err, $("session-goal-state"));
  }
}

// ---- Turns ----

function clearTurnView() {
  state.tasks = [];
  state.shown = "";
  $("reply").textContent = "";
  $("tasks").textContent = "";
  $("interactions").textContent = "";
  $("questions").textContent = "";
  $("questions").dataset.ids = "";
  $("outcome").textContent = "";
  $("outcome").dataset.kind = "";
  $("turn-state").textContent = "";
  $("fresh").hidden = true;
}

function generationOf(session) {
  const g = load("dashboardGeneration:" + session);
  return typeof g === "number" ? g : 0;
}

function setTurn(turn) {
  if (!turn || !state.turn || state.turn.key !== turn.key) {
    const kept = load("dashboardActivity");
    state.activity = turn && kept && kept.length && kept[0].turn === turn.key ? kept : [];
  }
  state.turn = turn;
  save("dashboardTurn", turn);
  $("cancel").disabled = !turn;
  $("send").disabled = !!turn;
}

async function send() {
  const input = $("prompt").value.trim();
  if (!input || !state.lease || !state.session || state.turn || state.sending) return;
  // Send stays disabled from the click to the turn's end: a second prompt is never posted
  // while one is on its way or running.
  state.sending = true;
  $("send").disabled = true;
  try {
    clearTurnView();
    showTranscriptOf(state.session);
    const key = newKey("turn");
    await post({ session: state.session, key: key, input: input }, false);
  } finally {
    state.sending = false;
    $("send").disabled = !!state.turn;
  }
}

// Posts the turn (after a stale generation, once more at the session's current one).
async function post(turn, retried) {
  const body = { idempotency_key: turn.key, input: turn.input,
                 expected_generation: generationOf(turn.session) };
  if ($("model").value) body.model = $("model").value;
  if ($("mode").value) body.mode = $("mode").value;
  $("turn-state").textContent = "Sending…";
  try {
    const posted = await host("/v2/sessions/" + encodeURIComponent(turn.session) + "/turns", "POST",
                              state.lease.host, state.lease, body, { "Prefer": "respond-async" });
    if (!ok(posted)) {
      if (!retried && posted.status === 409 && await readGeneration(turn.session)) {
        return post(turn, true);
      }
      $("turn-state").textContent = "";
      showOutcome(turn.key, "refused", "Not sent: " + refusal(posted));
      return;
    }
    $("prompt").value = "";
    noteSent(turn.session, turn.key, turn.input, state.lease.host);
    state.shown = turn.key;
    setTurn(turn);
    showTranscriptOf(turn.session);
    showSessions(false);
    showProgress(posted.body.progress);
    follow();
  } catch (err) {
    failed(err, $("turn-state"));
  }
}

// The session's current generation, from its runtime record; false when there is none.
async function readGeneration(session) {
  const read = await host("/v2/sessions/" + encodeURIComponent(session) + "/runtime", "GET",
                          state.lease.host, state.lease);
  if (!ok(read) || typeof read.body.generation !== "number") return false;
  if (read.body.generation === generationOf(session)) return false;
  save("dashboardGeneration:" + session, read.body.generation);
  return true;
}

function turnPath(turn) {
  return "/v2/sessions/" + encodeURIComponent(turn.session) + "/turns/" +
    encodeURIComponent(turn.key);
}

const kPhases = {
  admitted: "Accepted; the agent is being prepared…",
  preparing: "Preparing…",
  running: "The agent is working…",
  completed: "Ended; reading its outcome…",  // the outcome line says how (a failed turn too)
  failed: "Failed.",
  interrupted: "Cancelled.",
};

function showProgress(progress) {
  if (!progress) return;
  if (typeof progress.assistant_text === "string") $("reply").textContent = progress.assistant_text;
  $("turn-state").textContent = (kPhases[progress.phase] || progress.phase || "") +
    (progress.cancel_requested ? " (cancel requested)" : "");
  showTasks(progress);
}

// The turn's tool calls as its progress carries them: its activities (each tool call with its
// title, or its kind when untitled, its status and, for a failed one, what it answered), else
// its tasks. Each row: { title, status, reason }.
function toolRows(progress) {
  const activities = progress && progress.execution && Array.isArray(progress.execution.activities)
    ? progress.execution.activities : [];
  if (activities.length) {
    return activities.map((a) => ({
      title: a.title || a.kind || "tool call",
      status: a.status === "pending" || a.status === "in_progress" ? "running" : a.status || "",
      reason: a.status === "failed" ? a.output || "" : "",
      input: typeof a.input === "string" ? a.input : "",
    }));
  }
  const tasks = progress && Array.isArray(progress.tasks) ? progress.tasks : [];
  return tasks.map((t) => ({
    title: t.title || t.name || t.kind || t.id || "tool call",
    status: t.status || "",
    reason: t.status === "failed" || t.status === "refused" ? t.detail || t.summary || "" : "",
  }));
}

// The turn's activity: its tool calls, then the permissions and questions the page answered
// (a refused permission with the answer that refused it).
function showTasks(progress) {
  if (progress !== undefined) state.tasks = toolRows(progress);
  // A permission card shown before its call's arguments arrived is drawn again with them.
  if (document.querySelector("#interactions [data-needs-args]") &&
      state.tasks.some((t) => t.status === "running" && t.input)) {
    $("interactions").dataset.ids = "";
  }
  const list = $("tasks");
  list.textContent = "";
  const rows = state.tasks.concat(state.activity.map((a) => ({
    title: a.title, status: a.status, reason: a.reason || "" })));
  rows.forEach((t) => {
    const item = el("li", "task");
    item.dataset.status = /^refused/.test(t.status) ? "refused" : t.status || "";
    item.appendChild(el("span", "task-title", t.title));
    item.appendChild(el("span", "task-status", t.status || ""));
    if (t.reason) item.appendChild(el("div", "task-reason", t.reason));
    list.appendChild(item);
  });
}

function noteActivity(id, title, status) {
  const found = state.activity.find((a) => a.id === id);
  if (found) found.status = status;
  else state.activity.push({ id: id, turn: state.turn ? state.turn.key : "", title: title,
                             status: status });
  save("dashboardActivity", state.activity);
  showTasks();
}

// Follows the turn's events to their end (a reconnect event is followed again from its cursor),
// asking for the agent's pending requests meanwhile; then reads the turn's outcome.
async function follow() {
  if (!state.turn || state.following || !state.lease) return;
  const turn = state.turn;
  state.following = true;
  watchHealth();
  pollInteractions();
  let cursor = 0;
  let ended = false;
  try {
    while (!ended) {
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
      if (read.status !== 200) {
        if (read.status === 0) return;
        $("turn-state").textContent = "The turn's events: " + refusal(read);
        if (read.body && /lease/.test(read.body.code || "")) await renew();
        break;
      }
      if (!ended && !again.reconnect) {
        // The stream ended without its last event: read the turn to see where it is.
        ended = await turnEnded(turn);
      }
    }
    await finish(turn);
  } catch (err) {
    failed(err, $("turn-state"));
  } finally {
    state.following = false;
    state.abort = null;
  }
}

async function turnEnded(turn) {
  const read = await host(turnPath(turn), "GET", state.lease.host, state.lease);
  return ok(read) && read.body.status !== "pending" && read.body.status !== "accepted";
}

function outcomeText(read) {
  const t = read.turn || {};
  const status = t.status || read.status;
  const reason = t.failure_classification || t.reason_code || t.reason || "";
  if (read.status === "ambiguous" || status === "ambiguous") {
    return ["ambiguous", "The outcome is ambiguous: the agent may have acted before the daemon " +
            "lost track of the turn. Check the workspace, then send the prompt again as a new " +
            "turn if it still needs doing."];
  }
  if (status === "completed") return ["completed", "Completed."];
  if (status === "interrupted" || status === "cancelled") {
    return ["cancelled", "Cancelled" + (reason ? ": " + reason : "") +
            ". The session is ready for the next prompt."];
  }
  if (status === "failed" && reason === "acp_canceled") {
    return ["cancelled", "Cancelled (acp_canceled): the agent stopped the turn. Send the next " +
            "prompt when ready."];
  }
  if (status === "failed") {
    let next = "Send the prompt again, or reconnect the runtime if it keeps failing.";
    if (reason === "acp_process") next = "The agent's process ended. Connect the runtime again, then send the prompt again.";
    if (reason === "acp_protocol") next = "The agent or its model refused the request; check the runtime's model configuration.";
    if (reason === "acp_resume_unavailable") next = "The agent cannot resume this conversation.";
    if (reason === "progress_persistence_failed") {
      next = "The daemon's storage is full or unavailable: the turn could not be saved. Free " +
        "disk space where the daemon keeps its state, then send the prompt again.";
    }
    return ["failed", "Failed" + (reason ? " (" + reason + ")" : "") + ". " + next];
  }
  return [status || "unknown", "Ended: " + (status || "unknown")];
}

async function finish(turn) {
  stopInteractions();
  const read = await host(turnPath(turn), "GET", state.lease.host, state.lease);
  if (!ok(read)) {
    $("outcome").textContent = "The turn could not be read: " + refusal(read);
    return;
  }
  const body = read.body;
  if (body.session && typeof body.session.generation === "number") {
    save("dashboardGeneration:" + turn.session, body.session.generation);
  }
  if (body.turn && Array.isArray(body.turn.assistant_text)) {
    $("reply").textContent = body.turn.assistant_text.join("");
  } else if (body.progress) {
    showProgress(body.progress);
  }
  if (body.progress) showTasks(body.progress);
  const [kind, text] = outcomeText(body);
  showOutcome(turn.key, kind, text);
  noteEnded(turn.session, turn.key, {
    reply: $("reply").textContent, outcome: text, kind: kind,
    tools: state.tasks.concat(state.activity.filter((a) => !a.turn || a.turn === turn.key)),
  });
  state.shown = turn.key;
  showTranscriptOf(turn.session);
  $("turn-state").textContent = "";
  $("interactions").textContent = "";
  $("questions").textContent = "";
  $("questions").dataset.ids = "";
  const reason = body.turn && body.turn.failure_classification;
  $("fresh").hidden = reason !== "acp_resume_unavailable";
  state.lastInput = turn.input;
  save("dashboardLastInput", turn.input);
  setTurn(null);
  await refreshContinuity();
}

// What a turn read says a turn ended with, for the transcript; none while it runs.
function endedOf(body) {
  if (!body || body.status === "pending" || body.status === "accepted") return null;
  const [kind, text] = outcomeText(body);
  const reply = body.turn && Array.isArray(body.turn.assistant_text)
    ? body.turn.assistant_text.join("")
    : body.progress && typeof body.progress.assistant_text === "string"
      ? body.progress.assistant_text : "";
  return { reply: reply, outcome: text, kind: kind, tools: toolRows(body.progress) };
}

function showTranscriptOf(session) {
  showTranscript($("transcript"), session, state.shown);
}

// The session's earlier turns that the page last saw unfinished, read again from the daemon
// (while the page holds a lease on the runtime they ran on) and kept as they ended.
async function catchUpTranscript(session) {
  if (!state.lease || !session) return;
  const lease = state.lease;
  const open = turnsOf(session).filter((t) => !t.outcome && t.host === lease.host &&
                                               (!state.turn || state.turn.key !== t.key));
  for (const t of open) {
    const read = await host(turnPath({ session: session, key: t.key }), "GET", lease.host, lease);
    const ended = ok(read) ? endedOf(read.body) : null;
    if (ended) noteEnded(session, t.key, ended);
  }
  if (state.session === session) showTranscriptOf(session);
}

// The outcome line of the turn key.
function showOutcome(key, kind, text) {
  const line = $("outcome");
  line.dataset.kind = kind;
  line.dataset.turn = key;
  line.textContent = text;
}

async function cancel() {
  if (!state.turn || !state.lease) return;
  const turn = state.turn;
  try {
    const read = await host(turnPath(turn), "GET", state.lease.host, state.lease);
    const generation = ok(read) && read.body.session ? read.body.session.generation
      : generationOf(turn.session);
    const done = await host(turnPath(turn) + "/cancel", "POST", state.lease.host, state.lease,
                            { expected_generation: generation });
    $("turn-state").textContent = ok(done) ? "Cancelling…" : "Not cancelled: " + refusal(done);
  } catch (err) {
    failed(err, $("turn-state"));
  }
}

// After "acp_resume_unavailable": the session continues in a fresh conversation of the agent,
// and the last prompt goes again.
async function continueFresh() {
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
    failed(err, $("outcome"));
  }
}

// ---- Permissions and questions ----

function stopInteractions() {
  window.clearTimeout(state.interactionTimer);
  state.interactionTimer = 0;
}

function pollInteractions() {
  stopInteractions();
  state.interactionTimer = window.setTimeout(async () => {
    state.interactionTimer = 0;
    if (!state.turn || !state.lease) return;
    try {
      const listed = await host(turnPath(state.turn) + "/interactions", "GET", state.lease.host,
                                state.lease);
      if (ok(listed)) showInteractions(listed.body.requests || []);
      const asked = await host(questionsPath(state.turn.session), "GET", state.lease.host,
                               state.lease);
      if (ok(asked)) showQuestions(asked.body.requests || []);
    } catch (err) {
      if (failed(err, null)) return pollInteractions();
    }
    if (state.turn) pollInteractions();
  }, kInteractionsMs);
}

// The tool a permission is for: the tool its options name ("Allow always: TOOL"), else the
// agent's title of the call when that is a tool's name alone (as OpenCode titles it), else the
// "name(arguments)" or "name: arguments" form of a title, else the tool call the turn's
// progress shows running, by its title or kind.
function toolOf(request) {
  for (const o of request.options || []) {
    const label = o.label || "";
    const colon = label.lastIndexOf(": ");
    if (colon >= 0 && label.slice(colon + 2).trim()) return label.slice(colon + 2).trim();
  }
  const title = typeof request.message === "string" ? request.message.trim() : "";
  if (/^[A-Za-z0-9_.:-]{1,200}$/.test(title)) return title;
  const named = /^([A-Za-z0-9_.-]{1,200})\s*(?:\(|:\s)/.exec(title);
  if (named) return named[1];
  const running = state.tasks.filter((t) => t.status === "running" && t.title &&
                                             !/^[{[]/.test(t.title.trim()));
  return running.length ? running[running.length - 1].title : "";
}

// The arguments a permission's title carries, as an object; none when it holds no JSON.
function argumentsOf(request) {
  const title = typeof request.message === "string" ? request.message.trim() : "";
  const at = title.search(/[{[]/);
  if (at < 0) return null;
  try {
    const v = JSON.parse(title.slice(at).replace(/\)\s*$/, ""));
    return v && typeof v === "object" ? v : null;
  } catch (err) {
    return null;
  }
}

// A message that holds JSON is shown indented; any other text as it is.
function readable(text) {
  if (typeof text !== "string") return "";
  const trimmed = text.trim();
  if (trimmed.startsWith("{") || trimmed.startsWith("[")) {
    try {
      return JSON.stringify(JSON.parse(trimmed), null, 2);
    } catch (err) {
      return text;
    }
  }
  return text;
}

// The daemon's own ask-user tool, however the runtime names it (mcp__vantorel__vantorel_ask_user,
// vantorel_vantorel_ask_user, vantorel_ask_user).
const kAskUser = /(^|[_.:-])vantorel_ask_user$/;

function asksUser(request) {
  if (request.kind !== "permission") return false;
  const operation = request.action && typeof request.action.operation === "string"
    ? request.action.operation : "";
  return kAskUser.test(toolOf(request)) || kAskUser.test(operation);
}

// The questions an ask-user call carries in its arguments, in the daemon's question shape;
// none when they cannot be read.
function questionsIn(request) {
  const args = argumentsOf(request);
  const body = args && args.request && typeof args.request === "object" ? args.request : args;
  const questions = body && Array.isArray(body.questions) ? body.questions : null;
  if (!questions || !questions.length) return null;
  const ok = questions.every((q) => q && typeof q.id === "string" && typeof q.question === "string" &&
    (q.options === undefined || (Array.isArray(q.options) &&
      q.options.every((o) => o && typeof o.id === "string" && typeof o.label === "string"))));
  return ok ? questions : null;
}

function optionOf(request, pattern) {
  return (request.options || []).find((o) => pattern.test(o.kind || ""));
}

function showInteractions(requests) {
  const box = $("interactions");
  const ids = requests.map((r) => r.id).join(",");
  if (box.dataset.ids === ids) return;
  box.dataset.ids = ids;
  box.textContent = "";
  requests.forEach((r) => {
    if (asksUser(r)) {
      box.appendChild(askUserCard(r));
      return;
    }
    if (r.kind === "permission" && state.turn) {
      const known = state.activity.find((a) => a.id === r.id);
      if (!known) {
        state.activity.push({ id: r.id, turn: state.turn.key, title: toolOf(r) || "tool call",
                             status: "waiting for permission" });
        save("dashboardActivity", state.activity);
        showTasks();
      }
    }
    const card = el("div", "interaction");
    card.dataset.kind = r.kind || "";
    card.dataset.requestId = r.id;
    const tool = toolOf(r);
    card.appendChild(el("h3", "interaction-title",
                        r.kind === "permission" ? "The agent asks permission" : "The agent asks"));
    if (r.kind === "permission") {
      const line = el("p", "interaction-tool");
      line.appendChild(el("span", "muted", "Tool: "));
      line.appendChild(el("strong", "tool-name", tool || "(the runtime did not name it)"));
      card.appendChild(line);
    }
    if (r.message && r.message.trim() !== tool) {
      if (r.kind === "permission") card.appendChild(el("p", "muted", "Its call, as the runtime sent it:"));
      card.appendChild(el("pre", "interaction-message", readable(r.message)));
    } else if (r.kind === "permission") {
      // A call titled by its tool's name alone: its arguments as the turn's activity shows them.
      const call = state.tasks.slice().reverse().find((t) => t.status === "running" &&
                                                             t.title === tool && t.input);
      if (call) {
        card.appendChild(el("p", "muted", "Its arguments:"));
        card.appendChild(el("pre", "interaction-args", readable(call.input)));
      } else {
        card.dataset.needsArgs = "true";
        card.appendChild(el("p", "muted interaction-no-args",
                            "The runtime sent this request without the call's arguments."));
      }
    }
    const fields = {};
    (r.fields || []).forEach((f) => {
      const label = el("label", "field");
      label.appendChild(el("span", "", (f.label || f.id) + (f.required ? " *" : "")));
      let input;
      if (Array.isArray(f.options) && f.options.length) {
        input = el("select");
        f.options.forEach((o) => {
          const option = el("option", "", o.label || o.id || String(o));
          option.value = o.id || String(o);
          input.appendChild(option);
        });
      } else {
        input = el("input");
        input.type = f.type === "number" || f.type === "integer" ? "number" : "text";
      }
      fields[f.id] = { input: input, type: f.type };
      label.appendChild(input);
      card.appendChild(label);
    });
    const row = el("div", "row");
    (r.options || []).forEach((o) => {
      const button = el("button", /^allow/.test(o.kind || "") ? "allow" : "reject", o.label || o.id);
      button.type = "button";
      button.dataset.option = o.id;
      button.addEventListener("click", () => answer(r, { action: "select", option_id: o.id }, card));
      row.appendChild(button);
    });
    if ((r.fields || []).length || !(r.options || []).length) {
      const submit = el("button", "allow", "Answer");
      submit.type = "button";
      submit.addEventListener("click", () => {
        const content = {};
        Object.keys(fields).forEach((id) => {
          const { input, type } = fields[id];
          content[id] = type === "number" || type === "integer" ? Number(input.value)
            : type === "boolean" ? input.value === "true" : input.value;
        });
        answer(r, { action: "accept", content: content }, card);
      });
      const decline = el("button", "reject", "Decline");
      decline.type = "button";
      decline.addEventListener("click", () => answer(r, { action: "decline" }, card));
      row.appendChild(submit);
      row.appendChild(decline);
    }
    card.appendChild(row);
    box.appendChild(card);
  });
}

// A permission for the daemon's ask-user tool is not a card of its own: the page shows the
// question the call carries, and one answer both lets the tool run (once) and answers its
// question when the daemon poses it. Skip refuses the call. When the call's arguments cannot be
// read, the card lets the agent ask, and its question follows as the daemon poses it.
function askUserCard(r) {
  const questions = questionsIn(r);
  const allow = optionOf(r, /^allow_once$/) || optionOf(r, /^allow/);
  const reject = optionOf(r, /^reject_once$/) || optionOf(r, /^reject/);
  const skip = (card) => {
    if (reject) answer(r, { action: "select", option_id: reject.id }, card, "skipped");
    else answer(r, { action: "cancel" }, card, "skipped");
  };
  if (!questions || !allow) {
    const card = el("div", "interaction question-ahead");
    card.dataset.kind = "ask_user";
    card.dataset.requestId = r.id;
    card.appendChild(el("h3", "interaction-title", "The agent wants to ask you a question"));
    const row = el("div", "row");
    const go = el("button", "allow", "Let it ask");
    go.type = "button";
    go.disabled = !allow;
    go.addEventListener("click", () => answer(r, { action: "select", option_id: allow.id }, card));
    const no = el("button", "reject", "Skip");
    no.type = "button";
    no.addEventListener("click", () => skip(card));
    row.appendChild(go);
    row.appendChild(no);
    card.appendChild(row);
    return card;
  }
  const card = questionCard("p-" + r.id, questions, (answers) => {
    state.asking = { turn: state.turn ? state.turn.key : "", questions: questions, answers: answers };
    answer(r, { action: "select", option_id: allow.id }, card, "asking");
  }, () => skip(card));
  card.dataset.kind = "ask_user";
  card.dataset.requestId = r.id;
  return card;
}

// How a permission's answer reads among the turn's activity.
function answeredAs(request, choice) {
  const option = (request.options || []).find((o) => o.id === choice.option_id);
  const allowed = option && /^allow/.test(option.kind || "");
  return (allowed ? "allowed" : "refused") + (option ? " (" + option.label + ")" : "");
}

// Answers request with choice. why is "asking" for an ask-user call answered with its question
// (the question's own answer follows), "skipped" for one refused from its question.
async function answer(request, choice, card, why) {
  if (!state.turn || !state.lease) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  try {
    const done = await host(turnPath(state.turn) + "/interactions", "POST", state.lease.host,
                            state.lease, Object.assign({ request_id: request.id }, choice));
    if (!ok(done)) {
      if (why === "asking") state.asking = null;
      card.appendChild(el("p", "error", refusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
      return;
    }
    if (asksUser(request)) {
      const questions = questionsIn(request) || [];
      const asked = questions.length ? "Question: " + questions.map((q) => q.question).join(" / ")
        : "Question";
      if (why === "skipped") noteActivity("ask-" + request.id, asked, "skipped");
      else if (why !== "asking") noteActivity("ask-" + request.id, asked, "asked");
    } else if (request.kind === "permission") {
      noteActivity(request.id, toolOf(request) || "tool call", answeredAs(request, choice));
    }
    card.remove();
    if (why === "asking") {
      $("questions").textContent = "";
      $("questions").dataset.ids = "";
      $("questions").appendChild(el("p", "muted asking", "Your answer goes to the agent…"));
    }
    $("interactions").dataset.ids = "";
    showInteractions(done.body.requests || []);
  } catch (err) {
    failed(err, $("turn-state"));
  }
}

// ---- The agent's questions to the user (the daemon's ask-user tool) ----

function questionsPath(session) {
  return "/v2/sessions/" + encodeURIComponent(session) + "/questions";
}

// A question card: each question with its header, text, options and a free answer where it
// allows one; Submit hands the answers ({ id: { option_id?, text? } }) to onSubmit.
function questionCard(name, questions, onSubmit, onSkip) {
  const card = el("div", "interaction question");
  card.appendChild(el("h3", "interaction-title", "The agent asks you"));
  const answers = {};
  questions.forEach((q, qi) => {
    const block = el("fieldset", "field");
    block.dataset.questionId = q.id;
    if (q.header) block.appendChild(el("legend", "question-header", q.header));
    block.appendChild(el("p", "question-text", q.question));
    const given = { option: "", text: null };
    answers[q.id] = given;
    (q.options || []).forEach((o) => {
      const label = el("label", "choice");
      const radio = el("input");
      radio.type = "radio";
      radio.name = "q-" + name + "-" + qi;
      radio.value = o.id;
      radio.dataset.option = o.id;
      radio.addEventListener("change", () => { given.option = o.id; });
      label.appendChild(radio);
      label.appendChild(el("span", "", " " + o.label));
      if (o.description) label.appendChild(el("span", "muted", " — " + o.description));
      block.appendChild(label);
    });
    if (q.allow_free_text !== false) {
      const input = el("input", "question-free");
      input.placeholder = (q.options || []).length ? "Or write an answer" : "Your answer";
      given.text = input;
      block.appendChild(input);
    }
    card.appendChild(block);
  });
  const row = el("div", "row");
  const submit = el("button", "allow", "Submit");
  submit.type = "button";
  submit.dataset.action = "submit";
  submit.addEventListener("click", () => {
    const body = {};
    // A choice, a written answer, or both (the agent reads both).
    Object.keys(answers).forEach((id) => {
      const a = answers[id];
      const text = a.text ? a.text.value.trim() : "";
      const one = {};
      if (a.option) one.option_id = a.option;
      if (text) one.text = text;
      body[id] = one;
    });
    onSubmit(body);
  });
  const skip = el("button", "reject", "Skip");
  skip.type = "button";
  skip.dataset.action = "skip";
  skip.addEventListener("click", onSkip);
  row.appendChild(submit);
  row.appendChild(skip);
  card.appendChild(row);
  return card;
}

function sameQuestions(a, b) {
  const texts = (qs) => (qs || []).map((q) => q.id + "\n" + q.question).join("\n\n");
  return texts(a) === texts(b);
}

// The questions whose answer is on its way.
const answering = new Set();

function showQuestions(requests) {
  const box = $("questions");
  const pending = requests.filter((r) => r.status === "pending" && !answering.has(r.request_id));
  // The question of an ask-user call the user answered already, with its permission.
  const given = state.asking;
  const held = given ? pending.find((r) => sameQuestions(r.questions, given.questions)) : null;
  if (held) {
    state.asking = null;
    const card = el("div", "interaction question-sent");
    answerQuestion(held, "submit", given.answers, card);
  }
  const shown = pending.filter((r) => r !== held);
  const ids = shown.map((r) => r.request_id).join(",");
  if (box.dataset.ids === ids && !held) return;
  box.dataset.ids = ids;
  if (!shown.length && (state.asking || held)) return;
  box.textContent = "";
  shown.forEach((r) => {
    const card = questionCard(r.request_id, r.questions || [],
                              (answers) => answerQuestion(r, "submit", answers, card),
                              () => answerQuestion(r, "skip", {}, card));
    card.dataset.requestId = r.request_id;
    box.appendChild(card);
  });
}

async function answerQuestion(request, action, answers, card) {
  if (!state.lease || !state.session) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  answering.add(request.request_id);
  try {
    const done = await host(questionsPath(state.turn ? state.turn.session : state.session), "POST",
                            state.lease.host, state.lease,
                            { request_id: request.request_id, action: action, answers: answers });
    if (!ok(done)) {
      card.appendChild(el("p", "error", refusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
      if (!card.parentNode) $("questions").appendChild(card);
      return;
    }
    // What was asked and answered stays among the turn's activity.
    const questions = request.questions || [];
    const given = action === "skip" ? "skipped" : "answered: " + questions.map((q) => {
      const a = answers[q.id] || {};
      const option = (q.options || []).find((o) => o.id === a.option_id);
      return [option ? option.label : "", a.text || ""].filter((t) => t).join(", ");
    }).join(" / ");
    noteActivity("question-" + request.request_id,
                 "Question: " + questions.map((q) => q.question).join(" / "), given);
    $("questions").textContent = "";
    $("questions").dataset.ids = "";
    answering.delete(request.request_id);
    showQuestions(done.body.requests || []);
  } catch (err) {
    failed(err, $("turn-state"));
  } finally {
    answering.delete(request.request_id);
  }
}

// ---- Start ----

async function main() {
  initModels();
  $("connect").addEventListener("click", connect);
  $("check").addEventListener("click", check);
  $("disconnect").addEventListener("click", disconnect);
  $("new-session").addEventListener("click", newSession);
  $("open-session-go").addEventListener("click", openSession);
  $("bind-start").addEventListener("click", bindGoal);
  $("send").addEventListener("click", send);
  $("cancel").addEventListener("click", cancel);
  $("fresh-continue").addEventListener("click", continueFresh);
  $("refresh-continuity").addEventListener("click", refreshContinuity);
  $("model").addEventListener("change", fillModes);
  $("prompt").addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    // The shortcut is the Send button's: nothing is sent while it is disabled.
    if (!$("send").disabled && !$("prompt-controls").disabled) send();
  });
  if (!token()) {
    setDaemon("down", "No desktop token: open the dashboard link the daemon printed.");
    return;
  }
  let ready;
  try {
    ready = await fetch("/ready", { headers: { "X-Vantorel-Desktop-Token": token() },
                                    credentials: "same-origin" });
  } catch (err) {
    lost();
    return;
  }
  if (ready.status === 401 || ready.status === 403) {
    setDaemon("down", "The desktop token was refused: open the dashboard link the daemon printed.");
    return;
  }
  setDaemon("up", ready.status === 200 ? "Daemon ready." : "Daemon not ready.");
  const keptLease = load("dashboardLease");
  try {
    await fillHosts($("host"), keptLease && typeof keptLease.host === "string" ? keptLease.host : "");
  } catch (err) {
    failed(err, $("runtime-state"));
  }
  $("runtime-controls").disabled = false;
  $("session-controls").disabled = false;
  // What the tab kept is read back only in its own shapes.
  const lease = keptLease;
  state.lease = lease && typeof lease.host === "string" && knownHost(lease.host) &&
    typeof lease.lease_id === "string" && Number.isInteger(lease.generation) ? lease : null;
  const kept = load("dashboardTurn");
  const turn = kept && kSessionId.test(kept.session || "") && kTurnKey.test(kept.key || "") &&
    typeof kept.input === "string" ? kept : null;
  const stored = load("dashboardSession");
  const session = typeof stored === "string" && kSessionId.test(stored) ? stored : "";
  showSessions();
  if (session) await pick(session);
  if (state.lease) {
    await renew();
  }
  connected();
  if (turn && state.lease) {
    setTurn(turn);
    if (turn.session !== state.session) await pick(turn.session);
    state.shown = turn.key;
    showTranscriptOf(turn.session);
    $("turn-state").textContent = "Picking up the running turn…";
    follow();
  } else {
    setTurn(null);
  }
}

// The goal list of the notepad (app.js) may start sessions too: keep the list current.
window.addEventListener("dashboard-sessions", () => showSessions(false));
window.addEventListener("dashboard-goals", () => {
  showSessions(true);
  refreshContinuity();
});

main();
