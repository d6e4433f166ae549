// A session's transcript: the turns the page sent in it, in order, each with its prompt, the
// agent's reply, its tool calls and its outcome.
//
// What names the turns is kept in a cookie of the loopback host (sealed: see cookies.js): a browser
// keys cookies by host, not by port, so the page of a daemon restarted on another port finds them. The cookie holds
// keys only (each turn's session, runtime and idempotency key, no text): bounded per session and
// in all, the oldest turns leave first. The page reads each turn back from the daemon's turn read
// (its reply, tool calls and outcome), in the cookie's order, while it holds a lease on the turn's
// runtime. What the page saw of a turn is also kept in this origin's local storage, so a reload
// shows it before any read, and the prompt shows where the daemon's read has none: a prompt is
// the page's own text, kept on the link it was typed on only.
//
// The daemon gives back which turns a session has (its edit review lists the newest 50 of its
// journal, each by its turn id, time and status) and which runtime it ran on (its runtime
// record): the page reads both when it opens a session, so a session's turns are listed whatever
// the cookie still names, and a session opened in another browser shows what the daemon knows
// of it. A turn the cookie no longer names is listed with its time and status, and says in
// words that its prompt and reply are read only where its key is kept.
//
// Prompts, replies and tool names are text: they are put in the page with textContent only.
import { kEndedOpen } from "./activity.js";
import { host, ok } from "./api.js";
import { kMaxCookieText, readCookie, writeCookie } from "./cookies.js";
import { kHosts } from "./hosts.js";

const kCookie = "vantorel_dashboard_turns";
const kPrefix = "dashboardTranscript:";
const kMaxTurnsPerSession = 25;
const kMaxTurns = 100;           // in all sessions
const kMaxText = 20000;
const kMaxTools = 40;
const kShownTurns = 10;          // the newest turns listed before "Show all"
const kSession = /^[A-Za-z0-9._:-]{8,160}$/;
const kPacked = /^[A-Za-z0-9_-]{21}[AQgw]$/;  // 16 bytes in base64url

// A turn whose prompt this link's page never saw (the daemon keeps no prompt text to read back).
export const kElsewhere = "(your prompt is kept on the link it was typed on)";
// A turn the daemon lists whose key this page does not hold (sent from another browser, or one
// the cookie's bound let go).
export const kUnnamed = "(sent from another browser or page)";
// Said once above the session's turns when some are such turns.
export function unnamedNote(count) {
  return (count === 1 ? "One of this session's turns was sent from another browser or page, " +
    "or is older than" : count + " of this session's turns were sent from another browser or " +
    "page, or are older than") + " this page keeps: the daemon lists " +
    "them, but keeps their prompts and replies for the page that sent them, so this page shows " +
    (count === 1 ? "its time and outcome" : "their times and outcomes") + " only.";
}
const kReviewed = 50;            // the most turns the daemon's list of a session holds

const view = { expanded: new Set() };  // the sessions whose whole transcript is shown
// What the daemon said of each session: { turns: [{ id, at, status }] oldest first, host }.
const daemon = new Map();
const turnIds = new Map();  // turn key -> the daemon's turn id of it

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function cut(text) {
  return typeof text === "string" ? text.slice(0, kMaxText) : "";
}

// ---- The keys, in the cookie ----
// Its value: runs of "SESSION~HOST~KEY*KEY…" joined by "!", oldest first; HOST is the runtime's
// place in the page's list (one letter), KEY a turn's key ("turn-" and a UUID) as its 16 bytes in
// base64url (22 characters).

function hostCode(hostId) {
  const i = kHosts.findIndex((h) => h[0] === hostId);
  return i < 0 ? "" : i.toString(36);
}

function hostOfCode(code) {
  const i = /^[0-9a-z]$/.test(code) ? parseInt(code, 36) : -1;
  return i >= 0 && i < kHosts.length ? kHosts[i][0] : "";
}

const kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

