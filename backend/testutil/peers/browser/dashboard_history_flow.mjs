// Drives the dashboard page in headless Chromium through many sessions on a real runtime, then
// opens the first again, in the same tab and in a second browser context that holds none of the
// first's cookies or storage:
//   node dashboard_history_flow.mjs ORIGIN TOKEN HOST SHOTS SESSIONS
// The test scripts the model's answer first; the flow prints one JSON object per step:
//   {"step":"ran","sessions":[ID...]}      SESSIONS sessions started from the page, two turns
//                                          each, every turn's outcome; then "go"
//   {"step":"first",...}                   the first session picked from the list: its
//                                          transcript and the session list
//   {"step":"elsewhere",...}               a second browser context opened the first session by
//                                          its id: what it said, its transcript and list; the
//                                          test stops the daemon, then "stopped"
//   {"step":"stopped",...}                 the page errors of both contexts
// SHOTS is a folder for a screenshot of each step (history-NN-NAME.png, numbered in order).
import { launch, steps } from "./flow_steps.mjs";

const [origin, token, hostId, shots, count] = process.argv.slice(2);
const sessions = Number(count);
const out = { page_errors: [], dialogs: [] };
const { nextLine, say, close } = steps();
const browser = await launch();
const kWait = { timeout: 600000 };
let shotCount = 0;

async function open(context) {
  const page = await context.newPage();
  page.on("pageerror", (e) => out.page_errors.push(e.message));
  page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up",
                             null, kWait);
  await page.waitForFunction(() => !document.getElementById("session-controls").disabled, null,
                             kWait);
  return page;
}
async function shot(page, name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/history-${n}-${name}.png`, fullPage: true });
}
async function outcome(page) {
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                             kWait);
  return page.textContent("#outcome");
}
// Each earlier turn as "prompt => reply [outcome]"; a turn the page lists without its text is
// "(unnamed) [outcome]".
async function transcript(page) {
  return page.$$eval("#transcript .turn-entry", (entries) => entries.map((e) =>
    e.dataset.unnamed === "true"
      ? `(unnamed) ${e.querySelector(".turn-input").textContent} ` +
        `[${e.querySelector(".turn-outcome").textContent.replace(/^.* · /, "")}]`
      : `${e.querySelector(".turn-input").textContent} => ` +
        `${e.querySelector(".turn-reply") ? e.querySelector(".turn-reply").textContent : ""} ` +
        `[${e.querySelector(".turn-outcome").textContent}]`));
}
// Every session listed, not only the newest few.
async function unfold(page) {
  if (await page.$eval("#sessions-more", (b) => !b.hidden && /^Show all/.test(b.textContent))) {
    await page.click("#sessions-more");
  }
}
async function sessionList(page) {
  await unfold(page);
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#sessions .session-goal"))
    .every((g) => g.textContent !== "…"), null, kWait);
  return page.$$eval("#sessions .session-pick", (b) => b.map((x) =>
    `${x.dataset.session} ${x.querySelector(".session-goal").textContent} | ` +
    `${x.querySelector(".session-about").textContent}`));
}
// Waits until the transcript lists n turns and none waits for its read.
async function transcriptOf(page, n) {
  await page.waitForFunction((want) => {
    const entries = document.querySelectorAll("#transcript .turn-entry");
    return entries.length >= want && !Array.from(document.querySelectorAll(
      "#transcript .turn-outcome")).some((o) => o.textContent === "Not finished when last read." ||
                                                o.textContent === "Connect its runtime to read this turn.");
  }, n, kWait);
  return transcript(page);
}

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await open(context);
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const ids = [];
  const outcomes = [];
  for (let s = 1; s <= sessions; s++) {
    const before = await page.$eval("#turn-session", (e) => e.textContent);
    await page.click("#new-session");
    await page.waitForFunction((b) => document.getElementById("turn-session").textContent !== b &&
                                      document.getElementById("turn-session").textContent !== "",
                               before, kWait);
    const id = (await page.textContent("#turn-session")).replace(/^in /, "");
    ids.push(id);
    for (let t = 1; t <= 2; t++) {
      const was = await page.$eval("#outcome", (o) => o.dataset.turn || "");
      await page.fill("#prompt", `Session ${s}, turn ${t}.`);
      await page.click("#send");
      await page.waitForFunction((w) => document.getElementById("outcome").dataset.turn !== w &&
                                        document.getElementById("outcome").textContent !== "",
                                 was, kWait);
      outcomes.push(await outcome(page));
    }
  }
  await shot(page, "ran");
  say("ran", { sessions: ids, outcomes });
  await nextLine();

  // The first session, picked from the whole list.
  await unfold(page);
  await page.click(`#sessions .session-pick[data-session="${ids[0]}"]`);
  await page.waitForFunction((id) => document.getElementById("turn-session").textContent === "in " + id,
                             ids[0], kWait);
  const first = await transcriptOf(page, 2);
  const list = await sessionList(page);
  await shot(page, "first");
  say("first", { transcript: first, sessions: list });

  // The same session opened by its id in another browser context: none of the first's cookies
  // or storage.
  const elsewhere = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const other = await open(elsewhere);
  const before_open = await sessionList(other);
  const line_before = await other.textContent("#session-state");
  await other.fill("#open-session", ids[0]);
  await other.click("#open-session-go");
  // Whatever the page answers.
  await other.waitForFunction((b) => {
    const t = document.getElementById("session-state").textContent;
    return t !== "" && t !== b;
  }, line_before, kWait);
  const said = await other.textContent("#session-state");
  const other_transcript = await transcriptOf(other, 2);
  const other_list = await sessionList(other);
  await shot(other, "elsewhere");
  const notes = await other.$$eval("#transcript .transcript-unnamed", (n) => n.map((x) => x.textContent));
  say("elsewhere", { said, before_open, transcript: other_transcript, sessions: other_list, notes });
  await nextLine();
  say("stopped", { page_errors: out.page_errors, dialogs: out.dialogs });
} catch (err) {
  say("error", { error: String(err && err.stack || err), page_errors: out.page_errors });
} finally {
  close();
  await browser.close();
}
