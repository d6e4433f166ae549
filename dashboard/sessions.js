// What names a session in the session list: its goal's title, the runtime its turns ran on and
// when it started, read from the continuity bridge (the session's goals and its own record) and
// the page's transcript of it. Read once per session and kept in memory; a goal started or
// renamed later is read again when the goal list changes, when another tab of the browser says
// it changed a session (a message on the page's broadcast channel), and every few seconds for a
// session listed without a goal (one another browser may have given a goal meanwhile).
import { bridge, ok } from "./api.js";
import { labelOf } from "./hosts.js";
import { hostOf, readSessionRuntime } from "./transcript.js";

const known = new Map();  // session id -> { goal, started, gone }

async function read(id) {
  const [goals, session] = await Promise.all([
    bridge("/v1/goals", "GET", id),
    bridge("/v1/sessions/" + encodeURIComponent(id), "GET", ""),
    readSessionRuntime(id),
  ]);
  const items = ok(goals) && Array.isArray(goals.body.items) ? goals.body.items : [];
  const root = items.find((g) => !g.parent_goal_id) || items[0];
  const record = ok(session) && session.body.session && session.body.session.session;
  return {
    goal: root && typeof root.title === "string" ? root.title : "",
    started: record && typeof record.started_at === "string" ? record.started_at : "",
    gone: session.status === 404 && goals.status === 404,
  };
}

function when(stamp) {
  const t = new Date(stamp);
  if (!stamp || Number.isNaN(t.getTime())) return "";
  return t.toLocaleString(undefined, { year: "numeric", month: "short", day: "numeric",
                                       hour: "2-digit", minute: "2-digit" });
}

// The goal, runtime and start of session id: { goal, runtime, started } as texts ("" where the
// page does not know it yet), and gone when the daemon keeps no record of it; the runtime is the daemon's record of the session's newest
// conversation, else that of the newest turn the page names. Reads the bridge unless fresh is false and it was read already.
export async function sessionLabel(id, fresh) {
  if (fresh || !known.has(id)) {
    try {
      known.set(id, await read(id));
    } catch (err) {
      if (!known.has(id)) known.set(id, { goal: "", started: "", gone: false });
    }
  }
  const k = known.get(id);
  const host = hostOf(id);
  return { goal: k.goal, runtime: host ? labelOf(host) : "", started: when(k.started),
           gone: k.gone };
}

export function forgetLabels() {
  known.clear();
}

// The goal title another read found for session id (the Turn panel's): true when the label
// named another.
export function noteGoal(id, title) {
  const k = known.get(id);
  if (!k || typeof title !== "string" || !title || k.goal === title) return false;
  k.goal = title;
  return true;
}

// The goal title of session id as last read ("" before a read, or where it has none).
export function knownGoal(id) {
  const k = known.get(id);
  return k ? k.goal : "";
}

// The sessions read without a goal, and not gone: those whose label is read again.
export function labelsWithoutGoal() {
  return [...known.entries()].filter(([, k]) => !k.goal && !k.gone).map(([id]) => id);
}

// ---- What one tab tells the others of the browser ----
// A session started, given a goal or ended in this tab: the other tabs of this origin read its
// label again at once. A message names a session id only, and is taken only in that shape.
const kChannel = "darovidiz-sessions";
const kId = /^[A-Za-z0-9._:-]{8,160}$/;
const channel = typeof BroadcastChannel === "function" ? new BroadcastChannel(kChannel) : null;

export function announceSession(id) {
  if (channel && kId.test(id || "")) channel.postMessage({ session: id });
}

// Calls changed(id) with the session another tab announced, once its label is read again.
export function onSessionAnnounced(changed) {
  if (!channel) return;
  channel.addEventListener("message", async (e) => {
    const id = e.data && typeof e.data === "object" ? e.data.session : "";
    if (typeof id !== "string" || !kId.test(id)) return;
    await sessionLabel(id, true);
    changed(id);
  });
}
