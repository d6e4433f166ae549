// What the page's agent side shares: its state (the lease, the picked session, the running
// turn), the tab's session storage of it, and the few helpers every part uses.
//
// Everything an agent, a model or a user wrote is put in the page as text (textContent), never
// parsed as markup.

export const kSessionId = /^[A-Za-z0-9._:-]{8,160}$/;
export const kTurnKey = /^turn-[0-9a-f-]{36}$/;
export const kRenewMs = 15000;      // a lease lasts 60 s
export const kHealthMs = 2000;      // how often a watching page asks whether the daemon is there
export const kInteractionsMs = 1000;

export const state = {
  lease: null,          // { host, lease_id, generation, models }
  session: "",
  turn: null,           // { session, key, input }
  following: false,
  follows: 0,           // counts the follows begun and left: a left follow's end changes nothing
  waitingSessions: {},  // session id -> true: its turn waits on the user (the session list marks it)
  down: false,
  tokenRefused: false,  // the daemon answers, but not to this link's token
  renewTimer: 0,
  healthTimer: 0,
  interactionTimer: 0,
  abort: null,
  tasks: [],            // the turn's tool calls as its progress last carried them
  activity: [],         // the permissions and questions the turn asked, with their answers
  sending: false,       // a prompt on its way to the daemon
  connecting: "",       // the runtime a connect is under way for (the lease is not its yet)
  otherRuntime: "",     // the runtime the picked session's turns ran on, when another is connected
  shown: "",            // the turn key on screen (the transcript lists the session's others)
  asking: null,         // the answers given with an ask-user permission, for its question
  phase: null,          // the running turn's phase as its progress last named it
  waiting: "",          // what a card of this tab asks the user: "question", "permission" or ""
  // The other sessions whose permission cards the picked session's running turn waits behind (a
  // runtime that asks one permission at a time holds its next one back until those are answered).
  behind: [],
};

// What one concern of the page tells another: the page's composition root (agent.js) fills these
// in as the page starts, and a concern calls them; no concern imports another. Until agent.js
// wires them they do nothing.
export const wire = {
  failed: (err, where) => false,     // a request failed: true when nothing answered (presence)
  watchHealth: () => {},             // the page has a lease, session or turn to watch for
  daemonLost: () => {},              // the daemon stopped answering
  daemonBack: async () => {},        // the daemon answers again
  leaseGained: async () => {},       // a connect got a lease
  // a connect got a lease on hostId while the picked session's turns ran on another runtime
  // (ran): a session of hostId's own is started
  sessionWanted: async (hostId, picked, ran) => {},
  leaseRefused: async () => {},      // a request was refused for its lease
  leaseLost: () => {},               // this tab let its lease go (taken elsewhere, lapsed)
  sessionPicked: async (id, changed) => {},  // the picked session (changed: another than before)
  sessionsChanged: () => {},         // a turn went to a session: the session list reads again
  // a turn of session id that this tab does not follow began or ended: its turns and runtime are
  // read again, the list and transcript with them
  sessionTurnsChanged: async (id) => {},
  // the daemon named to this tab's lease the key of a turn running in session id: it is followed
  turnRunning: async (id, key) => {},
  turnFollowed: () => {},            // the page follows a running turn (its questions are polled)
  turnEnding: () => {},              // the followed turn ended: its outcome is read next
  turnEnded: async () => {},         // the turn's outcome is shown
  questionsEnded: () => {},          // the turn ended: its question cards still shown go, saying so
  waitingChanged: () => {},          // the cards asking the user changed (the status line says)
  sessionsWaiting: () => {},         // which listed sessions wait on the user changed
  // a tab without the lease read who holds hostId's runtime ("other", "none")
  runtimeHeld: (hostId, lease) => {},
  // a read that renews no lease found this tab's lease of hostId no longer the runtime's
  // (other: another lease holds it; else none does)
  leaseTaken: (hostId, other) => {},
  holderKind: (hostId) => "",        // "tab" when another open tab of this browser holds hostId
  turnMode: () => "",                // the mode a turn sent now names ("": the runtime's own)
};

export function $(id) {
  return document.getElementById(id);
}

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// This tab's own id, in its session storage. The browser's Duplicate (and a link opened from the
// tab, where it copies the tab's storage) starts a tab with a copy of that storage, id and lease
// included, while the tab it copied stays open: the id is then another open tab's (this origin's
// local storage lists the open tabs' ids), and the copy is a tab of its own, with a new id and
// none of the other's lease. A reload finds its id closed (the tab's leaving closed it) and goes
// on as the same tab.
const kTabOpen = "dashboardTabOpen:";
const kTabId = /^tab-[0-9a-f-]{36}$/;

