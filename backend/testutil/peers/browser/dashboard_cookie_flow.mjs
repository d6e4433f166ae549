// Another loopback page plants cookies of the host before the dashboard opens; the dashboard must
// load, connect and start a goal as it would without them, and leave the user's running turn
// alone. Headless Chromium, one browser profile (cookies are the host's, shared by every port):
//   node dashboard_cookie_flow.mjs ORIGIN TOKEN HOST SHOTS
// It talks with the test over lines: one JSON object per step, then (where the test has
// something to do first) it waits for one line on standard input. The steps:
//   {"step":"running",...}    the user's tab connected HOST, started a goal and sent a prompt
//                             whose model request the test holds; the test waits until the
//                             model has it, then "go"
//   {"step":"planted",...}    a dashboard tab opened before and after a page on another port
//                             planted cookies: what each sent and was answered, and what the
//                             planting page set; the second tab then connected the runtime
//                             (taking its lease) and started a goal through the Goals panel; the
//                             test releases the model, then "go"
//   {"step":"finished",...}   the user's tab said it lost its lease, was connected again and
//                             read its turn's outcome
// SHOTS is a folder for a screenshot of each step (cookies-NN-NAME.png).
import http from "node:http";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [origin, token, hostId, shots] = process.argv.slice(2);
const lines = createInterface({ input: process.stdin });
const pending = [];
const waiters = [];
lines.on("line", (l) => (waiters.length ? waiters.shift()(l) : pending.push(l)));
function nextLine() {
  return pending.length ? Promise.resolve(pending.shift())
    : new Promise((resolve) => waiters.push(resolve));
}
function say(step, fields) {
  console.log(JSON.stringify(Object.assign({ step }, fields)));
}

const kWait = { timeout: 600000 };
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
         "--disable-sync", "--no-first-run"],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
let shotCount = 0;
async function shot(page, name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/cookies-${n}-${name}.png`, fullPage: true });
}

// A tab of the dashboard whose requests to the daemon and answers are kept.
async function dashboardTab() {
  const page = await context.newPage();
  const seen = { requests: [], refused: [], errors: [], dialogs: [], open: new Set() };
  page.on("request", (r) => {
    const url = new URL(r.url());
    if (url.origin !== origin) return;
    seen.requests.push(`${r.method()} ${url.pathname}`);
    if (r.resourceType() === "fetch") seen.open.add(r);
  });
  page.on("response", (r) => seen.open.delete(r.request()));
  page.on("requestfailed", (r) => seen.open.delete(r));
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.origin === origin && r.status() >= 400 && !/^\/(continuity-api|session-host-api)\//.test(url.pathname)) {
      seen.refused.push(`${r.status()} ${url.pathname}`);
    }
  });
  page.on("pageerror", (e) => seen.errors.push(e.message));
  page.on("dialog", (d) => { seen.dialogs.push(d.message()); d.dismiss(); });
  return { page, seen };
}

// Opens the dashboard's link in tab and waits until it has read what it reads on its own.
async function load(tab) {
  await tab.page.goto(`${origin}/#token=${token}`);
  await tab.page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up" &&
    /^Ready: /.test(document.getElementById("status").textContent) &&
    !document.getElementById("runtime-controls").disabled &&
    Array.from(document.querySelectorAll("#sessions .session-goal")).every((g) => g.textContent !== "…"),
  null, kWait);
  // Then what it asked meanwhile is answered.
  for (let i = 0; i < 6000 && tab.seen.open.size > 0; i++) await tab.page.waitForTimeout(50);
}

// What a tab asked of the daemon, its health polls aside (they follow the clock).
function asked(tab) {
  return tab.seen.requests.filter((r) => r !== "GET /health");
}

