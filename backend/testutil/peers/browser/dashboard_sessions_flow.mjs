// Two sessions of one runtime wait on the user at once, reached from the one tab that holds the
// runtime: headless Chromium on a real `serve` and runtime.
//   node dashboard_sessions_flow.mjs ORIGIN TOKEN HOST SHOTS ORDER
// The tab connects HOST and starts session one, whose prompt (in YOLO mode) asks a question; it
// then starts session two, whose prompt (in YOLO mode too) asks a question while the first still
// waits, and session three, whose prompt (in the Default mode) asks the memory tool's permission
// while both wait. ORDER is "first" or "second" (below). The steps (one JSON object a line; "lines" is the
// tab's every line as flow_steps.mjs's everyLine reads it; "marked" which sessions the list
// marks as waiting for the user, {"one": bool, "two": bool}):
//   {"step":"one",...}       session one's question shows; the test scripts session two's
//                            question, then "go"
//   {"step":"new",...}       session two started, before its prompt: "send" {disabled, why}
//   {"step":"both",...}      session two's card shows ("two": its lines, "cards": its cards'
//                            questions), session one marked waiting; then session one picked
//                            again: "one" its lines and cards once its card shows
//   {"step":"three",...}     session three started with a goal ("session" its id); the test
//                            scripts its memory tool call, then "go"
//   {"step":"permission",...} session three's prompt (Default mode) asks the memory tool's
//                            permission while both questions wait: its "lines", the permission's
//                            "tool", "marked"
//   {"step":"answered",...}  all answered, each in its own session once picked: with "first",
//                            the questions in the order asked and then the permission; with
//                            "second", the permission and then the questions the other way;
//                            "first", "second" ({session, outcome, reply, cards}) and
//                            "permission" ({session, outcome, reply}), "marked" after all
//   {"step":"stopped",...}   page errors and dialogs (the test stopped the daemon)
import {
  bindGoal, everyLine, launch, openTab, screenshots, steps, stoppedStep, textOf,
} from "./flow_steps.mjs";

const [origin, token, hostId, shots, order] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "sessions-" + order);
const connectedLine = () => /: connected/.test(document.getElementById("runtime-state").textContent);

try {
  const a = await openTab(await browser.newContext({ viewport: { width: 1280, height: 1000 } }),
                          origin, token, out, { ready: false });
  const sessionOf = async () => (await textOf(a, "#turn-session")).replace(/^in /, "");
  // The questions the cards shown ask.
  const cards = () => a.$$eval(".question .question-text", (q) => q.map((x) => x.textContent));
  const marked = async (one, two) => {
    const ids = await a.$$eval("#sessions li.waits .session-pick", (b) => b.map((x) => x.dataset.session));
    return { one: ids.includes(one), two: ids.includes(two) };
  };
  // Picks session id from the list, and waits for its question's card.
  const pickAsking = async (id) => {
    await a.click(`#sessions .session-pick[data-session="${id}"]`);
    await a.waitForFunction((s) => document.getElementById("turn-session").textContent === "in " + s,
                            id, kWait);
    await a.waitForSelector(".question, .question-ahead", kWait);
    // A question its runtime's permission carries unread: let it ask.
    if (await a.$(".question-ahead")) {
      await a.click(".question-ahead button.allow");
      await a.waitForSelector(".question", kWait);
    }
  };
  // Answers the card shown ("SQLite") and waits for the turn's outcome.
  const answer = async (id) => {
    await pickAsking(id);
    const shown = await cards();
    await a.check(".question input[data-option=lite]");
    await a.click(".question button[data-action=submit]");
    await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
    return { session: id, cards: shown, outcome: await textOf(a, "#outcome"),
             reply: await textOf(a, "#reply") };
  };

  await a.selectOption("#host", hostId);
  await a.click("#connect");
  await a.waitForFunction(connectedLine, null, kWait);
  await a.click("#new-session");
  await a.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null, kWait);
  const one = await sessionOf();
  await a.selectOption("#mode", "yolo");
  await a.fill("#prompt", "Ask me which database.");
  await a.click("#send");
  await a.waitForSelector(".question", kWait);
  await shot(a, "one");
  say("one", { lines: await everyLine(a) });
  await nextLine();

  await a.click("#new-session");
  await a.waitForFunction((s) => document.getElementById("turn-session").textContent !== "" &&
    document.getElementById("turn-session").textContent !== "in " + s, one, kWait);
  const two = await sessionOf();
  // The pick that shows session two leaves session one's turn in the same task, so Send is as
  // the new session has it.
  say("new", { lines: await everyLine(a),
               send: { disabled: await a.$eval("#send", (b) => b.disabled),
                       why: await textOf(a, "#send-why") } });

  // YOLO too: Qwen Code asks one permission at a time across its sessions (a second waits in
  // the runtime until the first is answered), so an ask-user tool's permission here would hold
  // session three's back in the runtime itself.
  await a.selectOption("#mode", "yolo");
  await a.fill("#prompt", "Ask me which port.");
  await a.click("#send");
  await a.waitForSelector(".question, .question-ahead", kWait);
  // Session one, picked no more, is marked as waiting for the user.
  await a.waitForFunction((s) => !!document.querySelector(
    `#sessions li.waits .session-pick[data-session="${s}"]`), one, kWait);
  const both = { two: await everyLine(a), two_cards: await cards(), marked: await marked(one, two) };
  await shot(a, "two");
  await pickAsking(one);
  both.one = await everyLine(a);
  both.one_cards = await cards();
  await shot(a, "one-again");
  say("both", both);

  // Session three, with a goal: its prompt in the Default mode calls the memory tool (the test
  // scripts it), whose permission shows while both questions still wait.
  await a.click("#new-session");
  await a.waitForFunction((s) => !s.includes(document.getElementById("turn-session").textContent),
                          ["", "in " + one, "in " + two], kWait);
  const three = await sessionOf();
  await bindGoal(a);
  say("three", { session: three });
  await nextLine();
  await a.selectOption("#mode", "default");
  await a.fill("#prompt", "Remember the release day.");
  await a.click("#send");
  const kPermission = "#interactions .interaction[data-kind=permission]";
  await a.waitForSelector(kPermission, kWait);
  await a.waitForFunction((ids) => ids.every((s) => !!document.querySelector(
    `#sessions li.waits .session-pick[data-session="${s}"]`)), [one, two], kWait);
  await shot(a, "three");
  say("permission", { lines: await everyLine(a), tool: await textOf(a, kPermission + " .tool-name"),
                      marked: await marked(one, two) });
  // Allows the memory tool's call once, in session three, and waits for the turn's outcome.
  const allow = async () => {
    await a.click(`#sessions .session-pick[data-session="${three}"]`);
    await a.waitForSelector(kPermission, kWait);
    await a.click(kPermission + " button.allow");
    await a.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
    return { session: three, outcome: await textOf(a, "#outcome"), reply: await textOf(a, "#reply") };
  };

  // "first": the questions in the order asked, then the permission; "second": the other way.
  const answered = {};
  if (order === "second") answered.permission = await allow();
  const [first, second] = order === "first" ? [one, two] : [two, one];
  answered.first = await answer(first);
  await shot(a, "first-answered");
  answered.second = await answer(second);
  await shot(a, "second-answered");
  if (order === "first") answered.permission = await allow();
  await a.waitForFunction(() => !document.querySelector("#sessions li.waits"), null, kWait);
  answered.marked = await marked(one, two);
  answered.names = { one, two, three };
  say("answered", answered);
  await stoppedStep(a, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
