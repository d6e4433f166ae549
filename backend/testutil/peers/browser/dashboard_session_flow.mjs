// Drives the dashboard page in headless Chromium through an agent session on a real runtime, as
// a user would, from the page alone:
//   node dashboard_session_flow.mjs ORIGIN TOKEN HOST SHOTS full|plain|kilo
// It talks with the test over lines: it prints one JSON object per step and, where the test has
// something to do first (script the model server, stop the daemon), waits for one line on
// standard input. The steps:
//   {"step":"session","session":ID,...}   the runtime list as the page offers it, HOST connected
//                                         (its models as listed, the page's height), a session
//                                         started (its memories before its goal, a goal with no
//                                         criteria refused) and its goal; the test scripts the
//                                         model's tool call, then "go"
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
//                                          waited on the model (Send and Ctrl+Enter tried while
//                                          it ran); the test kills the agent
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
// "kilo" runs the "remembered" step, a memory call refused from its card (the test scripts its
// answer after the call, then "go"), then three plain turns (the test scripts each answer, then
// "go"), reloads the page and reads the session's transcript and list:
//   {"step":"refused",...}                 the refused turn's outcome and activity
//   {"step":"turn","n":N,...}             the Nth plain turn's reply and outcome
//   {"step":"transcript",...}              the session's turns and the session list after a
//                                          reload; the test stops the daemon, then "stopped"
// "restart" runs three plain turns of one session (the test scripts each answer, then "go"), then
// waits for the daemon to be started again on another port ("go NEW-ORIGIN"), opens the new link
// in the same tab, connects and reads the session's transcript back; a fourth turn through a
// fresh conversation, a tool call answered in Default mode, and a goal started from the Goals
// panel:
//   {"step":"turn","n":N,...}             the Nth plain turn's reply and outcome (after the
//                                          third, the test restarts the daemon)
//   {"step":"restarted",...}               the transcript before and after Connect on the new
//                                          link; the test scripts the fourth answer, then "go"
//   {"step":"fourth",...}                  the fourth turn (its resume refused, continued in a
//                                          fresh conversation) and the transcript; the test
//                                          scripts the memory tool call, then "go"
//   {"step":"tool",...}                    the tool call's activity rows, the memories, and the
//                                          Mode after a reload; the test scripts an answer, then
//                                          "go"
//   {"step":"resent",...}                  a turn whose 202 never reached the page (its model
//                                          request held by the test), sent again under its key
//                                          after a reload; the test releases the model, then "go"
//   {"step":"pending",...}                 that turn's end; then "go"
//   {"step":"goals",...}                   the Turn panel's session before and after the Goals
//                                          panel's Start; the test stops the daemon, then
//                                          "stopped"
// "crash" runs one plain turn (the test scripts its answer, then "go"), then posts a second whose
// request waits on its way until the test has armed the daemon's pause for its key; the daemon is
// killed before it answers and started again on another port ("go NEW-ORIGIN"); the same tab
// opens the new link and connects; then one more turn (the test scripts its answer, then "go"):
//   {"step":"turn","n":1,...}             the first turn's reply and outcome
//   {"step":"posting","key":KEY}          the second turn's request, about to reach the daemon;
//                                          the test arms the pause for KEY, then "go"
//   {"step":"settled",...}                 what the page said when the daemon went, and once
//                                          connected on the new link (the turn followed there),
//                                          then that turn cancelled from the page; the test
//                                          scripts an answer, then "go"
//   {"step":"next",...}                    the session's next turn (continued in a fresh
//                                          conversation where the runtime cannot resume) and the
//                                          transcript; the test stops the daemon, then "stopped"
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
// What the browser logs as an error (a failed load among them: a 404 reads "Failed to load
// resource"), with the address it came from.
const logged = [];
page.on("console", (m) => {
  if (m.type() === "error") logged.push({ text: m.text(), url: m.location().url || "" });
});
// Connect first reads the runtime without a lease, to learn whether another page holds it: while
// none is connected the daemon answers that read 409 runtime_not_connected, which the browser
// logs too. Those answers (and only as many) are not errors of the page.
let notConnectedReads = 0;
page.on("response", async (r) => {
  const q = r.request();
  if (q.method() !== "GET" || r.status() !== 409 ||
      !/\/session-host-api\/v1\/runtime$/.test(new URL(r.url()).pathname) ||
      q.headers()["x-vantorel-runtime-lease-id"] !== undefined) return;
  const body = await r.json().catch(() => ({}));
  if (body.code === "runtime_not_connected") notConnectedReads++;
});
function consoleErrors() {
  let excused = notConnectedReads;
  return logged.filter((e) => {
    if (excused > 0 && /status of 409/.test(e.text) &&
        /\/session-host-api\/v1\/runtime$/.test(e.url ? new URL(e.url).pathname : "")) {
      excused--;
      return false;
    }
    return true;
  }).map((e) => e.text);
}
// Every turn the page posted.
const posts = [];
page.on("request", (r) => {
  if (r.method() === "POST" && /\/turns$/.test(new URL(r.url()).pathname)) posts.push(r.url());
});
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
    args: card.querySelector(".interaction-args")
      ? card.querySelector(".interaction-args").textContent : "",
    options: Array.from(card.querySelectorAll("button[data-option]")).map((b) => b.dataset.option),
  }));
}
async function outcome() {
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                             kWait);
  return { outcome: await text("#outcome"), reply: await text("#reply") };
}
// Sends the prompt and reads its outcome; where the page then offers a fresh conversation (the
// runtime cannot resume the old one), continues in one and reads that outcome too.
async function sendOfferingFresh(prompt) {
  await page.fill("#prompt", prompt);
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
  return { resumed, offered, fresh };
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
// The turn's activity, a row each: "title status[ · answer][: reason]".
async function tasks() {
  return page.$$eval("#tasks .task", (t) => t.map((x) =>
    `${x.querySelector(".task-title").textContent} ${x.querySelector(".task-status").textContent}` +
    (x.querySelector(".task-answer") ? ` · ${x.querySelector(".task-answer").textContent}` : "") +
    (x.querySelector(".task-reason") ? `: ${x.querySelector(".task-reason").textContent}` : "")));
}

// The session's transcript: each earlier turn as "prompt => reply [outcome]".
async function transcript() {
  return page.$$eval("#transcript .turn-entry", (entries) => entries.map((e) =>
    `${e.querySelector(".turn-input").textContent} => ` +
    `${e.querySelector(".turn-reply") ? e.querySelector(".turn-reply").textContent : ""} ` +
    `[${e.querySelector(".turn-outcome").textContent}]`));
}
// The session list: each session as "goal | runtime · started …".
async function sessionList() {
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#sessions .session-goal"))
    .every((g) => g.textContent !== "…"), null, kWait);
  return page.$$eval("#sessions .session-pick", (b) => b.map((x) =>
    `${x.querySelector(".session-goal").textContent} | ${x.querySelector(".session-about").textContent}`));
}
// Reloads the page and waits until it shows its session's transcript of at least count turns.
async function reloadForTranscript(count) {
  await page.reload();
  await daemonReady();
  await page.waitForFunction((n) => document.querySelectorAll("#transcript .turn-entry").length >= n,
                             count, kWait);
  await transcriptRead();
}
// Waits until every turn of the transcript has been read back (none waits for a read).
async function transcriptRead() {
  await page.waitForFunction(() => !Array.from(document.querySelectorAll("#transcript .turn-outcome"))
    .some((o) => o.textContent === "Not finished when last read." ||
                 o.textContent === "Connect its runtime to read this turn."), null, kWait);
}
// Sends a prompt and waits for its outcome.
async function plainTurn(prompt) {
  await page.fill("#prompt", prompt);
  await page.click("#send");
  return outcome();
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
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null, kWait);
  // The runtimes as offered: "id served|not", in the list's order, and the one picked.
  const hosts = await page.$$eval("#host option", (o) => o.map((x) =>
    `${x.value} ${x.dataset.served === "true" ? "served" : "not"}: ${x.textContent}`));
  const host_groups = await page.$$eval("#host optgroup", (g) => g.map((x) => x.label));
  const host_picked = await page.$eval("#host", (s) => s.value);
  await shot("ready");
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const models = await page.$$eval("#model option", (o) => o.map((x) => x.value));
  const model_picked = await page.$eval("#model", (s) => s.value);
  const modes = await page.$$eval("#mode option", (o) => o.map((x) => x.value));
  const listed = await page.$$eval("#runtime-models li", (l) => l.map((x) => x.textContent));
  const modes_line = await text("#runtime-modes");
  const more = await page.$eval("#models-more", (b) => (b.hidden ? "" : b.textContent));
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  const screen = await page.evaluate(() => window.innerHeight);
  await shot("connected");
  // The model filter: a name that only the configured model has, then none.
  let filtered = null;
  if (!(await page.$eval("#model-filter", (f) => f.hidden))) {
    await page.fill("#model-filter", "gpt");
    const gpt = await page.$$eval("#runtime-models li", (l) => l.map((x) => x.dataset.model || x.textContent));
    const gpt_options = await page.$$eval("#model option", (o) => o.length);
    await shot("models-filtered");
    await page.fill("#model-filter", "no such model at all");
    const none = await page.$$eval("#runtime-models li", (l) => l.map((x) => x.textContent));
    await page.fill("#model-filter", "");
    filtered = { gpt, gpt_options, none, picked: await page.$eval("#model", (s) => s.value) };
  }
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null,
                             kWait);
  const session = (await text("#turn-session")).replace(/^in /, "");
  await page.waitForSelector("#bind-goal:not([hidden])", kWait);
  await page.waitForSelector("#memories li", kWait);
  const memories_before_goal = await page.$$eval("#memories li", (l) => l.map((x) => x.textContent));
  await shot("no-goal-yet");
  // A goal without criteria is refused on the page, before any request.
  await page.fill("#bind-title", "Ship it");
  await page.fill("#bind-criteria", " ; ");
  await page.click("#bind-start");
  const no_criteria = await text("#session-goal-state");
  await page.fill("#bind-criteria", "Tests pass");
  await page.click("#bind-start");
  await page.waitForFunction(() => /^Goal: /.test(document.getElementById("session-goal-state").textContent),
                             null, kWait);
  const goal = await text("#session-goal-state");
  const sessions = await page.$$eval("#sessions button", (b) => b.map((x) => x.dataset.session));
  await shot("session");
  say("session", { session, hosts, host_groups, host_picked, models, model_picked, modes, listed,
                   modes_line, more, height, screen, filtered, memories_before_goal, no_criteria,
                   goal, sessions, session_list: await sessionList(),
                   runtime: await text("#runtime-state"),
                   console_errors: consoleErrors() });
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
  } else if (kind === "kilo") {
    await remembered();
    // The next memory call refused from its card: the activity shows it refused.
    if (!(await sendAndWaitForPermission("Remember the tests."))) {
      throw new Error("no permission was asked: " + (await text("#outcome")));
    }
    await page.click("#interactions button[data-option=reject]");
    const refused = await outcome();
    await shot("refused");
    say("refused", { ...refused, tasks: await tasks() });
    await nextLine();
    // Three plain turns, their answers scripted by the test one by one.
    const prompts = ["Say one.", "Say two.", "Say three."];
    for (let n = 1; n <= prompts.length; n++) {
      const done = await plainTurn(prompts[n - 1]);
      await shot("turn-" + n);
      say("turn", { n, ...done, earlier: await transcript() });
      await nextLine();
    }
    await reloadForTranscript(prompts.length);
    await shot("transcript");
    say("transcript", { turns: await transcript(), reply: await text("#reply"),
                        sessions: await sessionList(), console_errors: consoleErrors() });
    await nextLine();
    await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down",
                               null, kWait);
    await shot("stopped");
    say("stopped", { daemon: await text("#daemon"), runtime: await text("#runtime-state"), ...out });
  } else if (kind === "restart") {
    await restartFlow();
  } else if (kind === "crash") {
    await crashFlow();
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

  // The agent asks the user (the daemon's ask-user tool): the page shows the question the call
  // carries, with its header, text and options, in place of a permission card for the tool; one
  // answer (a choice and a written note) lets the tool run and answers its question.
  await page.evaluate(() => {
    window.__cards = { permission: 0, question: 0, ahead: 0 };
    new MutationObserver((records) => records.forEach((r) => r.addedNodes.forEach((n) => {
      if (!(n instanceof HTMLElement)) return;
      if (n.matches(".interaction[data-kind=permission]")) window.__cards.permission += 1;
      if (n.matches(".question")) window.__cards.question += 1;
      if (n.matches(".question-ahead")) window.__cards.ahead += 1;
    }))).observe(document.body, { childList: true, subtree: true });
  });
  await page.fill("#prompt", "Ask me which database.");
  await page.click("#send");
  await page.waitForFunction(() => document.querySelector(".question, .question-ahead") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, kWait);
  if (await page.$(".question-ahead")) {
    await page.click(".question-ahead button.allow");
    await page.waitForFunction(() => document.querySelector(".question") ||
                                     document.getElementById("outcome").textContent !== "",
                               null, kWait);
  }
  if (!(await page.$(".question"))) {
    throw new Error("no question was asked: " + (await text("#outcome")));
  }
  const question = await page.$eval(".question", (card) => ({
    title: card.querySelector(".interaction-title").textContent,
    header: card.querySelector(".question-header") ? card.querySelector(".question-header").textContent : "",
    question: card.querySelector(".question-text").textContent,
    options: Array.from(card.querySelectorAll(".choice")).map((c) => c.textContent),
    free_text: card.querySelector(".question-free") !== null,
    buttons: Array.from(card.querySelectorAll("button")).map((b) => b.textContent),
    // Submit waits for an answer: disabled with none, and with blank words.
    submit_without_answer: card.querySelector("button[data-action=submit]").disabled,
  }));
  await page.fill(".question .question-free", "   ");
  question.submit_with_blank = await page.$eval(".question button[data-action=submit]", (b) => b.disabled);
  await shot("question");
  await page.check(".question input[data-option=lite]");
  question.submit_with_choice = await page.$eval(".question button[data-action=submit]", (b) => b.disabled);
  await page.fill(".question .question-free", "for now");
  await page.click(".question button[data-action=submit]");
  const answered = await outcome();
  const left = await page.$$eval(".question", (q) => q.length);
  const cards = await page.evaluate(() => window.__cards);
  await shot("question-answered");
  say("asked", { question, ...answered, left, cards, tasks: await tasks() });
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
  // The session's turns so far, all of them after a reload, in order; and the session list.
  const before_reload = await transcript();
  await reloadForTranscript(before_reload.length + 1);
  const turns = await transcript();
  const images_after = await page.$$eval("img", (i) => i.length);
  const ran_after = await page.evaluate(() => window.__ran === true || document.title !== "darovidiz");
  await shot("transcript");
  say("hostile", { ...hostile, images, ran, turns, images_after, ran_after,
                   sessions: await sessionList() });
  await nextLine();

  // A turn cancelled from the page while the agent waits on its model.
  await page.fill("#prompt", "Take your time.");
  await page.click("#send");
  await page.waitForFunction(() => /working/.test(document.getElementById("turn-state").textContent) &&
                                   !document.getElementById("cancel").disabled, null, kWait);
  // While it runs, Send is disabled and Ctrl+Enter sends nothing.
  const posted = posts.length;
  const send_disabled = await page.$eval("#send", (b) => b.disabled);
  await page.fill("#prompt", "Another prompt meanwhile.");
  await page.press("#prompt", "Control+Enter");
  await page.click("#send", { force: true }).catch(() => {});
  await page.click("#cancel");
  const cancelled = await outcome();
  const posted_meanwhile = posts.length - posted;
  await page.fill("#prompt", "");
  await shot("cancelled");
  say("cancelled", { ...cancelled, send_disabled, posted_meanwhile });
  await nextLine();

  // The runtime's agent gone: the page's lease renewal sees it; connected again from the page,
  // the session's next turn cannot resume its conversation and the page offers a fresh one.
  await page.waitForFunction(() => /not connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const gone = await text("#runtime-state");
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const { resumed, offered, fresh } = await sendOfferingFresh("Say hello.");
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

async function restartFlow() {
  // Default mode: Qwen Code asks before it runs a tool.
  await page.selectOption("#mode", "default");
  const prompts = ["Say one.", "Say two.", "Say three."];
  for (let n = 1; n <= prompts.length; n++) {
    const done = await plainTurn(prompts[n - 1]);
    await shot("turn-" + n);
    say("turn", { n, ...done });
    if (n < prompts.length) await nextLine();
  }
  const session = (await text("#turn-session")).replace(/^in /, "");
  // The daemon started again on another port: the same tab opens its new link.
  const line = await nextLine();
  const next = line.split(" ")[1];
  await page.goto(`${next}/#token=${token}`);
  await daemonReady();
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null, kWait);
  await page.waitForFunction((n) => document.querySelectorAll("#transcript .turn-entry").length >= n,
                             prompts.length, kWait);
  const before_connect = await transcript();
  const picked = (await text("#turn-session")).replace(/^in /, "");
  await shot("new-link");
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await transcriptRead();
  const after_connect = await transcript();
  await shot("transcript-read-back");
  say("restarted", { session, picked, before_connect, after_connect,
                     sessions: await sessionList() });
  await nextLine();

  // The fourth turn: the runtime cannot resume the conversation of the old daemon's agent.
  const { resumed, offered, fresh } = await sendOfferingFresh("Say four.");
  const shown = await transcript();
  await shot("fourth-turn");
  await reloadForTranscript(prompts.length + 1);
  const reloaded = await transcript();
  await shot("fourth-after-reload");
  say("fourth", { resumed, offered, fresh, shown, reloaded });
  await nextLine();

  // A tool call in Default mode: its permission answered from the page; one activity row. The
  // Mode chosen on the old link is not this link's (it is kept where only a link's own page reads
  // it): chosen again here.
  const mode_on_new_link = await page.$eval("#mode", (s) => s.value);
  await page.selectOption("#mode", "default");
  const before = (await memories()).length;
  const attempts = await askUntilPermission("Remember the release day.");
  if (!attempts) throw new Error("no permission was asked: " + (await text("#outcome")));
  await shot("tool-permission");
  const asked = await permission();
  await allowOnce();
  const done = await outcome();
  await waitForMoreMemories(before);
  const rows = await tasks();
  const memory_rows = await page.$$eval("#memories .memory", (m) => m.map((x) => ({
    title: x.querySelector(".memory-title") ? x.querySelector(".memory-title").textContent : "",
    text: x.querySelector(".memory-text").textContent,
    when: x.querySelector(".memory-when") ? x.querySelector(".memory-when").textContent : "",
  })));
  await shot("tool-row");
  await page.reload();
  await daemonReady();
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.waitForFunction(() => document.querySelectorAll("#mode option").length > 1, null, kWait);
  const mode_after_reload = await page.$eval("#mode", (s) => s.value);
  say("tool", { attempts, permission: asked, ...done, tasks: rows, memories: memory_rows,
                mode_on_new_link, mode_after_reload });
  await nextLine();

  // A turn the daemon accepted whose answer never reached the page (the connection lost before
  // its 202): the page kept the request, and after a reload sends it again under its key.
  const sent = [];
  let dropped = false;
  await page.route("**/turns", async (route) => {
    const r = route.request();
    if (r.method() !== "POST") return route.continue();
    sent.push(JSON.parse(r.postData() || "{}"));
    if (dropped) return route.continue();
    dropped = true;
    await route.fetch();  // the daemon has it...
    await route.abort();  // ...and the page never hears back
  });
  await page.fill("#prompt", "Say five.");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  const unanswered = await text("#daemon");
  await shot("pending-unanswered");
  await page.reload();
  await daemonReady();
  // The model holds the turn's request: the turn is still running when the page sends it again.
  while (sent.length < 2) await page.waitForTimeout(100);
  await page.waitForFunction(() => /working|prepared|Preparing/.test(
    document.getElementById("turn-state").textContent), null, kWait);
  const resending = await text("#turn-state");
  await shot("pending-resent");
  say("resent", { resending });
  await nextLine();
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "" &&
                                   document.getElementById("reply").textContent === "Five.",
                             null, kWait);
  const settled_turn = { outcome: await text("#outcome"), reply: await text("#reply") };
  await page.unroute("**/turns");
  await shot("pending-settled");
  say("pending", { unanswered, ...settled_turn, sent, transcript: await transcript() });
  await nextLine();

  // A goal started from the Goals panel: its session becomes the Turn panel's.
  const turn_before = (await text("#turn-session")).replace(/^in /, "");
  await page.fill("#title", "Second goal");
  await page.fill("#criteria", "It works");
  await page.click("#start button[type=submit]");
  await page.waitForFunction((s) => {
    const now = document.getElementById("turn-session").textContent.replace(/^in /, "");
    return now && now !== s && /^Goal: Second goal/.test(document.getElementById("session-goal-state").textContent);
  }, turn_before, kWait);
  const turn_after = (await text("#turn-session")).replace(/^in /, "");
  const picked_in_list = await page.$eval("#sessions li.picked button", (b) => b.dataset.session);
  const status = await text("#status");
  const goal = await text("#session-goal-state");
  const earlier = await transcript();
  await shot("goal-started");
  // More goals than the list shows: it folds beyond the newest few, like the model list.
  for (const title of ["Third goal", "Fourth goal", "Fifth goal"]) {
    await page.fill("#title", title);
    await page.fill("#criteria", "It works");
    await page.click("#start button[type=submit]");
    await page.waitForFunction((t) => document.getElementById("status").textContent === "Started: " + t,
                               title, kWait);
  }
  const goalTitles = () => page.$$eval("#goals > li .goal-title", (g) => g.map((x) => x.textContent));
  const folded = { titles: await goalTitles(), more: await page.$eval("#goals-more", (b) => (b.hidden ? "" : b.textContent)) };
  await shot("goals-folded");
  await page.click("#goals-more");
  await page.waitForFunction(() => document.querySelectorAll("#goals > li").length > 3, null, kWait);
  const unfolded = { titles: await goalTitles(), more: await text("#goals-more") };
  // A goal the form refuses: its message styled as an error, and no longer once it is replaced.
  await page.fill("#title", "Sixth goal");
  await page.fill("#criteria", " ; ");
  await page.click("#start button[type=submit]");
  const styled = () => page.$eval("#status", (s) => ({
    text: s.textContent, error: s.dataset.error !== undefined, color: getComputedStyle(s).color }));
  const refused_form = await styled();
  await shot("goal-refused");
  await page.fill("#criteria", "It works");
  await page.click("#start button[type=submit]");
  await page.waitForFunction(() => document.getElementById("status").textContent === "Started: Sixth goal",
                             null, kWait);
  const after_refusal = await styled();
  say("goals", { turn_before, turn_after, picked_in_list, status, goal, transcript: earlier,
                 folded, unfolded, refused_form, after_refusal });
  await nextLine();
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down",
                             null, kWait);
  await shot("stopped");
  say("stopped", { daemon: await text("#daemon"), ...out });
}

