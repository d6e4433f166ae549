// The picked session's goal, memories and checkpoints, read from the continuity bridge. Each read
// is of the session picked when it began: what it reads is shown only while that session is
// still the picked one (a session picked meanwhile, New session right after a goal's start say,
// never shows another's goal or memories).
import { bridge, newKey, ok, refusal, sessionGone } from "./api.js";
import { announceSession, noteGoal } from "./sessions.js";
import { $, el, state, tell, wire } from "./state.js";
import { kSessionGone } from "./words.js";

export function criteriaOf(text) {
  return text.split(";").map((c) => c.trim()).filter((c) => c);
}

export async function showSessionGoal(id) {
  const line = $("session-goal-state");
  const bind = $("bind-goal");
  if (!id) {
    line.textContent = "Pick or start a session.";
    bind.hidden = true;
    return;
  }
  const meta = await bridge("/v1/sessions/current/checkpoints", "GET", id);
  if (state.session !== id) return null;
  if (!ok(meta)) {
    const gone = await sessionGone(id);
    if (state.session !== id) return null;
    tell(line, gone ? kSessionGone : refusal(meta), true);
    bind.hidden = true;
    $("checkpoints").textContent = "";
    // Nothing of the session is left to read: its memories are not listed as of a session
    // without a goal.
    $("memories").textContent = "";
    return null;
  }
  const bound = meta.body.state === "bound" && !!meta.body.goal;
  if (!bound) {
    line.textContent = "This session has no goal yet: start one to bind it.";
    bind.hidden = false;
  } else {
    const goals = await bridge("/v1/goals", "GET", id);
    if (state.session !== id) return null;
    const goal = ok(goals) ? (goals.body.items || []).find((g) => g.goal_id === meta.body.goal.goalId)
      : null;
    line.textContent = "Goal: " + (goal ? goal.title : meta.body.goal.goalId) + " (" +
      meta.body.goal.status + ")";
    bind.hidden = true;
    // The session list names the session by the goal read here.
    if (goal && noteGoal(id, goal.title)) wire.sessionsChanged();
  }
  const list = $("checkpoints");
  list.textContent = "";
  (meta.body.checkpoints || []).forEach((c) => {
    const item = el("li", "checkpoint");
    item.appendChild(el("span", "checkpoint-id", c.checkpointId || ""));
    item.appendChild(el("span", "muted", " " + localTime(c.createdAt)));
    if (c.summary || c.note || c.focus) item.appendChild(el("div", "", c.summary || c.note || c.focus));
    list.appendChild(item);
  });
  if (!list.firstChild) list.appendChild(el("li", "muted", "No checkpoints yet."));
  return bound;
}

// The session's memories; a session without a goal has none to read (they are kept under its
// goal), and says so.
export async function showMemories(id, bound) {
  const list = $("memories");
  if (bound === null || state.session !== id) return;
  if (!bound) {
    list.textContent = "";
    list.appendChild(el("li", "muted no-goal",
                        "No memories: this session has no goal yet. Memories are kept under a " +
                        "session's goal; start its goal above."));
    return;
  }
  const read = await bridge("/v1/sessions/current/memory", "GET", id);
  if (state.session !== id) return;
  list.textContent = "";
  if (!ok(read)) {
    list.appendChild(el("li", "error", refusal(read)));
    return;
  }
  (read.body.items || []).forEach((m) => {
    const [title, text] = memoryWords(m);
    const item = el("li", "memory");
    item.appendChild(el("span", "memory-title", title));
    item.appendChild(el("span", "memory-text", text));
    const about = [localTime(m.recorded_at), m.status && m.status !== "active" ? m.status : ""]
      .filter((x) => x).join(" · ");
    if (about) item.appendChild(el("span", "muted memory-when", about));
    list.appendChild(item);
  });
  if (!list.firstChild) list.appendChild(el("li", "muted", "No memories yet."));
}

const kKinds = { working: "Working memory", episodic: "Episode", semantic: "Fact",
                 procedural: "Procedure" };

