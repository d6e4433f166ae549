// A runtime switch on the dashboard: a turn runs on the runtime the page shows, and a session
// stays on the runtime its turns ran on; the new session of the runtime chosen carries its goal.
// Headless Chromium on a daemon that serves Qwen Code and HOST, in two tabs of one browser (the
// second only lists the sessions):
//   node dashboard_switch_flow.mjs ORIGIN TOKEN HOST SHOTS
// It prints one JSON object per step (the test scripts one answer for every turn first):
//   {"step":"first",...}      HOST connected, a session started with the goal "Ship it" and a
//                             turn run on it
//   {"step":"switching",...}  Qwen Code chosen in the list: what the page said of the picked
//                             session, and the list after HOST's lease was renewed; then its
//                             connect held on its way (the test's route) while the HOST lease was
//                             renewed: what the page showed, and whether Send or Ctrl+Enter
//                             posted anything; then the connect done: the new session of Qwen
//                             Code's the page started and picked, and the session list (in the
//                             second tab too, once it names the new session by its goal)
//   {"step":"sent",...}       the prompt typed during the switch sent: the runtime it went to
//   {"step":"picked",...}     HOST's session picked from the list again: its notice; HOST
//                             connected from it and a turn run there; every runtime connected
// SHOTS is a folder for a screenshot of each step (switch-NN-NAME.png).
import { chromium } from "playwright-core";
import { bindGoal } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
function say(step, fields) {
  console.log(JSON.stringify(Object.assign({ step }, fields)));
}
const kWait = { timeout: 600000 };
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
         "--disable-sync", "--no-first-run"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
