// The session list: the sessions the page opened (kept in a cookie by app.js), each named by
// its goal, runtime and start; a new session, one opened by its id, and the picked one.
import { bridge, newKey, ok, refusal } from "./api.js";
import { sessionLabel } from "./sessions.js";
import { $, el, kSessionId, save, state, tell, wire } from "./state.js";

export function knownSessions() {
  return typeof window.storedSessions === "function" ? window.storedSessions() : [];
}

// Each session the page opened, newest first, named by its goal, its runtime and its start.
export function showSessions(fresh) {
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

export async function newSession() {
  $("session-state").textContent = "Starting a session…";
  try {
    const created = await bridge("/v1/sessions", "POST", "", {}, newKey("session"));
    if (!ok(created)) {
      tell($("session-state"), refusal(created), true);
      return;
    }
    const id = created.body.session.session.session_id;
    if (typeof window.keepSession === "function") window.keepSession(id);
    await pick(id);
    $("session-state").textContent = "Started a session.";
  } catch (err) {
    wire.failed(err, $("session-state"));
  }
}

// A session the page did not start (one an HTTP API call named, such as the README's goal
// lines, or one of another browser): listed once the daemon knows it (its goals or its own
// record), so its goals join the goal list and its turns are listed.
export async function openSession() {
  const id = $("open-session").value.trim();
  const line = $("session-state");
  if (!kSessionId.test(id)) {
    tell(line, "A session's id is 8 to 160 letters, digits, dots, colons, dashes or " +
         "underscores.", true);
    return;
  }
  try {
    const [goals, record] = await Promise.all([
      bridge("/v1/goals", "GET", id),
      bridge("/v1/sessions/" + encodeURIComponent(id), "GET", ""),
    ]);
    if (!ok(goals) && goals.status !== 404) {
      tell(line, refusal(goals), true);
      return;
    }
    const hasGoals = ok(goals) && (goals.body.items || []).length > 0;
    if (!hasGoals && !ok(record)) {
      line.textContent = "The daemon keeps no session " + id + ".";
      return;
    }
    $("open-session").value = "";
    if (typeof window.keepSession === "function") window.keepSession(id);
    if (hasGoals && typeof window.listGoals === "function") await window.listGoals();
    await pick(id);
    line.textContent = "Opened the session " + id + ".";
  } catch (err) {
    wire.failed(err, line);
  }
}

// Picks the session id: the Turn panel and the continuity panel show it (agent.js wires them).
export async function pick(id) {
  const changed = state.session !== id;
  if (changed) {
    // What the session line said was of the session picked before.
    $("session-state").textContent = "";
    state.session = id;
    save("dashboardSession", id);
  }
  $("turn-session").textContent = id ? "in " + id : "";
  showSessions(false);
  await wire.sessionPicked(id, changed);
}
