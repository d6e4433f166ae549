// What the picked session waits on, seen from any tab: every couple of seconds the page reads
// whether a turn of the session runs and whether it asks the user something, a read that takes
// no lease and renews none. A tab that does not follow that turn says so, with the one step that
// brings it here; the tab's title says when the agent waits for the user, so a tab in the
// background shows it; and a tab whose lease another tab or browser took hears it on that read.
import { host, ok } from "./api.js";
import { labelOf } from "./hosts.js";
import { sessionLabel } from "./sessions.js";
import {
  hostOf, listedStatus, newestListedStatus, readSessionTurns, turnsOf,
} from "./transcript.js";
import {
  $, clearKeptAnswer, clearUnanswered, keptAnswers, kHealthMs, kSessionId, noteUnanswered,
  putDraft, state, unansweredNotes, wire,
} from "./state.js";

const kTitle = document.title;
// session, running, asks: what the last read found of the picked session; listed: the ids of
// the sessions listed at the last read of them; asked: what each session's running turn asked
// the user at the last read of it ("question", "permission"; none: nothing).
const watch = { timer: 0, reading: false, session: "", running: false, asks: false, listed: "",
                asked: {} };

// The tab's title says when the agent waits for the user, in any session the tab lists (the
// picked one or not, its own card or one held behind another session's): on the last read, or on
// a card of this tab (told at once, before any read); not while the daemon is away.
export function showTitle() {
  const own = !!state.waiting && !state.down;
  // The picked session's own wait is told by its read and its cards (at once when they go).
  const listed = !state.down && Object.keys(state.waitingSessions).some((id) => id !== state.session);
  document.title = watch.asks || own || listed ? "Waiting for you · " + kTitle : kTitle;
}

export function watchWaiting() {
  if (watch.timer) return;
  watch.timer = window.setTimeout(async () => {
    watch.timer = 0;
    await readWaiting();
    await readListed();
    watchWaiting();
  }, kHealthMs);
}

// The most listed sessions whose waits are read besides the picked one's (as many as the list
// keeps).
const kListedReads = 64;

// The sessions a waiting read names as holding this one's permissions back, in their shape only.
function behindOf(w) {
  return w && w.running && Array.isArray(w.behind)
    ? w.behind.filter((id) => typeof id === "string" && kSessionId.test(id)).slice(0, 8) : [];
}

// What a waiting read says the session's turn asks the user: "question", "permission" (a
// permission alone may be the ask-user tool's, carrying a question), "behind" (what it asks
// waits behind another session's card) or "".
function askedOf(w) {
  if (!w || !w.running) return "";
  return w.questions > 0 ? "question" : w.permissions > 0 ? "permission"
    : behindOf(w).length ? "behind" : "";
}

// The list's mark of a session by its read: { behind } when it waits on the user (its own card,
// or behind other sessions' cards), else null.
function markOf(w) {
  const behind = behindOf(w);
  return askedOf(w) ? { behind: behind } : null;
}

// Ends of a turn that let a question or permission go unanswered: its agent or the daemon
// stopped (a completed turn had its answer; a cancelled one was the user's own doing).
const kUnansweredEnds = /^(failed|interrupted|ambiguous)$/;

// What a read of session found against the one before: a turn that asked the user and runs no
// more ended without the answer where the daemon's list of the session's turns (read by any tab
// or browser, no lease needed) says its newest turn failed, was interrupted or has no known
// outcome (a turn whose end is not recorded yet is looked at again at the next read). The
// session then keeps a note of it, and its prompt, where this browser sent it, goes back to its
// prompt box. A turn running again ends the note. True when the note changed.
async function settleAsked(session, w) {
  if (w.running) {
    const now = askedOf(w);
    if (now) watch.asked[session] = now;
    else delete watch.asked[session];
    return clearUnanswered(session);
  }
  if (keptAnswers()[session]) return settleKept(session);
  const before = watch.asked[session] || "";
  if (!before) return false;
  const status = await endedStatus(session, "");
  if (status === null) return false;
  delete watch.asked[session];
  if (!kUnansweredEnds.test(status)) return false;
  noteUnanswered(session, before);
  promptBack(session);
  return true;
}

