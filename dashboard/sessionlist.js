// The session list: the sessions the page opened (kept by app.js), each named by its goal,
// runtime and start, the newest few first and the others behind "Show all" (as the goals are);
// a new session, one opened by its id, and the picked one.
import { bridge, newKey, ok, refusal } from "./api.js";
import { announceSession, labelsWithoutGoal, sessionLabel } from "./sessions.js";
import {
  $, el, keepDraft, kSessionId, save, showDraft, state, tell, unansweredNotes, wire,
} from "./state.js";

export function knownSessions() {
  return typeof window.storedSessions === "function" ? window.storedSessions() : [];
}

const kShownSessions = 3;  // the sessions listed before "Show all", as the goals
const view = { all: false, picks: 0 };

// How many times another session was picked since the page loaded.
export function picks() {
  return view.picks;
}

export function toggleSessions() {
  view.all = !view.all;
  showSessions(false);
}

// A browser lists only the sessions it started or opened: the daemon's routes list a session's
// goals and turns, never the workspace's sessions. Where it lists none, the page says why, and
// how to bring one here.
function showHelp(count) {
  const help = $("sessions-help");
  help.hidden = count > 0;
  help.textContent = count > 0 ? "" : "This browser has no session listed yet: the page lists " +
    "the sessions started or opened in this browser (the daemon keeps every session, with its " +
    "goals, memories and turns, but lists them per session only). Start one with New session " +
    "or a goal, or bring one here with its id: the Turn panel's title shows it as “in ID” in " +
    "the browser that has it (or hover a session there), and Open takes it in.";
}

// The sessions the page opened, newest first, named by its goal, its runtime and its start: the
// newest few (and the picked one) unless all are asked for. The picked session is listed even
// where the kept list no longer names it (the daemon keeps no record of it, and the goal list
// let it go), once.
export function showSessions(fresh) {
  const list = $("sessions");
  list.textContent = "";
  const all = knownSessions().slice().reverse();
  if (state.session && !all.includes(state.session)) all.unshift(state.session);
  showHelp(all.length);
  const more = $("sessions-more");
  more.hidden = all.length <= kShownSessions;
  const shown = all.filter((id, i) => view.all || i < kShownSessions || id === state.session);
  view.folded = all.filter((id) => !shown.includes(id));
  view.count = all.length;
  showMore();
  shown.forEach((id) => {
    const item = el("li", id === state.session ? "picked" : "");
    const button = el("button", "link session-pick");
    button.type = "button";
    button.dataset.session = id;
    button.title = id;
    const goal = el("span", "session-goal", "…");
    const about = el("span", "session-about muted", "");
    const waits = el("span", "session-waits", "");
    button.appendChild(goal);
    button.appendChild(about);
    button.appendChild(waits);
    button.addEventListener("click", () => pick(id));
    item.appendChild(button);
    list.appendChild(item);
    markOne(button);
    sessionLabel(id, fresh === true).then((l) => {
      goal.textContent = l.goal || "No goal yet";
      goal.dataset.known = l.goal ? "true" : "false";
      about.textContent = l.gone ? "not in the daemon's database (it may have been restored)"
        : [l.runtime || "no turn yet", l.started ? "started " + l.started : ""]
          .filter((t) => t).join(" · ");
    });
  });
}

// The "Show all" button, which says how many of the sessions it folds away wait for the user.
function showMore() {
  const more = $("sessions-more");
  const count = view.count || 0;
  if (view.all) {
    more.textContent = "Show the newest " + kShownSessions + " sessions only";
    return;
  }
  const waiting = (view.folded || []).filter((id) => state.waitingSessions[id]).length;
  more.textContent = "Show all " + count + " sessions" + (waiting === 0 ? ""
    : waiting === 1 ? " (1 of those not shown waits for you)"
      : " (" + waiting + " of those not shown wait for you)");
  more.dataset.waiting = String(waiting);
}

// What a listed session's line says it waits on: its own question or permission, another
// session's permission card its own waits behind, or what its ended turn left unanswered.
function markOne(button) {
  const id = button.dataset.session;
  const w = state.waitingSessions[id];
  const note = w ? null : unansweredNotes()[id];
  const line = button.querySelector(".session-waits");
  const item = button.parentNode;
  item.classList.toggle("waits", !!w);
  item.classList.toggle("unanswered", !!note);
  if (!line) return;
  if (note) {
    line.textContent = note.asked === "permission" ? "its permission went unanswered"
      : note.asked === "question" ? "its question went unanswered"
        : note.asked === "kept" ? "your answer did not reach the agent"
        : "its turn ended while it waited behind another session's card";
    return;
  }
  if (!w || !w.behind || !w.behind.length) {
    line.textContent = w ? "waits for your answer" : "";
    return;
  }
  line.textContent = "waits for your answer, behind another session's card";
  const first = w.behind[0];
  sessionLabel(first, false).then((l) => {
    if (state.waitingSessions[id] !== w) return;
    line.textContent = "waits for your answer, behind the card of “" + (l.goal || first) + "”";
  });
}

// Marks the listed sessions whose turn waits on the user (a question or a permission, its own or
// one held behind another session's card), as the page last read them, and those whose ended turn
// left one unanswered: picking one shows what it asks.
export function markWaiting() {
  $("sessions").querySelectorAll("button.session-pick").forEach(markOne);
  showMore();
}

// Starts a session and picks it; done is the line said once it is picked. Its id, or "" when
// none was started.
export async function newSession(done) {
  $("session-state").textContent = "Starting a session…";
  try {
    const created = await bridge("/v1/sessions", "POST", "", {}, newKey("session"));
    if (!ok(created)) {
      tell($("session-state"), refusal(created), true);
      return "";
    }
    const id = created.body.session.session.session_id;
    if (typeof window.keepSession === "function") window.keepSession(id);
    announceSession(id);
    await pick(id);
    $("session-state").textContent = typeof done === "string" ? done : "Started a session.";
    return id;
  } catch (err) {
    wire.failed(err, $("session-state"));
    return "";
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
    view.picks += 1;
    // What the session line said was of the session picked before.
    $("session-state").textContent = "";
    // The prompt box's text stays with the session it was typed for.
    keepDraft(state.session);
    state.session = id;
    save("dashboardSession", id);
    showDraft(id);
  }
  $("turn-session").textContent = id ? "in " + id : "";
  showSessions(false);
  await wire.sessionPicked(id, changed);
}

// Every few seconds, the listed sessions read without a goal are read again: a goal another
// browser (or a client of the daemon's API) started shows within seconds, as one started in
// another tab of this browser does at once.
const kLabelsMs = 5000;

export function watchLabels() {
  if (view.labels) return;
  view.labels = window.setInterval(async () => {
    if (state.down) return;
    const listed = new Set(knownSessions());
    let named = false;
    for (const id of labelsWithoutGoal().filter((id) => listed.has(id))) {
      const l = await sessionLabel(id, true);
      named = named || !!l.goal;
    }
    if (named) showSessions(false);
  }, kLabelsMs);
}
