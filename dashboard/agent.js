// The page's agent side: connects a runtime, starts and picks sessions, runs turns and follows
// their event streams, answers the agent's permissions and questions, and shows the session's
// memories and checkpoints. Each concern is a module of its own that imports only the shared
// state, the gateway's calls and small helpers; this one, the composition root, starts them and
// wires what one tells another (state.js's wire).
import { openCookies } from "./cookies.js";
import { fillHosts, knownHost, labelOf } from "./hosts.js";
import { initModels } from "./models.js";
import { bindGoal, carryGoal, refreshContinuity } from "./continuity.js";
import { cardsAway, endQuestions, pollInteractions, stopInteractions } from "./interactions.js";
import { failed, lost, probe, setDaemon, watchHealth } from "./presence.js";
import {
  check, connect, connected, connectSessionRuntime, disconnect, fillModes, holderKind, keepMode,
  leaseTaken, leaveRuntime, renew, runtimeHeld, showRuntime, showRuntimeChoice, takeRuntime,
  turnMode,
} from "./runtime.js";
import { clearWaiting, readWaiting, showTitle, watchWaiting } from "./waiting.js";
import {
  knownSessions, markWaiting, newSession, openSession, pick, picks, showSessions, toggleSessions,
  watchLabels,
} from "./sessionlist.js";
import { hostOf, readSessionTurns, turnsOf } from "./transcript.js";
import { onSessionAnnounced, sessionLabel } from "./sessions.js";
import {
  $, kSessionId, kTurnKey, load, putDraft, state, watchErrors, wire,
} from "./state.js";
import {
  cancel, catchUpTranscript, clearTurnView, continueFresh, findRunning, follow, send, setTurn,
  leaseGone, leaveTurn, settlePending, showPrompt, showTranscriptOf, showTurnState,
} from "./turns.js";
import { refusal, token } from "./api.js";

Object.assign(wire, {
  failed: failed,
  watchHealth: watchHealth,
  daemonLost: () => {
    if (state.lease) showRuntime(labelOf(state.lease.host) + ": unknown while the daemon is away.");
    // What the turn's last event said is not known to hold any more.
    if (state.turn) {
      $("turn-state").textContent = "The turn's state is unknown while the daemon is away: it is " +
        "read again once the daemon answers.";
    }
    clearWaiting();
    cardsAway(true);
  },
  // The daemon answers again (back, or on a link pasted into the tab): every line and mark of
  // the page is read again from the daemon now serving, none kept from before.
  daemonBack: async () => {
    // What the session line said (a session started or opened) was of the daemon before.
    $("session-state").textContent = "";
    cardsAway(false);
    showTitle();
    try {
      await fillHosts($("host"), state.lease ? state.lease.host : $("host").value);
    } catch (err) {
      failed(err, null);
    }
    if (state.lease) await renew();
    else showRuntime(labelOf($("host").value) + ": not connected.");
    connected();
    // A line of a turn no longer followed says nothing of the daemon now serving.
    if (!state.turn) {
      $("turn-state").textContent = "";
      $("turn-note").textContent = "";
    }
    if (state.session) await refreshContinuity();
    if (state.turn && !state.following) follow();
    await readWaiting();
  },
  // With a lease: a turn this page left unanswered is settled, and the session's earlier turns
  // are read back.
  leaseGained: async () => {
    // What the session waited on as a tab without the lease saw it is read again as this one's.
    clearWaiting();
    // A turn this tab stopped following when its lease went is followed again to its outcome.
    if (state.turn && !state.following) follow();
    await settlePending();
    if (state.session) await catchUpTranscript(state.session);
    // A turn of the session that another tab (or an earlier link) sent and that still runs.
    if (state.session) await findRunning(state.session);
    await readWaiting();
  },
  // Another runtime chosen for a session whose turns ran elsewhere: that session stays on its
  // runtime, listed, and a new one starts on the runtime connected, with the picked session's
  // goal.
  sessionWanted: async (hostId, picked, ran) => {
    const stays = "The session picked before ran its turns on " + labelOf(ran) + ": it stays " +
      "listed, on " + labelOf(ran) + " (pick it and connect " + labelOf(ran) + " to go on there).";
    // The new session's words, with the goal it carries over where the picked one had one.
    const said = async (id, start) => {
      const goal = await carryGoal(picked, id, $("session-state"));
      if (goal === null) return;
      $("session-state").textContent = start + (goal ? ", with the goal “" + goal + "”" : "") +
        ". " + stays;
    };
    // What was typed for the runtime now connected goes with the session it is sent in.
    const typed = $("prompt").value;
    const carry = () => {
      if (!typed.trim() || state.session === picked) return;
      putDraft(state.session, typed, false);
      putDraft(picked, "", true);
    };
    // A listed session with no goal and no turn yet (one an earlier switch started) is taken
    // rather than another like it.
    const empty = await emptySession(picked);
    if (empty) {
      await pick(empty);
      carry();
      await said(empty, "Picked the listed session without a goal or turn yet, for " +
                 labelOf(hostId));
      return;
    }
    // Said once its goal is carried over.
    const id = await newSession("");
    carry();
    if (id) await said(id, "Started a new session on " + labelOf(hostId));
  },
  leaseRefused: renew,
  // The turn this tab followed goes on elsewhere: what it waits on is read at once, as any tab
  // without the lease reads it, so no moment says less than the agent waits for.
  leaseLost: () => {
    leaseGone();
    showTitle();
    readWaiting();
  },
  sessionPicked: async (id, changed) => {
    // A turn of the session picked before runs on there; this tab follows the picked one's.
    if (changed && state.turn && state.turn.session !== id) leaveTurn();
    if (changed && (!state.turn || state.turn.session !== id)) clearTurnView();
    if (changed) clearWaiting();
    showTranscriptOf(id);
    connected();
    watchHealth();
    await refreshContinuity();
    try {
      // The session's turns as the daemon lists them, whatever the page's cookie still names.
      await readSessionTurns(id);
      if (state.session === id) showTranscriptOf(id);
      showSessions(false);
      await catchUpTranscript(id);
      if (state.session === id) await findRunning(id);
    } catch (err) {
      failed(err, null);
    }
    await readWaiting();
    watchWaiting();
  },
  sessionsChanged: () => showSessions(false),
  turnRunning: (id, key) => findRunning(id, key),
  sessionTurnsChanged: async (id) => {
    try {
      await readSessionTurns(id);
    } catch (err) {
      failed(err, null);
      return;
    }
    if (state.session === id) showTranscriptOf(id);
    showSessions(false);
  },
  turnFollowed: () => {
    pollInteractions();
    clearWaiting();
  },
  turnEnding: () => {
    stopInteractions();
    clearWaiting();
  },
  turnEnded: async () => {
    showTitle();
    await refreshContinuity();
  },
  questionsEnded: endQuestions,
  waitingChanged: () => {
    showTurnState();
    showTitle();
  },
  sessionsWaiting: () => {
    markWaiting();
    showTitle();
  },
  runtimeHeld: runtimeHeld,
  leaseTaken: leaseTaken,
  holderKind: holderKind,
  turnMode: turnMode,
});

