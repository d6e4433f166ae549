// The running turn's activity: its tool calls as its progress carries them, with the answers the
// page gave the agent's permissions and questions, one row each. The turn and the interactions
// concerns both add to it.
import { $, el, save, state } from "./state.js";

// The daemon's own ask-user tool, however the runtime names it (mcp__vantorel__vantorel_ask_user,
// vantorel_vantorel_ask_user, vantorel_ask_user).
export const kAskUser = /(^|[_.:-])vantorel_ask_user$/;

// How an ask-user call that did not complete reads, by what it answered: its question skipped or
// cancelled is no failure of the tool (the user chose it, or the turn ended first).
function askUserStatus(title, status, reason) {
  if (status !== "failed" || !(kAskUser.test(title || "") || title === kAskUserName)) return "";
  if (/cancel/i.test(reason || "")) return "cancelled";
  if (/skip|declin|reject|denied|refus/i.test(reason || "")) return "skipped";
  return "";
}

// The name a row of the ask-user tool's call shows.
const kAskUserName = "The agent's question to you";

// What a tool call still open when its turn ended reads: it runs no more.
export const kEndedOpen = "not finished (the turn ended)";

// The turn's tool calls as its progress carries them: its activities (each tool call with its
// title, or its kind when untitled, its status and, for a failed one, what it answered), else
// its tasks. Each row: { title, status, reason }. Of a turn that ended (ended), a call still
// open reads as not finished, never as running.
export function toolRows(progress, ended) {
  return openRows(progress, ended).map((r) => (ended && (r.status === "running" ||
    r.status === "pending" || r.status === "in_progress") ? Object.assign(r, { status: kEndedOpen })
    : r));
}

// What names a call whose runtime titled it with its arguments (a JSON text, as Qwen Code does
// in YOLO): the tool, where the row says which, else what kind of call it is.
const kKindNames = { read: "Read", edit: "Edit", delete: "Delete", move: "Move", search: "Search",
                     execute: "Run a command", fetch: "Fetch" };

// The daemon's note on a call whose permission it gave itself, without a card: the call of its
// own ask-user tool, which only asks the user a question (answered on the question's card).
const kOwnAllow = /^Allowed without asking you: /;

// What the row of such a call says beside its status.
const kOwnAllowWords = "allowed without a card: it only asks you a question, answered on the " +
  "question's own card";

