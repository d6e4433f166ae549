// The agent killed while two sessions wait on the user, and the prompt box of each session:
// headless Chromium on a real `serve` and runtime.
//   node dashboard_unanswered_flow.mjs ORIGIN TOKEN HOST SHOTS
// Tab A connects HOST (tab B is open beside it from the start) and starts two sessions, "ask"
// and "port", each with a goal and a prompt that asks the user a question (the test scripts the
// model before each, "go"), then a third, "draft", whose prompt is typed and not sent. Tab C, of
// a second browser (none of the first's cookies or storage), opens "ask" and "port" by their ids
// once they ask. The steps (one JSON object a line; "marks" each session's line in the list by
// its goal):
//   {"step":"session","name":N,...}  session N started with its goal; the test scripts its turn
//   {"step":"waiting",...}  both ask, the draft typed in the third: "marks" of tab A, "c" those
//                           of tab C; "boxes" the prompt box of each session picked in turn; the
//                           test kills the agent's processes (SIGKILL), then "go"
//   {"step":"ended",...}    both sessions marked with what went unanswered, in every tab ("a",
//                           "b", "c": marks; a note of another shape planted for the third first);
//                           then each session picked in tab A: "picked" {name:
//                           {waiting, prompt, tasks, tools}} (the session's line, its prompt box,
//                           the turn's tool rows and the transcript's)
//   {"step":"stopped",...}  page errors and dialogs (the test stopped the daemon)
import {
  launch, newSessionWithGoal, openTab, screenshots, steps, stoppedStep, textOf, waitMarks,
} from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "unanswered");
const kGoals = { ask: "Pick the database", port: "Pick the port", draft: "Write it down" };
const kPrompts = { ask: "Ask me which database.", port: "Ask me which port." };
const kDraft = "A draft for the third session.";

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const a = await openTab(context, origin, token, out, { ready: false });
  const b = await openTab(context, origin, token, out, { ready: false });
  await a.bringToFront();
  const ids = {};
  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                          null, kWait);
  for (const name of ["ask", "port", "draft"]) {
    ids[name] = await newSessionWithGoal(a, kGoals[name]);
    if (name === "draft") break;
    say("session", { name, session: ids[name] });
    await nextLine();
    await a.fill("#prompt", kPrompts[name]);
    await a.click("#send");
    // Its card, or (where the runtime holds its ask back behind the other's card) its mark.
    await a.waitForFunction((s) => !!document.querySelector(
      `.question, .question-ahead, #interactions .interaction, #sessions li.waits .session-pick[data-session="${s}"]`),
                            ids[name], kWait);
  }
  await a.fill("#prompt", kDraft);
  await a.waitForFunction(() => document.querySelectorAll("#sessions li.waits").length === 2, null,
                          kWait);
  // Each session's prompt box as it shows once the session is picked: the draft stays with its
  // session only.
  const boxes = {};
  for (const name of ["ask", "port", "draft"]) {
    await a.click(`#sessions .session-pick[data-session="${ids[name]}"]`);
    await a.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                            ids[name], kWait);
    boxes[name] = await a.$eval("#prompt", (p) => p.value);
  }
  // A second browser opens both asking sessions by their ids: it learns what they wait on, and
  // how their turns end, from the daemon alone.
  const elsewhere = await browser.newContext({ viewport: { width: 1280, height: 1000 } });
  const c = await openTab(elsewhere, origin, token, out, { ready: false });
  for (const name of ["ask", "port"]) {
    await c.fill("#open-session", ids[name]);
    await c.click("#open-session-go");
    await c.waitForSelector(`#sessions .session-pick[data-session="${ids[name]}"]`, kWait);
  }
  await c.waitForFunction(() => document.querySelectorAll("#sessions li.waits").length === 2, null,
                          kWait);
  await shot(c, "waiting-elsewhere");
  say("waiting", { marks: await waitMarks(a), c: await waitMarks(c), boxes });
  await nextLine();
  // A note planted in the origin's storage (by a program that served on its port, say) in a
  // shape the page does not write is no note.
  await b.evaluate((id) => {
    const kept = JSON.parse(window.localStorage.getItem("dashboardUnanswered") || "{}");
    kept[id] = { asked: "planted", at: Date.now() };
    window.localStorage.setItem("dashboardUnanswered", JSON.stringify(kept));
  }, ids.draft);

  await a.waitForFunction(() => document.querySelectorAll("#sessions li.unanswered").length >= 2,
                          null, kWait);
  await b.waitForFunction(() => document.querySelectorAll("#sessions li.unanswered").length >= 2,
                          null, kWait);
  await c.waitForFunction(() => document.querySelectorAll("#sessions li.unanswered").length >= 2,
                          null, kWait);
  const ended = { a: await waitMarks(a), b: await waitMarks(b), c: await waitMarks(c), picked: {} };
  await shot(a, "ended");
  await shot(c, "ended-elsewhere");
  for (const name of ["ask", "port", "draft"]) {
    await a.click(`#sessions .session-pick[data-session="${ids[name]}"]`);
    await a.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                            ids[name], kWait);
    if (name !== "draft") {
      await a.waitForFunction(() => document.getElementById("session-waiting").textContent !== "",
                              null, kWait);
    }
    await shot(a, "picked-" + name);
    ended.picked[name] = {
      waiting: await textOf(a, "#session-waiting"),
      prompt: await a.$eval("#prompt", (p) => p.value),
      tasks: await a.$$eval("#tasks li .task-status", (r) => r.map((x) => x.textContent)),
      tools: await a.$$eval("#transcript .turn-tools .task-status", (r) => r.map((x) => x.textContent)),
    };
  }
  say("ended", ended);
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
