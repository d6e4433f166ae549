// How long a runtime's agent waits for the answer to a question, with the page open or closed:
// headless Chromium on a real `serve` and runtime (a measurement, not a check).
//   node dashboard_patience_flow.mjs ORIGIN TOKEN HOST SHOTS open:LIMIT_S|closed:LIMIT_S
// The page connects HOST, starts a session and sends a prompt in the mode that runs the ask-user
// tool unasked; once the question shows, "open" keeps the page open and "closed" closes it. The
// flow then reads, every 5 s, what the session waits on (the read that takes no lease) until the
// question is no longer asked or LIMIT_S seconds have passed since it showed; "open" then answers
// a question still shown. It prints {"step":"measured","asked_s":...,"gone_s":...,"answered":
// ...,"outcome":...} (gone_s null when the question was still asked at the limit), then
// "stopped" once the test stopped the daemon.
import { launch, letItAsk, openTab, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, , spec] = process.argv.slice(2);
const [page_kind, limit] = spec.split(":");
const { nextLine, say, close } = steps();
const kWait = { timeout: 3600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const headers = {
  "X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
  "X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
  "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": hostId,
};
const waiting = async (session) => {
  const r = await fetch(`${origin}/session-host-api/v2/sessions/${encodeURIComponent(session)}/waiting`,
                        { headers });
  return r.json();
};

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await openTab(context, origin, token, out, { ready: false });
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null, kWait);
  const session = (await textOf(page, "#turn-session")).replace(/^in /, "");
  const yolo = await page.$("#mode option[value=yolo]");
  if (yolo) await page.selectOption("#mode", "yolo");
  await page.fill("#prompt", "Ask me which database.");
  const sent = Date.now();
  await page.click("#send");
  await page.waitForFunction(() => document.querySelector(".question, .question-ahead") ||
                                   document.getElementById("outcome").textContent !== "", null, kWait);
  await letItAsk(page);
  await page.waitForSelector(".question", kWait);
  const asked = Date.now();
  if (page_kind === "closed") await context.close();
  let gone = null;
  while (Date.now() - asked < Number(limit) * 1000) {
    await new Promise((resolve) => setTimeout(resolve, 5000));
    const w = await waiting(session);
    if (!w.running || w.questions + w.permissions === 0) {
      gone = Date.now();
      break;
    }
  }
  let answered = false;
  let outcome = "";
  if (page_kind === "open") {
    if (await page.$(".question")) {
      answered = true;
      await page.check(".question input[data-option=lite]");
      await page.click(".question button[data-action=submit]");
    }
    await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
    outcome = await textOf(page, "#outcome");
  }
  say("measured", { asked_s: (asked - sent) / 1000, gone_s: gone ? (gone - asked) / 1000 : null,
                    answered, outcome, reply_after: page_kind === "open" ? await textOf(page, "#reply") : "" });
  if (page_kind === "open") await stoppedStep(page, nextLine, say, out);
  else {
    await nextLine();
    say("stopped", out);
  }
} finally {
  close();
  await browser.close();
}
