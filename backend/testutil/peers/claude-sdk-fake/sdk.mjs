// A fake of the Claude agent SDK module for tests: the three session functions the history
// reader's script calls, answered from "scenario.json" beside this file. It is copied into a
// temporary bundle as node_modules/@anthropic-ai/claude-agent-sdk/sdk.mjs; no npm package.
//
// Scenario members (all optional):
//   sessions  the catalogue, in order: session records as the SDK gives them
//   after     {id: record or null}: what the second getSessionInfo of a read gives
//   messages  {id: [message records]}
//   flood     {stdout: bytes, stderr: bytes} written before answering
//   fail      true: every call throws
//   hang      true: every call starts a child "sleep" in the process group, records both process
//             ids in the call record ({"node": id, "child": id}) and never returns
//   calls     a file each call is appended to as one JSON line
import { spawn } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";

const scenario = JSON.parse(readFileSync(new URL("./scenario.json", import.meta.url), "utf8"));
let infoCalls = 0;

const write = (stream, bytes) =>
  new Promise((resolve) => stream.write(Buffer.alloc(bytes, 0x78), resolve));

async function call(name, args) {
  if (scenario.calls) appendFileSync(scenario.calls, JSON.stringify({ name, args }) + "\n");
  if (scenario.fail) throw new Error("scenario failure");
  if (scenario.hang) {
    const child = spawn("sleep", ["300"], { stdio: "ignore" });
    await new Promise((resolve) => child.once("spawn", resolve));
    appendFileSync(scenario.calls, JSON.stringify({ node: process.pid, child: child.pid }) + "\n");
    await new Promise(() => setInterval(() => {}, 1000));
  }
  const flood = scenario.flood || {};
  if (flood.stderr) await write(process.stderr, flood.stderr);
  if (flood.stdout) await write(process.stdout, flood.stdout);
}

const find = (id) => (scenario.sessions || []).find((s) => s.sessionId === id);

export async function listSessions(options = {}) {
  await call("listSessions", [options]);
  const offset = options.offset || 0;
  return (scenario.sessions || []).slice(offset, offset + (options.limit ?? Infinity));
}

export async function getSessionInfo(id, options = {}) {
  await call("getSessionInfo", [id, options]);
  infoCalls += 1;
  if (infoCalls > 1 && scenario.after && id in scenario.after) return scenario.after[id];
  return find(id);
}

export async function getSessionMessages(id, options = {}) {
  await call("getSessionMessages", [id, options]);
  const offset = options.offset || 0;
  const all = (scenario.messages || {})[id] || [];
  return all.slice(offset, offset + (options.limit ?? Infinity));
}
