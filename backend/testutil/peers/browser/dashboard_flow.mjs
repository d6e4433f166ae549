// Drives the dashboard page in headless Chromium as a new user would, through a running daemon,
// and prints one JSON object with what the page held after each step:
//   node dashboard_flow.mjs first ORIGIN TOKEN PROFILE SHOTS
//   node dashboard_flow.mjs second ORIGIN TOKEN PROFILE SHOTS
//   node dashboard_flow.mjs full ORIGIN TOKEN PROFILE SHOTS
// PROFILE is a browser profile folder kept between the two runs (its cookies outlive the run);
// SHOTS a folder for screenshots. "first" loads the page (its readiness held back a moment, to
// see the form disabled), starts two goals, is refused once, reloads, opens a new tab and tabs
// without or with a wrong token; then it prints {"waiting":true}, waits for a line on standard
// input (the daemon has been stopped meanwhile) and submits once more. "second" opens the page
// of a daemon restarted on another port and reads the goals it lists, then opens the session
// "readme-session-1" by its id (the test started a goal under it through the HTTP API) and one
// under which nothing is kept. "full" opens the page, starts a session, prints {"waiting":true},
// waits for a line (the disk under the daemon's state has been filled meanwhile), then starts a
// goal from the goal form and from the session's, and another session.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [phase, origin, token, profile, shots] = process.argv.slice(2);
const out = { phase, failed_requests: [], page_errors: [] };

const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
         "--disable-sync", "--no-first-run"],
});

function watch(page, name) {
  page.on("requestfailed", (r) => out.failed_requests.push(`${name} ${r.method()} ${r.url()}`));
  page.on("response", (r) => {
    if (r.status() >= 400) out.failed_requests.push(`${name} ${r.status()} ${new URL(r.url()).pathname}`);
  });
  page.on("pageerror", (e) => out.page_errors.push(`${name} ${e.message}`));
}

// The status line once it has left "Connecting…".
async function settled(page) {
  await page.waitForFunction(() => !/^Connecting/.test(document.getElementById("status").textContent),
                             null, { timeout: 30000 });
  return page.textContent("#status");
}

async function goals(page) {
  return page.$$eval("#goals > li", (items) => items.map((i) => ({
    title: i.querySelector(".goal-title").textContent,
    status: i.querySelector(".goal-status").textContent,
    criteria: Array.from(i.querySelectorAll(".criteria li")).map((c) => c.textContent),
  })));
}

async function start(page, title, criteria) {
  await page.fill("#title", title);
  await page.fill("#criteria", criteria);
  const before = await page.textContent("#status");
  await page.click("button[type=submit]");
  await page.waitForFunction((b) => document.getElementById("status").textContent !== b &&
                                    !document.getElementById("controls").disabled,
                             before, { timeout: 30000 });
  return page.textContent("#status");
}

// Background tabs are not painted: the page is brought to the front first.
async function shot(page, name) {
  await page.bringToFront();
  await page.screenshot({ path: `${shots}/${phase}-${name}.png` });
}

