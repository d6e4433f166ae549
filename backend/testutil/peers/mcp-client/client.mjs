// Test peer: drives a stdio MCP server with the official MCP TypeScript SDK client.
//
//   node client.mjs <steps.json> <server program> [server arguments...]
//
// The client starts the server on a stdio pipe, initialises (the SDK's own handshake), runs the
// steps of steps.json in order and prints one JSON object on standard output:
//   {"server": {"protocolVersion", "serverInfo", "capabilities"}, "steps": [outcome, ...]}
// Steps: {"op": "list"} gives {"tools": [entries]}; {"op": "call", "name", "arguments", "meta"}
// (meta, optional, is sent as the request's _meta) gives
// {"result": ...} or, when the SDK refuses the answer (a JSON-RPC error, a structured value that
// does not match the tool's output schema), {"error": message}.
// steps.json may instead be {"env": {NAME: value}, "steps": [...]}: the server then starts with
// exactly those variables (and PATH). A call step with "signal" (a signal name) and
// "signal_when" (a file path) sends the server that signal once the file exists, while the call
// is in flight; the server's exit status is reported as "exit". A call step with "abort_when" (a
// file path) aborts the call once the file exists (the SDK then sends notifications/cancelled)
// and removes the file. "timeout_ms" bounds a step's request. A call step with "progress": true
// takes the server's progress notifications (the SDK then sends a progress token), each
// resetting its timeout when "reset_timeout_on_progress" is true (the idle time-out of clients
// such as Qwen Code), records them as the outcome's "progress", and with "release_after" {"count",
// "file"} writes that file once count of them arrived. What the SDK reported through the
// client's onerror (such as an answer to an id it did not wait for) is "client_errors". A call
// step with "background": true is sent and not waited for: the next step is run at once, and
// its outcome is taken in its place when it comes (all are waited for before the report). A step
// with "release_when_answered" (a file path) writes that file once its answer came. "answered"
// lists the steps' indexes in the order their outcomes came.
import { existsSync, readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [stepsPath, command, ...args] = process.argv.slice(2);
const loaded = JSON.parse(readFileSync(stepsPath, 'utf8'));
const steps = Array.isArray(loaded) ? loaded : loaded.steps;
const options = { command, args, stderr: 'inherit' };
if (!Array.isArray(loaded) && loaded.env) {
  options.env = { PATH: process.env.PATH ?? '', ...loaded.env };
}

const transport = new StdioClientTransport(options);
let exitCode = null;
// The stdio transport keeps no protocol version; this hook records the one the server answered.
let protocolVersion = null;
transport.setProtocolVersion = (version) => {
  protocolVersion = version;
};
let negotiated = null;
const client = new Client({ name: 'darovidiz-test-peer', version: '1.0.0' });
const clientErrors = [];
// Waits (bounded, so that a server that never gets there does not hold the peer) for a file.
async function awaitFile(path) {
  for (let i = 0; i < 6000 && !existsSync(path); ++i) {
    await new Promise((r) => setTimeout(r, 5));
  }
}
try {
  await client.connect(transport);
  client.onerror = (err) => clientErrors.push(String(err && err.message ? err.message : err));
  negotiated = {
    protocolVersion,
    serverInfo: client.getServerVersion() ?? null,
    capabilities: client.getServerCapabilities() ?? null,
  };
  const outcomes = [];
  const answered = [];
  const background = [];
  for (const [index, step] of steps.entries()) {
    const taken = (outcome) => {
      outcomes[index] = outcome;
      answered.push(index);
      if (step.release_when_answered) writeFileSync(step.release_when_answered, 'go');
    };
    try {
      const requestOptions = {};
      if (step.timeout_ms !== undefined) requestOptions.timeout = step.timeout_ms;
      if (step.op === 'list') {
        const listed = await client.listTools(undefined, requestOptions);
        taken({ tools: listed.tools });
      } else if (step.op === 'call') {
        const params = { name: step.name, arguments: step.arguments };
        if (step.meta !== undefined) params._meta = step.meta;
        const progress = [];
        if (step.progress) {
          requestOptions.onprogress = (p) => {
            progress.push(p);
            if (step.release_after && progress.length === step.release_after.count) {
              writeFileSync(step.release_after.file, 'go');
            }
          };
          if (step.reset_timeout_on_progress) requestOptions.resetTimeoutOnProgress = true;
        }
        const abort = new AbortController();
        if (step.abort_when) requestOptions.signal = abort.signal;
        const pending = client.callTool(params, undefined, requestOptions);
        if (step.signal) {
          await awaitFile(step.signal_when);
          process.kill(transport.pid, step.signal);
        }
        if (step.abort_when) {
          await awaitFile(step.abort_when);
          if (existsSync(step.abort_when)) unlinkSync(step.abort_when);
          abort.abort('the client gave up');
        }
        const outcome = pending.then(
          (result) => taken(step.progress ? { result, progress } : { result }),
          (err) => taken({ error: String(err && err.message ? err.message : err) }));
        if (step.background) {
          background.push(outcome);
        } else {
          await outcome;
        }
      } else {
        taken({ error: `unknown step ${step.op}` });
      }
    } catch (err) {
      taken({ error: String(err && err.message ? err.message : err) });
    }
  }
  await Promise.all(background);
  const report = { server: negotiated, steps: outcomes, answered, client_errors: clientErrors };
  if (!Array.isArray(loaded) && loaded.wait_exit) {
    // The end of the server's input is its signal to exit; report how it ended.
    transport._process.stdin.end();
    await new Promise((resolve) => transport._process.once('exit', (code, signal) => {
      exitCode = code ?? signal;
      resolve();
    }));
    report.exit = exitCode;
  }
  process.stdout.write(JSON.stringify(report) + '\n');
} finally {
  await client.close();
}