// How the daemon's list says session's turn key (its newest where key is "" or not named here)
// ended, read now; null while its end is not recorded yet (read again at the next read) or the
// list could not be read.
async function endedStatus(session, key) {
  try {
    await readSessionTurns(session);
  } catch (err) {
    return null;
  }
  const status = (key && listedStatus(session, key)) || newestListedStatus(session);
  return status === "pending" || status === "accepted" ? null : status;
}

// The prompt of session's last turn, where this browser sent it, goes back to its prompt box.
function promptBack(session) {
  const sent = turnsOf(session).slice(-1)[0];
  if (sent && sent.input) putDraft(session, sent.input, false);
}

// A turn that had an answer kept for its agent runs no more: completed (or cancelled), the agent
// had the answer or the user stopped it; ended otherwise, the agent never read it, and the
// session's note says so, with the answer. True when the note changed.
async function settleKept(session) {
  const kept = keptAnswers()[session];
  const status = await endedStatus(session, kept.key);
  if (status === null) return false;
  clearKeptAnswer(session);
  delete watch.asked[session];
  if (!kUnansweredEnds.test(status)) return false;
  noteUnanswered(session, "kept", kept.answer);
  promptBack(session);
  return true;
}

// Which of the sessions this browser lists wait on the user (a turn of theirs runs and asks a
// question or a permission, or waits behind another session's permission card): each read on
// the runtime its turns ran on, with this tab's lease where that is the runtime's, and marked in
// the session list, so that the tab holding the runtime finds every session that waits while it
// shows another (or none).
export async function readListed() {
  if (state.down) return;
  const listed = typeof window.storedSessions === "function" ? window.storedSessions() : [];
  // A session a page on another link of the daemon started (the cookie names it) joins the list.
  const ids = listed.join(",");
  if (watch.listed && watch.listed !== ids) wire.sessionsChanged();
  watch.listed = ids;
  const marks = {};
  let noted = false;
  for (const session of listed.slice(-kListedReads)) {
    if (session === state.session) {
      if (watch.session === session && state.waitingSessions[session]) {
        marks[session] = state.waitingSessions[session];
      }
      continue;
    }
    const hostId = hostOf(session) || (state.lease ? state.lease.host : $("host").value);
    if (!hostId) continue;
    const lease = state.lease && state.lease.host === hostId ? state.lease : null;
    try {
      const read = await host("/v2/sessions/" + encodeURIComponent(session) + "/waiting", "GET",
                              hostId, lease);
      const w = read && ok(read) ? read.body : null;
      if (!w) continue;
      // A tab with no session picked learns here, as the picked session's read tells another,
      // whether another tab or browser holds the runtime it shows.
      if (!state.session && !state.lease) wire.runtimeHeld(hostId, w.lease);
      const mark = markOf(w);
      if (mark) marks[session] = mark;
      noted = (await settleAsked(session, w)) || noted;
    } catch (err) {
      return;
    }
  }
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const before = Object.keys(state.waitingSessions).sort()
    .map((id) => [id, state.waitingSessions[id].behind]);
  const after = Object.keys(marks).sort().map((id) => [id, marks[id].behind]);
  if (same(before, after) && !noted) return;
  if (!same(before, after)) state.waitingSessions = marks;
  wire.sessionsWaiting();
  showTitle();
}

