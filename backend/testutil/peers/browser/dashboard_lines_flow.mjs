// Every line of the page through a daemon's stop and its start again on the same port, with the
// link pasted into the open tab, and through another browser's takeover of the runtime while the
// agent waits for an answer: headless Chromium on a real `serve` and runtime.
//   node dashboard_lines_flow.mjs ORIGIN TOKEN HOST SHOTS
// Two browsers: A runs the turns, C opened A's session by its id before its first turn and only
// watches until it takes the runtime. The steps (one JSON object a line, each with "lines", A's
// every line as flow_steps.mjs's everyLine reads it, and "other", C's; where the test has
// something to do first, the flow waits for a line):
//   {"step":"asking",...}     A connected HOST and sent a prompt whose question shows, C says the
//                             agent waits; "named": whether the daemon's waiting read named the
//                             running turn's key to A ("holder") and to C ("other"); the test
//                             stops the daemon, then "go"
//   {"step":"down",...}       both saw the daemon stop; the test starts it again on the same
//                             port, then "go"
//   {"step":"back",...}       the link pasted into A: once both read the daemon again
//   {"step":"connected",...}  Connect pressed in A: once the turn's outcome shows; the test
//                             scripts another question, then "go"
//   {"step":"taken",...}      A sent a prompt whose question shows; C's Connect (it asks first)
//                             took the runtime: once A let its lease go, with nothing pressed
//                             there, and C shows the question
//   {"step":"answered",...}   C answered the question: once its outcome shows and A no longer
//                             says the agent waits
//   {"step":"stopped",...}    page errors and dialogs (the test stopped the daemon)
import { everyLine, launch, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "lines");
const both = async (a, c) => ({ lines: await everyLine(a), other: await everyLine(c) });
const connectedLine = () => /: connected/.test(document.getElementById("runtime-state").textContent);
// The daemon's read of what session waits on, as the page asks it (with the tab's lease, if
// any): whether it named the running turn's key.
const namesTheTurn = (page, session) => page.evaluate(async ({ s, h }) => {
  const lease = JSON.parse(window.sessionStorage.getItem("dashboardLease") || "null");
  const headers = {
    "X-Vantorel-Desktop-Token": window.sessionStorage.getItem("desktopToken") || "",
    "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
    "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": h,
  };
  if (lease) {
    headers["X-Vantorel-Runtime-Lease-Id"] = lease.lease_id;
    headers["X-Vantorel-Runtime-Lease-Generation"] = String(lease.generation);
  }
  const r = await fetch("/session-host-api/v2/sessions/" + encodeURIComponent(s) + "/waiting",
                        { headers });
  const w = await r.json();
  return typeof w.turn_key === "string" && w.turn_key !== "";
}, { s: session, h: hostId });

try {
  const a = await openTab(await browser.newContext({ viewport: { width: 1280, height: 900 } }),
                          origin, token, out, { ready: false });
  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(connectedLine, null, kWait);
  await a.click("#new-session");
  await a.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null, kWait);
  const session = (await textOf(a, "#turn-session")).replace(/^in /, "");

  // C: another browser that opened the session by its id before any turn of it ran.
  const c = await openTab(await browser.newContext({ viewport: { width: 1280, height: 900 } }),
                          origin, token, out, { ready: false });
  await c.fill("#open-session", session);
  await c.click("#open-session-go");
  await c.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                          session, kWait);

  if (await a.$("#mode option[value=yolo]")) await a.selectOption("#mode", "yolo");
  await a.fill("#prompt", "Ask me which database.");
  await a.click("#send");
  await a.waitForSelector(".question", kWait);
  // C's read of the question itself (not the turn alone, which an earlier read may tell first),
  // its title and its list naming the runtime the turn runs on.
  await c.waitForFunction(() =>
    /waits for your answer to a question\./.test(document.getElementById("session-waiting").textContent) &&
    document.title.startsWith("Waiting for you") &&
    !/no turn yet/.test(document.getElementById("sessions").textContent), null, kWait);
  await shot(a, "asking");
  say("asking", { ...(await both(a, c)),
                  named: { holder: await namesTheTurn(a, session), other: await namesTheTurn(c, session) } });
  await nextLine();

  const down = () => document.getElementById("daemon").dataset.state === "down";
  await a.waitForFunction(down, null, kWait);
  await c.waitForFunction(down, null, kWait);
  await shot(a, "down");
  say("down", await both(a, c));
  await nextLine();

  // The link pasted into A: the same address with its token after "#". C waits on its link.
  await a.evaluate((t) => { window.location.hash = "#token=" + t; }, token);
  await a.waitForFunction(() => document.getElementById("daemon").dataset.state === "up" &&
    /Connect it again\.$|: not connected\.$/.test(document.getElementById("runtime-state").textContent) &&
    /^The daemon runs no turn/.test(document.getElementById("turn-state").textContent), null, kWait);
  await c.waitForFunction(() => document.getElementById("daemon").dataset.state === "up", null,
                          kWait);
  await shot(a, "back");
  say("back", await both(a, c));

  await a.click("#connect");
  await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  await shot(a, "connected");
  say("connected", await both(a, c));
  await nextLine();

  // Another question; C takes the runtime while it waits, and A hears of it with nothing pressed.
  await a.fill("#prompt", "Ask me again.");
  await a.click("#send");
  await a.waitForSelector(".question", kWait);
  await c.waitForFunction(() => document.getElementById("session-waiting").textContent !== "",
                          null, kWait);
  await c.selectOption("#host", hostId);
  await c.click("#connect");
  await c.waitForSelector("#runtime-take:not([hidden])", kWait);
  await c.click("#runtime-take-go");
  await c.waitForFunction(connectedLine, null, kWait);
  await a.waitForFunction(() => document.getElementById("disconnect").disabled, null, kWait);
  // C, holding the runtime, follows the turn with its question (it reads the turn's key on its
  // next read of what the session waits on), and A says where the agent waits.
  await c.waitForFunction(() => document.querySelector(".question") &&
    document.getElementById("session-waiting").textContent === "", null, kWait);
  await a.waitForFunction(() =>
    /waits for your answer to a question\./.test(document.getElementById("session-waiting").textContent),
    null, kWait);
  // A's turn line says it stopped following the turn once its next look finds the lease gone.
  await a.waitForFunction(() =>
    /no longer holds the runtime's lease/.test(document.getElementById("turn-state").textContent),
    null, kWait);
  await shot(a, "taken");
  say("taken", await both(a, c));

  await c.waitForSelector(".question", kWait);
  await c.check(".question input[data-option=lite]");
  await c.click(".question button[data-action=submit]");
  await c.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  await a.waitForFunction(() => document.title === "darovidiz" &&
    document.getElementById("session-waiting").textContent === "" &&
    /^The daemon runs no turn.*has ended \(it completed\)\. Connect /.test(document.getElementById("turn-state").textContent),
    null, kWait);
  await shot(a, "answered");
  say("answered", await both(a, c));
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
