// Drives the dashboard page in headless Chromium through plain turns on a real runtime whose
// model the test scripts, to see what the reply shows of the agent's text:
//   node dashboard_texts_flow.mjs ORIGIN TOKEN HOST SHOTS
// The flow prints one JSON object per step; where the test has something to do first it waits
// for a line:
//   {"step":"session","session":ID}       HOST connected and a session with a goal started; then
//                                         each line is a prompt the test scripted the answer of,
//                                         until "done"
//   {"step":"text",...}                    that turn's outcome and reply, and every text the
//                                         reply showed while the turn ran ("seen")
//   {"step":"transcript",...}              the session's turns as the page reads them back after
//                                         a reload; the test stops the daemon, then "stopped"
//   {"step":"stopped",...}                 the page errors and dialogs
// SHOTS is a folder for a screenshot of each step (texts-NN-NAME.png, numbered in order).
import { launch, openTab, screenshots, sessionWithAGoal, steps, stoppedStep, textOf }
  from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const out = { page_errors: [], dialogs: [] };
const { nextLine, say, close } = steps();
const browser = await launch();
const shot = screenshots(shots, "texts");
const kWait = { timeout: 600000 };
try {
  const page = await openTab(await browser.newContext(), origin, token, out);
  say("session", { session: await sessionWithAGoal(page, hostId) });
  // Every text the reply shows, as it changes.
  await page.evaluate(() => {
    window.__seen = [];
    const reply = document.getElementById("reply");
    new MutationObserver(() => window.__seen.push(reply.textContent))
      .observe(reply, { childList: true, subtree: true, characterData: true });
  });
  let count = 0;
  for (let line = await nextLine(); line !== "done"; line = await nextLine()) {
    await page.evaluate(() => { window.__seen = []; });
    await page.fill("#prompt", line);
    await page.click("#send");
    await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                               kWait);
    count++;
    await shot(page, "turn-" + count);
    say("text", { outcome: await textOf(page, "#outcome"), reply: await textOf(page, "#reply"),
                  seen: await page.evaluate(() => window.__seen) });
  }
  await page.reload();
  await page.waitForFunction((n) => document.querySelectorAll("#transcript .turn-entry").length >= n &&
    !Array.from(document.querySelectorAll("#transcript .turn-outcome")).some((o) =>
      o.textContent === "Not finished when last read." ||
      o.textContent === "Connect its runtime to read this turn."), count, kWait);
  await shot(page, "transcript");
  say("transcript", { turns: await page.$$eval("#transcript .turn-entry", (entries) => entries.map((e) =>
    `${e.querySelector(".turn-input").textContent} => ` +
    `${e.querySelector(".turn-reply") ? e.querySelector(".turn-reply").textContent : ""} ` +
    `[${e.querySelector(".turn-outcome").textContent}]`)) });
  await stoppedStep(page, nextLine, say, out);
} catch (err) {
  say("error", { error: String(err && err.stack ? err.stack : err), ...out });
} finally {
  close();
  await browser.close();
}
