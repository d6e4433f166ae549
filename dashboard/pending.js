// The turn the page is posting: kept before the request leaves, until the daemon answers it. A
// page that lost the answer (the daemon stopped, or the tab reloaded, before the 202) settles the
// turn when it holds a lease again: it re-sends the same request under the same idempotency key
// (the daemon accepts it, or replays what it accepted), or, where this page no longer has the
// request's body (it was posted from another link of the daemon), it cancels the turn, so that
// it never holds the session.
//
// The request (its key and body, the prompt among it) is kept in this origin's local storage; its
// session, runtime and key, no text, in a cookie of the loopback host, where the page of a daemon
// restarted on another port finds it (sealed: see cookies.js).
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

// The daemon answered the request posted under key (accepted or refused): nothing is pending.
export function settled(key) {
  const now = pendingTurn();
  if (now && now.key !== key) return;
  setCookie("", 0);
  try {
    window.localStorage.removeItem(kLocal);
  } catch (err) {
    // Nothing kept.
  }
}

// The request left unanswered, or null: { session, host, key, body } (body null where this
// origin did not keep it).
export function pendingTurn() {
  const [session, code, key] = cookieValue().split("~");
  const i = /^[0-9a-z]$/.test(code || "") ? parseInt(code, 36) : -1;
  if (!kSession.test(session || "") || !kKey.test(key || "") || i < 0 || i >= kHosts.length) {
    return null;
  }
  let local = null;
  try {
    local = JSON.parse(window.localStorage.getItem(kLocal) || "null");
  } catch (err) {
    local = null;
  }
  const body = local && local.key === key && local.session === session && local.body &&
    typeof local.body === "object" && local.body.idempotency_key === key &&
    typeof local.body.input === "string" ? local.body : null;
  return { session: session, host: kHosts[i][0], key: key, body: body };
}