function openTab() {
  let kept = "";
  try {
    kept = window.sessionStorage.getItem("dashboardTab") || "";
  } catch (err) {
    kept = "";
  }
  let copied = false;
  try {
    copied = kTabId.test(kept) && window.localStorage.getItem(kTabOpen + kept) !== null;
  } catch (err) {
    copied = false;
  }
  const id = kTabId.test(kept) && !copied ? kept : "tab-" + window.crypto.randomUUID();
  if (copied) {
    // What the tab copied holds of the other's runtime lease is the other's.
    window.sessionStorage.removeItem("dashboardLease");
    window.sessionStorage.removeItem("dashboardTurn");
  }
  window.sessionStorage.setItem("dashboardTab", id);
  markOpen(id, true);
  return { id: id, copied: copied };
}

function markOpen(id, open) {
  try {
    if (open) window.localStorage.setItem(kTabOpen + id, String(Date.now()));
    else window.localStorage.removeItem(kTabOpen + id);
  } catch (err) {
    // Not listed: a copy of this tab then takes itself for this tab, as before it was listed.
  }
}

export const tab = openTab();
window.addEventListener("pagehide", () => markOpen(tab.id, false));
window.addEventListener("pageshow", (e) => {
  if (e.persisted) markOpen(tab.id, true);
});

export function save(name, value) {
  if (value === null || value === undefined) window.sessionStorage.removeItem(name);
  else window.sessionStorage.setItem(name, JSON.stringify(value));
}

export function load(name) {
  try {
    return JSON.parse(window.sessionStorage.getItem(name) || "null");
  } catch (err) {
    return null;
  }
}

// Send is there for a prompt only while the page holds a lease on the runtime it shows, in a
// session of that runtime, with no turn of it running or on its way; where it is not, the line
// under the controls says why, and what brings it back.
export function updateSend() {
  $("send").disabled = !!state.turn || state.sending || !!state.connecting || !!state.otherRuntime;
  const why = !state.lease ? "Send needs the runtime: press Connect under Runtime to send a " +
      "prompt from this tab."
    : !state.session ? "Send needs a session: start one with New session, or pick one."
    : state.connecting ? "Send waits for the runtime being connected."
    : state.otherRuntime ? "Send waits: this session's turns ran on another runtime than the " +
      "one connected (the line above says which, and connects it)."
    : state.turn ? "A turn of this session runs: the next prompt can be sent once it ends (or " +
      "once you Cancel it). Another session's prompt can be sent meanwhile: pick or start it."
    : "";
  const line = $("send-why");
  if (!line) return;
  line.textContent = state.sending ? "" : why;
  line.hidden = !line.textContent;
}

// Sets a status line to text; a refusal (error true) is styled as an error until the line says
// something else.
export function tell(node, text, error) {
  node.textContent = text;
  if (error) node.dataset.error = text;
  else delete node.dataset.error;
}

// Status lines that other code sets directly lose their error style once their text changes.
export function watchErrors(ids) {
  ids.forEach((id) => {
    const node = $(id);
    if (!node) return;
    new MutationObserver(() => {
      if (node.dataset.error !== undefined && node.dataset.error !== node.textContent) {
        delete node.dataset.error;
      }
    }).observe(node, { childList: true, characterData: true, subtree: true });
  });
}

// ---- The prompt box, per session ----
// The box's text belongs to the session it was typed (or put back) for: picking another session
// keeps the text with the one left and shows the picked one's. Kept in this tab's session storage
// (a reload of the tab finds them), bounded; what is read back is taken only in its own shape.
const kDrafts = "dashboardDrafts";
const kMaxDrafts = 32;
const kMaxDraftText = 20000;

function drafts() {
  const kept = load(kDrafts);
  const out = {};
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return out;
  Object.keys(kept).slice(-kMaxDrafts).forEach((id) => {
    if (kSessionId.test(id) && typeof kept[id] === "string") {
      out[id] = kept[id].slice(0, kMaxDraftText);
    }
  });
  return out;
}

function keepDrafts(all) {
  const ids = Object.keys(all).filter((id) => all[id]);
  const kept = {};
  ids.slice(-kMaxDrafts).forEach((id) => { kept[id] = all[id]; });
  try {
    save(kDrafts, ids.length ? kept : null);
  } catch (err) {
    // A full storage keeps the drafts of this page's life only.
  }
}

// The prompt box's text for session (kept when it is the session shown): "" when none.
export function draftOf(session) {
  if (session && session === state.session) return $("prompt").value;
  return drafts()[session] || "";
}

// Keeps the box's text with session, the session it shows now (before another is picked).
export function keepDraft(session) {
  if (!kSessionId.test(session || "")) return;
  const all = drafts();
  delete all[session];
  all[session] = $("prompt").value.slice(0, kMaxDraftText);
  keepDrafts(all);
}

// Shows session's own text in the box (none: the box is empty).
export function showDraft(session) {
  $("prompt").value = kSessionId.test(session || "") ? drafts()[session] || "" : "";
}