function packKey(key) {
  const m = /^turn-([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{12})$/.exec(key);
  if (!m) return "";
  // 32 hex digits, 128 bits: 21 characters of 6 bits and one of the last 2 (4 zero bits after).
  const bits = m.slice(1).join("").split("").map((h) => parseInt(h, 16).toString(2).padStart(4, "0"))
    .join("") + "0000";
  let out = "";
  for (let i = 0; i < bits.length; i += 6) out += kBase64[parseInt(bits.slice(i, i + 6), 2)];
  return out;
}

function unpackKey(packed) {
  const bits = packed.split("").map((c) => kBase64.indexOf(c).toString(2).padStart(6, "0"))
    .join("").slice(0, 128);
  let hex = "";
  for (let i = 0; i < 128; i += 4) hex += parseInt(bits.slice(i, i + 4), 2).toString(16);
  return "turn-" + hex.slice(0, 8) + "-" + hex.slice(8, 12) + "-" + hex.slice(12, 16) + "-" +
    hex.slice(16, 20) + "-" + hex.slice(20);
}

// The turns this origin's local storage keeps (of every session), oldest first: [{ session, host,
// key, at }].
function localKeys() {
  const out = [];
  try {
    for (let i = 0; i < window.localStorage.length; i++) {
      const name = window.localStorage.key(i) || "";
      const session = name.slice(kPrefix.length);
      if (!name.startsWith(kPrefix) || !kSession.test(session)) continue;
      localTurns(session).forEach((t) => {
        if (packKey(t.key) && hostCode(t.host)) {
          out.push({ session: session, host: t.host, key: t.key, at: t.at });
        }
      });
    }
  } catch (err) {
    // No local storage to read: the cookie's turns alone.
  }
  out.sort((a, b) => (a.at < b.at ? -1 : a.at > b.at ? 1 : 0));
  return out;
}

// Every kept turn, oldest first: [{ session, host, key }]: those the cookie names, then those
// this origin keeps that it does not (a value of the cookie written back by another loopback
// page, or written by another tab from what it read before, takes none of them away).
export function keptTurns() {
  const value = readCookie(kCookie);
  const out = [];
  const seen = new Set();
  value.split("!").forEach((run) => {
    const [session, code, keys] = run.split("~");
    const hostId = hostOfCode(code || "");
    if (!kSession.test(session || "") || !hostId || typeof keys !== "string") return;
    keys.split("*").forEach((hex) => {
      if (!kPacked.test(hex) || seen.has(hex)) return;
      seen.add(hex);
      out.push({ session: session, host: hostId, key: unpackKey(hex) });
    });
  });
  localKeys().forEach((t) => {
    const packed = packKey(t.key);
    if (seen.has(packed)) return;
    seen.add(packed);
    out.push({ session: t.session, host: t.host, key: t.key });
  });
  return out;
}

function encode(turns) {
  const runs = [];
  turns.forEach((t) => {
    const last = runs[runs.length - 1];
    if (last && last.session === t.session && last.host === t.host) last.keys.push(packKey(t.key));
    else runs.push({ session: t.session, host: t.host, keys: [packKey(t.key)] });
  });
  return runs.map((r) => r.session + "~" + hostCode(r.host) + "~" + r.keys.join("*")).join("!");
}

// Keeps turns (oldest first) within the bounds: per session, in all, and the cookie's size.
function writeTurns(turns) {
  const counts = new Map();
  let kept = turns.slice().reverse().filter((t) => {
    const n = (counts.get(t.session) || 0) + 1;
    counts.set(t.session, n);
    return n <= kMaxTurnsPerSession && hostCode(t.host) && packKey(t.key);
  }).reverse().slice(-kMaxTurns);
  let value = encode(kept);
  while (value.length > kMaxCookieText && kept.length) {
    kept = kept.slice(1);
    value = encode(kept);
  }
  writeCookie(kCookie, value, 31536000);
  // What this origin saw of a turn the cookie no longer names goes with it.
  const left = new Set(kept.map((t) => t.key));
  new Set(turns.map((t) => t.session)).forEach((s) => {
    const local = localTurns(s);
    const still = local.filter((t) => left.has(t.key));
    if (still.length !== local.length) writeLocal(s, still);
  });
}

// ---- What this origin saw of each turn, in its local storage ----

function localTurns(session) {
  let kept = null;
  try {
    kept = JSON.parse(window.localStorage.getItem(kPrefix + session) || "null");
  } catch (err) {
    kept = null;
  }
  if (!Array.isArray(kept)) return [];
  return kept.filter((t) => t && typeof t.key === "string").map(shapeOf);
}

function writeLocal(session, turns) {
  try {
    if (turns.length) {
      window.localStorage.setItem(kPrefix + session,
                                  JSON.stringify(turns.slice(-kMaxTurnsPerSession)));
    } else {
      window.localStorage.removeItem(kPrefix + session);
    }
  } catch (err) {
    // A full storage keeps the transcript as it was.
  }
}

function toolsOf(list) {
  return Array.isArray(list) ? list.filter((x) => x && typeof x.title === "string")
    .slice(0, kMaxTools).map((x) => ({ title: cut(x.title), status: cut(x.status),
                                       answer: cut(x.answer), reason: cut(x.reason) })) : [];
}

function shapeOf(t) {
  return {
    key: t.key, input: cut(t.input), host: typeof t.host === "string" ? t.host : "",
    at: typeof t.at === "string" ? t.at : "", reply: cut(t.reply),
    outcome: typeof t.outcome === "string" ? t.outcome : "",
    kind: typeof t.kind === "string" ? t.kind : "",
    read: t.read === true,
    tools: toolsOf(t.tools),
  };
}

// The turns of session, oldest first, as the cookie names them, with what this origin saw of
// each ("" for what it has not seen; read marks a turn read back from the daemon).
export function turnsOf(session) {
  const local = new Map(localTurns(session).map((t) => [t.key, t]));
  return keptTurns().filter((t) => t.session === session).map((t) =>
    local.get(t.key) || shapeOf({ key: t.key, host: t.host }));
}

// A turn sent in session on hostId, once the daemon accepted it.
export function noteSent(session, key, input, hostId) {
  writeTurns(keptTurns().filter((t) => t.key !== key)
    .concat([{ session: session, host: hostId, key: key }]));
  const turns = localTurns(session).filter((t) => t.key !== key);
  turns.push(shapeOf({ key: key, input: input, host: hostId, at: new Date().toISOString() }));
  writeLocal(session, turns);
}

// What the turn key of session ended with (or how it reads now): { reply, outcome, kind, tools }.
export function noteEnded(session, key, ended) {
  const known = keptTurns().find((t) => t.key === key);
  if (!known) return;
  const turns = localTurns(session);
  let turn = turns.find((t) => t.key === key);
  if (!turn) {
    turn = shapeOf({ key: key, host: known.host });
    turns.push(turn);
  }
  turn.reply = cut(ended.reply);
  turn.outcome = ended.outcome || "";
  turn.kind = ended.kind || "";
  turn.read = true;
  // A read carries the tool calls but not the answers the page gave them: keep what it saw.
  const tools = toolsOf(ended.tools);
  if (tools.length || !turn.tools.length) turn.tools = tools;
  const order = new Map(keptTurns().filter((t) => t.session === session)
    .map((t, i) => [t.key, i]));
  turns.sort((a, b) => (order.get(a.key) ?? -1) - (order.get(b.key) ?? -1));
  writeLocal(session, turns);
}

// A turn the daemon does not know (a restored database): no longer listed.
export function forgetTurn(key) {
  writeTurns(keptTurns().filter((t) => t.key !== key));
}

// ---- What the daemon knows of a session ----

// The daemon's id of the turn key of session: "turn_" and the hex SHA-256 of both, NUL between.
async function turnIdOf(session, key) {
  if (!turnIds.has(key)) {
    const bytes = new TextEncoder().encode(session + "\u0000" + key);
    const digest = new Uint8Array(await window.crypto.subtle.digest("SHA-256", bytes));
    turnIds.set(key, "turn_" + Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""));
  }
  return turnIds.get(key);
}

