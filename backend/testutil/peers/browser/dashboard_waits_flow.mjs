// Sessions of one runtime that wait on the user at once in Qwen Code's own mode (Auto), reached
// from the tab that holds the runtime, while a second tab of the browser, open from the start,
// lists them: headless Chromium on a real `serve` and runtime.
//   node dashboard_waits_flow.mjs ORIGIN TOKEN HOST SHOTS ORDER
// Tab A connects HOST; tab B is open beside it from the start and never connects. Tab A starts
// four sessions, each with a goal (GOALS below) and a prompt in the runtime's own mode: "ask" and
// "port" ask the user a question, "note" and "freeze" call the memory tool, whose permission asks
// the user. The test scripts the model before each ("go"). ORDER is "first" (answered in the
// order asked) or "second" (the memory tools' first, then the questions the other way round).
// The steps (one JSON object a line; "lines" is a tab's every line as flow_steps.mjs's everyLine
// reads it; "marks" each session's line in the list by its goal, "" where it is not marked):
//   {"step":"session","name":N,...}  session N started with its goal ("session" its id); the test
//                                     scripts its turn, then "go"
//   {"step":"asked",...}   all four wait: "a" tab A's lines and marks (the last session picked),
//                          "b" tab B's (no session picked) session list, marks, title and
//                          "folded" (its "Show all" button and marks before it is pressed),
//                          "freeze" the line of the session whose permission waits behind
//                          another's card
//   {"step":"answered",...} each answered in its own session in ORDER: "answers" [{name, outcome,
//                          reply, kind}] (kind: "question" or "permission", what its card asked),
//                          then the marks and titles of both tabs
//   {"step":"stopped",...} page errors and dialogs (the test stopped the daemon)
import {
  everyLine, launch, newSessionWithGoal, openTab, screenshots, steps, stoppedStep, textOf,
  waitMarks,
} from "./flow_steps.mjs";

const [origin, token, hostId, shots, order] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "waits-" + order);
const kGoals = { ask: "Pick the database", port: "Pick the port", note: "Note the release",
                 freeze: "Note the freeze" };
const kPrompts = { ask: "Ask me which database.", port: "Ask me which port.",
                   note: "Remember the release day.", freeze: "Remember the freeze day." };
const kPermission = "#interactions .interaction[data-kind=permission]";

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const a = await openTab(context, origin, token, out, { ready: false });
  const b = await openTab(context, origin, token, out, { ready: false });
  const ids = {};
  await a.bringToFront();
  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  for (const name of ["ask", "port", "note", "freeze"]) {
    ids[name] = await newSessionWithGoal(a, kGoals[name]);
    say("session", { name, session: ids[name] });
    await nextLine();
    await a.fill("#prompt", kPrompts[name]);
    await a.click("#send");
    if (name === "freeze") {
      // Its permission waits in the runtime behind the note's card: the line says so.
      await a.waitForFunction(() => / waits behind /.test(document.getElementById("session-waiting").textContent),
                              null, kWait);
    } else {
      await a.waitForSelector(`.question, .question-ahead, ${kPermission}`, kWait);
    }
  }
  const goals = Object.values(kGoals);
  const allMarked = (g) => {
    const rows = [...document.querySelectorAll("#sessions .session-pick")];
    return g.every((goal) => rows.some((r) => r.querySelector(".session-goal").textContent === goal &&
                                             r.parentNode.classList.contains("waits")));
  };
  // Both tabs list the newest three and count the fourth on "Show all"; tab B picked no session.
  const foldedOne = () => /\(1 of those not shown waits for you\)/.test(
    document.getElementById("sessions-more").textContent);
  await a.waitForFunction(allMarked, goals.slice(1), kWait);
  await a.waitForFunction(foldedOne, null, kWait);
  await a.click("#sessions-more");
  await a.waitForFunction(allMarked, goals, kWait);
  await b.waitForFunction(allMarked, goals.slice(1), kWait);
  await b.waitForFunction(foldedOne, null, kWait);
  const folded = { more: await textOf(b, "#sessions-more"), marks: await waitMarks(b) };
  await b.click("#sessions-more");
  await b.waitForFunction(allMarked, goals, kWait);
  await shot(a, "asked-a");
  await shot(b, "asked-b");
  const asked = {
    a: { lines: await everyLine(a), marks: await waitMarks(a) },
    b: { sessions: (await everyLine(b)).sessions, marks: await waitMarks(b), title: await b.title(),
         folded, picked: await textOf(b, "#turn-session") },
    freeze: await textOf(a, "#session-waiting"),
  };
  say("asked", asked);

  // Answers the card of session name once it shows there: "SQLite" on a question, allow on a
  // permission (a question behind its ask-user tool's permission is let ask first).
  const answer = async (name) => {
    await a.click(`#sessions .session-pick[data-session="${ids[name]}"]`);
    await a.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                            ids[name], kWait);
    await a.waitForSelector(`.question, .question-ahead, ${kPermission}`, kWait);
    let kind = "question";
    if (await a.$(".question-ahead")) {
      await a.click(".question-ahead button.allow");
      await a.waitForSelector(".question", kWait);
    }
    if (await a.$(".question")) {
      await a.check(".question input[data-option=lite]");
      await a.click(".question button[data-action=submit]");
    } else {
      kind = "permission";
      await a.click(kPermission + " button.allow");
    }
    await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
    return { name, kind, outcome: await textOf(a, "#outcome"), reply: await textOf(a, "#reply") };
  };
  const answers = [];
  for (const name of order === "first" ? ["ask", "port", "note", "freeze"]
    : ["note", "freeze", "port", "ask"]) {
    answers.push(await answer(name));
    await shot(a, "answered-" + name);
  }
  await a.waitForFunction(() => !document.querySelector("#sessions li.waits"), null, kWait);
  await b.waitForFunction(() => !document.querySelector("#sessions li.waits"), null, kWait);
  say("answered", { answers, a: { marks: await waitMarks(a), title: await a.title() },
                    b: { marks: await waitMarks(b), title: await b.title() } });
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
