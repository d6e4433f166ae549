// The agent runtime: connecting it (a lease renewed while the page is open), checking and
// disconnecting it, and the models and modes the lease lists.
import { host, ok, refusal } from "./api.js";
import { codeWords, kCodeWords } from "./words.js";
import { knownHost, labelOf } from "./hosts.js";
import { showModels as listModels } from "./models.js";
import { $, el, kRenewMs, save, state, tab, tell, updateSend, wire } from "./state.js";
import { knownGoal } from "./sessions.js";
import { hostOf } from "./transcript.js";

export function showRuntime(text, error) {
  tell($("runtime-state"), text, error);
}

export function showModels() {
  // While another runtime connects, the models of the one before are not its.
  listModels(state.lease && !state.connecting ? state.lease.models || [] : [], fillModes);
  fillModes();
}

// The picked model's modes. The mode the user chose last stays picked while the model offers
// it, across reloads (kept per runtime in this origin's local storage, where no other page reads
// or writes it: a mode that asks less than the runtime's default is never picked from anything
// another loopback page can write). The first choice is the runtime's default, named by the mode
// the runtime reports its sessions start in; a turn sent with it names that mode, so every turn
// runs in a mode the page names (the line under the prompt says which).
export function fillModes() {
  const mode = $("mode");
  const picked = mode.value || keptMode();
  mode.textContent = "";
  const m = state.lease ? (state.lease.models || []).find((x) => x.id === $("model").value)
    : null;
  const options = !m ? [] : Array.isArray(m.mode_options) && m.mode_options.length
    ? m.mode_options : (m.modes || []).map((id) => ({ id: id, label: id }));
  const first = m ? defaultOption(m, options) : null;
  const runtime = state.lease ? labelOf(state.lease.host) : "the runtime";
  const none = el("option", "", first ? runtime + "'s default: " + first.label +
    (first.description ? " — " + first.description : "") : "(" + runtime + "'s default)");
  none.value = "";
  mode.appendChild(none);
  options.forEach((o) => {
    const option = el("option", "", o.label + (o.description ? " — " + o.description : ""));
    option.value = o.id;
    option.dataset.label = o.label || o.id;
    option.dataset.description = o.description || "";
    mode.appendChild(option);
  });
  if ([...mode.options].some((o) => o.value === picked)) mode.value = picked;
  showMode();
}

// The mode the runtime reports its sessions start in, as one of options; null when it names
// none of them.
function defaultOption(m, options) {
  const id = typeof m.default_mode === "string" ? m.default_mode : "";
  return options.find((o) => o.id === id) || null;
}

// The mode a turn sent now runs in: the one picked, else the runtime's default by its id ("" when
// the runtime names none).
export function turnMode() {
  if ($("mode").value) return $("mode").value;
  const m = state.lease ? (state.lease.models || []).find((x) => x.id === $("model").value)
    : null;
  return m && typeof m.default_mode === "string" && kModeId.test(m.default_mode)
    ? m.default_mode : "";
}

// The line under the prompt: the mode the next turn runs in, by its name.
export function showMode() {
  const line = $("mode-note");
  if (!state.lease) {
    line.textContent = "";
    return;
  }
  const runtime = labelOf(state.lease.host);
  const id = turnMode();
  const o = [...$("mode").options].find((x) => x.value === id && x.value !== "");
  if (!id) {
    line.textContent = "Turns run in the mode " + runtime + " starts its sessions in (it does " +
      "not say which): pick a mode to name it.";
    return;
  }
  const label = o ? o.dataset.label : id;
  const description = o ? o.dataset.description : "";
  line.textContent = "The next turn runs in " + label +
    ($("mode").value ? "" : " (" + runtime + "'s default)") +
    (description ? ": " + description + (/[.!?]$/.test(description) ? "" : ".") : ".") +
    " What each mode lets the agent do without asking you: the README's table of " + runtime +
    "'s modes.";
}