// The host a runtime record's newest segment ran on ("" when none).
function segmentHost(record) {
  const segments = [record.active, record.pending, record.latest]
    .concat(Array.isArray(record.history) ? record.history : [])
    .filter((s) => s && typeof s === "object" && Number.isInteger(s.ordinal) && knownCode(s.host_id));
  segments.sort((a, b) => b.ordinal - a.ordinal);
  return segments.length ? segments[0].host_id : "";
}

function knownCode(hostId) {
  return typeof hostId === "string" && hostCode(hostId) !== "";
}

// Reads the runtime the newest conversation of session is on, from its runtime record (no lease
// needed); what cannot be read leaves what was read before.
export async function readSessionRuntime(session) {
  if (!kSession.test(session || "")) return;
  const record = await host("/v2/sessions/" + encodeURIComponent(session) + "/runtime", "GET",
                            hostOf(session) || kHosts[0][0], null);
  const known = daemon.get(session) || { turns: null, host: "" };
  if (ok(record) && record.body && typeof record.body === "object") {
    known.host = segmentHost(record.body) || known.host;
  }
  daemon.set(session, known);
}

// Reads what the daemon keeps of session: its turns (the edit review: the newest 50 of its
// journal) and its runtime. Neither needs a lease. What cannot be read leaves what was read
// before.
export async function readSessionTurns(session) {
  if (!kSession.test(session || "")) return;
  const [review] = await Promise.all([
    host("/v2/sessions/" + encodeURIComponent(session) + "/edits", "GET",
         hostOf(session) || kHosts[0][0], null),
    readSessionRuntime(session),
  ]);
  await Promise.all(keptTurns().filter((t) => t.session === session)
    .map((t) => turnIdOf(session, t.key)));
  const known = daemon.get(session) || { turns: null, host: "" };
  if (ok(review) && Array.isArray(review.body.turns)) {
    known.turns = review.body.turns.filter((t) => t && typeof t.turn_id === "string" &&
                                                 Number.isInteger(t.created_at_ms))
      .slice(-kReviewed).map((t) => ({ id: t.turn_id, at: t.created_at_ms,
                                       status: typeof t.status === "string" ? t.status : "",
                                       ended: kEnds.test(t.outcome || "") ? t.outcome : "" }));
  }
  daemon.set(session, known);
}