function nameOf(a) {
  const title = typeof a.title === "string" ? a.title.trim() : "";
  if (kOwnAllow.test(typeof a.input === "string" ? a.input : "")) {
    return kAskUserName;
  }
  // A title of the tool's name and then its arguments as JSON: the name alone; the daemon's
  // ask-user tool by what it does, however the runtime titles it.
  const named = /^([^{[]+?):\s*[{[]/.exec(title);
  if (kAskUser.test((named ? named[1] : title).trim().split(/\s/)[0])) return kAskUserName;
  if (named) return named[1].trim();
  if (title && !/^[{[]/.test(title)) return title;
  if (a.memory && a.memory.operation === "write") return "The daemon's memory tool (remember)";
  if (a.memory && a.memory.operation === "read") return "The daemon's memory tool (recall)";
  return kKindNames[a.kind] || "Tool call";
}

function openRows(progress) {
  const activities = progress && progress.execution && Array.isArray(progress.execution.activities)
    ? progress.execution.activities : [];
  if (activities.length) {
    return activities.map((a) => {
      const title = nameOf(a);
      const asked = askUserStatus(title, a.status, a.output);
      const input = typeof a.input === "string" ? a.input : "";
      return {
        title: title,
        status: asked || (a.status === "pending" || a.status === "in_progress" ? "running"
          : a.status || ""),
        reason: a.status === "failed" && !asked ? a.output || "" : "",
        input: input,
        allowed: kOwnAllow.test(input) ? kOwnAllowWords : "",
        // (The turn's transcript keeps it as the row's answer.)
        answer: kOwnAllow.test(input) ? kOwnAllowWords : "",
      };
    });
  }
  const tasks = progress && Array.isArray(progress.tasks) ? progress.tasks : [];
  return tasks.map((t) => {
    const title = t.title || t.name || t.kind || t.id || "tool call";
    const asked = askUserStatus(title, t.status, t.detail || t.summary);
    return {
      title: title,
      status: asked || t.status || "",
      reason: !asked && (t.status === "failed" || t.status === "refused")
        ? t.detail || t.summary || "" : "",
    };
  });
}

// Whether a tool call's title and a permission's tool name the same tool (a runtime may title
// the call "mcp__server__tool" where its permission names "tool", or the other way round).
function sameTool(title, tool) {
  const a = (title || "").toLowerCase(), b = (tool || "").toLowerCase();
  return !!a && !!b && (a === b || a.includes(b) || b.includes(a));
}

// The turn's activity, one row per tool call: { title, status, answer, reason }. A permission the
// page answered is the answer on its call's row (a call the progress has not listed yet shows as
// a row of its own until it does); the agent's questions follow, each a row.
export function activityRows(turnKey) {
  const skipped = state.activity.some((a) => (!turnKey || !a.turn || a.turn === turnKey) &&
                                             a.status === "skipped");
  // An ask-user call whose question the user skipped here reads as skipped, not failed.
  const rows = state.tasks.map((t) => {
    const asked = skipped && t.status === "failed" &&
      (kAskUser.test(t.title || "") || t.title === kAskUserName);
    // A call the daemon allowed itself had no card: no answer of the page goes on its row.
    return { title: t.title, status: asked ? "skipped" : t.status, answer: t.allowed || "",
             answered: !!t.allowed, reason: asked ? "" : t.reason || "" };
  });
  const extra = [];
  state.activity.filter((a) => !turnKey || !a.turn || a.turn === turnKey).forEach((a) => {
    if (a.kind === "permission") {
      const row = rows.find((r) => !r.answered && sameTool(r.title, a.title));
      if (row) {
        row.answered = true;
        row.answer = a.status === "waiting for permission" ? "waiting for your answer" : a.status;
        return;
      }
      extra.push({ title: a.title, status: a.status === "waiting for permission" ? "waiting" : "",
                   answer: a.status === "waiting for permission" ? "waiting for your answer"
                     : a.status, reason: "" });
      return;
    }
    extra.push({ title: a.title, status: a.status, answer: "", reason: a.reason || "" });
  });
  return rows.concat(extra).map((r) => ({ title: r.title, status: r.status, answer: r.answer,
                                          reason: r.reason }));
}

export function showTasks(progress, ended) {
  if (progress !== undefined) state.tasks = toolRows(progress, ended);
  // A permission card shown before its call's arguments arrived is drawn again with them.
  if (document.querySelector("#interactions [data-needs-args]") &&
      state.tasks.some((t) => t.status === "running" && t.input)) {
    $("interactions").dataset.ids = "";
  }
  const list = $("tasks");
  list.textContent = "";
  activityRows(state.turn ? state.turn.key : "").forEach((t) => {
    const item = el("li", "task");
    item.dataset.status = /^refused/.test(t.answer || t.status) ? "refused" : t.status || "";
    item.appendChild(el("span", "task-title", t.title));
    item.appendChild(el("span", "task-status", t.status || ""));
    if (t.answer) item.appendChild(el("span", "task-answer", t.answer));
    if (t.reason) item.appendChild(el("div", "task-reason", t.reason));
    list.appendChild(item);
  });
}

// Notes a permission (kind "permission") or a question the turn asked, with its answer.
export function noteActivity(id, title, status, kind) {
  const found = state.activity.find((a) => a.id === id);
  if (found) found.status = status;
  else state.activity.push({ id: id, turn: state.turn ? state.turn.key : "", title: title,
                             status: status, kind: kind || "" });
  save("dashboardActivity", state.activity);
  showTasks();
}
