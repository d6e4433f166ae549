// What the browser flows share: the line protocol with the test (one JSON object printed per
// step, one line read where the test has something to do first) and the headless Chromium they
// drive.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// The flow's side of the protocol: nextLine() waits for the test's next line, say() prints a
// step, close() lets standard input go so that the flow can end.
export function steps() {
  const lines = createInterface({ input: process.stdin });
  const pending = [];
  const waiters = [];
  lines.on("line", (l) => (waiters.length ? waiters.shift()(l) : pending.push(l)));
  return {
    nextLine: () => pending.length ? Promise.resolve(pending.shift())
      : new Promise((resolve) => waiters.push(resolve)),
    say: (step, fields) => console.log(JSON.stringify(Object.assign({ step }, fields))),
    close: () => lines.close(),
  };
}

// Every page's actions (a click waits for its button to be enabled, a fill for its field) wait as
// long as the flows' own waits for the page: on a loaded machine a sanitizer daemon can keep a
// button disabled past the default 30 s, which is slowness, not a fault.
const kActionTimeoutMs = 600000;

export async function launch() {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(kActionTimeoutMs);
    return context;
  };
  return browser;
}

// A tab of the dashboard at origin (the token in its link) in context, its page errors and
// dialogs collected in out; watch (when given) sees the page before it loads. It is returned once
// the daemon reads up and the runtime controls are usable (and, with ready, the status line says
// so).
export async function openTab(context, origin, token, out, { ready = true, watch = null } = {}) {
  const page = await context.newPage();
  page.on("pageerror", (e) => out.page_errors.push(e.message));
  page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
  if (watch) watch(page);
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction((r) => document.getElementById("daemon").dataset.state === "up" &&
    (!r || /^Ready: /.test(document.getElementById("status").textContent)) &&
    !document.getElementById("runtime-controls").disabled, ready, { timeout: 600000 });
  return page;
}

// A screenshot taker: each shot PREFIX-NN-NAME.png in folder, numbered in order.
export function screenshots(folder, prefix) {
  let count = 0;
  return async (page, name) => {
    const n = String(++count).padStart(2, "0");
    await page.screenshot({ path: `${folder}/${prefix}-${n}-${name}.png`, fullPage: true });
  };
}

// The text of the first element selector names, "" when it has none.
export const textOf = async (page, selector) => (await page.textContent(selector)) ?? "";

// The flow's last step: once the test has stopped the daemon and said so ("stopped"), the page
// shows it gone, and the step reports out (the page errors and dialogs the flow collected).
export async function stoppedStep(page, nextLine, say, out) {
  await nextLine();
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             { timeout: 600000 });
  say("stopped", out);
}

// A question the agent asks behind a card that lets it ask first: let it, and wait for the
// question (or the turn's end).
export async function letItAsk(page) {
  if (!(await page.$(".question-ahead"))) return;
  await page.click(".question-ahead button.allow");
  await page.waitForFunction(() => document.querySelector(".question") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, { timeout: 600000 });
}

// Every line the page shows of the daemon, the runtime, the session and its turn: the status
// lines, the turn's tool rows, how many question and permission cards show (and what a question
// card says of the agent's wait), the session list
// (each row "goal | runtime · started …" without the time) and the tab's title.
export const everyLine = async (page) => ({
  daemon: await textOf(page, "#daemon"),
  runtime: await textOf(page, "#runtime-state"),
  session: await textOf(page, "#session-state"),
  turn: await textOf(page, "#turn-state"),
  note: await textOf(page, "#turn-note"),
  waiting: await textOf(page, "#session-waiting"),
  outcome: await textOf(page, "#outcome"),
  tasks: await page.$$eval("#tasks li", (rows) => rows.map((r) => r.textContent)),
  cards: await page.$$eval(".question, #interactions .interaction", (c) => c.length),
  card_notes: await page.$$eval(".question-bound, .cards-away", (n) => n.map((x) => x.textContent)),
  sessions: await page.$$eval("#sessions .session-pick", (b) => b.map((x) =>
    `${x.querySelector(".session-goal").textContent} | ` +
    `${x.querySelector(".session-about").textContent.replace(/ · started .*$/, "")}`)),
  title: await page.title(),
});

// Connects hostId in page, starts a session and gives it the goal "Ship it" (criterion "Tests
// pass"); the session's id once its goal shows.
export async function sessionWithAGoal(page, hostId) {
  const wait = { timeout: 600000 };
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, wait);
  await page.click("#new-session");
  await bindGoal(page);
  return (await textOf(page, "#turn-session")).replace(/^in /, "");
}

// Gives the picked session, new, the goal "Ship it" (criterion "Tests pass"); once it shows.
export async function bindGoal(page) {
  const wait = { timeout: 600000 };
  await page.waitForSelector("#bind-goal:not([hidden])", wait);
  await page.fill("#bind-title", "Ship it");
  await page.fill("#bind-criteria", "Tests pass");
  await page.click("#bind-start");
  await page.waitForFunction(() => /^Goal: /.test(document.getElementById("session-goal-state").textContent),
                             null, wait);
}

// Starts a new session in page (connected) and gives it the goal title (criterion "Done"); the
// session's id once its goal shows.
export async function newSessionWithGoal(page, title) {
  const wait = { timeout: 600000 };
  const before = await textOf(page, "#turn-session");
  await page.click("#new-session");
  await page.waitForFunction((s) => document.getElementById("turn-session").textContent !== "" &&
    document.getElementById("turn-session").textContent !== s, before, wait);
  const id = (await textOf(page, "#turn-session")).replace(/^in /, "");
  await page.waitForSelector("#bind-goal:not([hidden])", wait);
  await page.fill("#bind-title", title);
  await page.fill("#bind-criteria", "Done");
  await page.click("#bind-start");
  await page.waitForFunction(() => /^Goal: /.test(document.getElementById("session-goal-state").textContent),
                             null, wait);
  return id;
}

// What the session list of page says each listed session waits on, by its goal: {goal: mark}
// ("" where it is not marked).
export const waitMarks = (page) => page.$$eval("#sessions .session-pick", (b) => Object.fromEntries(
  b.map((x) => [x.querySelector(".session-goal").textContent,
                x.querySelector(".session-waits").textContent])));