async function crashFlow() {
  const first = await plainTurn("Say one.");
  await shot("crash-first-turn");
  say("turn", { n: 1, ...first });
  await nextLine();

  // The second turn's request reaches the daemon only once the test has armed the pause for its
  // key; the daemon is killed while the turn is held there, before its answer.
  let key = "";
  await page.route("**/turns", async (route) => {
    const r = route.request();
    if (r.method() !== "POST") return route.continue();
    key = JSON.parse(r.postData() || "{}").idempotency_key || "";
    say("posting", { key });
    await nextLine();
    await route.continue();
  });
  await page.fill("#prompt", "Say two.");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  const unanswered = await text("#daemon");
  await page.unroute("**/turns");
  await shot("crash-unanswered");

  // The daemon started again on another port: the same tab opens its new link and connects. This
  // link's page has not the request's body: it shows the turn left unanswered as the daemon reads
  // it, running, and the user cancels it.
  const line = await nextLine();
  const next = line.split(" ")[1];
  await page.goto(`${next}/#token=${token}`);
  await daemonReady();
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null, kWait);
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.waitForFunction(() => document.getElementById("turn-note").textContent !== "",
                             null, kWait);
  const settled = await text("#turn-note");
  const cancellable = !(await page.$eval("#cancel", (b) => b.disabled));
  await shot("crash-followed");
  await page.click("#cancel");
  const cancelled = await outcome();
  const pending_cookie = await page.evaluate(() => document.cookie.split("; ")
    .some((c) => c.startsWith("vantorel_dashboard_pending=") && c.length > "vantorel_dashboard_pending=".length));
  await shot("crash-settled");
  say("settled", { key, unanswered, settled, cancellable, cancelled, pending_cookie });
  await nextLine();

  // The session's next turn: through a fresh conversation where the restarted runtime cannot
  // resume the old one.
  const { resumed, fresh } = await sendOfferingFresh("Say three.");
  const done = fresh ?? resumed;
  await shot("crash-next-turn");
  say("next", { resumed, ...done, transcript: await transcript() });
  await nextLine();
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  say("stopped", { daemon: await text("#daemon"), ...out });
}