// The words of what a session's turn waits on, as another tab or browser sees it, with the one
// step that brings it here; "" when nothing of it runs.
export function waitingWords(w, hostId, held) {
  if (!w || !w.running) return "";
  // The agent's question to the user reaches the daemon as a permission for its ask-user tool
  // until it is let through: a permission alone is told as either.
  const asks = w.questions > 0 ? "a question" : w.permissions > 0 ? "a question or a permission"
    : "";
  const where = held === "tab" ? "another tab of this browser" : "another tab or browser";
  const step = held === "here"
    ? (asks ? "It is followed here once this tab picks it up."
      : "This tab shows it once the agent asks you something; until it ends, a prompt sent " +
        "here is not sent.")
    : "Press Connect (it asks before it takes " + labelOf(hostId) + " from there) to " +
      (asks ? "answer it here." : "follow it here.");
  return asks
    ? "A turn of this session runs in " + where + ", and the agent waits for your answer to " +
      asks + ". " + step
    : "A turn of this session runs in " + where + ". " + step;
}

// How the daemon's list says a turn ended, as the end of a sentence of the turn's line.
const kListedEnds = {
  completed: " (it completed)",
  failed: " (it failed)",
  interrupted: " (it was interrupted)",
  ambiguous: " (the daemon lists its outcome as not known)",
};

// One read of what the picked session waits on.
export async function readWaiting() {
  const session = state.session;
  if (!session || state.down || watch.reading) return;
  const hostId = hostOf(session) || (state.lease ? state.lease.host : $("host").value);
  const lease = state.lease && state.lease.host === hostId ? state.lease : null;
  watch.reading = true;
  let read = null;
  try {
    read = await host("/v2/sessions/" + encodeURIComponent(session) + "/waiting", "GET", hostId,
                      lease);
  } catch (err) {
    read = null;
  } finally {
    watch.reading = false;
  }
  if (!read || !ok(read) || state.session !== session) return;
  const w = read.body;
  // This tab's lease is no longer the runtime's: another tab or browser took it (or it ended).
  if (lease && state.lease === lease && w.lease !== "current") {
    wire.leaseTaken(hostId, w.lease === "other");
  }
  if (!lease && !state.lease) wire.runtimeHeld(hostId, w.lease);
  showWaiting(w, hostId);
  // A turn of the session began or ended where this tab does not follow it: the runtime it runs
  // on and the session's turns are read again, so the list names that runtime (never "no turn
  // yet" for a session whose turn ran elsewhere) and the transcript lists the turn.
  const was = watch.session === session ? watch.running : false;
  watch.session = session;
  watch.running = !!w.running;
  const following = state.following && state.turn && state.turn.session === session;
  if (!following && (was !== watch.running || (w.running && !hostOf(session)))) {
    await wire.sessionTurnsChanged(session);
    // What the lines say of a turn that ended is said again from the list read just now.
    if (state.session === session) showWaiting(w, hostId);
  }
  // A turn that asked the user and ended without the answer: the session's note says so.
  if (await settleAsked(session, w)) {
    if (state.session === session) showWaiting(w, hostId);
    wire.sessionsWaiting();
  }
  // This tab holds the runtime and follows no turn, while one runs in the session and asks the
  // user (sent from another browser or client, whose key the daemon names to the lease's holder
  // only): it is followed here, with its questions and permissions.
  if (lease && state.lease === lease && w.lease === "current" && !state.turn &&
      (w.questions > 0 || w.permissions > 0) &&
      typeof w.turn_key === "string" && kRunningKey.test(w.turn_key) &&
      state.session === session) {
    await wire.turnRunning(session, w.turn_key);
  }
}

const kRunningKey = /^[A-Za-z0-9._:-]{1,128}$/;

// The words of a running turn whose permissions wait behind other sessions' cards (goals: those
// sessions' goals, or ids where the page knows none), with where to answer them.
export function behindWords(goals, hostId, held) {
  const names = goals.map((g) => "“" + g + "”");
  const cards = names.length === 1 ? "the permission card of the session " + names[0]
    : "the permission cards of the sessions " + names.slice(0, -1).join(", ") + " and " +
      names[names.length - 1];
  const label = labelOf(hostId);
  const where = held === "here"
    ? "Pick " + names[0] + " in the Sessions list to answer it here."
    : held === "tab" ? "Answer it in the tab of this browser that holds " + label + "."
      : "Answer it where " + label + " is connected (another browser or page), or press " +
        "Connect here and pick " + names[0] + ".";
  return "Any permission this session's turn asks waits behind " + cards + ": " + label +
    " asks one permission at a time, so this session's shows only once that card is answered. " +
    where;
}