try {
  // The user's tab: connected, a goal started, a turn sent whose model request the test holds.
  const user = await dashboardTab();
  await load(user);
  await user.page.selectOption("#host", hostId);
  await user.page.click("#connect");
  await user.page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                                  null, kWait);
  await user.page.fill("#title", "Ship it");
  await user.page.fill("#criteria", "Tests pass");
  await user.page.click("#start button[type=submit]");
  await user.page.waitForFunction(() => /^Goal: Ship it/.test(document.getElementById("session-goal-state").textContent),
                                  null, kWait);
  await user.page.fill("#prompt", "Wait for me.");
  await user.page.click("#send");
  await user.page.waitForFunction(() => !!window.sessionStorage.getItem("dashboardTurn") &&
                                        window.sessionStorage.getItem("dashboardTurn") !== "null",
                                  null, kWait);
  const turn = await user.page.evaluate(() => JSON.parse(window.sessionStorage.getItem("dashboardTurn")));
  const ours = await user.page.evaluate(() => document.cookie.split("; ").map((c) => c.split("=")[0])
    .filter((n) => n.startsWith("vantorel_")));
  await shot(user.page, "running");
  say("running", { session: turn.session, key: turn.key, cookies: ours });
  await nextLine();

  // A tab of the dashboard opened as it is.
  const before = await dashboardTab();
  await load(before);
  await shot(before.page, "before-planting");
  await before.page.close();

  // A page on another loopback port plants cookies of the host: ten thousand names, then about
  // 80 KB of them, then the page's own names (its sealed ones as it reads them, and the plain
  // ones the page used to keep) with script text, malformed percent-encoding, hundreds of
  // session ids and a pending turn naming the user's running turn.
  const other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!doctype html><title>other</title><script>
      const turn = ${JSON.stringify(turn)};
      const names = document.cookie.split("; ").map((c) => c.split("=")[0]).filter((n) => n.startsWith("vantorel_"));
      const set = (name, value) => { document.cookie = name + "=" + value + "; path=/; max-age=3600"; };
      for (let i = 0; i < 10000; i++) set("n" + i, "1");
      for (let i = 0; i < 20; i++) set("big" + i, "x".repeat(4000));
      const ids = [];
      for (let i = 0; i < 200; i++) ids.push("planted-s-" + String(i).padStart(4, "0"));
      const values = {
        sessions: encodeURIComponent(ids.join(",")),
        turns: encodeURIComponent(turn.session + "~0~" + turn.key.slice(5).replace(/-/g, "")) + "%E0%A4%A",
        pending: encodeURIComponent(turn.session + "~0~" + turn.key),
        modes: encodeURIComponent("qwen_code=<script>window.__ran=1</" + "script>") + "%",
      };
      for (const [kind, value] of Object.entries(values)) {
        set("vantorel_dashboard_" + kind, value);
        // Under every name the page's own cookies could have: their names end alike.
        new Set(names.map((n) => n.slice(n.lastIndexOf("_") + 1)).concat(["000000000000"]))
          .forEach((id) => set("vantorel_dashboard_" + kind + "_" + id, value));
      }
      document.title = "planted " + document.cookie.split("; ").length + " " + document.cookie.length +
        " " + names.length;
    </script>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  await foreign.waitForFunction(() => document.title.startsWith("planted "), null, kWait);
  const [, count, size, seen] = (await foreign.title()).split(" ");
  await foreign.close();
  other.close();

  // The same link opened again, in a tab of its own.
  const after = await dashboardTab();
  await load(after);
  const ran = await after.page.evaluate(() => window.__ran === 1);
  await shot(after.page, "after-planting");
  const loaded = { before: asked(before), after: asked(after) };
  // That tab connects the runtime while the user's turn runs (it takes the runtime's lease) and
  // starts a goal.
  await after.page.selectOption("#host", hostId);
  await after.page.click("#connect");
  // The user's tab holds the runtime: this one asks first, and takes it.
  await after.page.waitForSelector("#runtime-take:not([hidden])", kWait);
  await after.page.click("#runtime-take-go");
  await after.page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                                   null, kWait);
  await after.page.fill("#title", "Second goal");
  await after.page.fill("#criteria", "It works");
  await after.page.click("#start button[type=submit]");
  await after.page.waitForFunction(() => /^Started: /.test(document.getElementById("status").textContent) ||
                                         document.getElementById("status").dataset.error !== undefined,
                                   null, kWait);
  await shot(after.page, "goal-started");
  say("planted", {
    planted: { cookies: Number(count), bytes: Number(size), ours_seen: Number(seen) },
    ...loaded, refused: after.seen.refused,
    page_errors: after.seen.errors, dialogs: after.seen.dialogs, ran,
    sessions: await after.page.$$eval("#sessions .session-pick", (b) => b.map((x) => x.dataset.session)),
    status: await after.page.textContent("#status"),
    runtime: await after.page.textContent("#runtime-state"),
  });
  await nextLine();

  // The user's tab lost its lease to the other: it says so, and its Connect follows the turn,
  // which the model has answered meanwhile, to its outcome without a reload.
  await user.page.waitForFunction(() => /no longer holds it/.test(
    document.getElementById("runtime-state").textContent), null, kWait);
  const lost = { runtime: await user.page.textContent("#runtime-state"),
                 turn: await user.page.textContent("#turn-state"),
                 outcome: await user.page.textContent("#outcome") };
  await shot(user.page, "user-lease-lost");
  await user.page.click("#connect");
  // The other tab holds it now: the user's tab asks first, and takes it back.
  await user.page.waitForSelector("#runtime-take:not([hidden])", kWait);
  await user.page.click("#runtime-take-go");
  await user.page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null,
                                  kWait);
  const outcome = await user.page.textContent("#outcome");
  const reply = await user.page.textContent("#reply");
  await shot(user.page, "user-turn-ended");
  const all = user.seen.requests.concat(before.seen.requests, after.seen.requests);
  say("finished", {
    lost, outcome, reply, reloads: user.seen.requests.filter((r) => r === "GET /").length,
    cancels: all.filter((r) => /\/cancel$/.test(r)),
    posted_turns: all.filter((r) => /^POST .*\/turns$/.test(r)),
    refused: after.seen.refused, page_errors: user.seen.errors.concat(after.seen.errors),
  });
} finally {
  lines.close();
  await browser.close();
}