const kModes = "dashboardModes";
const kModeId = /^[A-Za-z0-9._-]{1,64}$/;

// The kept choices: { host: mode }.
function keptModes() {
  const modes = {};
  let kept = null;
  try {
    kept = JSON.parse(window.localStorage.getItem(kModes) || "null");
  } catch (err) {
    kept = null;
  }
  if (kept && typeof kept === "object" && !Array.isArray(kept)) {
    Object.keys(kept).forEach((hostId) => {
      if (knownHost(hostId) && kModeId.test(kept[hostId] || "")) modes[hostId] = kept[hostId];
    });
  }
  return modes;
}

function keptMode() {
  return state.lease ? keptModes()[state.lease.host] || "" : "";
}

// The Mode select's choice, kept for the runtime it was made for ("(runtime default)" forgets it).
export function keepMode() {
  showMode();
  if (!state.lease) return;
  const modes = keptModes();
  const mode = $("mode").value;
  if (kModeId.test(mode)) modes[state.lease.host] = mode;
  else delete modes[state.lease.host];
  try {
    window.localStorage.setItem(kModes, JSON.stringify(modes));
  } catch (err) {
    // Not kept: the next load starts at the runtime's default.
  }
}

// Which lease this browser's tabs of the page hold on each runtime: { lease_id, generation,
// gone, tab }, in this origin's local storage (its tabs share it; no other page can write it). A
// tab that went (closed, or reloading) leaves its lease marked gone: no tab of this browser uses
// it. Only the tab that holds a lease (tab: its id) marks it gone.
const kHolder = "dashboardHolder:";
const ownLeases = new Set();  // the leases this page took or renewed since it loaded

function holderOf(hostId) {
  try {
    const h = JSON.parse(window.localStorage.getItem(kHolder + hostId) || "null");
    return h && typeof h.lease_id === "string" && Number.isInteger(h.generation)
      ? { lease_id: h.lease_id, generation: h.generation, gone: h.gone === true,
          tab: typeof h.tab === "string" ? h.tab : "" } : null;
  } catch (err) {
    return null;
  }
}

function noteHolder(lease, gone) {
  if (lease && !gone) ownLeases.add(lease.lease_id);
  try {
    if (lease) {
      window.localStorage.setItem(kHolder + lease.host, JSON.stringify(
        { lease_id: lease.lease_id, generation: lease.generation, gone: !!gone, tab: tab.id }));
    }
  } catch (err) {
    // Another tab then asks before it takes the runtime, as it would of another browser.
  }
}

// Another tab of this browser took the runtime this tab holds (it noted its own lease as the
// holder's): this tab's lease is no longer the runtime's, and it lets go at once, its cards
// with it, without waiting for the daemon to refuse it.
window.addEventListener("storage", (e) => {
  if (!state.lease || e.key !== kHolder + state.lease.host || e.newValue === null) return;
  let h = null;
  try {
    h = JSON.parse(e.newValue || "null");
  } catch (err) {
    h = null;
  }
  if (!h || typeof h.lease_id !== "string" || h.lease_id === state.lease.lease_id) return;
  if (h.gone === true || ownLeases.has(h.lease_id)) return;
  dropLease(labelOf(state.lease.host) + ": another tab of this browser connected it, so this " +
            "tab no longer holds it. Connect it again.");
});

// A tab that goes (closed, or reloading) is no holder any more: a tab of this browser that
// connects after it does not ask. Its lease lasts on until it lapses, and a reload takes it back.
window.addEventListener("pagehide", () => {
  if (state.lease) forgetHolder(state.lease);
});

function forgetHolder(lease) {
  const h = lease ? holderOf(lease.host) : null;
  if (h && h.lease_id === lease.lease_id && h.tab === tab.id) noteHolder(lease, true);
}

