// Two browsers (two browser contexts: storage and cookies of their own) on one daemon's page,
// each pressing Connect for the same runtime: headless Chromium on a real `serve` and runtime.
//   node dashboard_browsers_flow.mjs ORIGIN TOKEN HOST SHOTS
// It prints one JSON object per step and, where the test has something to do first, waits for
// one line on standard input. The steps:
//   {"step":"left",...}    browser A connected HOST; browser B pressed Connect: what it asked,
//                          then "Leave it there": what B said, and A's Check after it
//   {"step":"taken",...}   B pressed Connect again and took the runtime: what B said, and A's
//                          Check after it; then A pressed Connect: what A asked
//   {"step":"closed",...}  B's tab closed; another tab of B pressed Connect: whether it asked;
//                          then "stopped" once the test stopped the daemon
//   {"step":"stopped",...} page errors and dialogs
// SHOTS is a folder for a screenshot of each step (browsers-NN-NAME.png).
import { launch, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };

const tab = (context) => openTab(context, origin, token, out, { ready: false });
const shot = screenshots(shots, "browsers");
const text = textOf;

// Presses Connect for HOST and waits until the page either asks before taking the runtime or
// holds it: { asked, said, take, leave } (take and leave: the question's buttons, "" when none).
async function pressConnect(page) {
  await page.selectOption("#host", hostId);
  const was = await text(page, "#runtime-state");
  await page.click("#connect");
  await page.waitForFunction((w) => !document.getElementById("runtime-take").hidden ||
    (/: connected/.test(document.getElementById("runtime-state").textContent) &&
     document.getElementById("runtime-state").textContent !== w) ||
    document.getElementById("runtime-state").dataset.error !== undefined, was, kWait);
  const asked = !(await page.$eval("#runtime-take", (b) => b.hidden));
  return { asked, said: await text(page, "#runtime-state"),
           take: asked ? await text(page, "#runtime-take-go") : "",
           leave: asked ? await text(page, "#runtime-take-leave") : "" };
}
// Presses Check and waits for its line.
async function check(page) {
  await page.evaluate(() => { document.getElementById("runtime-state").textContent = ""; });
  await page.click("#check");
  await page.waitForFunction(() => document.getElementById("runtime-state").textContent !== "", null,
                             kWait);
  return text(page, "#runtime-state");
}

try {
  const a = await tab(await browser.newContext({ viewport: { width: 1280, height: 900 } }));
  const b_context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const b = await tab(b_context);
  const a_first = await pressConnect(a);
  const b_first = await pressConnect(b);
  await shot(b, "b-asks");
  await b.click("#runtime-take-leave");
  const b_left = await text(b, "#runtime-state");
  const a_after_leave = await check(a);
  say("left", { a_first, b_first, b_left, a_after_leave,
                b_holds: await b.$eval("#disconnect", (d) => !d.disabled) });
  await nextLine();

  const b_again = await pressConnect(b);
  await b.click("#runtime-take-go");
  await b.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  const b_taken = await text(b, "#runtime-state");
  const a_after_take = await check(a);
  await shot(a, "a-lost-it");
  const a_again = await pressConnect(a);
  await shot(a, "a-asks");
  say("taken", { b_again, b_taken, a_after_take, a_again });
  await nextLine();

  // B's tab goes, holding the runtime; a new tab of B connects it without asking (its browser
  // saw the tab that held it go), while A still asks.
  await b.close({ runBeforeUnload: true });
  const b_tab = await tab(b_context);
  const b_new_tab = await pressConnect(b_tab);
  await shot(b_tab, "b-new-tab");
  const a_leaves = await pressConnect(a);
  await a.click("#runtime-take-leave");
  say("closed", { b_new_tab, a_asked: a_leaves.asked, b_holds: await text(b_tab, "#runtime-state") });
  await stoppedStep(b_tab, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
