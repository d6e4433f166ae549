// The picked session's goal, memories and checkpoints, read from the continuity bridge.
import { bridge, newKey, ok, refusal } from "./api.js";
import { failed } from "./presence.js";
import { $, el, state } from "./state.js";

export function criteriaOf(text) {
  return text.split(";").map((c) => c.trim()).filter((c) => c);
}

export async function showSessionGoal() {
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
export async function showMemories(bound) {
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

export async function refreshContinuity() {
  if (!state.session) return;
  try {
    await showMemories(await showSessionGoal());
  } catch (err) {
    failed(err, $("session-goal-state"));
  }
}

export async function bindGoal() {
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
