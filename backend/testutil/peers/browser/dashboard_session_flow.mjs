// Drives the dashboard page in headless Chromium through an agent session on a real runtime, as
// a user would, from the page alone:
//   node dashboard_session_flow.mjs ORIGIN TOKEN HOST SHOTS full|plain
// It talks with the test over lines: it prints one JSON object per step and, where the test has
// something to do first (script the model server, stop the daemon), waits for one line on
// standard input. The steps:
//   {"step":"session","session":ID,...}   connected HOST, started a session and its goal;
//                                         the test scripts the model's tool call, then "go"
//   {"step":"remembered",...}              a turn asked permission for the daemon's memory tool,
//                                          was answered and finished, and the memory is listed;
//                                          the test scripts the agent's question, then "go"
//   {"step":"asked",...}                   a turn asked permission for the ask-user tool and
//                                          then asked the user; the question as the page shows
//                                          it, answered from the page, and the turn's end; the
//                                          test scripts the next tool call, then "go"
//   {"step":"reloaded",...}                the page was reloaded while a turn waited on its
//                                          permission, picked it up, answered it and saw it end;
//                                          the test scripts a hostile answer, then "go"
//   {"step":"hostile",...}                 that answer shown as text; the test scripts a model
//                                          that never answers, then "go"
//   {"step":"cancelled",...}               a turn cancelled from the page while the agent
//                                          waited on the model; the test kills the agent
//                                          runtime's processes and scripts a plain answer,
//                                          then "go"
//   {"step":"fresh",...}                   the page saw the runtime gone, connected it again and
//                                          sent a prompt; the session's conversation could not
//                                          be resumed, and the page continued it in a fresh one;
//                                          the test scripts a plain answer, then "go"
//   {"step":"back",...}                    the page lost its network a while and got it back:
//                                          what it said, and the next turn it ran; the test
//                                          stops the daemon, then "stopped"
//   {"step":"stopped",...}                 what the page said once the daemon was gone
// "plain" updates and continues the session's goal from the goal list after the session step,
// runs the "remembered" and "reloaded" steps above, then one more turn (the test scripts its
// answer, then "go"):
//   {"step":"goal",...}                    the goal list's answers and goals; the test scripts
//                                          the memory tool call, then "go"
//   {"step":"remembered",...}, {"step":"reloaded",...}
//                                          as above; after the second the test scripts the
//                                          turn's answer, then "go"
//   {"step":"replied",...}                 the turn's reply and outcome, whether any of its
//                                          text became markup, and the runtime's state after a
//                                          disconnect and a check; the test stops the daemon,
//                                          then "stopped"
// SHOTS is a folder for a screenshot of each step (HOST-NN-NAME.png, numbered in order).
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [origin, token, hostId, shots, kind] = process.argv.slice(2);
const out = { failed_requests: [], page_errors: [], dialogs: [] };
const lines = createInterface({ input: process.stdin });
const pending = [];
const waiters = [];
lines.on("line", (l) => (waiters.length ? waiters.shift()(l) : pending.push(l)));
function nextLine() {
  return pending.length ? Promise.resolve(pending.shift())
    : new Promise((resolve) => waiters.push(resolve));
}
function say(step, fields) {
  console.log(JSON.stringify(Object.assign({ step }, fields)));
}

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
         "--disable-sync", "--no-first-run"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.on("pageerror", (e) => out.page_errors.push(e.message));
page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
page.on("response", (r) => {
  if (r.status() >= 500) out.failed_requests.push(`${r.status()} ${new URL(r.url()).pathname}`);
});

// Long waits: a connect starts the real runtime, which on a loaded machine takes minutes.
const kWait = { timeout: 600000 };

