// Drives the dashboard page in headless Chromium through a session that outlives a restart of the
// daemon on the port it served before, and continues in a fresh conversation of the agent:
//   node dashboard_fresh_flow.mjs ORIGIN TOKEN HOST SHOTS [stop]
// It prints one JSON object per step and waits for one line on standard input after each:
//   {"step":"turn","n":N,...}             the Nth of three plain turns, each sent once the test
//                                          scripted its answer and said "go"; after the third
//                                          the test restarts the daemon on the same port, then
//                                          "go"
//   {"step":"restarted",...}               the same link opened again and connected: the
//                                          session's transcript; the test scripts the next
//                                          answer, then "go"
//   {"step":"fresh",...}                   the next turn: its resume refused, continued in a
//                                          fresh conversation; its outcome and the transcript;
//                                          the test stops the daemon, then "stopped"
//   {"step":"stopped",...}                 the page's errors and how many forced resets it
//                                          asked for
// "stop" runs one plain turn, then a second that streams until the test stops the daemon in
// order (the model holds the rest of its answer): after
//   {"step":"streaming",...}               the streamed text the page shows; the test stops the
//                                          daemon (Ctrl-C) and starts it again on the same port,
//                                          then "go"
// the steps "restarted" (the two turns read back, the stopped one to its end), "fresh" and
// "stopped" follow as above.
// SHOTS is a folder for a screenshot of each step (fresh-NN-NAME.png, numbered in order).
import { launch, steps } from "./flow_steps.mjs";

const [origin, token, hostId, shots, kind] = process.argv.slice(2);
const stop = kind === "stop";
const out = { page_errors: [], dialogs: [], force_resets: 0 };
const { nextLine, say, close } = steps();
const browser = await launch();
const kWait = { timeout: 600000 };
let shotCount = 0;
const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
const page = await context.newPage();
page.on("pageerror", (e) => out.page_errors.push(e.message));
page.on("dialog", (d) => { out.dialogs.push(d.message()); d.dismiss(); });
page.on("request", (r) => { if (/\/force-reset$/.test(new URL(r.url()).pathname)) out.force_resets++; });

async function shot(name) {
  const n = String(++shotCount).padStart(2, "0");
  await page.screenshot({ path: `${shots}/fresh-${n}-${name}.png`, fullPage: true });
}
async function openLink() {
  // From another document, so that the link loads the page anew (not a move within it).
  await page.goto("about:blank");
  await page.goto(`${origin}/#token=${token}`);
  await page.waitForFunction(() => document.getElementById("daemon").dataset.state === "up",
                             null, kWait);
  await page.waitForFunction(() => !document.getElementById("runtime-controls").disabled, null,
                             kWait);
}
async function connect() {
  await page.selectOption("#host", hostId);
  await page.click("#connect");
  await page.waitForFunction(() => /: connected/.test(document.getElementById("runtime-state").textContent),
                             null, kWait);
}
// Sends the prompt (or clicks the button) and waits for an outcome of a turn other than the one
// shown before.
async function turn(prompt, button) {
  const was = await page.$eval("#outcome", (o) => o.dataset.turn || "");
  if (button) {
    await page.click(button);
  } else {
    await page.fill("#prompt", prompt);
    await page.click("#send");
  }
  await page.waitForFunction((w) => document.getElementById("outcome").dataset.turn !== w &&
                                    document.getElementById("outcome").textContent !== "",
                             was, kWait);
  return { outcome: await page.textContent("#outcome"), reply: await page.textContent("#reply") };
}
async function transcript() {
  await page.waitForFunction(() => !Array.from(document.querySelectorAll("#transcript .turn-outcome"))
    .some((o) => o.textContent === "Not finished when last read." ||
                 o.textContent === "Connect its runtime to read this turn."), null, kWait);
  return page.$$eval("#transcript .turn-entry", (entries) => entries.map((e) =>
    `${e.querySelector(".turn-input").textContent} => ` +
    `${e.querySelector(".turn-reply") ? e.querySelector(".turn-reply").textContent : ""} ` +
    `[${e.querySelector(".turn-outcome").textContent}]`));
}

try {
  await openLink();
  await connect();
  await page.click("#new-session");
  await page.waitForFunction(() => document.getElementById("turn-session").textContent !== "",
                             null, kWait);
  const prompts = stop ? ["Say one."] : ["Say one.", "Say two.", "Say three."];
  for (let n = 1; n <= prompts.length; n++) {
    await nextLine();
    const done = await turn(prompts[n - 1]);
    await shot("turn-" + n);
    say("turn", { n, ...done });
  }
  await nextLine();
  if (stop) {
    // A turn caught streaming when the daemon stops.
    await page.fill("#prompt", "Tell the story.");
    await page.click("#send");
    await page.waitForFunction(() => document.getElementById("reply").textContent.length > 0,
                               null, kWait);
    await shot("streaming");
    say("streaming", { reply: await page.textContent("#reply") });
    prompts.push("Tell the story.");
    await nextLine();
  }
  const session = (await page.textContent("#turn-session")).replace(/^in /, "");

  // The daemon is back on the same port: the link opened again, the runtime connected.
  await openLink();
  await connect();
  // The turns before the restart, the stopped one among them, read back once connected.
  await page.waitForFunction((n) => document.querySelectorAll("#transcript .turn-entry").length >= n,
                             prompts.length, kWait);
  const restarted = await transcript();
  await shot("restarted");
  say("restarted", { session, picked: (await page.textContent("#turn-session")).replace(/^in /, ""),
                     transcript: restarted });
  await nextLine();

  const resumed = await turn("Say four.");
  const offered = await page.isVisible("#fresh");
  await shot("resume-refused");
  let fresh = null;
  if (offered) {
    fresh = await turn("", "#fresh-continue");
  }
  const after = await transcript();
  await shot("fresh");
  say("fresh", { resumed, offered, fresh, transcript: after });
  await nextLine();
  say("stopped", out);
} catch (err) {
  say("error", { error: String(err && err.stack || err), page_errors: out.page_errors });
} finally {
  close();
  await browser.close();
}
