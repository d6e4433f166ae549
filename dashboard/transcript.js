// A session's transcript: the turns the page sent in it, in order, each with its prompt, the
// agent's reply, its tool calls and its outcome, kept in the browser's local storage of this
// origin (so it outlives reloads and new tabs) and read back from the daemon's turn reads while
// the page holds a lease on the turn's runtime. The turn on screen is shown above by the page
// itself; the transcript lists the session's other turns.
//
// Prompts, replies and tool names are text: they are put in the page with textContent only.

const kPrefix = "dashboardTranscript:";
const kMaxTurns = 50;
const kMaxText = 20000;
const kMaxTools = 40;
const kShownTurns = 10;  // the newest turns listed before "Show all"

const view = { expanded: new Set() };  // the sessions whose whole transcript is shown

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function cut(text) {
  return typeof text === "string" ? text.slice(0, kMaxText) : "";
}

// The stored turns of session, oldest first, in their own shape only.
export function turnsOf(session) {
  let kept = null;
  try {
    kept = JSON.parse(window.localStorage.getItem(kPrefix + session) || "null");
  } catch (err) {
    kept = null;
  }
  if (!Array.isArray(kept)) return [];
  return kept.filter((t) => t && typeof t.key === "string" && typeof t.input === "string")
    .map((t) => ({
      key: t.key, input: cut(t.input), host: typeof t.host === "string" ? t.host : "",
      at: typeof t.at === "string" ? t.at : "", reply: cut(t.reply),
      outcome: typeof t.outcome === "string" ? t.outcome : "",
      kind: typeof t.kind === "string" ? t.kind : "",
      tools: Array.isArray(t.tools) ? t.tools.filter((x) => x && typeof x.title === "string")
        .slice(0, kMaxTools).map((x) => ({ title: cut(x.title), status: cut(x.status),
                                          reason: cut(x.reason) })) : [],
    }));
}

function write(session, turns) {
  try {
    window.localStorage.setItem(kPrefix + session, JSON.stringify(turns.slice(-kMaxTurns)));
  } catch (err) {
    // A full storage keeps the transcript as it was.
  }
}

// A turn sent in session on hostId.
export function noteSent(session, key, input, hostId) {
  const turns = turnsOf(session).filter((t) => t.key !== key);
  turns.push({ key: key, input: cut(input), host: hostId, at: new Date().toISOString(),
               reply: "", outcome: "", kind: "", tools: [] });
  write(session, turns);
}

// What the turn key of session ended with.
export function noteEnded(session, key, ended) {
  const turns = turnsOf(session);
  const turn = turns.find((t) => t.key === key);
  if (!turn) return;
  turn.reply = cut(ended.reply);
  turn.outcome = ended.outcome || "";
  turn.kind = ended.kind || "";
  turn.tools = (ended.tools || []).slice(0, kMaxTools).map((x) => ({
    title: cut(x.title), status: cut(x.status), reason: cut(x.reason) }));
  write(session, turns);
}

// The runtime the session's turns last ran on ("" before its first turn).
export function hostOf(session) {
  const turns = turnsOf(session);
  return turns.length ? turns[turns.length - 1].host : "";
}

// Shows the turns of session in box, oldest first, leaving out the turn key shown (the one on
// screen above).
export function showTranscript(box, session, shown) {
  box.textContent = "";
  const turns = session ? turnsOf(session).filter((t) => t.key !== shown) : [];
  if (!turns.length) return;
  box.appendChild(el("h3", "", "Earlier turns of this session"));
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
    head.appendChild(el("span", "turn-input", t.input));
    entry.appendChild(head);
    if (t.reply) entry.appendChild(el("div", "turn-reply", t.reply));
    if (t.tools.length) {
      const list = el("ul", "turn-tools");
      t.tools.forEach((x) => {
        const item = el("li", "task");
        item.dataset.status = x.status;
        item.appendChild(el("span", "task-title", x.title));
        item.appendChild(el("span", "task-status", x.status));
        if (x.reason) item.appendChild(el("div", "task-reason", x.reason));
        list.appendChild(item);
      });
      entry.appendChild(list);
    }
    entry.appendChild(el("p", "turn-outcome", t.outcome || "Not finished when last seen."));
    entry.lastChild.dataset.kind = t.kind;
    box.appendChild(entry);
  });
}