// Screenshots are numbered in the order they were taken.
let shotCount = 0;
async function shot(name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/${hostId}-${n}-${name}.png`, fullPage: true });
}
async function text(selector) {
  return (await page.textContent(selector)) ?? "";
}
async function daemonReady() {
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up",
                             null, kWait);
}

// Sends the prompt and waits for the turn's first permission card, or its end without one;
// whether it asked.
async function sendAndWaitForPermission(prompt) {
  await page.fill("#prompt", prompt);
  await page.click("#send");
  await page.waitForFunction(() => document.querySelector("#interactions .interaction") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, kWait);
  return (await page.$("#interactions .interaction")) !== null;
}
async function permission() {
  return page.$eval("#interactions .interaction", (card) => ({
    kind: card.dataset.kind,
    title: card.querySelector(".interaction-title").textContent,
    tool: card.querySelector(".tool-name") ? card.querySelector(".tool-name").textContent : "",
    message: card.querySelector(".interaction-message")
      ? card.querySelector(".interaction-message").textContent : "",
    options: Array.from(card.querySelectorAll("button[data-option]")).map((b) => b.dataset.option),
  }));
}
async function outcome() {
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                             kWait);
  return { outcome: await text("#outcome"), reply: await text("#reply") };
}
// Asks for the permission up to five times: the runtime offers the daemon's tools only once it
// has started their server, which may be after the session's first prompt.
async function askUntilPermission(prompt) {
  for (let attempt = 1; attempt <= 5; attempt++) {
    if (await sendAndWaitForPermission(prompt)) return attempt;
    await outcome();
  }
  return 0;
}
async function memories() {
  return page.$$eval("#memories .memory-text", (items) => items.map((i) => i.textContent));
}
// Waits until the session's memories list more than count.
async function waitForMoreMemories(count) {
  await page.waitForFunction((n) => document.querySelectorAll("#memories .memory-text").length > n,
                             count, kWait);
}
// Allows the waiting tool call once (Qwen Code's "proceed_once", OpenCode's "once").
async function allowOnce() {
  await page.click("#interactions button[data-option$=once]");
}
async function tasks() {
  return page.$$eval("#tasks .task", (t) => t.map((x) =>
    `${x.querySelector(".task-title").textContent} ${x.querySelector(".task-status").textContent}`));
}

// A turn that asks for the memory tool: answered from the page, and the new memory listed.
async function remembered() {
  // Qwen Code asks before it runs a tool in its "default" mode; other runtimes keep their own.
  if (await page.$("#mode option[value=default]")) await page.selectOption("#mode", "default");
  const before = (await memories()).length;
  const attempts = await askUntilPermission("Remember the release day.");
  await shot("permission");
  if (!attempts) throw new Error("no permission was asked: " + (await text("#outcome")));
  const asked = await permission();
  await allowOnce();
  const first = await outcome();
  await waitForMoreMemories(before);
  await shot("remembered");
  say("remembered", { attempts, permission: asked, ...first, tasks: await tasks(),
                      memories: await memories() });
  await nextLine();
}

// Reloaded while the turn waits on its permission: the page picks the turn up again, answers it
// and sees it finish with its memory.
async function reloaded() {
  const before = (await memories()).length;
  const again = await sendAndWaitForPermission("Remember when the tests run.");
  if (!again) throw new Error("no permission was asked: " + (await text("#outcome")));
  await page.reload();
  await daemonReady();
  await page.waitForSelector("#interactions .interaction", kWait);
  const picked = await permission();
  const state_after_reload = await text("#runtime-state");
  await shot("reloaded");
  await allowOnce();
  const second = await outcome();
  await waitForMoreMemories(before);
  await shot("finished-after-reload");
  say("reloaded", { asked: again, permission: picked, runtime: state_after_reload, ...second,
                    memories: await memories() });
  await nextLine();
}

try {
  await page.goto(`${origin}/#token=${token}`);
  await daemonReady();
  await shot("ready");
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const models = await page.$$eval("#model option", (o) => o.map((x) => x.value));
  const modes = await page.$$eval("#mode option", (o) => o.map((x) => x.value));
  await shot("connected");
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null,
                             kWait);
  const session = (await text("#turn-session")).replace(/^in /, "");
  await page.waitForSelector("#bind-goal:not([hidden])", kWait);
  await page.fill("#bind-title", "Ship it");
  await page.fill("#bind-criteria", "Tests pass");
  await page.click("#bind-start");
  await page.waitForFunction(() => /^Goal: /.test(document.getElementById("session-goal-state").textContent),
                             null, kWait);
  const goal = await text("#session-goal-state");
  const sessions = await page.$$eval("#sessions button", (b) => b.map((x) => x.dataset.session));
  await shot("session");
  say("session", { session, models, modes, goal, sessions,
                   runtime: await text("#runtime-state") });
  await nextLine();

  if (kind === "plain") {
    // The goal updated and continued from the goal list.
    const item = "#goals > li:has(.goal-title:text-is('Ship it'))";
    await page.click(`${item} .goal-actions button:text-is('Update')`);
    await page.fill(`${item} .goal-edit input[aria-label=Title]`, "Ship it now");
    await page.fill(`${item} .goal-edit input[aria-label^=Criteria]`, "Tests pass; Docs written");
    await page.click(`${item} .goal-edit button:text-is('Save')`);
    await page.waitForFunction(() => /^Updated: /.test(document.getElementById("status").textContent),
                               null, kWait);
    const updated = await text("#status");
    const goals = await page.$$eval("#goals > li", (items) => items.map((i) =>
      `${i.querySelector(".goal-title").textContent} [${i.querySelector(".goal-status").textContent}] ` +
      Array.from(i.querySelectorAll(".criteria li")).map((c) => c.textContent).join("; ")));
    await page.click("#goals > li .goal-actions button:text-is('Continue')");
    await page.waitForFunction(() => !/^Updated: /.test(document.getElementById("status").textContent),
                               null, kWait);
    const continued = await text("#status");
    await shot("goal-updated");
    say("goal", { updated, goals, continued });
    await nextLine();

    await remembered();
    await reloaded();

    await page.fill("#prompt", "Say hello.");
    await page.click("#send");
    const replied = await outcome();
    const markup = await page.$$eval("#reply *", (e) => e.length);
    await shot("replied");
    // Disconnected from the page: the runtime reads as not connected afterwards.
    await page.click("#disconnect");
    await page.waitForFunction(() => /disconnected/.test(document.getElementById("runtime-state").textContent),
                               null, kWait);
    const disconnected = await text("#runtime-state");
    const sendable = !(await page.$eval("#prompt-controls", (f) => f.disabled));
    await page.click("#check");
    await page.waitForFunction(() => !/disconnected/.test(document.getElementById("runtime-state").textContent),
                               null, kWait);
    const checked = await text("#runtime-state");
    say("replied", { ...replied, markup, disconnected, sendable, checked });
    await nextLine();
    await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down",
                               null, kWait);
    await shot("stopped");
    say("stopped", { daemon: await text("#daemon"), runtime: await text("#runtime-state"), ...out });
  } else {
    await fullFlow();
  }
} catch (err) {
  await shot("failed").catch(() => {});
  say("error", { error: String(err && err.stack ? err.stack : err), ...out });
} finally {
  lines.close();
  await browser.close();
}

