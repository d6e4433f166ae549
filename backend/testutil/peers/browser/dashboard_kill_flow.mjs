// An agent killed mid-turn, seen from the dashboard: headless Chromium on the page of a real
// `darovidiz serve`:
//   node dashboard_kill_flow.mjs ORIGIN TOKEN HOST SHOTS
// It prints one JSON object per step and waits for one line on standard input after the first:
//   {"step":"streaming",...}  HOST connected, a session started and a prompt sent whose reply the
//                             model has begun and then holds; the test kills the agent's
//                             processes (SIGKILL), then "go"
//   {"step":"cut",...}        the turn's end as the page shows it: the text streamed before, the
//                             prompt box, the transcript and the Runtime panel, and the outcome
//                             line while the prompt, sent again, runs (then cancelled)
// SHOTS is a folder for a screenshot of each step (kill-NN-NAME.png).
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [origin, token, hostId, shots] = process.argv.slice(2);
const lines = createInterface({ input: process.stdin });
const waiting = [];
const queued = [];
lines.on("line", (l) => (waiting.length ? waiting.shift()(l) : queued.push(l)));
const nextLine = () => (queued.length ? Promise.resolve(queued.shift())
  : new Promise((resolve) => waiting.push(resolve)));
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
const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
const errors = [];
page.on("pageerror", (e) => errors.push(e.message));
let shotCount = 0;
async function shot(name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/kill-${n}-${name}.png`, fullPage: true });
}
const text = async (selector) => (await page.textContent(selector)) ?? "";

try {
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null, kWait);
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "", null,
                             kWait);
  await page.fill("#prompt", "Tell me the whole story.");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("reply").textContent !== "", null, kWait);
  const streamed = await text("#reply");
  await shot("streaming");
  say("streaming", { streamed, prompt: await page.$eval("#prompt", (p) => p.value) });
  await nextLine();

  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  await page.waitForFunction(() => !/: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  await shot("cut");
  const cut = {
    outcome: await text("#outcome"), reply: await text("#reply"),
    prompt: await page.$eval("#prompt", (p) => p.value),
    runtime: await text("#runtime-state"),
  };
  // The prompt sent again once the runtime is connected again: while that turn runs, the failed
  // turn's outcome line is gone (the line under the prompt is the running turn's own).
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
  const failedLine = await text("#outcome");
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("cancel") &&
                             !document.getElementById("cancel").disabled, null, kWait);
  await shot("resent");
  const resent = { before: failedLine, outcome: await text("#outcome") };
  await page.click("#cancel");
  await page.waitForFunction(() => document.getElementById("outcome").textContent !== "", null, kWait);
  // After a reload the turn is the session's transcript: its prompt and what was streamed.
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#transcript .turn-entry").length > 0,
                             null, kWait);
  await shot("transcript");
  say("cut", { ...cut, resent,
    transcript: await page.$$eval("#transcript .turn-entry", (entries) => entries.map((e) =>
      e.querySelector(".turn-input").textContent + " => " +
      (e.querySelector(".turn-reply") ? e.querySelector(".turn-reply").textContent : "") +
      " [" + e.querySelector(".turn-outcome").textContent + "]")),
    page_errors: errors,
  });
} finally {
  lines.close();
  await browser.close();
}
