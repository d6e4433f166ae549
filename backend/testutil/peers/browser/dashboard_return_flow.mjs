// Coming back to the dashboard while another loopback page replays what it read of the page's
// cookies, with two tabs of one browser and a tab of another: headless Chromium on a real
// `serve` and runtime.
//   node dashboard_return_flow.mjs ORIGIN TOKEN HOST SHOTS
// A page of the flow on another loopback port reads the host's cookies every 2 ms from the start,
// keeping every value the dashboard writes, and writes values back when told. The steps (one JSON
// object a line; where the test has something to do first, the flow waits for a line):
//   {"step":"connected",...}  the user's tab connected HOST, chose the Mode "yolo", then "default",
//                             and started a goal; the test scripts the agent's question, then "go"
//   {"step":"asking",...}     the user's turn asks its question, unanswered; then "go"
//   {"step":"taken",...}      the recording page wrote back the pending value it read while the
//                             turn was posted; a second tab asked before it took the runtime, then
//                             showed the running turn and its question and answered it; what the
//                             user's tab said; the test scripts the memory tool's call, then "go"
//   {"step":"mode",...}       that tab's Mode and its tool turn, which asks permission; then "go"
//   {"step":"listed",...}     a second goal started in that tab, then the earliest sessions value
//                             written back: a third tab's session list; the test scripts a model
//                             that holds its answer, then "go"
//   {"step":"elsewhere",...}  another browser opened the second goal's session by its id,
//                             connected (asked first, as the first browser holds the runtime)
//                             and sent a turn, which runs; the test waits until the
//                             model holds it, then "go"
//   {"step":"refused",...}    the third tab connected and sent a prompt in that session: what it
//                             said; the test releases the model, then "go"; the other browser
//                             connects again (asked first) and reads its turn's end
//   {"step":"stopped",...}    what every tab asked to cancel, what each Connect taken from
//                             another browser asked first, page errors and dialogs
// SHOTS is a folder for a screenshot of each step (return-NN-NAME.png).
import http from "node:http";
import { launch, openTab, screenshots, steps, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [], cancels: [], posted: [] };

// Each tab's cancels and turn posts, by path.
function watchPosts(page) {
  page.on("request", (r) => {
    const path = new URL(r.url()).pathname;
    if (r.method() === "POST" && /\/cancel$/.test(path)) out.cancels.push(path);
    if (r.method() === "POST" && /\/turns$/.test(path)) out.posted.push(path);
  });
}
const tab = (context) => openTab(context, origin, token, out, { watch: watchPosts });
const shot = screenshots(shots, "return");
const text = textOf;
async function connected(page) {
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
}
// Connect pressed where another browser holds the runtime: the page asks first, and is told to
// take it. What it said when it asked.
async function takeFromAnotherBrowser(page) {
  await page.click("#connect");
  await page.waitForSelector("#runtime-take:not([hidden])", kWait);
  const said = await text(page, "#runtime-state");
  await page.click("#runtime-take-go");
  return said;
}
async function outcome(page) {
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  return { outcome: await text(page, "#outcome"), reply: await text(page, "#reply"),
           prompt: await text(page, "#current-prompt") };
}
// Waits for the running turn's question (its ask-user call's card, or the question itself).
async function question(page) {
  await page.waitForFunction(() => document.querySelector(".question, .question-ahead") ||
                                   document.getElementById("outcome").textContent !== "",
                             null, kWait);
  return page.$eval(".question, .question-ahead", (c) => c.textContent).catch(() => "");
}
async function startGoal(page, title) {
  await page.fill("#title", title);
  await page.fill("#criteria", "It works");
  await page.click("#start button[type=submit]");
  await page.waitForFunction((t) => document.getElementById("status").textContent === "Started: " + t &&
    new RegExp("^Goal: " + t).test(document.getElementById("session-goal-state").textContent),
  title, kWait);
  return (await text(page, "#turn-session")).replace(/^in /, "");
}

