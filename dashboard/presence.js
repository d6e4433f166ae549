// The daemon's presence: a page that holds a lease or a session asks for the daemon's health
// every few seconds, says when it stops answering and picks up again once it is back.
import { Unavailable, token } from "./api.js";
import { $, kHealthMs, state, wire } from "./state.js";

export function setDaemon(kind, text) {
  const line = $("daemon");
  line.dataset.state = kind;
  line.textContent = text;
}

export function watching() {
  return state.lease !== null || state.session !== "" || state.following || state.down;
}

// Once the page holds a lease or has a session picked (or has lost the daemon), it asks for the
// daemon's health every few seconds, so a stop shows without a click.
export function watchHealth() {
  if (state.healthTimer || !watching()) return;
  state.healthTimer = window.setTimeout(async () => {
    state.healthTimer = 0;
    await probe();
    watchHealth();
  }, kHealthMs);
}

export async function probe() {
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

export function lost() {
  if (!state.down) {
    state.down = true;
    $("prompt-controls").disabled = true;
    wire.daemonLost();
    setDaemon("down", "The daemon is not answering: it stopped or its link changed. " +
              "The page waits for it on this link.");
    // The goal panel's "Ready" is no longer true (what else it says stays).
    if (/^Ready: /.test($("status").textContent)) {
      $("status").textContent = "";
      $("status-help").textContent = "";
    }
  }
  watchHealth();
}

export async function back() {
  state.down = false;
  setDaemon("up", "The daemon is back.");
  if (typeof window.dashboardReady === "function") await window.dashboardReady();
  await wire.daemonBack();
}

// Any request that found nobody listening.
export function failed(err, where) {
  if (err instanceof Unavailable) {
    lost();
    return true;
  }
  if (where) where.textContent = err && err.message ? err.message : String(err);
  return false;
}