// The words of what a session's ended turn left unanswered, with what to do now.
export function unansweredWords(note, held) {
  const back = $("prompt").value.trim() ? " (it is back in the prompt box)" : "";
  const step = (held === "here" ? "Send the prompt again" : "Connect the runtime, then send the " +
    "prompt again") + back + " to be asked anew.";
  if (note.asked === "kept") {
    return "The answer kept for the agent did not reach it: this session's last turn ended (the " +
      "agent or the daemon stopped) before the agent read it, and the agent did not go on with " +
      "it. Your answer: “" + note.answer + "”. " + step;
  }
  const what = note.asked === "behind"
    ? "waited behind another session's permission card (the agent or the daemon stopped): what " +
      "it was to ask you went unanswered"
    : "waited for your answer to " + (note.asked === "permission" ? "a permission" : "a question") +
      " (the agent or the daemon stopped): it went unanswered";
  return "This session's last turn ended while it " + what + ", and the agent did not go on " +
    "with it. " + step;
}

// The line and the title as what was read last stands.
function showWaiting(w, hostId) {
  const line = $("session-waiting");
  const following = state.following && state.turn && state.turn.session === state.session;
  const held = state.lease && state.lease.host === hostId ? "here" : wire.holderKind(hostId);
  const behind = behindOf(w);
  const note = w.running ? null : unansweredNotes()[state.session];
  const session = state.session;
  state.behind = behind;
  const say = (goals) => {
    if (state.session !== session) return;
    const text = [following ? "" : waitingWords(w, hostId, held),
                  behind.length ? behindWords(goals, hostId, held) : "",
                  note ? unansweredWords(note, held) : ""].filter((t) => t).join(" ");
    line.textContent = text;
    line.hidden = !text;
  };
  say(behind);
  if (behind.length) {
    Promise.all(behind.map((id) => sessionLabel(id, false).then((l) => l.goal || id)))
      .then(say, () => {});
  }
  // The turn's line, of a turn this tab follows, says what it waits behind.
  if (following) wire.waitingChanged();
  // A turn this tab stopped following (its lease went) that the daemon no longer runs: what its
  // last event said of it, and of its tool calls, is over.
  if (!following && !w.running && state.turn && state.turn.session === state.session &&
      !state.following && !state.lease) {
    const status = listedStatus(state.session, state.turn.key);
    // The daemon's list says how it ended, or that its outcome is not known; its read (with the
    // runtime's lease) gives its reply and tool calls.
    const listed = kListedEnds[status] || "";
    $("turn-state").textContent = "The daemon runs no turn of this session now: the turn this " +
      "tab stopped following has ended" + listed + ". Connect the runtime to read its reply " +
      "and tool calls here.";
    delete $("turn-state").dataset.error;
    $("tasks").textContent = "";
  }
  watch.asks = w.running && (w.questions > 0 || w.permissions > 0 || behind.length > 0);
  const mark = markOf(w);
  const was = state.waitingSessions[state.session];
  if (JSON.stringify(was || null) !== JSON.stringify(mark)) {
    const marks = Object.assign({}, state.waitingSessions);
    if (mark) marks[state.session] = mark;
    else delete marks[state.session];
    state.waitingSessions = marks;
    wire.sessionsWaiting();
  }
  showTitle();
}

// Nothing is known of the session while the daemon is away or another is picked.
export function clearWaiting() {
  $("session-waiting").textContent = "";
  $("session-waiting").hidden = true;
  watch.asks = false;
  state.behind = [];
  showTitle();
}