// The prompt box of session set to text: in the box when session is the one shown, else kept
// with session until it is picked. A text typed there is kept unless replace.
export function putDraft(session, text, replace) {
  if (!kSessionId.test(session || "")) return;
  if (session === state.session) {
    if (replace || !$("prompt").value.trim()) $("prompt").value = text;
    return;
  }
  const all = drafts();
  if (!replace && (all[session] || "").trim()) return;
  delete all[session];
  all[session] = text.slice(0, kMaxDraftText);
  keepDrafts(all);
}

// ---- What a session's ended turn left unanswered ----
// A turn that ended (its agent stopped, the daemon restarted) while its question or permission
// waited for the user: the session keeps a note of it, in every tab of the browser (this
// origin's local storage, read as untrusted: only its own shape is taken), until a turn of the
// session runs again.
const kUnanswered = "dashboardUnanswered";
const kMaxUnanswered = 64;
// What went unanswered: the turn's question, its permission, what it would have asked behind
// another session's permission card, or an answer the daemon kept for the agent that it ended
// before reading ("kept", with the answer given).
const kAsked = ["question", "permission", "behind", "kept"];
// The most of an answer a note keeps.
const kMaxAnswerText = 2000;

// The notes kept under name in this origin's local storage, { session: note }: only those shape
// (a note's own fields, or null for none of its shape) takes.
function readNotes(name, shape) {
  let kept = null;
  try {
    kept = JSON.parse(window.localStorage.getItem(name) || "null");
  } catch (err) {
    kept = null;
  }
  const out = {};
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return out;
  Object.keys(kept).slice(-kMaxUnanswered).forEach((id) => {
    const n = kSessionId.test(id) && kept[id] && typeof kept[id] === "object" ? shape(kept[id]) : null;
    if (n) out[id] = n;
  });
  return out;
}

function writeNotes(name, notes) {
  try {
    if (Object.keys(notes).length) window.localStorage.setItem(name, JSON.stringify(notes));
    else window.localStorage.removeItem(name);
  } catch (err) {
    // Not kept: this tab still says it while it is open.
  }
}

export function unansweredNotes() {
  return readNotes(kUnanswered, (n) => {
    if (!kAsked.includes(n.asked) || !Number.isFinite(n.at)) return null;
    if (n.asked !== "kept") return { asked: n.asked, at: n.at };
    return typeof n.answer === "string"
      ? { asked: n.asked, at: n.at, answer: n.answer.slice(0, kMaxAnswerText) } : null;
  });
}

// Notes that session's turn ended with asked ("question", "permission" or "behind") unanswered,
// or ("kept", with answer) before its agent read the answer the daemon kept for it.
export function noteUnanswered(session, asked, answer = "") {
  if (!kSessionId.test(session || "")) return;
  const notes = unansweredNotes();
  delete notes[session];
  const kind = kAsked.includes(asked) ? asked : "question";
  notes[session] = kind === "kept"
    ? { asked: kind, at: Date.now(), answer: String(answer).slice(0, kMaxAnswerText) }
    : { asked: kind, at: Date.now() };
  writeNotes(kUnanswered, notes);
}

// A turn of session runs again: what an earlier one left unanswered is over.
export function clearUnanswered(session) {
  const notes = unansweredNotes();
  if (!notes[session]) return false;
  delete notes[session];
  writeNotes(kUnanswered, notes);
  return true;
}

// ---- Answers the daemon kept for an agent that had not read them yet ----
// An answer given while the agent's process did not take it (paused, say): the daemon keeps it
// for the agent's call, and the session keeps a note of it (this origin's local storage, read as
// untrusted: only its own shape is taken) until its turn ends: completed, the agent had it; ended
// otherwise, the answer never reached the agent, and the session's unanswered note says so.
const kKeptAnswers = "dashboardKeptAnswers";

// { session: { key, answer, at } }: the turn whose agent has the answer kept, and the answer.
export function keptAnswers() {
  return readNotes(kKeptAnswers, (n) =>
    kTurnKey.test(n.key || "") && typeof n.answer === "string" && Number.isFinite(n.at)
      ? { key: n.key, answer: n.answer.slice(0, kMaxAnswerText), at: n.at } : null);
}

// The daemon kept answer for the agent of session's turn key.
export function noteKeptAnswer(session, key, answer) {
  if (!kSessionId.test(session || "") || !kTurnKey.test(key || "")) return;
  const notes = keptAnswers();
  delete notes[session];
  notes[session] = { key: key, answer: String(answer).slice(0, kMaxAnswerText), at: Date.now() };
  writeNotes(kKeptAnswers, notes);
}

// The turn of session that had an answer kept ended: nothing more to tell of it here.
export function clearKeptAnswer(session) {
  const notes = keptAnswers();
  if (!notes[session]) return;
  delete notes[session];
  writeNotes(kKeptAnswers, notes);
}