// How a turn the daemon lists ended, where its journal holds the end: "completed", "failed" or
// "interrupted" (the journal's own status reads "completed" for every end it recorded).
const kEnds = /^(completed|failed|interrupted)$/;

// A listed turn's status: how it ended, else its journal's status ("pending", "accepted",
// "ambiguous"; "ended" where the journal recorded an end it does not name).
function statusOf(listed) {
  if (listed.status === "completed") return listed.ended || "ended";
  return listed.status;
}

// The status the daemon's list of session, as read last, gives the turn this page holds the key
// of ("" where it lists none).
export function listedStatus(session, key) {
  const known = daemon.get(session);
  const id = turnIds.get(key);
  if (!known || !known.turns || !id) return "";
  const listed = known.turns.find((t) => t.id === id);
  return listed ? statusOf(listed) : "";
}

// The status of the newest turn the daemon's list of session holds, as read last ("" where it
// lists none): any tab or browser reads it, with no lease.
export function newestListedStatus(session) {
  const known = daemon.get(session);
  const turns = known && known.turns ? known.turns : [];
  return turns.length ? statusOf(turns[turns.length - 1]) : "";
}

// Whether the daemon's list of session, as read last, holds a turn not ended whose key this page
// does not hold (sent from another browser or client).
export function runningUnnamed(session) {
  const known = daemon.get(session);
  if (!known || !known.turns) return false;
  const ids = new Set(turnsOf(session).map((t) => turnIds.get(t.key) || ""));
  return known.turns.some((t) => !ids.has(t.id) && t.status !== "completed" &&
                                 t.status !== "ambiguous");
}

// The runtime the session's turns last ran on ("" before its first turn): the daemon's record
// when it was read, else the runtime of the newest turn the cookie names.
export function hostOf(session) {
  const known = daemon.get(session);
  if (known && known.host) return known.host;
  const turns = keptTurns().filter((t) => t.session === session);
  return turns.length ? turns[turns.length - 1].host : "";
}

// The turns of session to list, oldest first: those the daemon lists, each as this page knows
// it where it holds its key, and those the cookie names that the daemon's list has not (those
// beyond a full list's bound first, a turn sent since the list was read last).
function listedTurns(session) {
  const named = turnsOf(session);
  const known = daemon.get(session);
  if (!known || !known.turns) return named;
  const byId = new Map(named.map((t) => [turnIds.get(t.key) || "", t]));
  const used = new Set();
  const listed = known.turns.map((d) => {
    const t = byId.get(d.id);
    if (t) {
      used.add(t.key);
      return t;
    }
    return { key: d.id, unnamed: true, at: new Date(d.at).toISOString(), status: statusOf(d),
             input: "", reply: "", outcome: "", kind: "", read: false, tools: [] };
  });
  // Not in the daemon's list: a turn named when the list was read is beyond its bound (older)
  // when the list is full; a turn sent since comes last.
  const rest = named.filter((t) => !used.has(t.key) && turnIds.has(t.key));
  const since = named.filter((t) => !used.has(t.key) && !turnIds.has(t.key));
  const full = known.turns.length >= kReviewed;
  return (full ? rest.concat(listed) : listed.concat(rest)).concat(since);
}

