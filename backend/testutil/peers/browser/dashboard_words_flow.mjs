// The dashboard's words and its session list as a user meets them, on a real `serve` with no
// runtime connected: headless Chromium, one browser profile.
//   node dashboard_words_flow.mjs ORIGIN TOKEN SHOTS PHASES NEW_TOKEN ROUNDS
// PHASES is a JSON list of the phases the daemon's turn progress names. The steps (one JSON
// object a line; where the test has something to do first, the flow waits for a line):
//   {"step":"words",...}      each phase as the Turn panel words it; how the turn's activity reads
//                             an ask-user call whose question was skipped or cancelled, and another
//                             tool's failure; each refusal, runtime line and failed outcome the
//                             page words from the daemon's codes and HTTP statuses
//   {"step":"sessions",...}   ROUNDS times a goal started from the Goals panel and New session
//                             pressed right after (at once, or once the goal's start is told, in
//                             turn): each round's two sessions and what the Turn panel showed of
//                             the new one; the session list folded and unfolded; a fresh browser's
//                             list and what it says; the test starts the daemon again on the same
//                             port with NEW_TOKEN, then "go"
//   {"step":"relinked",...}   what the open tab said of its old link (and of a Check on it), then
//                             the new link pasted
//                             into it (its address after "#" only): what it said, whether it
//                             loaded the page again, its goals; the test stops the daemon, then
//                             "stopped"
//   {"step":"stopped",...}    page errors and dialogs
// SHOTS is a folder for a screenshot of each step (words-NN-NAME.png).
import { launch, steps, stoppedStep } from "./flow_steps.mjs";

const [origin, token, shots, phasesJSON, newToken, roundsText] = process.argv.slice(2);
const phases = JSON.parse(phasesJSON);
const rounds = Number(roundsText);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
let shotCount = 0;

