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

// What the page says when the daemon answers but refuses this link's token: it was started
// again with another token, and only its new link works.
export const kTokenRefused = "This link's token is no longer the daemon's (it was started " +
  "again with a new one): open the link it printed; pasted into this tab, it connects here.";

export async function probe() {
  let status = 0;
  try {
    const r = await fetch("/health", { headers: { "X-Vantorel-Desktop-Token": token() },
                                       credentials: "same-origin" });
    status = r.status;
  } catch (err) {
    status = 0;
  }
  if (status === 401 || status === 403) {
    refused();
    return false;
  }
  if (status !== 200) {
    lost();
    return false;
  }
  if (state.down) await back();
  return true;
}

function refused() {
  if (!state.down || !state.tokenRefused) {
    state.down = true;
    state.tokenRefused = true;
    $("prompt-controls").disabled = true;
    wire.daemonLost();
    setDaemon("down", kTokenRefused);
    if (/^Ready: /.test($("status").textContent)) {
      $("status").textContent = "";
      $("status-help").textContent = "";
    }
  }
  watchHealth();
}

export function lost() {
  if (!state.down || state.tokenRefused) {
    state.down = true;
    state.tokenRefused = false;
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

// How long the daemon's line says it is back, before it says no more than that it answers.
const kBackMs = 30000;

export async function back() {
  state.down = false;
  state.tokenRefused = false;
  setDaemon("up", "The daemon is back.");
  window.setTimeout(() => {
    const line = $("daemon");
    if (line.dataset.state === "up" && line.textContent === "The daemon is back.") {
      setDaemon("up", "The daemon answers.");
    }
  }, kBackMs);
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