// A tool call's status while it is open, and what it reads once its turn has ended.
const kOpen = /^(running|pending|in_progress|waiting)$/;

// The words for a turn the daemon lists by its status only (statusOf).
const kUnnamedEnds = { completed: "Completed.", failed: "Failed.", interrupted: "Interrupted." };
function unnamedOutcome(status) {
  if (kUnnamedEnds[status]) return kUnnamedEnds[status];
  if (status === "ended") return "Ended.";
  if (status === "ambiguous") return "Its outcome is not known.";
  return "Not ended when last read.";
}

function when(stamp) {
  const t = new Date(stamp);
  if (!stamp || Number.isNaN(t.getTime())) return "";
  return t.toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit",
                                       minute: "2-digit" });
}

// Shows the turns of session in box, oldest first, leaving out the turn key shown (the one on
// screen above).
export function showTranscript(box, session, shown) {
  box.textContent = "";
  const turns = session ? listedTurns(session).filter((t) => t.key !== shown) : [];
  if (!turns.length) return;
  box.appendChild(el("h3", "", "Earlier turns of this session"));
  const unnamed = turns.filter((t) => t.unnamed).length;
  if (unnamed) box.appendChild(el("p", "muted transcript-unnamed", unnamedNote(unnamed)));
  const hidden = view.expanded.has(session) ? 0 : Math.max(0, turns.length - kShownTurns);
  if (hidden) {
    const more = el("button", "link transcript-more",
                    "Show the " + hidden + " older turn" + (hidden === 1 ? "" : "s"));
    more.type = "button";
    more.addEventListener("click", () => {
      view.expanded.add(session);
      showTranscript(box, session, shown);
    });
    box.appendChild(more);
  }
  turns.slice(hidden).forEach((t) => {
    const entry = el("article", "turn-entry");
    entry.dataset.turn = t.key;
    const head = el("p", "turn-prompt");
    head.appendChild(el("span", "muted", "You: "));
    if (t.unnamed) {
      entry.dataset.unnamed = "true";
      head.appendChild(el("span", "turn-input turn-elsewhere", kUnnamed));
      entry.appendChild(head);
      entry.appendChild(el("p", "turn-outcome", [when(t.at), unnamedOutcome(t.status)]
        .filter((x) => x).join(" · ")));
      box.appendChild(entry);
      return;
    }
    if (t.input) head.appendChild(el("span", "turn-input", t.input));
    else head.appendChild(el("span", "turn-input turn-elsewhere", kElsewhere));
    entry.appendChild(head);
    if (t.reply) entry.appendChild(el("div", "turn-reply", t.reply));
    if (t.tools.length) {
      const list = el("ul", "turn-tools");
      t.tools.forEach((x) => {
        // A call kept as open (read while its turn ran) runs no more once the turn has ended.
        const open = !!t.outcome && kOpen.test(x.status);
        const status = open ? kEndedOpen : x.status;
        const answer = open && /^waiting/.test(x.answer || "") ? "not answered" : x.answer;
        const item = el("li", "task");
        item.dataset.status = /^refused/.test(answer || "") ? "refused" : status;
        item.appendChild(el("span", "task-title", x.title));
        item.appendChild(el("span", "task-status", status));
        if (answer) item.appendChild(el("span", "task-answer", answer));
        if (x.reason) item.appendChild(el("div", "task-reason", x.reason));
        list.appendChild(item);
      });
      entry.appendChild(list);
    }
    const outcome = t.outcome ||
      (t.read ? "Not finished when last read." : "Connect its runtime to read this turn.");
    entry.appendChild(el("p", "turn-outcome", outcome));
    entry.lastChild.dataset.kind = t.kind;
    box.appendChild(entry);
  });
}