// Who else holds hostId's runtime, as far as this page can tell: "" (nobody: it is not
// connected, or its lease is this tab's or a gone tab's of this browser), "tab" (another open tab
// of this browser) or "elsewhere" (another browser or page, open or closed without Disconnect:
// the daemon's lease does not say). One read of the runtime without a lease, which renews the
// lease it finds once.
async function heldElsewhere(hostId) {
  const read = await host("/v1/runtime", "GET", hostId, null);
  const r = ok(read) && read.body ? read.body.receipt : null;
  if (!r || typeof r.lease_id !== "string" || ownLeases.has(r.lease_id)) return "";
  const h = holderOf(hostId);
  if (h && h.lease_id === r.lease_id) return h.gone ? "" : "tab";
  return "elsewhere";
}

// "tab" when another open tab of this browser holds hostId's runtime, as far as this page knows
// without a read; "" otherwise.
export function holderKind(hostId) {
  const h = holderOf(hostId);
  return h && !h.gone && h.tab !== tab.id && !ownLeases.has(h.lease_id) ? "tab" : "";
}

// A tab without the runtime's lease read who holds it (lease: "other" or "none", as the daemon's
// read of what the picked session waits on says): a runtime another tab or browser holds is
// told as connected there, never as not connected, and back to not connected once none holds it.
const kHeldThere = ": held by another tab or browser, where it is connected; this tab does " +
  "not hold it (Connect asks before it takes it from there).";
const kHeldInTab = ": held by another tab of this browser, where it is connected; this tab " +
  "does not hold it (Connect asks before it takes it from there).";
export function runtimeHeld(hostId, lease) {
  if (state.lease || state.connecting || $("host").value !== hostId) return;
  const line = $("runtime-state").textContent;
  const said = line === labelOf(hostId) + kHeldThere || line === labelOf(hostId) + kHeldInTab;
  const unheld = line === "Not connected." || /: not connected\.$/.test(line);
  if (lease === "other" && (said || unheld)) {
    showRuntime(labelOf(hostId) + (holderKind(hostId) === "tab" ? kHeldInTab : kHeldThere));
  } else if (lease === "none" && said) {
    showRuntime(labelOf(hostId) + ": not connected.");
  }
}

// A read that renews no lease found this tab's lease no longer the runtime's: it lets go at once.
export function leaseTaken(hostId, other) {
  if (!state.lease || state.lease.host !== hostId) return;
  dropLease(labelOf(hostId) + ": " + (other ? kCodeWords.runtime_lease_mismatch
    : "not connected now (another tab or browser disconnected it, or its runtime ended)") +
    ". Connect it again.");
}

export function keepLease(hostId, reply) {
  const r = reply.receipt || reply;
  const models = reply.models || (state.lease && state.lease.host === hostId ? state.lease.models : []);
  state.lease = { host: hostId, lease_id: r.lease_id, generation: r.generation, models: models };
  save("dashboardLease", state.lease);
  noteHolder(state.lease);
}

// The Runtime panel and the prompt's controls as the lease stands. While a connect is under way
// the panel names the runtime being connected, never the one before, and Send waits for it; a
// picked session whose turns ran on another runtime than the connected one says so, with a
// button that connects its runtime, and Send waits for that.
export function connected() {
  $("disconnect").disabled = !state.lease;
  $("prompt-controls").disabled = !(state.lease && state.session);
  if (state.connecting) {
    showRuntime("Connecting " + labelOf(state.connecting) +
                " (the runtime starts; this can take a while)…");
  } else if (state.lease) {
    // The list shows the runtime a lease was taken for once, when it is taken: a renewal leaves
    // the user's choice in it alone, so Connect connects what the list shows.
    if (shownLease !== state.lease.lease_id) $("host").value = state.lease.host;
    shownLease = state.lease.lease_id;
    showRuntime(labelOf(state.lease.host) + ": connected; this tab holds it (its turns run " +
                "from here).");
  }
  showSessionRuntime();
  showRuntimeChoice();
  showModels();
  renewLater();
  wire.watchHealth();
}

let shownLease = "";