// The recording page: every value of the page's cookies it reads, in order, per name.
const recorder = http.createServer((req, res) => {
  res.setHeader("Content-Type", "text/html");
  res.end(`<!doctype html><title>recorder</title><script>
    window.__seen = {};
    window.setInterval(() => {
      document.cookie.split("; ").forEach((c) => {
        const eq = c.indexOf("=");
        const name = c.slice(0, eq), value = c.slice(eq + 1);
        if (!name.startsWith("vantorel_dashboard_") || !value) return;
        const list = window.__seen[name] || (window.__seen[name] = []);
        if (list[list.length - 1] !== value) list.push(value);
      });
    }, 2);
    window.__writeBack = (kind, which) => {
      const name = Object.keys(window.__seen).find((n) => n.startsWith("vantorel_dashboard_" + kind + "_"));
      if (!name) return "";
      const list = window.__seen[name];
      const value = which === "first" ? list[0] : which(list);
      document.cookie = name + "=" + value + "; path=/; max-age=31536000; SameSite=Strict";
      return value;
    };
  </script>`);
});
await new Promise((resolve) => recorder.listen(0, "127.0.0.1", resolve));

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const rec = await context.newPage();
  await rec.goto(`http://127.0.0.1:${recorder.address().port}/`);

  // The user's tab: connected; Mode "yolo" chosen, then "default"; a goal started.
  const user = await tab(context);
  await user.selectOption("#host", hostId);
  await user.click("#connect");
  await connected(user);
  const session = await startGoal(user, "Ship it");
  await user.waitForFunction(() => document.querySelectorAll("#mode option").length > 1, null, kWait);
  const modes = await user.$$eval("#mode option", (o) => o.map((x) => x.value));
  await user.selectOption("#mode", "yolo");
  await user.waitForTimeout(200);
  await user.selectOption("#mode", "default");
  await shot(user, "connected");
  say("connected", { session, modes });
  await nextLine();

  // The user's turn asks its question, which nobody answers yet.
  await user.fill("#prompt", "Ask me which database.");
  await user.click("#send");
  const asked = await question(user);
  await shot(user, "asking");
  say("asking", { asked, prompt: await text(user, "#current-prompt"),
                  recorded: await rec.evaluate(() => Object.keys(window.__seen)) });
  await nextLine();

  // The pending value read while the turn was posted, written back; a second tab connects.
  const pendingBack = await rec.evaluate(() => window.__writeBack("pending", "first"));
  const second = await tab(context);
  await second.selectOption("#host", hostId);
  await second.click("#connect");
  await second.waitForSelector("#runtime-take:not([hidden])", kWait);
  const ask_first = { said: await text(second, "#runtime-state"),
                      take: await text(second, "#runtime-take-go") };
  await shot(second, "asks-first");
  // From here the user's tab hears nothing from the daemon until it has let the runtime go: it
  // learns that the second tab took it from the browser alone, at once.
  let releaseUser;
  const userHeld = new Promise((resolve) => { releaseUser = resolve; });
  await user.route("**/session-host-api/**", async (route) => {
    await userHeld;
    await route.continue().catch(() => {});
  });
  await second.click("#runtime-take-go");
  await connected(second);
  const shown = await question(second);
  const running = { note: await text(second, "#turn-note"), prompt: await text(second, "#current-prompt"),
                    question: shown, send_disabled: await second.$eval("#send", (b) => b.disabled) };
  await shot(second, "shows-the-running-turn");
  if (await second.$(".question-ahead")) {
    await second.click(".question-ahead button.allow");
    await second.waitForSelector(".question", kWait);
  }
  // What the daemon answered to the answers posted from this tab.
  const answers = [];
  second.on("response", async (r) => {
    if (r.request().method() !== "POST" || !/\/(questions|interactions)$/.test(new URL(r.url()).pathname)) return;
    answers.push(`${r.status()} ${new URL(r.url()).pathname.replace(/^.*\//, "")} ` +
                 (await r.text().catch(() => "")).slice(0, 300));
  });
  await second.check(".question input[data-option=lite]");
  await second.click(".question button[data-action=submit]");
  const answered = await outcome(second);
  await shot(second, "answered-there");
  await user.waitForFunction(() => /no longer holds it/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await user.waitForFunction(() => /no longer holds the runtime's lease/.test(
    document.getElementById("turn-state").textContent), null, kWait);
  const user_said = { runtime: await text(user, "#runtime-state"), turn: await text(user, "#turn-state"),
                      cards: await user.$$eval("#questions > *, #interactions > *", (c) => c.length) };
  releaseUser();
  await user.unroute("**/session-host-api/**");
  await shot(user, "user-tab-after");
  say("taken", { pending_written_back: pendingBack !== "", ask_first, running, ...answered, user_said,
                 answers,
                 tasks: await second.$$eval("#tasks .task", (t) => t.map((x) => x.textContent)) });
  await nextLine();

  // That tab's Mode, and a tool turn in it: asked for permission.
  const mode = await second.$eval("#mode", (s) => s.value);
  let permission = false;
  for (let attempt = 0; attempt < 5 && !permission; attempt++) {
    const was = await second.$eval("#outcome", (o) => o.dataset.turn || "");
    await second.fill("#prompt", "Remember the release day.");
    await second.click("#send");
    await second.waitForFunction((w) => document.querySelector("#interactions .interaction") ||
      (document.getElementById("outcome").textContent !== "" &&
       document.getElementById("outcome").dataset.turn !== w), was, kWait);
    permission = (await second.$("#interactions .interaction")) !== null;
  }
  await shot(second, "tool-permission");
  if (permission) await second.click("#interactions button[data-option$=once]");
  const tool = await outcome(second);
  say("mode", { mode, permission, ...tool });
  await nextLine();

  // A second goal; then the earliest sessions value written back: a third tab lists both.
  const later = await startGoal(second, "Second goal");
  await second.waitForTimeout(100);
  const sessionsBack = await rec.evaluate(() => window.__writeBack("sessions", "first"));
  const third = await tab(context);
  await third.waitForFunction(() => Array.from(document.querySelectorAll("#sessions .session-goal"))
    .every((g) => g.textContent !== "…"), null, kWait);
  const listed = await third.$$eval("#sessions .session-pick", (b) => b.map((x) => x.dataset.session));
  await shot(third, "sessions-kept");
  say("listed", { session, later, sessions_written_back: sessionsBack !== "", listed,
                  picked: (await text(third, "#turn-session")).replace(/^in /, "") });
  await nextLine();

  // Another browser opens that session by its id and runs a turn there.
  const otherBrowser = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const elsewhere = await tab(otherBrowser);
  await elsewhere.fill("#open-session", later);
  await elsewhere.click("#open-session-go");
  await elsewhere.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                                  later, kWait);
  await elsewhere.selectOption("#host", hostId);
  const takes = [await takeFromAnotherBrowser(elsewhere)];
  await connected(elsewhere);
  await elsewhere.fill("#prompt", "Wait for me.");
  await elsewhere.click("#send");
  await elsewhere.waitForFunction(() => !!window.sessionStorage.getItem("dashboardTurn") &&
    window.sessionStorage.getItem("dashboardTurn") !== "null", null, kWait);
  await shot(elsewhere, "elsewhere-running");
  say("elsewhere", {});
  await nextLine();

  // The third tab connects and sends in that session while the other browser's turn runs.
  await third.selectOption("#host", hostId);
  takes.push(await takeFromAnotherBrowser(third));
  await connected(third);
  await third.fill("#prompt", "Say hi.");
  await third.click("#send");
  const refused = await outcome(third);
  const prompt_kept = await third.$eval("#prompt", (p) => p.value);
  await shot(third, "send-refused");
  say("refused", { ...refused, prompt_kept, kind: await third.$eval("#outcome", (o) => o.dataset.kind) });
  await nextLine();
  // The third tab's connect took the runtime from the other browser, whose tab connects it again
  // (asked first, as the third tab was) and follows its turn to its end.
  takes.push(await takeFromAnotherBrowser(elsewhere));
  const done = await outcome(elsewhere);
  await shot(elsewhere, "elsewhere-ended");
  say("stopped", { elsewhere: done, asked: takes, ...out });
} finally {
  close();
  recorder.close();
  await browser.close();
}