// Each turn posted, and each runtime connect: the runtime its request named.
const posted = [];
const connects = [];
page.on("request", (r) => {
  const path = new URL(r.url()).pathname;
  if (r.method() === "POST" && /\/turns$/.test(path)) {
    posted.push(r.headers()["x-vantorel-host-id"] || "");
  }
  if (r.method() === "POST" && path === "/session-host-api/v1/runtime") {
    connects.push(r.headers()["x-vantorel-host-id"] || "");
  }
});
let shotCount = 0;
async function shot(name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/switch-${n}-${name}.png`, fullPage: true });
}
const text = async (selector) => (await page.textContent(selector)) ?? "";
async function connectedTo(label) {
  await page.waitForFunction((l) => document.getElementById("runtime-state").textContent
    .startsWith(l + ": connected"), label, kWait);
}
async function turn(prompt) {
  if (prompt !== null) await page.fill("#prompt", prompt);
  const before = await page.$eval("#outcome", (o) => o.dataset.turn || "");
  await page.click("#send");
  await page.waitForFunction((b) => document.getElementById("outcome").textContent !== "" &&
                                    (document.getElementById("outcome").dataset.turn || "") !== b,
                             before, kWait);
  return { outcome: await text("#outcome"), reply: await text("#reply") };
}
// The session list of tab (the first by default): each session as "goal | runtime", once every
// one is labelled.
async function sessionList(tab = page) {
  await tab.waitForFunction(() => Array.from(document.querySelectorAll("#sessions .session-goal"))
    .every((g) => g.textContent !== "…"), null, kWait);
  return tab.$$eval("#sessions .session-pick", (b) => b.map((x) =>
    `${x.dataset.session} ${x.querySelector(".session-goal").textContent} | ` +
    `${x.querySelector(".session-about").textContent.replace(/ · started .*$/, "")}`));
}
// The picked session's notice of its runtime, as shown ("" when hidden), and Send's state.
async function notice() {
  return {
    notice: await page.$eval("#session-runtime", (b) => (b.hidden ? "" :
      document.getElementById("session-runtime-state").textContent)),
    button: await page.$eval("#session-runtime", (b) => (b.hidden ? "" :
      document.getElementById("session-runtime-connect").textContent)),
    send_disabled: await page.$eval("#send", (b) => b.disabled),
  };
}

try {
  // The second tab, open from the start: it lists the sessions the first starts.
  const other = await context.newPage();
  other.on("pageerror", (e) => errors.push(e.message));
  await other.goto(`${origin}/#token=${token}`);
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null, kWait);
  const label = await page.$eval(`#host option[value=${hostId}]`, (o) => o.textContent.split(" (")[0]);
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await connectedTo(label);
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null,
                             kWait);
  const session = (await text("#turn-session")).replace(/^in /, "");
  await bindGoal(page);
  const first = await turn("Say one.");
  await shot("first");
  say("first", { session, label, ...first, posted: [...posted] });

  // Qwen Code chosen in the list while HOST's session is picked: the page says what Connect
  // does, and HOST's lease renewed meanwhile leaves the choice in the list.
  await page.selectOption("#host", "qwen_code");
  const choice = await page.$eval("#runtime-choice", (c) => (c.hidden ? "" : c.textContent));
  await page.waitForResponse((r) => r.request().method() === "GET" &&
                                    new URL(r.url()).pathname === "/session-host-api/v1/runtime",
                             kWait);
  await page.waitForFunction(() => document.getElementById("runtime-state").textContent !== "",
                             null, kWait);
  const chosen = { choice, host_after_renewal: await page.$eval("#host", (s) => s.value),
                   runtime: await text("#runtime-state") };
  await shot("chosen");

  // Qwen Code's connect is held on its way until the page renewed HOST's lease meanwhile (a read
  // under the lease: Connect's own read before it carries none).
  let release, posting;
  const held = new Promise((resolve) => { release = resolve; });
  const postHeld = new Promise((resolve) => { posting = resolve; });
  await page.route("**/session-host-api/v1/runtime", async (route) => {
    if (route.request().method() !== "POST") return route.continue();
    posting();
    await held;
    return route.continue();
  });
  await page.selectOption("#host", "qwen_code");
  await page.click("#connect");
  await postHeld;
  await page.waitForResponse((r) => r.request().method() === "GET" &&
                                    new URL(r.url()).pathname === "/session-host-api/v1/runtime" &&
                                    r.request().headers()["x-vantorel-runtime-lease-id"] !== undefined,
                             kWait);
  const during = {
    runtime: await text("#runtime-state"),
    host: await page.$eval("#host", (s) => s.value),
    send_disabled: await page.$eval("#send", (b) => b.disabled),
  };
  await page.fill("#prompt", "Say two.");
  await page.press("#prompt", "Control+Enter");
  await page.click("#send", { force: true });
  const posted_during = posted.length - 1;
  await shot("connecting");
  release();
  // Connected, the page starts a session of Qwen Code's own and picks it; HOST's session stays
  // listed.
  await connectedTo("Qwen Code");
  await page.unroute("**/session-host-api/v1/runtime");
  // (A page that kept HOST's session picked says so in its notice instead.)
  await page.waitForFunction((s) => /^Started /.test(document.getElementById("session-state").textContent) ||
    (!document.getElementById("session-runtime").hidden &&
     document.getElementById("turn-session").textContent === "in " + s), session, kWait);
  const after = { runtime: await text("#runtime-state"), ...(await notice()),
                  session: (await text("#turn-session")).replace(/^in /, ""),
                  said: await text("#session-state"),
                  choice: await page.$eval("#runtime-choice", (c) => (c.hidden ? "" : c.textContent)),
                  prompt: await page.$eval("#prompt", (p) => p.value),
                  goal: await text("#session-goal-state"),
                  sessions: await sessionList() };
  // The second tab names the new session by the goal it carries.
  await other.waitForFunction((s) => Array.from(document.querySelectorAll("#sessions .session-pick"))
    .some((x) => x.dataset.session === s &&
                 x.querySelector(".session-goal").textContent === "Ship it"), after.session, kWait);
  after.other_sessions = await sessionList(other);
  await shot("new-session-of-qwen");
  say("switching", { chosen, during, posted_during, after });

  // The prompt typed during the switch goes to Qwen Code, in the new session.
  const second = await turn(null);
  await shot("sent");
  say("sent", { ...second, posted: [...posted], sessions: await sessionList() });

  // HOST's session picked from the list: it says its runtime is another, and its button
  // connects HOST for it, starting no session.
  await page.click(`#sessions button[data-session="${session}"]`);
  await page.waitForSelector("#session-runtime:not([hidden])", kWait);
  const picked = await notice();
  await page.click("#session-runtime-connect");
  await connectedTo(label);
  const connected = { ...(await notice()),
                      session: (await text("#turn-session")).replace(/^in /, "") };
  const third = await turn("Say three.");
  await shot("picked");
  say("picked", { picked, connected, ...third, posted: [...posted], connects: [...connects],
                  sessions: await sessionList(), page_errors: errors });
} finally {
  await browser.close();
}
