#!/usr/bin/env node
// A fake Codex app server for tests: a test double of the Codex runtime's "app-server" mode,
// answering newline-delimited JSON-RPC from a scenario file, with no npm packages.
//
// Usage: node server.js SCENARIO.json [app-server]
//
// Scenario (every member optional):
//   "record": path          each received line is appended there, one per line
//   "stderr_bytes": n       n bytes written to stderr at start
//   "grandchild": path      a sleeping grandchild is started in the same process group and its
//                           pid written there
//   "exit_at_start": true   exit before reading anything
//   "env_to": path          the names of the server's environment written there, sorted, as JSON
//   "deaf_after": method    stops reading its input once it has answered that method
//   "answers": {method: [answer, ...]}  answers used in order, counted across the server's
//                                        processes (SCENARIO.json.used); the last one repeats
//   "threads": {threadId: {method: [answer, ...]}}  answers for a request whose params name that
//                                        "threadId", before "answers"; counted per thread the
//                                        same way
// An answer:
//   "result": value | "error": value     the response (id echoed as sent, or "id" to override)
//   "before": [message, ...]             lines sent first (notifications, server requests)
//   "raw": [text, ...]                   texts written verbatim as lines instead of a response
//   "pad_to": n                          the response line padded to exactly n bytes (with its
//                                        line feed) through a "pad" member of the result
//   "flood": {"lines": n, "bytes": b}    n notification lines of exactly b bytes each sent first
//   "stall": true                        never answer
//   "exit": true                         exit without answering
//   "partial": text                      text written without a line feed, then exit
//   "turns": {"total": n, "items": k}   a thread/turns/list page cut from n generated turns
//                                        (newest first, k items each) by the request's cursor
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');

const scenario = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
// Answers are used in order across the processes of one scenario: every read starts a fresh
// server, so the count of answers given per method lives beside the scenario file.
const usedPath = process.argv[2] + '.used';
let used = {};
try {
  used = JSON.parse(fs.readFileSync(usedPath, 'utf8'));
} catch (e) {
  used = {};
}

if (scenario.stderr_bytes) process.stderr.write('e'.repeat(scenario.stderr_bytes));
if (scenario.grandchild) {
  const child = spawn('/bin/sleep', ['1000'], { stdio: 'ignore' });
  fs.writeFileSync(scenario.grandchild, String(child.pid));
}
if (scenario.env_to) fs.writeFileSync(scenario.env_to, JSON.stringify(Object.keys(process.env).sort()));
if (scenario.exit_at_start) process.exit(0);

function send(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

function turnsPage(spec, params) {
  const total = spec.total;
  const items = spec.items || 0;
  const start = params.cursor ? Number(params.cursor.slice(1)) : 0;
  const limit = params.limit || 50;
  const data = [];
  for (let i = start; i < Math.min(total, start + limit); i++) {
    const n = total - 1 - i;  // newest first
    const list = [];
    for (let k = 0; k < items; k++) {
      list.push({ type: 'userMessage', content: [{ type: 'text', text: 'u' + n + '.' + k }] });
    }
    data.push({ id: 'turn-' + n, status: 'completed', items: list });
  }
  const next = start + limit < total ? 'c' + (start + limit) : null;
  return { data, nextCursor: next };
}

function answer(msg) {
  const thread = msg.params && typeof msg.params.threadId === 'string' ? msg.params.threadId : null;
  const byThread = thread !== null ? ((scenario.threads || {})[thread] || {})[msg.method] : null;
  const list = byThread || (scenario.answers || {})[msg.method];
  if (!list || list.length === 0) {
    send({ jsonrpc: '2.0', id: msg.id, result: {} });
    return;
  }
  const counter = byThread ? thread + '\u0000' + msg.method : msg.method;
  const i = used[counter] || 0;
  used[counter] = i + 1;
  fs.writeFileSync(usedPath, JSON.stringify(used));
  const a = list[Math.min(i, list.length - 1)];
  for (const b of a.before || []) send(b);
  if (a.flood) {
    const base = JSON.stringify({ jsonrpc: '2.0', method: 'flood', params: { pad: '' } });
    const line = JSON.stringify({
      jsonrpc: '2.0', method: 'flood', params: { pad: 'f'.repeat(a.flood.bytes - base.length - 1) },
    }) + '\n';
    for (let k = 0; k < a.flood.lines; k++) process.stdout.write(line);
  }
  if (a.stall) return;
  if (a.exit) process.exit(0);
  if (Object.prototype.hasOwnProperty.call(a, 'partial')) {
    process.stdout.write(a.partial, () => process.exit(0));
    return;
  }
  if (a.raw) {
    for (const r of a.raw) process.stdout.write(r + '\n');
    return;
  }
  const id = Object.prototype.hasOwnProperty.call(a, 'id') ? a.id : msg.id;
  let reply;
  if (a.turns) {
    reply = { jsonrpc: '2.0', id, result: turnsPage(a.turns, msg.params || {}) };
  } else if (Object.prototype.hasOwnProperty.call(a, 'error')) {
    reply = { jsonrpc: '2.0', id, error: a.error };
  } else {
    reply = { jsonrpc: '2.0', id, result: a.result };
  }
  if (a.pad_to) {
    reply.result = Object.assign({}, reply.result, { pad: '' });
    const base = Buffer.byteLength(JSON.stringify(reply)) + 1;
    reply.result.pad = 'p'.repeat(a.pad_to - base);
  }
  send(reply);
}

let pending = Buffer.alloc(0);
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  for (;;) {
    const lf = pending.indexOf(10);
    if (lf < 0) break;
    const line = pending.subarray(0, lf).toString('utf8');
    pending = pending.subarray(lf + 1);
    if (scenario.record) fs.appendFileSync(scenario.record, line + '\n');
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      continue;
    }
    if (msg.method && msg.id !== undefined) {
      answer(msg);
      if (scenario.deaf_after === msg.method) {
        // Reads nothing more: what is written to it stays in the pipe.
        process.stdin.pause();
        process.stdin.removeAllListeners('data');
        return;
      }
    }
  }
});
process.stdin.on('end', () => process.exit(0));
