// A question whose card shows late, and the end of the agent's wait for it: headless Chromium on
// a real `serve` and runtime.
//   node dashboard_late_flow.mjs ORIGIN TOKEN HOST SHOTS
// The tab connects HOST, sends session one's prompt (in YOLO mode) whose question the agent asks
// while the tab shows session two (started at once); once the daemon lists the question as
// waiting a minute or more, session one is picked again, and its card stays until the agent
// stops waiting. The steps (one JSON object a line):
//   {"step":"late",...}    session one marked waiting and picked again once its question had
//                          waited a minute: "note" the card's words of the wait, "waited_ms" how
//                          long the question had waited as the daemon listed it, "until" the
//                          clock times (as the card words them) ten minutes after it was asked,
//                          give or take this read's milliseconds
//   {"step":"ended",...}   the card went: "gone" the words in its place, "outcome" the turn's,
//                          "after_asked_ms" and "after_shown_ms" when it went (measured, never
//                          checked against a bound)
//   {"step":"stopped",...} page errors and dialogs (the test stopped the daemon)
import { launch, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 1200000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "late");

try {
  const a = await openTab(await browser.newContext({ viewport: { width: 1280, height: 1000 } }),
                          origin, token, out, { ready: false });
  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  await a.click("#new-session");
  await a.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null, kWait);
  const one = (await textOf(a, "#turn-session")).replace(/^in /, "");
  await a.selectOption("#mode", "yolo");
  await a.fill("#prompt", "Ask me which database.");
  await a.click("#send");
  await a.waitForFunction(() => document.getElementById("cancel").disabled === false, null, kWait);
  // Session two shown before the question comes: session one's card is not shown meanwhile.
  await a.click("#new-session");
  await a.waitForFunction((s) => document.getElementById("turn-session").textContent !== "in " + s,
                          one, kWait);
  await a.waitForFunction((s) => !!document.querySelector(
    `#sessions li.waits .session-pick[data-session="${s}"]`), one, { ...kWait, polling: 1000 });
  // The daemon's list of session one's questions, read as the page reads it, until the question
  // has waited a minute.
  const waited = () => a.evaluate(async ({ s, h }) => {
    const lease = JSON.parse(window.sessionStorage.getItem("dashboardLease") || "null");
    const r = await fetch("/session-host-api/v2/sessions/" + encodeURIComponent(s) + "/questions", {
      headers: {
        "X-Vantorel-Desktop-Token": window.sessionStorage.getItem("desktopToken") || "",
        "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
        "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": h,
        "X-Vantorel-Runtime-Lease-Id": lease.lease_id,
        "X-Vantorel-Runtime-Lease-Generation": String(lease.generation),
      },
    });
    const body = await r.json();
    const q = (body.requests || [])[0];
    return q && typeof q.waited_ms === "number" ? q.waited_ms : -1;
  }, { s: one, h: hostId });
  for (;;) {
    if ((await waited()) >= 60000) break;
    await a.waitForTimeout(1000);  // the daemon's count of the wait, read again
  }
  await a.click(`#sessions .session-pick[data-session="${one}"]`);
  await a.waitForSelector(".question .question-bound", kWait);
  const shownAt = Date.now();
  const waitedMs = await waited();
  const askedAt = shownAt - waitedMs;
  // The clock time ten minutes after the question was asked, as the card words it: either side
  // of this read's own few milliseconds.
  const clock = (at) => new Date(at).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
  const until = [...new Set([clock(askedAt + 598000), clock(askedAt + 602000)])];
  const note = await textOf(a, ".question .question-bound");
  await shot(a, "late");
  say("late", { note, waited_ms: waitedMs, until });

  await a.waitForSelector(".question-gone", kWait);
  const goneAt = Date.now();
  await a.waitForFunction(() => document.querySelector(".question-gone").dataset.told === "true",
                          null, kWait);
  const gone = await textOf(a, ".question-gone .question-gone-words");
  await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  await shot(a, "ended");
  say("ended", { gone, outcome: await textOf(a, "#outcome"), reply: await textOf(a, "#reply"),
                 after_asked_ms: goneAt - askedAt,
                 after_shown_ms: goneAt - shownAt });
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