// A memory's title and text: a note the agent wrote with the daemon's memory tool is its note
// (its key, "agent-note:" and an id, is no title); any other is named by its kind.
function memoryWords(m) {
  const text = typeof m.text === "string" ? m.text : "";
  const note = /^agent-note:[0-9A-Za-z_-]+ = ([\s\S]*)$/.exec(text);
  if (note) return ["Note", note[1]];
  return [kKinds[m.kind] || (m.kind ? m.kind : "Memory"), text];
}

// A stamp in the reader's local time ("" when it is none).
function localTime(stamp) {
  const t = new Date(typeof stamp === "string" ? stamp : "");
  if (!stamp || Number.isNaN(t.getTime())) return typeof stamp === "string" ? stamp : "";
  return t.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric",
                                       hour: "2-digit", minute: "2-digit" });
}

export async function refreshContinuity() {
  if (!state.session) return;
  try {
    const id = state.session;
    await showMemories(id, await showSessionGoal(id));
  } catch (err) {
    wire.failed(err, $("session-goal-state"));
  }
}

// The descriptions of a goal's criteria or constraints as its read lists them.
function descriptions(list) {
  return (Array.isArray(list) ? list : [])
    .map((c) => (c && typeof c.description === "string" ? c.description.trim() : ""))
    .filter((c) => c);
}

// The goal of session from, started in session to, a session a runtime switch started: its
// title, description, criteria, constraints and tags, so that the session goes on with what it
// was for on the other runtime. Its goal's title when it was carried, "" when from has none (or
// its goals could not be read), null when it could not be started (line says why).
export async function carryGoal(from, to, line) {
  const goals = await bridge("/v1/goals", "GET", from);
  if (!ok(goals)) return "";
  const items = Array.isArray(goals.body.items) ? goals.body.items : [];
  // The session's own goal, as the session list names it.
  const root = items.find((g) => g && !g.parent_goal_id) || items[0];
  if (!root || typeof root.title !== "string" || !root.title.trim()) return "";
  const title = root.title.trim();
  const criteria = descriptions(root.criteria);
  const started = await bridge("/v1/commands/start_goal", "POST", to, {
    title: title,
    description: typeof root.description === "string" && root.description.trim()
      ? root.description : title,
    criteria: criteria.length ? criteria : [title],
    constraints: descriptions(root.constraints),
    tags: Array.isArray(root.tags) ? root.tags.filter((t) => typeof t === "string" && t) : [],
  }, newKey("goal"));
  if (!ok(started)) {
    tell(line, "The new session has no goal: the goal “" + title + "” could not be carried " +
         "over (" + refusal(started) + "). Start it again under Goal.", true);
    return null;
  }
  // Every tab of the browser names the new session by the goal at once.
  announceSession(to);
  if (state.session === to) await refreshContinuity();
  if (typeof window.listGoals === "function") await window.listGoals();
  return title;
}

export async function bindGoal() {
  const title = $("bind-title").value.trim();
  if (!state.session) return;
  if (!title) {
    tell($("session-goal-state"), "Give the session's goal a title.", true);
    return;
  }
  const criteria = criteriaOf($("bind-criteria").value);
  if (!criteria.length) {
    tell($("session-goal-state"),
         "Give the goal at least one criterion (several are separated by semicolons).", true);
    return;
  }
  try {
    const started = await bridge("/v1/commands/start_goal", "POST", state.session,
      { title: title, description: title, criteria: criteria,
        constraints: [], tags: [] }, newKey("goal"));
    if (!ok(started)) {
      tell($("session-goal-state"), refusal(started), true);
      return;
    }
    $("bind-title").value = "";
    $("session-state").textContent = "";
    $("bind-criteria").value = "";
    // The other tabs of the browser name the session by its goal at once.
    announceSession(state.session);
    await refreshContinuity();
    if (typeof window.listGoals === "function") await window.listGoals();
  } catch (err) {
    wire.failed(err, $("session-goal-state"));
  }
}
