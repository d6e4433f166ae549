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

// The hosts a daemon can serve: the packaged Qwen Code and the generic ACP registrations.
const kHosts = [
  ["qwen_code", "Qwen Code"], ["opencode", "OpenCode"], ["kilocode", "KiloCode"],
  ["gemini", "Gemini CLI"], ["cline", "Cline"], ["goose", "Goose"], ["auggie", "Auggie"],
  ["github_copilot", "GitHub Copilot"], ["cursor", "Cursor"], ["devin", "Devin"],
  ["kimi_code", "Kimi Code"], ["qoder", "Qoder CLI"], ["openclaw", "OpenClaw"],
  ["mistral_vibe", "Mistral Vibe"],
];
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
  tasks: [],            // the turn's public activity as its progress last carried it
  activity: [],         // the permissions the turn asked, when its progress carries no tasks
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

function labelOf(hostId) {
  const found = kHosts.find((h) => h[0] === hostId);
  return found ? found[1] : hostId;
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

function fillHosts() {
  const select = $("host");
  kHosts.forEach(([id, label]) => {
    const option = el("option", "", label + " (" + id + ")");
    option.value = id;
    select.appendChild(option);
  });
}

function showModels() {
  const list = $("runtime-models");
  list.textContent = "";
  const model = $("model");
  const mode = $("mode");
  model.textContent = "";
  mode.textContent = "";
  if (!state.lease) return;
  const models = state.lease.models || [];
  models.forEach((m) => {
    const item = el("li", "model");
    item.appendChild(el("span", "model-label", m.label || m.id));
    if (Array.isArray(m.modes) && m.modes.length) {
      item.appendChild(el("span", "muted", " modes: " + m.modes.join(", ")));
    }
    list.appendChild(item);
    const option = el("option", "", m.label || m.id);
    option.value = m.id;
    model.appendChild(option);
  });
  fillModes();
}

function fillModes() {
  const mode = $("mode");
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

function showSessions() {
  const list = $("sessions");
  list.textContent = "";
  knownSessions().slice().reverse().forEach((id) => {
    const item = el("li", id === state.session ? "picked" : "");
    const button = el("button", "link", id);
    button.type = "button";
    button.dataset.session = id;
    button.addEventListener("click", () => pick(id));
    item.appendChild(button);
    list.appendChild(item);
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

async function pick(id) {
  if (state.session !== id) {
    state.session = id;
    save("dashboardSession", id);
    if (!state.turn || state.turn.session !== id) clearTurnView();
  }
  $("turn-session").textContent = id ? "in " + id : "";
  showSessions();
  connected();
  watchHealth();
  await refreshContinuity();
}

// ---- The session's goal and continuity ----

function criteriaOf(text) {
  const list = text.split(";").map((c) => c.trim()).filter((c) => c);
  return list.length ? list : ["Done"];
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
    return;
  }
  if (meta.body.state !== "bound" || !meta.body.goal) {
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
}

async function showMemories() {
  const list = $("memories");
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
    await showSessionGoal();
    await showMemories();
  } catch (err) {
    failed(err, $("session-goal-state"));
  }
}

async function bindGoal() {
  const title = $("bind-title").value.trim();
  if (!title || !state.session) return;
  try {
    const started = await bridge("/v1/commands/start_goal", "POST", state.session,
      { title: title, description: title, criteria: criteriaOf($("bind-criteria").value),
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
  if (!input || !state.lease || !state.session || state.turn) return;
  clearTurnView();
  const key = newKey("turn");
  await post({ session: state.session, key: key, input: input }, false);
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
    setTurn(turn);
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
  completed: "Finished.",
  failed: "Failed.",
  interrupted: "Cancelled.",
};

function showProgress(progress) {
  if (!progress) return;
  if (typeof progress.assistant_text === "string") $("reply").textContent = progress.assistant_text;
  $("turn-state").textContent = (kPhases[progress.phase] || progress.phase || "") +
    (progress.cancel_requested ? " (cancel requested)" : "");
  showTasks(progress.tasks || []);
}

// The turn's public activity: each task (a tool call) with its title and status. A runtime whose
// progress carries no tasks still shows the tools it asked permission for, and the answers.
function showTasks(tasks) {
  state.tasks = tasks;
  const list = $("tasks");
  list.textContent = "";
  const shown = tasks.length ? tasks : state.activity;
  shown.forEach((t) => {
    const item = el("li", "task");
    item.dataset.status = t.status || "";
    item.appendChild(el("span", "task-title", t.title || t.name || t.kind || t.id || "tool call"));
    item.appendChild(el("span", "task-status", t.status || ""));
    if (t.detail || t.summary) item.appendChild(el("div", "muted", t.detail || t.summary));
    list.appendChild(item);
  });
}

function noteActivity(id, title, status) {
  const found = state.activity.find((a) => a.id === id);
  if (found) found.status = status;
  else state.activity.push({ id: id, title: title, status: status });
  save("dashboardActivity", state.activity);
  showTasks(state.tasks);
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
  if (body.progress) showTasks(body.progress.tasks || []);
  const [kind, text] = outcomeText(body);
  showOutcome(turn.key, kind, text);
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
// agent's title of the call when that is a tool's name alone (as OpenCode titles it).
function toolOf(request) {
  for (const o of request.options || []) {
    const label = o.label || "";
    const colon = label.lastIndexOf(": ");
    if (colon >= 0 && label.slice(colon + 2).trim()) return label.slice(colon + 2).trim();
  }
  const title = typeof request.message === "string" ? request.message.trim() : "";
  return /^[A-Za-z0-9_.:-]{1,200}$/.test(title) ? title : "";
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

function showInteractions(requests) {
  const box = $("interactions");
  const ids = requests.map((r) => r.id).join(",");
  if (box.dataset.ids === ids) return;
  box.dataset.ids = ids;
  box.textContent = "";
  requests.forEach((r) => {
    if (r.kind === "permission" && state.turn) {
      const known = state.activity.find((a) => a.id === r.id);
      if (!known) {
        state.activity.push({ id: r.id, turn: state.turn.key, title: toolOf(r) || "tool call",
                             status: "waiting for permission" });
        save("dashboardActivity", state.activity);
        showTasks(state.tasks);
      }
    }
    const card = el("div", "interaction");
    card.dataset.kind = r.kind || "";
    card.dataset.requestId = r.id;
    const tool = toolOf(r);
    card.appendChild(el("h3", "interaction-title",
                        r.kind === "permission" ? "The agent asks permission" : "The agent asks"));
    if (tool) {
      const line = el("p", "interaction-tool");
      line.appendChild(el("span", "muted", "Tool: "));
      line.appendChild(el("strong", "tool-name", tool));
      card.appendChild(line);
    }
    if (r.message && r.message.trim() !== tool) {
      card.appendChild(el("pre", "interaction-message", readable(r.message)));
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

async function answer(request, choice, card) {
  if (!state.turn || !state.lease) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  try {
    const done = await host(turnPath(state.turn) + "/interactions", "POST", state.lease.host,
                            state.lease, Object.assign({ request_id: request.id }, choice));
    if (!ok(done)) {
      card.appendChild(el("p", "error", refusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
      return;
    }
    if (request.kind === "permission") {
      const option = (request.options || []).find((o) => o.id === choice.option_id);
      const allowed = option && /^allow/.test(option.kind || "");
      noteActivity(request.id, toolOf(request) || "tool call",
                   (allowed ? "allowed" : "refused") + (option ? " (" + option.label + ")" : ""));
    }
    card.remove();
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

function showQuestions(requests) {
  const box = $("questions");
  const pending = requests.filter((r) => r.status === "pending");
  const ids = pending.map((r) => r.request_id).join(",");
  if (box.dataset.ids === ids) return;
  box.dataset.ids = ids;
  box.textContent = "";
  pending.forEach((r) => {
    const card = el("div", "interaction question");
    card.dataset.requestId = r.request_id;
    card.appendChild(el("h3", "interaction-title", "The agent asks you"));
    const answers = {};
    (r.questions || []).forEach((q, qi) => {
      const block = el("fieldset", "field");
      block.dataset.questionId = q.id;
      if (q.header) block.appendChild(el("legend", "question-header", q.header));
      block.appendChild(el("p", "question-text", q.question));
      const answer = { option: "", text: null };
      answers[q.id] = answer;
      (q.options || []).forEach((o) => {
        const label = el("label", "choice");
        const radio = el("input");
        radio.type = "radio";
        radio.name = "q-" + r.request_id + "-" + qi;
        radio.value = o.id;
        radio.dataset.option = o.id;
        radio.addEventListener("change", () => { answer.option = o.id; });
        label.appendChild(radio);
        label.appendChild(el("span", "", " " + o.label));
        if (o.description) label.appendChild(el("span", "muted", " — " + o.description));
        block.appendChild(label);
      });
      if (q.allow_free_text !== false) {
        const input = el("input", "question-free");
        input.placeholder = (q.options || []).length ? "Or write an answer" : "Your answer";
        answer.text = input;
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
        const given = {};
        if (a.option) given.option_id = a.option;
        if (text) given.text = text;
        body[id] = given;
      });
      answerQuestion(r, "submit", body, card);
    });
    const skip = el("button", "reject", "Skip");
    skip.type = "button";
    skip.dataset.action = "skip";
    skip.addEventListener("click", () => answerQuestion(r, "skip", {}, card));
    row.appendChild(submit);
    row.appendChild(skip);
    card.appendChild(row);
    box.appendChild(card);
  });
}

async function answerQuestion(request, action, answers, card) {
  if (!state.lease || !state.session) return;
  card.querySelectorAll("button").forEach((b) => { b.disabled = true; });
  try {
    const done = await host(questionsPath(state.turn ? state.turn.session : state.session), "POST",
                            state.lease.host, state.lease,
                            { request_id: request.request_id, action: action, answers: answers });
    if (!ok(done)) {
      card.appendChild(el("p", "error", refusal(done)));
      card.querySelectorAll("button").forEach((b) => { b.disabled = false; });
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
    $("questions").dataset.ids = "";
    showQuestions(done.body.requests || []);
  } catch (err) {
    failed(err, $("turn-state"));
  }
}

// ---- Start ----

async function main() {
  fillHosts();
  $("connect").addEventListener("click", connect);
  $("check").addEventListener("click", check);
  $("disconnect").addEventListener("click", disconnect);
  $("new-session").addEventListener("click", newSession);
  $("bind-start").addEventListener("click", bindGoal);
  $("send").addEventListener("click", send);
  $("cancel").addEventListener("click", cancel);
  $("fresh-continue").addEventListener("click", continueFresh);
  $("refresh-continuity").addEventListener("click", refreshContinuity);
  $("model").addEventListener("change", fillModes);
  $("prompt").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) send();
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
  $("runtime-controls").disabled = false;
  $("session-controls").disabled = false;
  // What the tab kept is read back only in its own shapes.
  const lease = load("dashboardLease");
  state.lease = lease && typeof lease.host === "string" && kHosts.some((h) => h[0] === lease.host) &&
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
    $("turn-state").textContent = "Picking up the running turn…";
    follow();
  } else {
    setTurn(null);
  }
}

// The goal list of the notepad (app.js) may start sessions too: keep the list current.
window.addEventListener("dashboard-sessions", showSessions);
window.addEventListener("dashboard-goals", () => { refreshContinuity(); });

main();