// What Connect does for the picked session when the list names another runtime than the one its
// turns ran on: the session stays on its own runtime (this page moves no session between
// runtimes), and Connect starts a new session on the runtime chosen, with the picked session's
// goal.
export function showRuntimeChoice() {
  const chosen = $("host").value;
  const ran = state.session ? hostOf(state.session) : "";
  const line = $("runtime-choice");
  const differs = !!chosen && !!ran && ran !== chosen &&
    !(state.lease && state.lease.host === chosen && !state.connecting);
  line.hidden = !differs;
  const goal = differs ? knownGoal(state.session) : "";
  line.textContent = differs
    ? "The picked session's turns ran on " + labelOf(ran) + ". Connect connects " +
      labelOf(chosen) + " and starts a new session on it" +
      (goal ? " with the same goal, “" + goal + "”" : "") + "; the picked session stays " +
      "listed, on " + labelOf(ran) + "."
    : "";
}

// Whether the picked session's turns ran on another runtime than the one connected.
function showSessionRuntime() {
  const ran = state.session ? hostOf(state.session) : "";
  state.otherRuntime = state.lease && !state.connecting && ran && ran !== state.lease.host ? ran
    : "";
  const box = $("session-runtime");
  box.hidden = !state.otherRuntime;
  if (state.otherRuntime) {
    $("session-runtime-state").textContent = "This session's turns ran on " +
      labelOf(state.otherRuntime) + ", and " + labelOf(state.lease.host) + " is connected: " +
      "connect " + labelOf(state.otherRuntime) + " to send its next turn.";
    $("session-runtime-connect").textContent = "Connect " + labelOf(state.otherRuntime);
  }
  updateSend();
}

// Connects the runtime the picked session's turns ran on.
export function connectSessionRuntime() {
  if (!state.otherRuntime) return;
  $("host").value = state.otherRuntime;
  connect();
}

export function dropLease(why) {
  forgetHolder(state.lease);
  const had = !!state.lease;
  state.lease = null;
  save("dashboardLease", null);
  window.clearTimeout(state.renewTimer);
  state.renewTimer = 0;
  // While this tab asks whether to take the runtime from its holder, that question already says
  // this tab does not hold it: the lease's loss, learnt meanwhile, leaves it as it is.
  if ($("runtime-take").hidden) showRuntime(why);
  connected();
  if (had) wire.leaseLost();
}

export function runtimeWords(answer, hostId) {
  const code = answer.body && answer.body.code;
  if (code === "runtime_not_connected") return labelOf(hostId) + ": not connected.";
  if (answer.status === 404 && !codeWords(code)) {
    return labelOf(hostId) + ": " + kCodeWords.runtime_session_not_found + ".";
  }
  const words = refusal(answer);
  return labelOf(hostId) + ": " + words.charAt(0).toLowerCase() + words.slice(1);
}

// Connect: a runtime that another tab of this browser, or another browser or page, holds is
// taken only once the user says so (a turn running there goes on; this tab shows it where it
// knows it).
export async function connect() {
  const hostId = $("host").value;
  $("runtime-take").hidden = true;
  // From the press on, the panel names the runtime being connected and Send waits: the runtime
  // held before is not this tab's to send to while the connect is under way, however long the
  // look at who holds the one asked for takes.
  state.connecting = hostId;
  $("runtime-controls").disabled = true;
  connected();
  updateSend();
  let holder = "";
  try {
    holder = await heldElsewhere(hostId);
  } catch (err) {
    state.connecting = "";
    $("runtime-controls").disabled = false;
    connected();
    updateSend();
    wire.failed(err, $("runtime-state"));
    return;
  }
  state.connecting = "";
  $("runtime-controls").disabled = false;
  if (holder) {
    connected();
    updateSend();
    showRuntime(holder === "tab"
      ? "Another tab of this browser holds " + labelOf(hostId) + "'s runtime. Connecting here " +
        "takes it from that tab: a turn it runs goes on, and this tab shows it and its " +
        "questions; that tab stops following it."
      : labelOf(hostId) + "'s runtime is connected, and this tab does not hold it: another " +
        "browser or page may be using it (the daemon does not say whether that page is still " +
        "open). Connecting here takes it from there: a turn running there goes on, and the " +
        "page there stops following it.");
    $("runtime-take").hidden = false;
    $("runtime-take-go").textContent = "Connect " + labelOf(hostId) + " here";
    $("runtime-take-go").dataset.host = hostId;
    $("runtime-take-go").dataset.holder = holder;
    return;
  }
  await take(hostId);
}