// The newest listed session other than picked with no goal and no turn on any runtime, as the
// daemon lists them; "" when there is none.
async function emptySession(picked) {
  for (const id of knownSessions().slice().reverse()) {
    if (id === picked || !kSessionId.test(id)) continue;
    try {
      await readSessionTurns(id);
    } catch (err) {
      continue;
    }
    if (hostOf(id) || turnsOf(id).length) continue;
    const label = await sessionLabel(id, true);
    if (!label.goal && !label.gone) return id;
  }
  return "";
}

// The notepad's script (app.js) words its refusals as this side does.
window.dashboardRefusal = refusal;

// Once, as the page loads: its controls.
function wireControls() {
  initModels();
  watchErrors(["status", "session-state", "session-goal-state", "turn-state", "runtime-state"]);
  $("connect").addEventListener("click", connect);
  $("host").addEventListener("change", showRuntimeChoice);
  $("runtime-take-go").addEventListener("click", takeRuntime);
  $("runtime-take-leave").addEventListener("click", leaveRuntime);
  $("sessions-more").addEventListener("click", toggleSessions);
  $("session-runtime-connect").addEventListener("click", connectSessionRuntime);
  $("check").addEventListener("click", check);
  $("disconnect").addEventListener("click", disconnect);
  $("new-session").addEventListener("click", () => newSession());
  $("open-session-go").addEventListener("click", openSession);
  $("bind-start").addEventListener("click", bindGoal);
  $("send").addEventListener("click", send);
  $("cancel").addEventListener("click", cancel);
  $("fresh-continue").addEventListener("click", continueFresh);
  $("refresh-continuity").addEventListener("click", refreshContinuity);
  $("model").addEventListener("change", fillModes);
  $("mode").addEventListener("change", keepMode);
  $("prompt").addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || !(e.ctrlKey || e.metaKey)) return;
    e.preventDefault();
    // The shortcut is the Send button's: nothing is sent while it is disabled.
    if (!$("send").disabled && !$("prompt-controls").disabled) send();
  });
}

