// The turn the page is posting: kept before the request leaves, until the daemon answers it. A
// page that lost the answer (the daemon stopped, or the tab reloaded, before the 202) settles the
// turn when it holds a lease again, and only from what this origin keeps itself: it re-sends the
// same request under the same idempotency key (the daemon accepts it, or replays what it
// accepted) while the daemon has not ended it.
//
// The request (its key and body, the prompt among it) is kept in this origin's local storage,
// which no other page reads or writes. Its session, runtime and key, no text, are also kept in a
// cookie of the loopback host, where the page of a daemon restarted on another port finds it
// (sealed: see cookies.js); but another loopback page may write an old value of it back, so that
// cookie only names a turn to look for (pendingHint): the page shows the turn, running or ended,
// as the daemon reads it, and never sends or cancels anything from it.
import { readCookie, writeCookie } from "./cookies.js";
import { kHosts } from "./hosts.js";

const kCookie = "vantorel_dashboard_pending";
const kLocal = "dashboardPending";
const kSession = /^[A-Za-z0-9._:-]{8,160}$/;
const kKey = /^turn-[0-9a-f-]{36}$/;

function cookieValue() {
  return readCookie(kCookie);
}

function setCookie(value, maxAge) {
  writeCookie(kCookie, value, maxAge);
}

// Keeps the request about to be posted: { session, host, key, body }.
export function keepPending(session, hostId, key, body) {
  const code = kHosts.findIndex((h) => h[0] === hostId);
  if (code < 0) return;
  setCookie(session + "~" + code.toString(36) + "~" + key, 31536000);
  try {
    window.localStorage.setItem(kLocal, JSON.stringify({ session: session, host: hostId, key: key,
                                                         body: body }));
  } catch (err) {
    // Without room for the body, the cookie still lets a later page settle the turn.
  }
}

// The daemon answered the request posted under key (accepted or refused), or the turn it names
// was read: nothing is pending of it.
export function settled(key) {
  const hint = pendingHint();
  if (!hint || hint.key === key) setCookie("", 0);
  const local = pendingTurn();
  if (local && local.key !== key) return;
  try {
    window.localStorage.removeItem(kLocal);
  } catch (err) {
    // Nothing kept.
  }
}

// The request left unanswered, or null: { session, host, key, body }, as this origin kept it.
export function pendingTurn() {
  let local = null;
  try {
    local = JSON.parse(window.localStorage.getItem(kLocal) || "null");
  } catch (err) {
    local = null;
  }
  if (!local || !kSession.test(local.session || "") || !kKey.test(local.key || "") ||
      !kHosts.some((h) => h[0] === local.host) || !local.body || typeof local.body !== "object" ||
      local.body.idempotency_key !== local.key || typeof local.body.input !== "string") {
    return null;
  }
  return { session: local.session, host: local.host, key: local.key, body: local.body };
}

// The turn the cookie names as posted and left unanswered (from another link of the daemon, or
// an old value written back), or null: { session, host, key }. A turn to read, nothing more.
export function pendingHint() {
  const [session, code, key] = cookieValue().split("~");
  const i = /^[0-9a-z]$/.test(code || "") ? parseInt(code, 36) : -1;
  if (!kSession.test(session || "") || !kKey.test(key || "") || i < 0 || i >= kHosts.length) {
    return null;
  }
  return { session: session, host: kHosts[i][0], key: key };
}
