// What the picked session waits on, seen from any tab: every couple of seconds the page reads
// whether a turn of the session runs and whether it asks the user something, a read that takes
// no lease and renews none. A tab that does not follow that turn says so, with the one step that
// brings it here; the tab's title says when the agent waits for the user, so a tab in the
// background shows it; and a tab whose lease another tab or browser took hears it on that read.
import { host, ok } from "./api.js";
import { labelOf } from "./hosts.js";
import { hostOf } from "./transcript.js";
import { $, kHealthMs, state, wire } from "./state.js";

const kTitle = document.title;
const watch = { timer: 0, reading: false };

export function watchWaiting() {
  if (watch.timer) return;
  watch.timer = window.setTimeout(async () => {
    watch.timer = 0;
    await readWaiting();
    watchWaiting();
  }, kHealthMs);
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
    ? "It is followed here once this tab picks it up."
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
  showWaiting(w, hostId);
}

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
    $("turn-state").textContent = "The daemon runs no turn of this session now: the turn this " +
      "tab stopped following has ended. Connect the runtime to read its outcome here.";
    delete $("turn-state").dataset.error;
    $("tasks").textContent = "";
  }
  const asks = w.running && (w.questions > 0 || w.permissions > 0);
  document.title = asks ? "Waiting for you · " + kTitle : kTitle;
}

// Nothing is known of the session while the daemon is away or another is picked.
export function clearWaiting() {
  $("session-waiting").textContent = "";
  $("session-waiting").hidden = true;
  document.title = kTitle;
}
