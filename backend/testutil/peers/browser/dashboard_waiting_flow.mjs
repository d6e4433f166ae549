// What every tab of the user's shows of a turn that waits on them, and a tab the browser copied:
// headless Chromium on a real `serve` and runtime.
//   node dashboard_waiting_flow.mjs ORIGIN TOKEN HOST SHOTS
// It prints one JSON object per step and, where the test has something to do first, waits for
// one line on standard input. The steps:
//   {"step":"session",...}  tab A connected HOST and started a session: the Mode choices and the
//                           line naming the mode the next turn runs in; then the test scripts
//                           the agent's question
//   {"step":"asked",...}    A sent a prompt and its question shows; B, a copy of A (opened from
//                           it, its session storage copied as the browser's Duplicate does), and
//                           C, another browser that opened the session by its id: their lines,
//                           whether they hold the runtime, their titles; then B closed and D, a
//                           new tab of A's browser, pressed Connect: whether it asked
//   {"step":"taken",...}    C took the runtime: what A said once it learnt of it (no click of
//                           A's), and C's question card; C answered it: the outcome
//   {"step":"stopped",...}  page errors and dialogs
import { launch, letItAsk, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "waiting");
const text = textOf;
const watchPage = (page) => {
  page.on("pageerror", (e) => out.page_errors.push(e.message));
  page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
};
const ready = (page) => page.waitForFunction(() =>
  document.getElementById("daemon").dataset.state === "up" &&
  !document.getElementById("runtime-controls").disabled, null, kWait);
const holds = (page) => page.$eval("#disconnect", (d) => !d.disabled);
const waitingLine = async (page) => {
  await page.waitForFunction(() => document.getElementById("session-waiting").textContent !== "",
                             null, kWait);
  return text(page, "#session-waiting");
};

// Presses Connect for HOST and waits until the page asks before taking the runtime or holds it.
async function pressConnect(page) {
  await page.selectOption("#host", hostId);
  const was = await text(page, "#runtime-state");
  await page.click("#connect");
  await page.waitForFunction((w) => !document.getElementById("runtime-take").hidden ||
    (/: connected/.test(document.getElementById("runtime-state").textContent) &&
     document.getElementById("runtime-state").textContent !== w), was, kWait);
  return !(await page.$eval("#runtime-take", (b) => b.hidden));
}

try {
  const a_context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const a = await openTab(a_context, origin, token, out, { ready: false });
  await pressConnect(a);
  await a.click("#new-session");
  await a.waitForSelector("#bind-goal:not([hidden])", kWait);
  await a.fill("#bind-title", "Ship it");
  await a.fill("#bind-criteria", "Tests pass");
  await a.click("#bind-start");
  await a.waitForFunction(() => /^Goal: /.test(document.getElementById("session-goal-state").textContent),
                          null, kWait);
  const session = (await text(a, "#turn-session")).replace(/^in /, "");
  const modes = await a.$$eval("#mode option", (o) => o.map((x) => ({ id: x.value, label: x.textContent })));
  say("session", { session, modes, mode_note: await text(a, "#mode-note") });
  await nextLine();

  // The question, asked in the runtime's default mode (a card that lets it ask comes first).
  await a.fill("#prompt", "Ask me which database.");
  await a.click("#send");
  await a.waitForFunction(() => document.querySelector(".question, .question-ahead, " +
    "#interactions .interaction") || document.getElementById("outcome").textContent !== "",
                          null, kWait);
  const ahead = (await a.$(".question-ahead")) !== null;
  await letItAsk(a);
  await a.waitForSelector(".question", kWait);
  const a_state = await text(a, "#turn-state");

  // B: the address opened from A, which copies A's session storage (its token and lease among it).
  const [b] = await Promise.all([a_context.waitForEvent("page"),
                                 a.evaluate(() => { window.open(window.location.href); })]);
  watchPage(b);
  await b.waitForLoadState("load");
  await ready(b);
  const b_copied = await b.evaluate(() => window.sessionStorage.getItem("desktopToken") !== null);
  const b_line = await waitingLine(b);
  const b_holds = await holds(b);
  const b_runtime = await text(b, "#runtime-state");
  const b_title = await b.title();
  await shot(b, "copy");

  // C: another browser, the session opened by its id.
  const c_context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const c = await openTab(c_context, origin, token, out, { ready: false });
  await c.fill("#open-session", session);
  await c.click("#open-session-go");
  const c_line = await waitingLine(c);
  const c_title = await c.title();
  await shot(c, "other-browser");

  // B goes; A still holds the runtime, so a new tab of A's browser asks before it takes it.
  await b.close({ runBeforeUnload: true });
  const d = await openTab(a_context, origin, token, out, { ready: false });
  const d_asked = await pressConnect(d);
  if (d_asked) await d.click("#runtime-take-leave");
  const a_holds = await holds(a);
  const a_question = (await a.$(".question")) !== null;
  await d.close({ runBeforeUnload: true });
  say("asked", { ahead, a_state, a_title: await a.title(), b_copied, b_line, b_holds, b_runtime,
                 b_title, c_line, c_title, d_asked, a_holds, a_question });
  await nextLine();

  // C takes the runtime; A hears it on a read that renews no lease, with nothing pressed there.
  const c_asked = await pressConnect(c);
  if (c_asked) await c.click("#runtime-take-go");
  await c.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  await a.waitForFunction(() => document.getElementById("disconnect").disabled, null, kWait);
  const a_runtime = await text(a, "#runtime-state");
  const a_cards = await a.$$eval(".question", (q) => q.length);
  const a_line = await waitingLine(a);
  await shot(a, "lost");
  // A takes it back (it asks first), and C hears it the same way; A answers the question.
  const a_asked = await pressConnect(a);
  if (a_asked) await a.click("#runtime-take-go");
  await c.waitForFunction(() => document.getElementById("disconnect").disabled, null, kWait);
  const c_runtime = await text(c, "#runtime-state");
  await a.waitForSelector(".question", kWait);
  const a_state_again = await text(a, "#turn-state");
  await a.check(".question input[data-option=lite]");
  await a.click(".question button[data-action=submit]");
  await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  const a_outcome = await text(a, "#outcome");
  await c.waitForFunction(() => document.title === "darovidiz" &&
                                document.getElementById("session-waiting").textContent === "",
                          null, kWait);
  say("taken", { c_asked, a_runtime, a_cards, a_line, a_asked, c_runtime, a_state_again,
                 a_outcome, c_title: await c.title(), a_title: await a.title() });
  await stoppedStep(c, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
