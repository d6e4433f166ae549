// The page after the daemon's Core database was restored from a backup older than a session of
// the page's: headless Chromium on a real `serve` and runtime.
//   node dashboard_restore_flow.mjs ORIGIN TOKEN HOST SHOTS
// It prints one JSON object per step and, where the test has something to do first, waits for
// one line on standard input. The steps:
//   {"step":"kept",...}      HOST connected, a session started with its goal, and a turn run in
//                            it; the test backs the database up (`db backup`), then "go"
//   {"step":"lost",...}      a second session with its goal and a turn; the test stops the
//                            daemon, then "down"
//   {"step":"down",...}      the page says the daemon is not answering; the test puts the backup
//                            into use (`db restore`) and starts the daemon again on the same
//                            port, then "go"
//   {"step":"restored",...}  the link opened in a new tab: the session list, what the page says
//                            of the session the backup lacks (picked, being the newest), with
//                            the runtime connected and a prompt sent in it; then the kept
//                            session picked, and a new session started
//   {"step":"stopped",...}   once the test stopped the daemon ("stopped"): page errors, dialogs
// SHOTS is a folder for a screenshot of each step (restore-NN-NAME.png).
import { everyLine, launch, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const out = { page_errors: [], dialogs: [] };

const tab = () => openTab(context, origin, token, out);
const shot = screenshots(shots, "restore");
const text = textOf;
async function connect(page) {
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
}
// The session's id once the Turn panel names one other than before.
async function picked(page, before) {
  await page.waitForFunction((b) => {
    const t = document.getElementById("turn-session").textContent;
    return t !== "" && t !== "in " + b;
  }, before, kWait);
  return (await text(page, "#turn-session")).replace(/^in /, "");
}
// A new session with its goal, and a turn in it: the session's id and the turn's outcome.
async function sessionWithATurn(page, title, prompt, before) {
  await page.click("#new-session");
  const session = await picked(page, before);
  await page.fill("#bind-title", title);
  await page.fill("#bind-criteria", "It holds");
  await page.click("#bind-start");
  await page.waitForFunction((t) => document.getElementById("session-goal-state").textContent
    .startsWith("Goal: " + t), title, kWait);
  await page.fill("#prompt", prompt);
  const was = await page.$eval("#outcome", (o) => o.dataset.turn || "");
  await page.click("#send");
  await page.waitForFunction((w) => document.getElementById("outcome").textContent !== "" &&
    (document.getElementById("outcome").dataset.turn || "") !== w, was, kWait);
  return { session, outcome: await text(page, "#outcome") };
}
// The session list as shown: each session as "goal | runtime · started …", and the button that
// folds it ("" while hidden).
async function sessionList(page) {
  await page.waitForFunction(() => Array.from(document.querySelectorAll("#sessions .session-goal"))
    .every((g) => g.textContent !== "…"), null, kWait);
  return {
    sessions: await page.$$eval("#sessions .session-pick", (b) => b.map((x) =>
      `${x.querySelector(".session-goal").textContent} | ` +
      `${x.querySelector(".session-about").textContent.replace(/ · started .*$/, "")}`)),
    more: await page.$eval("#sessions-more", (b) => (b.hidden ? "" : b.textContent)),
  };
}
// Once the page has read the picked session's goal (its line says other than before) and
// labelled every session it lists.
async function settled(page, before) {
  await page.waitForFunction((b) => document.getElementById("turn-session").textContent !== "" &&
    !["", b].includes(document.getElementById("session-goal-state").textContent) &&
    Array.from(document.querySelectorAll("#sessions .session-goal")).every((g) => g.textContent !== "…"),
  before || "", kWait);
}
// What the page shows of its sessions: the one picked, the list, and every line (as a list,
// and each by its place).
async function seen(page) {
  return { picked: (await text(page, "#turn-session")).replace(/^in /, ""),
           list: await sessionList(page), goal: await text(page, "#session-goal-state"),
           memories: await page.$$eval("#memories li", (l) => l.map((x) => x.textContent)),
           lines: await shownLines(page), every: await everyLine(page) };
}
// Every line of the page a user reads, for a code or a status number anywhere among them.
async function shownLines(page) {
  return page.$$eval("[id$=-state], #outcome, #turn-note, #status, #session-goal-state, #memories li",
                     (nodes) => nodes.map((n) => n.textContent).filter((t) => t));
}

try {
  const first = await tab();
  await connect(first);
  const kept = await sessionWithATurn(first, "Kept goal", "Say one.", "");
  await shot(first, "kept");
  say("kept", kept);
  await nextLine();

  const lost = await sessionWithATurn(first, "Lost goal", "Say two.", kept.session);
  await shot(first, "lost");
  say("lost", { ...lost, list: await sessionList(first) });
  // A daemon back on the same link and token before the page's next health read would look as
  // if it never stopped: the restore begins once the page has seen it gone, as a user's does.
  await nextLine();
  await first.waitForFunction(() => document.getElementById("daemon").dataset.state === "down",
                              null, kWait);
  say("down", { daemon: await text(first, "#daemon") });
  await nextLine();

  // The daemon on its restored database, on the same link: the tab open all along picks up
  // again, the session the backup lacks still picked.
  await first.waitForFunction(() => document.getElementById("daemon").textContent === "The daemon is back.",
                              null, kWait);
  await settled(first, "Goal: Lost goal (active)");
  const back = await seen(first);
  await shot(first, "back");
  await connect(first);
  await first.fill("#prompt", "Say three.");
  const was = await first.$eval("#outcome", (o) => o.dataset.turn || "");
  await first.click("#send");
  await first.waitForFunction((w) => document.getElementById("outcome").textContent !== "" &&
    (document.getElementById("outcome").dataset.turn || "") !== w, was, kWait);
  const sent = { outcome: await text(first, "#outcome"),
                 prompt_kept: await first.$eval("#prompt", (p) => p.value),
                 lines: await shownLines(first) };
  await shot(first, "sent");
  // The page opened again in that tab.
  await first.reload();
  await settled(first, "Pick or start a session.");
  const reloaded = await seen(first);
  await shot(first, "reloaded");

  // The link opened in a new tab: the kept session, and a new one started.
  const page = await tab();
  await settled(page, "Pick or start a session.");
  const opened = await seen(page);
  await shot(page, "opened");
  await page.click("#new-session");
  const fresh = await picked(page, opened.picked);
  await page.waitForFunction(() => document.getElementById("session-state").textContent !== "",
                             null, kWait);
  await shot(page, "new-session");
  say("restored", { back, sent, reloaded, opened, fresh,
                    fresh_said: await text(page, "#session-state"),
                    after_new: await sessionList(page) });
  await stoppedStep(page, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
