// What the browser flows share: the line protocol with the test (one JSON object printed per
// step, one line read where the test has something to do first) and the headless Chromium they
// drive.
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// The flow's side of the protocol: nextLine() waits for the test's next line, say() prints a
// step, close() lets standard input go so that the flow can end.
export function steps() {
  const lines = createInterface({ input: process.stdin });
  const pending = [];
  const waiters = [];
  lines.on("line", (l) => (waiters.length ? waiters.shift()(l) : pending.push(l)));
  return {
    nextLine: () => pending.length ? Promise.resolve(pending.shift())
      : new Promise((resolve) => waiters.push(resolve)),
    say: (step, fields) => console.log(JSON.stringify(Object.assign({ step }, fields))),
    close: () => lines.close(),
  };
}

export function launch() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--disable-background-networking", "--disable-gpu", "--disable-component-update",
           "--disable-sync", "--no-first-run"],
  });
}
