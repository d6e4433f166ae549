// A question card that goes while the user answers it, as the page tells it: headless Chromium,
// one tab, on a `serve` whose agent the test drives (it asks and gives questions up through the
// session's `darovidiz mcp`).
//   node dashboard_gone_flow.mjs ORIGIN TOKEN HOST SHOTS
// For each turn the test names, the steps (one JSON object a line; where the test has something
// to do first, the flow waits for a line):
//   (the test's line: the turn's name, or "stopped" once it stopped the daemon)
//   {"step":"sent","session":ID}     the turn sent from the page; the test asks its question
//   {"step":"shown",...}             the question's card, with an answer begun but not sent; the
//                                    test makes the card go, then "go" (or "cancel": the page's
//                                    Cancel makes it go)
//   {"step":"gone",...}              the note in the card's place and the turn's line; the test
//                                    lets the turn end, then "go"
//   {"step":"ended",...}             the turn's outcome, and the notes then
//   {"step":"stopped",...}           page errors and dialogs
// SHOTS is a folder for a screenshot of each step (gone-NN-NAME.png).
import { launch, openTab, screenshots, steps, textOf } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "gone");

// The notes of the question box: each one's words, question and unsent answer.
const notesOf = (page) => page.$$eval("#questions .question-gone", (notes) => notes.map((n) => {
  const text = (selector) => (n.querySelector(selector) || { textContent: "" }).textContent;
  return { words: text(".question-gone-words"), asked: text(".question-gone-asked"),
           draft: text(".question-gone-draft") };
}));

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await openTab(context, origin, token, out, { ready: false });
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.click("#new-session");
  await page.waitForFunction(() => /^in /.test(document.getElementById("turn-session").textContent),
                             null, kWait);
  const session = (await textOf(page, "#turn-session")).replace(/^in /, "");
  for (let name = await nextLine(); name !== "stopped"; name = await nextLine()) {
    await page.fill("#prompt", "Ask me which database.");
    await page.click("#send");
    say("sent", { session });
    await page.waitForSelector("#questions .question input.question-free", kWait);
    // The user has begun to answer: a choice and words, not sent.
    await page.check("#questions .question input[data-option=pg]");
    await page.fill("#questions .question input.question-free", "the one we run now");
    await shot(page, name + "-shown");
    say("shown", { question: await textOf(page, "#questions .question .question-text"),
                   waiting: await textOf(page, "#turn-state") });
    // "cancel": the user cancels the turn from the page.
    if (await nextLine() === "cancel") await page.click("#cancel");
    // The card gone, and a note in its place once the page has told why.
    await page.waitForFunction(() => {
      const note = document.querySelector("#questions .question-gone");
      return !document.querySelector("#questions .question") && (!note || note.dataset.told);
    }, null, kWait);
    await shot(page, name + "-gone");
    say("gone", { notes: await notesOf(page),
                  cards: await page.$$eval("#questions .question", (c) => c.length),
                  waiting: await textOf(page, "#turn-state") });
    await nextLine();
    await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                               kWait);
    await shot(page, name + "-ended");
    say("ended", { outcome: await textOf(page, "#outcome"), notes: await notesOf(page) });
  }
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down", null,
                             kWait);
  say("stopped", out);
} finally {
  close();
  await browser.close();
}