const link = `${origin}/#token=${token}`;
try {
  if (phase === "first") {
    const page = await context.newPage();
    watch(page, "main");
    // Hold the readiness answer until the form has been looked at.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route("**/ready", async (route) => { await held; await route.continue(); });
    await page.goto(link);
    await page.waitForSelector("#controls");
    out.disabled_before_ready = await page.$eval("#controls", (f) => f.disabled);
    out.editable_before_ready = await page.isEditable("#title");
    release();
    out.ready_status = await settled(page);
    await page.unroute("**/ready");
    out.disabled_after_ready = await page.$eval("#controls", (f) => f.disabled);
    out.ready_help = await page.textContent("#status-help");
    out.placeholders = await page.$$eval("#title, #criteria, #bind-title, #bind-criteria",
                                         (i) => i.map((x) => x.placeholder));
    await shot(page, "ready");
    out.first_start = await start(page, "First goal", "Tests pass; Docs written");
    // A goal without criteria is refused on the page, before any request.
    out.no_criteria_start = await start(page, "Second goal", " ; ");
    out.second_start = await start(page, "Second goal", "Reviewed");
    out.after_starts = await goals(page);
    out.url_after_starts = page.url();
    // A title the bridge refuses: its own message is shown.
    await page.$eval("#title", (i) => i.removeAttribute("maxlength"));
    out.refused_start = await start(page, "x".repeat(301), "Done");
    await shot(page, "refused");
    await page.reload();
    out.reload_status = await settled(page);
    out.after_reload = await goals(page);

    const tab = await context.newPage();
    watch(tab, "tab");
    await tab.goto(link);
    out.tab_status = await settled(tab);
    out.tab_goals = await goals(tab);
    await shot(tab, "new-tab");

    const bare = await context.newPage();
    await bare.goto(`${origin}/`);
    out.no_token_status = await settled(bare);
    await shot(bare, "no-token");
    await bare.close();
    const wrong = await context.newPage();
    await wrong.goto(`${origin}/#token=${"A".repeat(43)}`);
    out.wrong_token_status = await settled(wrong);
    await shot(wrong, "wrong-token");
    await wrong.close();

    console.log(JSON.stringify({ waiting: true }));
    const lines = createInterface({ input: process.stdin });
    await new Promise((resolve) => lines.once("line", resolve));
    lines.close();
    // The page's health probe (it watches the daemon once a session is picked) fails once the
    // daemon has stopped: that is how it notices, no failure of a load; and a read of what a
    // listed session waits on (every 2 s, from the page's start) that a reload or a closed tab
    // cut short is no failure either.
    out.failed_requests_before_stop = out.failed_requests.filter((r) =>
      !/ GET \S+\/(health|waiting)$/.test(r));
    out.unavailable_start = await start(page, "Third goal", "Done");
    await shot(page, "stopped");
  } else if (phase === "full") {
    const page = await context.newPage();
    watch(page, "full");
    await page.goto(link);
    out.ready_status = await settled(page);
    await page.waitForFunction(() => !document.getElementById("session-controls").disabled, null,
                               { timeout: 30000 });
    await page.click("#new-session");
    await page.waitForFunction(() => /no goal yet/.test(document.getElementById("session-goal-state").textContent),
                               null, { timeout: 30000 });
    console.log(JSON.stringify({ waiting: true }));
    const lines = createInterface({ input: process.stdin });
    await new Promise((resolve) => lines.once("line", resolve));
    lines.close();
    // The disk under the daemon's state is full now.
    out.full_start = await start(page, "Kept goal", "Done");
    await page.fill("#bind-title", "Session goal");
    await page.fill("#bind-criteria", "Done");
    const before = await page.textContent("#session-goal-state");
    await page.click("#bind-start");
    await page.waitForFunction((b) => document.getElementById("session-goal-state").textContent !== b,
                               before, { timeout: 30000 });
    out.full_bind = await page.textContent("#session-goal-state");
    await page.click("#new-session");
    await page.waitForFunction(() => !/^Starting/.test(document.getElementById("session-state").textContent),
                               null, { timeout: 30000 });
    out.full_session = await page.textContent("#session-state");
    out.goals = await goals(page);
    await shot(page, "full");
  } else {
    const page = await context.newPage();
    watch(page, "restarted");
    await page.goto(link);
    out.ready_status = await settled(page);
    out.goals = await goals(page);
    await shot(page, "restarted");
    // A session an API call named (the README's goal lines): opened by its id, its goal listed.
    await page.waitForFunction(() => !document.getElementById("session-controls").disabled, null,
                               { timeout: 30000 });
    // Twelve turns this browser kept of that session (one prompt holds markup): their keys in the
    // page's sealed cookie of the loopback host, as the page notes a turn it sent, and what the
    // page saw of each in this origin's local storage.
    await page.evaluate(async () => {
      const keys = Array.from({ length: 12 }, (_, i) =>
        "turn-00000000-0000-4000-8000-" + String(i + 1).padStart(12, "0"));
      const t = await import("/transcript.js");
      keys.forEach((k) => t.noteSent("readme-session-1", k, "", "qwen_code"));
      await (await import("/cookies.js")).cookiesWritten();
      window.localStorage.setItem("dashboardTranscript:readme-session-1",
        JSON.stringify(keys.map((key, i) => ({
          key: key, input: "Prompt " + (i + 1) + " <b>bold</b>", host: "qwen_code",
          at: "2026-01-01T09:00:00Z", reply: "Reply " + (i + 1), outcome: "Completed.",
          kind: "completed", tools: [] }))));
    });
    await page.fill("#open-session", "readme-session-1");
    await page.click("#open-session-go");
    await page.waitForFunction(() => /^Opened /.test(document.getElementById("session-state").textContent),
                               null, { timeout: 30000 });
    out.opened = await page.textContent("#session-state");
    out.goals_after_open = await goals(page);
    const entries = () => page.$$eval("#transcript .turn-input", (e) => e.map((x) => x.textContent));
    out.transcript_shown = await entries();
    out.transcript_more = await page.textContent("#transcript .transcript-more");
    out.transcript_markup = await page.$$eval("#transcript b", (b) => b.length);
    await page.click("#transcript .transcript-more");
    out.transcript_all = await entries();
    out.session_label = await page.$eval("#sessions li.picked .session-pick",
                                         (b) => b.textContent);
    await page.fill("#open-session", "no-such-session-1");
    await page.click("#open-session-go");
    await page.waitForFunction(() => /^The daemon keeps no /.test(document.getElementById("session-state").textContent),
                               null, { timeout: 30000 });
    out.not_opened = await page.textContent("#session-state");
    await shot(page, "opened");
    // The kept turn keys stay within the cookie's bounds: 30 turns in each of 5 sessions keep the
    // newest 25 of a session and 100 in all, the oldest leaving first, in one cookie a browser
    // keeps (at most 4096 bytes).
    out.bounds = await page.evaluate(async () => {
      const t = await import("/transcript.js");
      const sessions = Array.from({ length: 5 }, (_, s) => "bounds-session-" + s);
      const key = (s, i) => "turn-0000000" + s + "-0000-4000-8000-" + String(i).padStart(12, "0");
      for (const [s, id] of sessions.entries()) {
        for (let i = 1; i <= 30; i++) t.noteSent(id, key(s, i), "Prompt " + i, "qwen_code");
      }
      const kept = t.keptTurns();
      await (await import("/cookies.js")).cookiesWritten();
      const cookie = document.cookie.split("; ").find((c) => c.startsWith("vantorel_dashboard_turns_"));
      return {
        total: kept.length,
        per_session: sessions.map((id) => t.turnsOf(id).length),
        first_kept: sessions.map((id, s) => {
          const turns = t.turnsOf(id);
          return turns.length ? turns[0].key : "";
        }),
        last_kept: sessions.map((id) => t.turnsOf(id).slice(-1).map((x) => x.key + " " + x.input)[0] || ""),
        cookie_bytes: cookie ? cookie.length : 0,
      };
    });
  }
} finally {
  await context.close();
}
console.log(JSON.stringify(out));
