// An answer the daemon kept for a paused agent that was killed before it read it, as the page
// tells it: headless Chromium on a real `serve` and runtime.
//   node dashboard_kept_flow.mjs ORIGIN TOKEN HOST SHOTS
// Tab A connects HOST (tab B is open beside it from the start, picking none) and starts the
// session "ask" with a goal and a prompt that asks the user a question (the test scripts the
// model first, "go"). The steps (one JSON object a line):
//   {"step":"session","session":ID}  the session started; the test scripts its turn, then "go"
//   {"step":"asked"}                 the question's card shows; the test stops the agent's process
//                                    groups (SIGSTOP), then "go"
//   {"step":"kept","words":[...]}    the card answered: what its place says; the test kills the
//                                    agent's process groups (SIGKILL), then "go"
//   {"step":"ended",...}             "waiting": the session's line in tab A, "prompt" its prompt
//                                    box, "marks" the session's mark in the list of tabs "a" and
//                                    "b"
//   {"step":"planted","marks":...}  a note of a shape the page does not write planted in place of
//                                    the session's: the marks of tab B
//   {"step":"stopped",...}           page errors and dialogs (the test stopped the daemon)
import {
  launch, letItAsk, newSessionWithGoal, openTab, screenshots, steps, stoppedStep, textOf, waitMarks,
} from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "kept");
const kPrompt = "Ask me which database.";

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const a = await openTab(context, origin, token, out, { ready: false });
  const b = await openTab(context, origin, token, out, { ready: false });
  await a.bringToFront();
  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  const session = await newSessionWithGoal(a, "Pick the database");
  say("session", { session });
  await nextLine();
  await a.fill("#prompt", kPrompt);
  await a.click("#send");
  await a.waitForSelector(".question, .question-ahead", kWait);
  await letItAsk(a);
  await a.waitForSelector("#questions .question input[data-option=pg]", kWait);
  say("asked", {});
  await nextLine();
  await a.check("#questions .question input[data-option=pg]");
  await a.click(".question button[data-action=submit]");
  await a.waitForSelector("#questions .question-gone .question-gone-words", kWait);
  await shot(a, "kept");
  say("kept", { words: await a.$$eval("#questions .question-gone p", (p) => p.map((x) => x.textContent)) });
  await nextLine();
  await a.waitForFunction(() => /did not reach/.test(document.getElementById("session-waiting").textContent),
                          null, kWait);
  await b.waitForFunction(() => document.querySelectorAll("#sessions li.unanswered").length === 1,
                          null, kWait);
  await shot(a, "ended");
  say("ended", {
    waiting: await textOf(a, "#session-waiting"),
    prompt: await a.$eval("#prompt", (p) => p.value),
    marks: { a: await waitMarks(a), b: await waitMarks(b) },
  });
  // A note planted in the origin's storage (by a program that served on its port, say) in a
  // shape the page does not write is no note: the session's mark goes in the other tab.
  await a.evaluate((id) => {
    const kept = JSON.parse(window.localStorage.getItem("dashboardUnanswered") || "{}");
    kept[id] = { asked: "kept", answer: ["<b>planted</b>"], at: Date.now() };
    window.localStorage.setItem("dashboardUnanswered", JSON.stringify(kept));
  }, session);
  await b.waitForFunction(() => document.querySelectorAll("#sessions li.unanswered").length === 0,
                          null, kWait);
  say("planted", { marks: await waitMarks(b) });
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