async function open(context) {
  const page = await context.newPage();
  page.on("pageerror", (e) => out.page_errors.push(e.message));
  page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
  page.documents = 0;
  page.asked = new Set();
  page.on("request", (r) => {
    if (r.resourceType() === "document") page.documents += 1;
    // What the page asks the bridge and the session host (a readiness answer it never reads
    // stays open).
    if (/^\/(continuity-api|session-host-api)\//.test(new URL(r.url()).pathname)) page.asked.add(r);
  });
  page.on("requestfinished", (r) => page.asked.delete(r));
  page.on("requestfailed", (r) => page.asked.delete(r));
  await page.goto(`${origin}/#token=${token}`);
  await ready(page);
  return page;
}
async function ready(page) {
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up" &&
    /^Ready: /.test(document.getElementById("status").textContent) &&
    !document.getElementById("session-controls").disabled, null, kWait);
}
// Waits until nothing the page asked is unanswered, twice in a row over a short while.
async function settled(page) {
  for (let quiet = 0; quiet < 2;) {
    await page.waitForTimeout(100);
    quiet = page.asked.size === 0 ? quiet + 1 : 0;
  }
}
async function shot(page, name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/words-${n}-${name}.png`, fullPage: true });
}
const text = async (page, selector) => (await page.textContent(selector)) ?? "";

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await open(context);

  // The phases as worded, and the activity rows of ask-user calls that did not complete.
  const words = await page.evaluate(async (all) => {
    const turns = await import("/turns.js");
    return all.map((p) => turns.phaseWords(p));
  }, phases);
  const activity = await page.evaluate(async () => {
    const { activityRows, toolRows } = await import("/activity.js");
    const { state } = await import("/state.js");
    const ask = "mcp__vantorel__vantorel_ask_user";
    const rows = (p) => toolRows(p).map((r) => `${r.title} ${r.status}${r.reason ? ": " + r.reason : ""}`);
    const activities = (list) => ({ execution: { activities: list } });
    const read = {
      // As the daemon's read carries them: the tool's own answer says how it ended.
      declined: rows(activities([{ title: ask, status: "failed", output: "The user declined to answer (skipped)." }])),
      cancelled: rows(activities([{ title: ask, status: "failed", output: "The question was cancelled." }])),
      other_failure: rows(activities([{ title: "write_file", status: "failed", output: "No room left." }])),
      ask_failure: rows(activities([{ title: ask, status: "failed", output: "Invalid arguments." }])),
    };
    // As the page saw them: the user pressed Skip on the question.
    state.tasks = toolRows(activities([{ title: ask, status: "failed", output: "Tool call failed." }]));
    state.activity = [{ id: "ask-1", turn: "turn-1", title: "Question: Which database?", status: "skipped", kind: "" }];
    read.skipped_here = activityRows("turn-1").map((r) => `${r.title} ${r.status}${r.reason ? ": " + r.reason : ""}`);
    state.tasks = [];
    state.activity = [];
    return read;
  });
  // Each refusal, runtime line and failed outcome as worded, for the codes and statuses the
  // daemon answers.
  const codes = await page.evaluate(async () => {
    const { refusal } = await import("/api.js");
    const { runtimeWords } = await import("/runtime.js");
    const { outcomeText } = await import("/turns.js");
    const { kCodeWords } = await import("/words.js");
    const lines = [];
    for (const status of [400, 401, 403, 404, 409, 413, 429, 500, 502, 503]) {
      lines.push(refusal({ status, body: {} }));
      lines.push(runtimeWords({ status, body: {} }, "qwen_code"));
    }
    // A detail of the daemon's that names its code.
    lines.push(refusal({ status: 500, body: { code: "session_host_failed",
      detail: "The local Session Host could not satisfy this operation. (runtime_error)" } }));
    for (const code of Object.keys(kCodeWords).concat(["some_new_code"])) {
      lines.push(refusal({ status: 409, body: { code, detail: "" } }));
      lines.push(runtimeWords({ status: 409, body: { code } }, "qwen_code"));
      lines.push(outcomeText({ turn: { status: "failed", failure_classification: code } })[1]);
      lines.push(outcomeText({ turn: { status: "interrupted", reason_code: code } })[1]);
    }
    return lines;
  });
  // One code, two causes the daemon's detail tells apart: a lease another connect replaced
  // (stale, on the turn routes), one that lapsed, and a replaced one as a renewal says it.
  const leases = await page.evaluate(async () => {
    const { refusal } = await import("/api.js");
    return [
      refusal({ status: 409, body: { code: "runtime_lease_expired",
        detail: "The runtime lease is stale." } }),
      refusal({ status: 409, body: { code: "runtime_lease_expired",
        detail: "The selected runtime lease expired. Connect it again." } }),
      refusal({ status: 409, body: { code: "runtime_lease_mismatch",
        detail: "The runtime lease was replaced." } }),
    ];
  });
  await shot(page, "loaded");
  say("words", { words, activity, codes, leases });

  // Goals started, each followed right away by New session.
  const stored = () => page.evaluate(() => window.storedSessions());
  const results = [];
  for (let i = 1; i <= rounds; i++) {
    const before = await stored();
    const title = `Goal ${i}`;
    await page.fill("#title", title);
    await page.fill("#criteria", "It holds");
    await page.click("#start button[type=submit]");
    const atOnce = i % 2 === 1;
    if (!atOnce) {
      await page.waitForFunction((t) => document.getElementById("status").textContent === "Started: " + t,
                                 title, kWait);
    }
    const turnBefore = await text(page, "#turn-session");
    await page.click("#new-session");
    await page.waitForFunction((t) => document.getElementById("status").textContent === "Started: " + t &&
      document.getElementById("session-state").textContent === "Started a session.", title, kWait);
    await settled(page);
    const after = await stored();
    const added = after.filter((id) => !before.includes(id));
    const shown = (await text(page, "#turn-session")).replace(/^in /, "");
    results.push({
      at_once: atOnce, added, shown, turn_before: turnBefore,
      goal_line: await text(page, "#session-goal-state"),
      memories: await page.$$eval("#memories li", (l) => l.map((x) => x.textContent)),
      bind_shown: !(await page.$eval("#bind-goal", (b) => b.hidden)),
    });
  }
  await shot(page, "rounds");
  // The list folds beyond the newest three, as the goals do.
  const listed = () => page.$$eval("#sessions .session-pick", (b) => b.map((x) => x.dataset.session));
  const folded = { listed: await listed(), more: await text(page, "#sessions-more"),
                   newest: (await stored()).slice(-3).reverse() };
  await shot(page, "sessions-folded");
  await page.click("#sessions-more");
  const unfolded = { count: (await listed()).length, more: await text(page, "#sessions-more") };
  await shot(page, "sessions-unfolded");
  await page.click("#sessions-more");
  // A fresh browser: no session listed, and the page says why and how to bring one.
  const fresh = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const elsewhere = await open(fresh);
  await settled(elsewhere);
  const empty = {
    listed: (await elsewhere.$$eval("#sessions .session-pick", (b) => b.length)),
    help: await text(elsewhere, "#sessions-help"),
    help_shown: !(await elsewhere.$eval("#sessions-help", (h) => h.hidden)),
  };
  await shot(elsewhere, "fresh-browser");
  say("sessions", { results, folded, unfolded, empty,
                    goals_shown: await page.$$eval("#goals > li", (l) => l.length) });
  await fresh.close();
  await nextLine();

  // The daemon started again with another token, on the same port: the open tab's link no
  // longer works; the new one pasted into it does, without a reload.
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "down" &&
    /token/.test(document.getElementById("daemon").textContent), null, kWait);
  const old_link = await text(page, "#daemon");
  // What the old link left: a Check refused for its token, and the runtime list's marks as the
  // old daemon gave them (here made to read otherwise, as another daemon's would).
  const hosts = () => page.$$eval("#host option", (o) => o.map((x) => x.textContent));
  const hosts_before = await hosts();
  const runtime_before = await text(page, "#runtime-state");
  await page.click("#check");
  await page.waitForFunction((b) => document.getElementById("runtime-state").textContent !== b,
                             runtime_before, kWait);
  const runtime_old_link = await text(page, "#runtime-state");
  await page.evaluate(() => document.querySelectorAll("#host option").forEach((o) => {
    o.textContent = o.textContent.replace(/ — not served$/, "") + " — not served";
  }));
  await shot(page, "old-link");
  const documents = page.documents;
  await page.goto(`${origin}/#token=${newToken}`);
  await ready(page);
  await settled(page);
  await shot(page, "new-link-pasted");
  say("relinked", {
    old_link, daemon: await text(page, "#daemon"), status: await text(page, "#status"),
    runtime_old_link, runtime: await text(page, "#runtime-state"),
    hosts_same: JSON.stringify(await hosts()) === JSON.stringify(hosts_before),
    reloads: page.documents - documents,
    address: await page.evaluate(() => window.location.href),
    goals: await page.$$eval("#goals > li .goal-title", (g) => g.map((x) => x.textContent)),
    sessions: (await stored()).length,
  });
  await stoppedStep(page, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
