// The modes each served runtime offers, as the page names them: headless Chromium on a real
// `serve` with the runtimes.
//   node dashboard_modes_flow.mjs ORIGIN TOKEN HOSTS SHOTS
// HOSTS is a comma-separated list of host ids. For each, in order, the page connects it and the
// flow reads the Mode choices and the line naming the mode the next turn runs in; it prints one
// JSON object {"step":"modes","runtimes":{HOST:{"modes":[{id,label}],"note":...}}}, then
// "stopped" once the test stopped the daemon.
import { launch, openTab, screenshots, steps, stoppedStep, textOf } from "./flow_steps.mjs";

const [origin, token, hosts, shots] = process.argv.slice(2);
const { nextLine, say, close } = steps();
const kWait = { timeout: 600000 };
const browser = await launch();
const out = { page_errors: [], dialogs: [] };
const shot = screenshots(shots, "modes");

try {
  const page = await openTab(await browser.newContext({ viewport: { width: 1280, height: 900 } }),
                             origin, token, out, { ready: false });
  const runtimes = {};
  for (const hostId of hosts.split(",")) {
    await page.selectOption("#host", hostId);
    const was = await textOf(page, "#runtime-state");
    await page.click("#connect");
    await page.waitForFunction((w) => {
      const line = document.getElementById("runtime-state");
      return line.dataset.error !== undefined ||
        (/: connected/.test(line.textContent) && line.textContent !== w);
    }, was, kWait);
    runtimes[hostId] = {
      runtime: await textOf(page, "#runtime-state"),
      modes: await page.$$eval("#mode option", (o) => o.map((x) => ({ id: x.value, label: x.textContent }))),
      note: await textOf(page, "#mode-note"),
    };
    await shot(page, hostId);
  }
  say("modes", { runtimes });
  await stoppedStep(page, nextLine, say, out);
} finally {
  close();
  await browser.close();
}