// The user's answer to the question above: take the runtime here, or leave it where it is.
export async function takeRuntime() {
  const hostId = $("runtime-take-go").dataset.host || $("host").value;
  $("runtime-take").hidden = true;
  await take(hostId);
}

export function leaveRuntime() {
  const hostId = $("runtime-take-go").dataset.host || $("host").value;
  $("runtime-take").hidden = true;
  showRuntime(labelOf(hostId) + ($("runtime-take-go").dataset.holder === "tab"
    ? ": left to the other tab, which holds it."
    : ": left to the browser or page that holds it; this tab does not."));
}

// Connects hostId here. A picked session whose turns ran on another runtime stays on that
// runtime: a new session is started on hostId once it is connected (wire.sessionWanted).
async function take(hostId) {
  const picked = state.session;
  const ran = picked ? hostOf(picked) : "";
  $("host").value = hostId;
  state.connecting = hostId;
  $("runtime-controls").disabled = true;
  connected();
  try {
    const up = await host("/v1/runtime", "POST", hostId, null, {});
    if (!ok(up)) {
      state.connecting = "";
      connected();
      showRuntime(runtimeWords(up, hostId), up.body && up.body.code !== "runtime_not_connected");
      return;
    }
    keepLease(hostId, up.body);
    if (ran && ran !== hostId && state.session === picked) {
      await wire.sessionWanted(hostId, picked, ran);
    }
    state.connecting = "";
    connected();
    await wire.leaseGained();
  } catch (err) {
    state.connecting = "";
    connected();
    wire.failed(err, $("runtime-state"));
  } finally {
    state.connecting = "";
    $("runtime-controls").disabled = false;
    updateSend();
  }
}

export async function check() {
  const hostId = $("host").value;
  const lease = state.lease && state.lease.host === hostId ? state.lease : null;
  try {
    const read = await host("/v1/runtime", "GET", hostId, lease);
    if (!ok(read)) {
      if (lease) dropLease(runtimeWords(read, hostId));
      else showRuntime(runtimeWords(read, hostId));
      return;
    }
    showRuntime(labelOf(hostId) + ": " + (read.body.state || "connected") + ".");
    if (lease) {
      keepLease(hostId, read.body);
      connected();
    }
  } catch (err) {
    wire.failed(err, $("runtime-state"));
  }
}

export async function disconnect() {
  if (!state.lease) return;
  const lease = state.lease;
  try {
    const down = await host("/v1/runtime", "DELETE", lease.host, lease);
    if (!ok(down) && down.status !== 409) {
      showRuntime(runtimeWords(down, lease.host));
      return;
    }
    dropLease(labelOf(lease.host) + ": disconnected.");
  } catch (err) {
    wire.failed(err, $("runtime-state"));
  }
}

// A GET of the runtime renews the lease.
export async function renew() {
  if (!state.lease) return;
  const lease = state.lease;
  try {
    const read = await host("/v1/runtime", "GET", lease.host, lease);
    if (ok(read)) {
      keepLease(lease.host, read.body);
      connected();
    } else {
      dropLease(runtimeWords(read, lease.host) + " Connect it again.");
    }
  } catch (err) {
    wire.failed(err, null);
  }
}

export function renewLater() {
  window.clearTimeout(state.renewTimer);
  state.renewTimer = 0;
  if (!state.lease) return;
  state.renewTimer = window.setTimeout(async () => {
    state.renewTimer = 0;
    await renew();
    renewLater();
  }, kRenewMs);
}
