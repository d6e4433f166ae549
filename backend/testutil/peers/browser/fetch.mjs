// Opens the dashboard page in headless Chromium and, from the page, fetches one path of the
// gateway with the headers the page itself holds (its desktop token) and those given; prints one
// JSON object with the answer:
//   node fetch.mjs ORIGIN TOKEN METHOD PATH HEADERS_JSON [BODY]
// {"status": 200, "body": "..."} ({"error": "..."} when the fetch itself failed).
import { chromium } from "playwright-core";

const [origin, token, method, path, headersJSON, body] = process.argv.slice(2);
const headers = JSON.parse(headersJSON ?? "{}");

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-background-networking", "--disable-gpu"],
});
let out;
try {
  const page = await (await browser.newContext()).newPage();
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => /^(Ready|Not ready|Unavailable)/.test(
      document.getElementById("status").textContent), null, { timeout: 20000 });
  out = await page.evaluate(async ({ method, path, headers, body }) => {
    const all = Object.assign(
        { "X-Vantorel-Desktop-Token": window.sessionStorage.getItem("desktopToken") || "" },
        headers);
    const init = { method, headers: all, credentials: "same-origin" };
    if (body !== undefined && body !== null) {
      all["Content-Type"] = "application/json";
      init.body = body;
    }
    try {
      const r = await fetch(path, init);
      return { status: r.status, body: await r.text() };
    } catch (e) {
      return { error: String(e) };
    }
  }, { method, path, headers, body });
} finally {
  await browser.close();
}
console.log(JSON.stringify(out));
