// What the picked session waits on, seen from any tab: every couple of seconds the page reads
// whether a turn of the session runs and whether it asks the user something, a read that takes
// no lease and renews none. A tab that does not follow that turn says so, with the one step that
// brings it here; the tab's title says when the agent waits for the user, so a tab in the
// background shows it; and a tab whose lease another tab or browser took hears it on that read.
import { host, ok } from "./api.js";
import { labelOf } from "./hosts.js";
import { hostOf, listedStatus } from "./transcript.js";
import { $, kHealthMs, state, wire } from "./state.js";

const kTitle = document.title;
// session, running, asks: what the last read found of the picked session; listed: the ids of
// the sessions listed at the last read of them.
const watch = { timer: 0, reading: false, session: "", running: false, asks: false, listed: "" };

// The tab's title says when the agent waits for the user: on the last read, or on a card of this
// tab (told at once, before any read; not while the daemon is away).
export function showTitle() {
  const own = !!state.waiting && !state.down;
  document.title = watch.asks || own ? "Waiting for you · " + kTitle : kTitle;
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

// The newest sessions of the list whose waits are read besides the picked one's.
const kListedReads = 8;

// Which of the sessions this browser lists wait on the user (a turn of theirs runs and asks a
// question or a permission): each read on the runtime its turns ran on, with this tab's lease
// where that is the runtime's, and marked in the session list, so that the tab holding the
// runtime finds every session that waits while it shows another.
export async function readListed() {
  if (state.down) return;
  const listed = typeof window.storedSessions === "function" ? window.storedSessions() : [];
  // A session a page on another link of the daemon started (the cookie names it) joins the list.
  const ids = listed.join(",");
  if (watch.listed && watch.listed !== ids) wire.sessionsChanged();
  watch.listed = ids;
  const marks = {};
  for (const session of listed.slice(-kListedReads)) {
    if (session === state.session) {
      if (watch.session === session && watch.asks) marks[session] = true;
      continue;
    }
    const hostId = hostOf(session) || (state.lease ? state.lease.host : $("host").value);
    if (!hostId) continue;
    const lease = state.lease && state.lease.host === hostId ? state.lease : null;
    try {
      const read = await host("/v2/sessions/" + encodeURIComponent(session) + "/waiting", "GET",
                              hostId, lease);
      const w = read && ok(read) ? read.body : null;
      if (w && w.running && (w.questions > 0 || w.permissions > 0)) marks[session] = true;
    } catch (err) {
      return;
    }
  }
  const before = Object.keys(state.waitingSessions).sort().join(",");
  if (Object.keys(marks).sort().join(",") === before) return;
  state.waitingSessions = marks;
  wire.sessionsWaiting();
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

// The line and the title as what was read last stands.
function showWaiting(w, hostId) {
  const line = $("session-waiting");
  const following = state.following && state.turn && state.turn.session === state.session;
  const held = state.lease && state.lease.host === hostId ? "here" : wire.holderKind(hostId);
  const text = following ? "" : waitingWords(w, hostId, held);
  line.textContent = text;
  line.hidden = !text;
  // A turn this tab stopped following (its lease went) that the daemon no longer runs: what its
  // last event said of it, and of its tool calls, is over.
  if (!following && !w.running && state.turn && state.turn.session === state.session &&
      !state.following && !state.lease) {
    const status = listedStatus(state.session, state.turn.key);
    const listed = status === "ambiguous" ? " (the daemon lists its outcome as not known)"
      : status && status !== "pending" && status !== "accepted"
        ? " (the daemon lists it as " + status + ")" : "";
    $("turn-state").textContent = "The daemon runs no turn of this session now: the turn this " +
      "tab stopped following has ended" + listed + ". Connect the runtime to read its reply " +
      "and tool calls here.";
    delete $("turn-state").dataset.error;
    $("tasks").textContent = "";
  }
  watch.asks = w.running && (w.questions > 0 || w.permissions > 0);
  showTitle();
  if (!!state.waitingSessions[state.session] !== watch.asks) {
    const marks = Object.assign({}, state.waitingSessions);
    if (watch.asks) marks[state.session] = true;
    else delete marks[state.session];
    state.waitingSessions = marks;
    wire.sessionsWaiting();
  }
}

// Nothing is known of the session while the daemon is away or another is picked.
export function clearWaiting() {
  $("session-waiting").textContent = "";
  $("session-waiting").hidden = true;
  watch.asks = false;
  showTitle();
}
