// What a tool turn shows before its first sign (a tool row, a card or a reply), in each mode
// newly chosen: headless Chromium on a real `serve` and runtime.
//   node dashboard_firstsign_flow.mjs ORIGIN TOKEN HOST SHOTS MODE,MODE,...
// The page connects HOST and starts a session with a goal, then prints
// {"step":"session","session":ID}; once the test has scripted the agent's tool call ("go"), it
// sends, for each MODE in turn ("" for the runtime's default), one prompt with that mode picked;
// once the turn runs it prints {"step":"working","mode":MODE,"line":...} (its status line) and
// waits for "go"; a permission card is allowed once. For each turn it notes, in milliseconds since the epoch,
// when it was sent, when its first sign showed and when its outcome did, and every status line
// the turn showed before its first sign; then {"step":"turns","turns":[...]} and "stopped" once
// the test stopped the daemon.
import { launch, openTab, sessionWithAGoal, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, , modeList] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };

try {
  const page = await openTab(await browser.newContext({ viewport: { width: 1280, height: 900 } }),
                             origin, token, out, { ready: false });
  say("session", { session: await sessionWithAGoal(page, hostId) });
  await nextLine();

  // Every status line the turn shows, with when, until its first sign.
  await page.evaluate(() => {
    window.__lines = [];
    new MutationObserver(() => {
      const t = document.getElementById("turn-state").textContent;
      const last = window.__lines[window.__lines.length - 1];
      if (!last || last.text !== t) window.__lines.push({ at_ms: Date.now(), text: t });
    }).observe(document.getElementById("turn-state"), { childList: true, characterData: true,
                                                         subtree: true });
  });
  const turns = [];
  for (const mode of modeList.split(",")) {
    await page.selectOption("#mode", mode);
    await page.evaluate(() => { window.__lines = []; });
    const was = await page.$eval("#outcome", (o) => o.dataset.turn || "");
    await page.fill("#prompt", "Remember the release day.");
    const sent_ms = Date.now();
    await page.click("#send");
    // Once the turn runs (or shows its first sign), its status line; the test then "go".
    await page.waitForFunction(() => /^The agent is working/.test(
      document.getElementById("turn-state").textContent) || document.querySelector("#tasks li, " +
      "#interactions .interaction, .question") || document.getElementById("outcome").textContent !== "",
    null, kWait);
    say("working", { mode, line: await textOf(page, "#turn-state") });
    await nextLine();
    await page.waitForFunction(() => document.querySelector("#tasks li, #interactions .interaction, " +
      ".question, .question-ahead") || document.getElementById("reply").textContent !== "" ||
      document.getElementById("outcome").textContent !== "", null, kWait);
    const sign_ms = Date.now();
    const lines = await page.evaluate(() => window.__lines.slice());
    // Each permission card is allowed once, until the turn's outcome shows.
    let carded = false;
    for (;;) {
      await page.waitForFunction((w) => document.querySelector("#interactions .interaction") ||
        (document.getElementById("outcome").textContent !== "" &&
         (document.getElementById("outcome").dataset.turn || "") !== w), was, kWait);
      if (!(await page.$("#interactions .interaction"))) break;
      carded = true;
      await page.click("#interactions .interaction button[data-kind=allow_once]");
      await page.waitForFunction(() => !document.querySelector("#interactions .interaction"),
                                 null, kWait);
    }
    turns.push({ mode, sent_ms, sign_ms, ended_ms: Date.now(), carded, lines,
                 outcome: await textOf(page, "#outcome") });
  }
  say("turns", { turns });
  await stoppedStep(page, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