const page = { started: false };

// The page on its link: the daemon's readiness, then what the tab and the browser kept.
async function main() {
  if (!token()) {
    setDaemon("down", "No desktop token: open the dashboard link the daemon printed.");
    return;
  }
  let ready;
  try {
    ready = await fetch("/ready", { headers: { "X-Vantorel-Desktop-Token": token() },
                                    credentials: "same-origin" });
  } catch (err) {
    lost();
    return;
  }
  if (ready.status === 401 || ready.status === 403) {
    setDaemon("down", "The desktop token was refused: open the dashboard link the daemon printed.");
    return;
  }
  setDaemon("up", ready.status === 200 ? "Daemon ready." : "Daemon not ready.");
  page.started = true;
  // What the page kept across ports, once the daemon gave its key (cookies.js).
  await openCookies();
  const keptLease = load("dashboardLease");
  try {
    await fillHosts($("host"), keptLease && typeof keptLease.host === "string" ? keptLease.host : "");
  } catch (err) {
    failed(err, $("runtime-state"));
  }
  $("runtime-controls").disabled = false;
  $("session-controls").disabled = false;
  // What the tab kept is read back only in its own shapes.
  const lease = keptLease;
  state.lease = lease && typeof lease.host === "string" && knownHost(lease.host) &&
    typeof lease.lease_id === "string" && Number.isInteger(lease.generation) ? lease : null;
  const kept = load("dashboardTurn");
  const turn = kept && kSessionId.test(kept.session || "") && kTurnKey.test(kept.key || "") &&
    typeof kept.input === "string" ? kept : null;
  const stored = load("dashboardSession");
  // A tab new to this link (a daemon restarted on another port) picks the newest session.
  const newest = knownSessions().slice(-1)[0] || "";
  const session = typeof stored === "string" && kSessionId.test(stored) ? stored
    : kSessionId.test(newest) ? newest : "";
  showSessions();
  // Every listed session's waits are read from the start, a session picked or not, and the
  // labels of those without a goal yet.
  watchWaiting();
  watchLabels();
  if (session) await pick(session);
  if (state.lease) {
    await renew();
  }
  connected();
  if (turn && state.lease) {
    setTurn(turn);
    if (turn.session !== state.session) await pick(turn.session);
    state.shown = turn.key;
    showPrompt(turn.input);
    showTranscriptOf(turn.session);
    $("turn-state").textContent = "Picking up the running turn…";
    follow();
  } else {
    setTurn(null);
    await settlePending();
  }
}

// The goal list of the notepad (app.js) may start sessions too: keep the list current, and a goal
// started there makes its session the Turn panel's.
window.addEventListener("dashboard-sessions", () => showSessions(false));
// A session another tab of this browser started or opened joins this tab's list at once; what a
// session's ended turn left unanswered, noted there, is marked here too.
window.addEventListener("storage", (e) => {
  if (e.key === "dashboardSessions") showSessions(false);
  if (e.key === "dashboardUnanswered") {
    markWaiting();
    if (state.session) readWaiting();
  }
});
// A session another tab gave a goal (or started) is named by it here at once.
onSessionAnnounced(() => showSessions(false));
// The picked session's goal, memories and checkpoints are read again every few seconds: what
// another browser or an agent added shows without Refresh.
const kContinuityMs = 10000;
window.setInterval(() => {
  if (state.session && !state.down && page.started) refreshContinuity();
}, kContinuityMs);
// A goal's session is picked unless another session was picked since its start was asked for
// (New session pressed meanwhile keeps the session it started).
const goalStart = { picks: -1 };
window.addEventListener("dashboard-goal-starting", () => {
  goalStart.picks = picks();
});
window.addEventListener("dashboard-session-started", (e) => {
  if (!e.detail || !kSessionId.test(e.detail)) return;
  if (goalStart.picks >= 0 && picks() !== goalStart.picks) return;
  pick(e.detail);
});

// A link pasted into the open tab differs from its address after "#" only: the browser keeps
// the page, and the page takes the link's token and reads the daemon again on it.
window.addEventListener("hashchange", async () => {
  const match = /^#token=([A-Za-z0-9_-]{43})$/.exec(window.location.hash);
  if (!match) return;
  window.sessionStorage.setItem("desktopToken", match[1]);
  window.history.replaceState(null, "", window.location.pathname + window.location.search);
  if (!page.started) {
    await main();
    return;
  }
  // What the page holds is read again on the new link, as after the daemon came back.
  state.down = true;
  await probe();
});
window.addEventListener("dashboard-goals", () => {
  showSessions(true);
  refreshContinuity();
});

wireControls();
main();
