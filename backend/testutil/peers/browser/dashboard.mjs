// Drives the dashboard page in headless Chromium through the desktop gateway and prints one JSON
// object with what happened:
//   node dashboard.mjs ORIGIN TOKEN
// - the page (ORIGIN/#token=TOKEN) reads /ready, opens its session and starts a goal through the
//   form; the goal must show in the list;
// - a page served from another loopback port that knows the token fetches the bridge;
// - ORIGIN/other.html carries an inline script that the content security policy must block.
import http from "node:http";
import { chromium } from "playwright-core";

const [origin, token] = process.argv.slice(2);
const out = { responses: [], csp_violations: 0 };

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-gpu"],
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.origin === origin) out.responses.push(`${r.request().method()} ${url.pathname} ${r.status()}`);
  });
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => !/^Connecting/.test(
      document.getElementById("status").textContent), null, { timeout: 20000 });
  out.ready_status = await page.textContent("#status");
  out.hash_after_bootstrap = await page.evaluate(() => window.location.hash);
  out.token_stored = await page.evaluate(() => window.sessionStorage.getItem("desktopToken") !== null);
  await page.fill("#title", "Browser goal");
  await page.fill("#criteria", "It shows");
  await page.click("button[type=submit]");
  await page.waitForFunction(() => document.querySelectorAll("#goals > li").length > 0, null,
                             { timeout: 20000 });
  out.start_status = await page.textContent("#status");
  out.goals = await page.$$eval("#goals > li", (items) => items.map((i) =>
      `${i.querySelector(".goal-title").textContent} (${i.querySelector(".goal-status").textContent})`));

  // A page on another loopback port that knows the token.
  const other = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(`<!doctype html><title>other</title><script>
      fetch(${JSON.stringify(origin + "/continuity-api/v1/capabilities")}, {
        headers: { "X-Vantorel-Desktop-Token": ${JSON.stringify(token)},
                   "X-Vantorel-Bridge-Client": "dashboard-v1" } })
        .then((r) => { document.title = "fetched " + r.status; })
        .catch(() => { document.title = "fetch failed"; });
    </script>`);
  });
  await new Promise((resolve) => other.listen(0, "127.0.0.1", resolve));
  const foreign = await context.newPage();
  await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
  await foreign.waitForFunction(() => document.title !== "other", null, { timeout: 20000 });
  out.foreign_title = await foreign.title();
  other.close();

  // Another dashboard page with an inline script of its own.
  const inline = await context.newPage();
  inline.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) out.csp_violations += 1;
  });
  await inline.goto(`${origin}/other.html`);
  await inline.waitForLoadState("load");
  out.inline_title = await inline.title();
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
