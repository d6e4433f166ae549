// The agent's permission and question cards as a user meets them, on a real `serve` with the
// packaged Qwen Code: headless Chromium, one tab.
//   node dashboard_card_flow.mjs ORIGIN TOKEN HOST SHOTS
// The steps (one JSON object a line; where the test has something to do first, the flow waits
// for a line):
//   {"step":"session","session":ID}   HOST connected and a session started with a goal; the test
//                                      scripts the model's memory tool call, then "go"
//   {"step":"permission",...}          in the Default mode, the memory tool's permission card: its
//                                      choices in the order shown, each with its words, and the
//                                      turn's status line; allowed once, and the turn's end; the
//                                      test scripts the agent's question, then "go"
//   {"step":"ask","mode":MODE}         for each mode the page offers, before its turn: the test
//                                      scripts the turn's question, then "go"
//   {"step":"modes",...}               the question asked in each mode the page offers: the
//                                      cards each showed, the status line while the question
//                                      waited (in the runtime's default mode also after a
//                                      reload), and the turn's end once answered (in YOLO, the
//                                      note in the card's place where the daemon's reply says
//                                      it kept the answer for the agent); the test stops
//                                      the daemon, then "stopped"
//   {"step":"stopped",...}             page errors and dialogs
// SHOTS is a folder for a screenshot of each step (cards-NN-NAME.png).
import { launch, letItAsk, sessionWithAGoal, steps, stoppedStep } from "./flow_steps.mjs";