async function fullFlow() {
  await remembered();

  // The agent asks the user (the daemon's ask-user tool), after the permission for the tool:
  // the question is shown with its header, text and options, and answered from the page with a
  // choice and a written note.
  await page.fill("#prompt", "Ask me which database.");
  await page.click("#send");
  await page.waitForFunction(() => document.querySelector("#questions .question") ||
                                   document.querySelector("#interactions .interaction") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, kWait);
  let allowed = null;
  if (await page.$("#interactions .interaction")) {
    allowed = await permission();
    await allowOnce();
  }
  await page.waitForFunction(() => document.querySelector("#questions .question") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, kWait);
  if (!(await page.$("#questions .question"))) {
    throw new Error("no question was asked: " + (await text("#outcome")));
  }
  const question = await page.$eval("#questions .question", (card) => ({
    title: card.querySelector(".interaction-title").textContent,
    header: card.querySelector(".question-header") ? card.querySelector(".question-header").textContent : "",
    question: card.querySelector(".question-text").textContent,
    options: Array.from(card.querySelectorAll(".choice")).map((c) => c.textContent),
    free_text: card.querySelector(".question-free") !== null,
    buttons: Array.from(card.querySelectorAll("button")).map((b) => b.textContent),
  }));
  await shot("question");
  await page.check("#questions input[data-option=lite]");
  await page.fill("#questions .question-free", "for now");
  await page.click("#questions button[data-action=submit]");
  const answered = await outcome();
  const left = await page.$$eval("#questions .question", (q) => q.length);
  await shot("question-answered");
  say("asked", { permission: allowed, question, ...answered, left, tasks: await tasks() });
  await nextLine();

  await reloaded();

  // A model answer that holds markup is shown as its text and runs nothing.
  await page.evaluate(() => { window.__ran = false; });
  await page.selectOption("#mode", "");
  await page.fill("#prompt", "Say something odd.");
  await page.click("#send");
  const hostile = await outcome();
  const images = await page.$$eval("img", (i) => i.length);
  const ran = await page.evaluate(() => window.__ran === true || document.title !== "darovidiz");
  await shot("hostile");
  say("hostile", { ...hostile, images, ran });
  await nextLine();

  // A turn cancelled from the page while the agent waits on its model.
  await page.fill("#prompt", "Take your time.");
  await page.click("#send");
  await page.waitForFunction(() => /working/.test(document.getElementById("turn-state").textContent) &&
                                   !document.getElementById("cancel").disabled, null, kWait);
  await page.click("#cancel");
  const cancelled = await outcome();
  await shot("cancelled");
  say("cancelled", cancelled);
  await nextLine();

  // The runtime's agent gone: the page's lease renewal sees it; connected again from the page,
  // the session's next turn cannot resume its conversation and the page offers a fresh one.
  await page.waitForFunction(() => /not connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const gone = await text("#runtime-state");
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.fill("#prompt", "Say hello.");
  await page.click("#send");
  const resumed = await outcome();
  const offered = await page.isVisible("#fresh");
  await shot("fresh-offered");
  let fresh = null;
  if (offered) {
    const failed = await page.$eval("#outcome", (o) => o.dataset.turn);
    await page.click("#fresh-continue");
    await page.waitForFunction((f) => document.getElementById("outcome").dataset.turn !== f, failed,
                               kWait);
    fresh = await outcome();
  }
  await shot("fresh");
  say("fresh", { gone, resumed, offered, fresh });
  await nextLine();

  // The network between the page and the daemon gone a while, then back: the page says so by
  // itself, recovers on the same link, keeps its lease and runs the next turn.
  await context.setOffline(true);
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  const away = { daemon: await text("#daemon"), runtime: await text("#runtime-state"),
                 prompt_disabled: await page.$eval("#prompt-controls", (f) => f.disabled) };
  await shot("away");
  await context.setOffline(false);
  await daemonReady();
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const returned = { daemon: await text("#daemon"), runtime: await text("#runtime-state") };
  await page.fill("#prompt", "Say hello.");
  await page.click("#send");
  const next = await outcome();
  await shot("back");
  say("back", { away, returned, ...next });
  await nextLine();

  // The daemon stopped: the page says so by itself.
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  const stopped = await text("#daemon");
  await shot("stopped");
  say("stopped", { daemon: stopped, runtime: await text("#runtime-state"), ...out });
}