const [origin, token, hostId, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
let shotCount = 0;

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => out.page_errors.push(e.message));
  page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
  const shot = async (name) => {
    const n = String(++shotCount).padStart(2, "0");
    await page.screenshot({ path: `${shots}/cards-${n}-${name}.png`, fullPage: true });
  };
  const text = async (selector) => (await page.textContent(selector)) ?? "";
  const outcome = async () => {
    await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                               kWait);
    return { outcome: await text("#outcome"), reply: await text("#reply") };
  };
  const ready = async () => {
    await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up" &&
      !document.getElementById("runtime-controls").disabled, null, kWait);
  };
  // Counts the cards the page adds from now on, by what they are.
  const countCards = () => page.evaluate(() => {
    window.__cards = { permission: 0, question: 0, ahead: 0 };
    if (window.__cardWatch) window.__cardWatch.disconnect();
    window.__cardWatch = new MutationObserver((records) => records.forEach((r) =>
      r.addedNodes.forEach((n) => {
        if (!(n instanceof HTMLElement)) return;
        if (n.matches(".interaction[data-kind=permission]")) window.__cards.permission += 1;
        if (n.matches(".question")) window.__cards.question += 1;
        if (n.matches(".question-ahead")) window.__cards.ahead += 1;
      })));
    window.__cardWatch.observe(document.body, { childList: true, subtree: true });
  });

  await page.goto(`${origin}/#token=${token}`);
  await ready();
  const session = await sessionWithAGoal(page, hostId);
  say("session", { session, runtime: await text("#runtime-state") });
  await nextLine();

  // The memory tool's permission in the Default mode (the runtime offers the daemon's tools once
  // their server is up, which may take a turn or two).
  await page.selectOption("#mode", "default");
  let card = null;
  let attempts = 0;
  while (!card && attempts < 5) {
    attempts += 1;
    await page.fill("#prompt", "Remember the release day.");
    await page.click("#send");
    await page.waitForFunction(() => document.querySelector("#interactions .interaction") ||
                                     document.getElementById("outcome").textContent !== "",
                               null, kWait);
    card = await page.$("#interactions .interaction");
    if (!card) await outcome();
  }
  if (!card) throw new Error("no permission was asked: " + (await text("#outcome")));
  const choices = await page.$$eval("#interactions .interaction .choice-row", (rows) => rows.map((r) => {
    const b = r.querySelector("button");
    const w = r.querySelector(".option-words");
    return { option: b.dataset.option, kind: b.dataset.kind, label: b.textContent,
             style: b.className, words: w ? w.textContent : "" };
  }));
  const later = await page.$$eval("#interactions .choices-later", (l) => l.map((x) => x.textContent));
  const waiting = await text("#turn-state");
  await shot("permission");
  await page.click("#interactions button[data-option=proceed_once]");
  const allowed = await outcome();
  await shot("allowed");
  say("permission", { attempts, choices, later, waiting, ...allowed });
  await nextLine();

  // The agent's question in each mode the page offers.
  const modes = await page.$$eval("#mode option", (o) => o.map((x) => x.value));
  const asked = [];
  for (const mode of modes) {
    // The test scripts this turn's question (a request id of its own), then "go".
    say("ask", { mode });
    await nextLine();
    await page.selectOption("#mode", mode);
    await countCards();
    await page.fill("#prompt", "Ask me which database.");
    await page.click("#send");
    const row = { mode, generic: [] };
    // A permission card other than the question's is recorded and allowed once, so that the
    // turn goes on to its question.
    for (;;) {
      await page.waitForFunction(() => document.querySelector(".question, .question-ahead, " +
        "#interactions .interaction[data-kind=permission]") ||
        document.getElementById("outcome").textContent !== "", null, kWait);
      const generic = await page.$("#interactions .interaction[data-kind=permission]");
      if (!generic) break;
      row.generic.push(await generic.evaluate((c) => c.textContent));
      await shot("generic-" + (mode || "runtime-default"));
      await generic.evaluate((c) => (c.querySelector("button.allow") || c.querySelector("button")).click());
      await page.waitForFunction(() => !document.querySelector("#interactions .interaction[data-kind=permission]"),
                                 null, kWait);
    }
    await letItAsk(page);
    row.question = (await page.$(".question")) !== null;
    row.cards = await page.evaluate(() => Object.assign({}, window.__cards));
    if (row.question) {
      row.waiting = await text("#turn-state");
      row.bound = await page.$eval(".question", (q) => q.querySelector(".question-bound")
        ? q.querySelector(".question-bound").textContent : "");
      await shot("question-" + (mode || "runtime-default"));
      if (mode === "") {
        // Reloaded while the question waits: the question again, and the line says so.
        await page.reload();
        await ready();
        await page.waitForSelector(".question", kWait);
        row.waiting_after_reload = await text("#turn-state");
        row.note_after_reload = await text("#turn-note");
        await shot("question-reloaded");
      }
      // In YOLO the daemon's reply to the answer is read as one that kept the answer for an
      // agent that has not taken it yet (202, answer_kept: as for a paused agent); the answer
      // itself goes to the daemon as sent, and the agent takes it.
      const kept = mode === "yolo";
      if (kept) {
        // (In the page itself: the daemon's reply is read as sent, then as the page reads one
        // that kept the answer.)
        await page.evaluate(() => {
          const real = window.fetch;
          window.__realFetch = real;
          window.fetch = async (input, init) => {
            const answer = await real(input, init);
            const path = new URL(typeof input === "string" ? input : input.url, location.href)
              .pathname;
            if (!init || init.method !== "POST" || !/\/questions$/.test(path) ||
                answer.status !== 200) return answer;
            const body = await answer.json();
            const id = JSON.parse(init.body || "{}").request_id;
            return new Response(JSON.stringify(Object.assign(body, { answer_kept: id })),
                                { status: 202, headers: { "Content-Type": "application/json" } });
          };
        });
      }
      await page.check(".question input[data-option=lite]");
      await page.click(".question button[data-action=submit]");
      if (kept) {
        await page.waitForSelector(".question-gone .question-gone-words", kWait);
        row.kept = await page.$$eval(".question-gone p", (p) => p.map((x) => x.textContent));
        row.kept_row = await page.$$eval("#tasks .task", (t) => t.map((x) => x.textContent));
        await shot("answer-kept");
        await page.evaluate(() => { window.fetch = window.__realFetch; });
      }
    }
    Object.assign(row, await outcome());
    asked.push(row);
  }
  say("modes", { asked });
  await stoppedStep(page, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
