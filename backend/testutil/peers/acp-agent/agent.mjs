// A scripted ACP agent for the tests of the agent connection, built on the official ACP SDK.
//
//   node agent.mjs <scenario.json> [arguments...]
//   node agent.mjs [arguments...] <scenario.json>
//
// The scenario is the first argument when it names a .json file, else the last one (so a route
// may put its own ACP arguments first).
//
// The scenario says what the agent answers, sends, delays or breaks:
//
// {
//   "record": "/tmp/x/record.jsonl",   // every line received on stdin, and events, as JSON lines
//   "start": [actions],                // run once when the agent starts
//   "methods": {                       // by method name; a method not listed answers {}
//     "initialize": {
//       "actions": [actions],          // run before answering
//       "actionsByCall": [[actions], ...],  // or: those of the first, second, ... call (the last
//                                      // list runs for every later call)
//       "result": {...},               // the result (default: a small capability)
//       "results": [{...}, ...],       // or: the results of the first, second, ... call (the
//                                      // last one answers every later call)
//       "rawResult": "1.0",            // or: the result's JSON text written as is
//       "error": {"code": -32000, "message": "..."},  // or: an error reply
//       "errorCalls": n,               // with error: only the first n calls answer it, the
//                                      // later ones answer as if it were absent
//       "rawError": "null",            // or: the error member's JSON text written as is
//       "noAnswer": true,              // or: never answer
//       "afterActions": [actions],     // the result written raw first, then these run (frames
//                                      // the agent sends after it answered)
//       "byServer": {"vantorel": [{...}, ...]},  // or (for a readiness preflight): answers by
//                                      // the request's server ("vantorel" when it names none),
//                                      // one per call of that server, the last repeating; each
//                                      // is {"sessionId", "server", "status":"ready",
//                                      // "code":"mcp_ready"} built from the request with the
//                                      // entry's members over it, its "drop" member left out;
//                                      // an entry {"error": {...}} is an error reply
//       "rulesFromDirectories": {...}, // or (for a Devin rules listing): {"rules": [...]} with
//                                      // one always-on workspace row per .devin/global_rules.md
//                                      // in the additionalDirectories of the latest
//                                      // session/new, the object's members over each row
//                                      // ("drop": a member left out, "repeat": n rows each,
//                                      // "extra": more rows after them)
//       "echoReceipts": true,          // the result's _meta acknowledges the request's _meta:
//                                      // vantorelFrameworkInstructions and vantorelDirectBinding
//                                      // come back without text and with "applied": true; a
//                                      // vantorelCodexComputerRoute request as its receipt
//                                      // {schemaVersion, provider, sessionId, configSha256,
//                                      // applied: true}, a vantorelMcpRefresh request as
//                                      // {schemaVersion, transport, sessionId, applied: true}
//                                      // (sessionId the result's, else the request's)
//       "receipts": {"vantorelMcpRefresh": {...members over it, "drop": member}},
//                                      // with echoReceipts: members over a receipt, or "omit":
//                                      // true to leave it out
//       "withSessionId": true,         // the result (from result or results) gets the
//                                      // request's sessionId as its "sessionId"
//       "byParam": {"member": "cursor", "answers": {"": {...}, "c2": {...}}},
//                                      // or: the answer named by the request's member (absent:
//                                      // ""), {} for any other; an answer {"error": {...}} is an
//                                      // error reply
//       "history": {                   // or: a page of an update history, by the request's
//         "updates": [...],            // "offset" and "limit": {updates, totalCount, hasMore};
//         "repeat": {"count": n, "update": {...}},  // n copies of one update after them;
//         "appendAfterCalls": k, "append": [...]    // after the k-th call these are appended
//       }
//     }
//   },
//   "config": {                        // the session's configuration table: session/new (with no
//     "configOptions": [...],          // result of its own) answers {"sessionId":"s-1", ...table};
//     "modes": {...},                  // session/set_config_option sets the row's currentValue and
//     "result": {...}                  // answers the whole table; "result": more members of the
//   },                                 // session/new answer
//   "sessionConfig": {                 // or: a table per session: session/new answers "s-1",
//     "configOptions": [...],          // "s-2", ... each with a fresh copy of this table, and
//     "byModel": {"b": [rows]},        // session/set_config_option acts on the table of its
//     "result": {...}                  // (more members of every session/new answer)
//   },                                 // sessionId; selecting the "model" row to a value with
//                                      // rows under "byModel" swaps every row named in any
//                                      // "byModel" entry for that value's rows (after the
//                                      // model row); session/close and session/delete forget
//                                      // the table (recorded as {"closed": id, "method"});
//   "closeErrors": {"s-2": {...}},     // with sessionConfig: the error reply of closing a session
//   "configCalls": [                   // per set_config_option call, in order (later calls plain):
//     {"drop": "effort"},              // the answer leaves out that row, or "modes"
//     {"rows": [rows]},                // the table's rows become these (after the selection)
//     {"echo": false}, {"echo": {...}} // a Claude explicit-model request's _meta echo (by
//                                      // default the request's own) left out, or with these
//                                      // members over it
//     {"error": {...}}, {"noAnswer": true}, {"actions": [actions]}
//   ]
// }
//
// Actions, run in order: {"sleepMs": n}; {"awaitFile": "/path"} (waits until the file exists); {"stdout": "text"} (one raw line on stdout, beside the
// SDK's frames); {"stdoutBytes": n} (one line of n letters "x", no JSON); {"stderr": "text"}
// (written as is on stderr); {"notify": {"method",
// "params"}, "repeat": n} through the SDK (n times, default once); {"awaitNotification":
// "session/cancel"} (waits until a notification of that method has arrived); {"memoryOrigin":
// {"nativeThreadId", "nativeTurnId", ...more members, "drop": member}} (the request's memory origin
// reported back as "_vantorel/codexTurnStarted" with its sessionId and requestId); {"editUpdate":
// {"update", "sessionId", "origin": {"nativeThreadId", "nativeTurnId", ...more members, "drop":
// member, "meta": more _meta members}, "turnStarted": bool}} (with turnStarted, first the
// native turn start of the same ids, written raw too; then a session/update whose params' _meta holds the prompt's
// structured edit origin, written raw); {"request": {"method", "params"}} through the SDK (its answer
// is recorded as {"answer": ...}); {"awaitAnswers": n} (waits until n of the agent's requests have
// been answered, counting errors); {"grandchild": true} (a /bin/sleep in the agent's group, its
// pid recorded as {"grandchild": pid}; with "stdout" in place of true it holds the agent's
// standard output); {"stopReading": true} (stdin is no longer read, recorded as {"stoppedReading": true});
// {"spawnMcpServers": true} (the request's mcpServers started as an agent starts them, each
// recorded as {"mcpServer": name, "pid": pid}); {"recordEnv": true}; {"recordPid": true} (recorded as {"pid": pid}); {"recordArgv": true}; {"recordPromptFiles": true} (each
// file a prompt's text block references by a JSON last line with a "path", as found on disk:
// recorded as {"promptFile": {"path", "mode", "dirMode", "size", "sha256"}} or {"promptFile":
// {"path", "missing": true}}) (the arguments other than the scenario); {"exit": code}; {"ignoreSigterm": true}. It records {"ready": true} once connected.
import * as acp from "@agentclientprotocol/sdk";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { appendFileSync, existsSync, lstatSync, readFileSync } from "node:fs";
import { dirname } from "node:path";

const scenarioFirst = (process.argv[2] ?? "").endsWith(".json");
const scenarioPath = scenarioFirst ? process.argv[2] : process.argv[process.argv.length - 1];
const otherArguments = scenarioFirst ? process.argv.slice(3) : process.argv.slice(2, -1);
const scenario = JSON.parse(readFileSync(scenarioPath, "utf8"));
const methods = scenario.methods ?? {};
const calls = {};  // answered calls by method

function record(entry) {
  if (scenario.record) appendFileSync(scenario.record, JSON.stringify(entry) + "\n");
}

function writeRaw(line) {
  return new Promise((resolve) => process.stdout.write(line + "\n", resolve));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let stdinReader = null;

// Notifications received and not yet awaited, by method, and the waiters for each: every wait
// takes one arrival.
const notified = {};
const notificationWaiters = {};
function notificationArrived(method) {
  if ((notified[method] ?? 0) > 0) {
    notified[method] -= 1;
    return Promise.resolve();
  }
  return new Promise((resolve) => (notificationWaiters[method] ??= []).push(resolve));
}
function noteNotification(method) {
  const waiter = (notificationWaiters[method] ?? []).shift();
  if (waiter) waiter();
  else notified[method] = (notified[method] ?? 0) + 1;
}

// Answers (or errors) the agent's own requests received so far, and the waiters for a count.
let answers = 0;
const answerWaiters = [];
function answerArrived() {
  answers += 1;
  for (const w of answerWaiters.splice(0)) {
    if (answers >= w.n) w.resolve();
    else answerWaiters.push(w);
  }
}
function answersReached(n) {
  if (answers >= n) return Promise.resolve();
  return new Promise((resolve) => answerWaiters.push({ n, resolve }));
}

async function run(actions, client, params) {
  for (const a of actions ?? []) {
    if (a.sleepMs !== undefined) await sleep(a.sleepMs);
    if (a.awaitFile !== undefined) while (!existsSync(a.awaitFile)) await sleep(10);
    if (a.stdout !== undefined) await writeRaw(a.stdout);
    if (a.stdoutBytes !== undefined) await writeRaw("x".repeat(a.stdoutBytes));
    if (a.stderr !== undefined) await new Promise((resolve) => process.stderr.write(a.stderr, resolve));
    if (a.awaitNotification !== undefined) await notificationArrived(a.awaitNotification);
    if (a.memoryOrigin) {
      const { drop, ...rest } = a.memoryOrigin;
      const report = {
        schemaVersion: 1,
        sessionId: params?.sessionId,
        requestId: params?._meta?.vantorelMemoryOrigin?.requestId ?? "",
        ...rest,
      };
      if (drop) delete report[drop];
      await client.notify("_vantorel/codexTurnStarted", report);
    }
    if (a.editUpdate) {
      // A session/update marked with the prompt's structured edit origin, written raw so that
      // the _meta of the params goes out exactly as scripted.
      const { drop, meta, ...members } = a.editUpdate.origin ?? {};
      const origin = {
        schemaVersion: 1,
        transport: "successful_structured_edit_v1",
        requestId: params?._meta?.vantorelEditOrigin?.requestId ?? "",
        ...members,
      };
      if (drop) delete origin[drop];
      if (a.editUpdate.turnStarted) {
        await writeRaw(JSON.stringify({
          jsonrpc: "2.0",
          method: "_vantorel/codexTurnStarted",
          params: {
            schemaVersion: 1,
            sessionId: params?.sessionId,
            requestId: params?._meta?.vantorelMemoryOrigin?.requestId ?? "",
            nativeThreadId: members.nativeThreadId,
            nativeTurnId: members.nativeTurnId,
          },
        }));
      }
      await writeRaw(JSON.stringify({
        jsonrpc: "2.0",
        method: "session/update",
        params: {
          sessionId: a.editUpdate.sessionId ?? params?.sessionId,
          update: a.editUpdate.update,
          _meta: { vantorelEditOrigin: origin, ...(meta ?? {}) },
        },
      }));
    }
    if (a.notify) {
      for (let i = 0; i < (a.repeat ?? 1); ++i) await client.notify(a.notify.method, a.notify.params);
    }
    if (a.request) {
      client.request(a.request.method, a.request.params).then(
        (answer) => {
          record({ answer });
          answerArrived();
        },
        (error) => {
          record({ answerError: { code: error.code, message: error.message } });
          answerArrived();
        },
      );
    }
    if (a.awaitAnswers !== undefined) await answersReached(a.awaitAnswers);
    if (a.grandchild) {
      // "stdout": the grandchild holds the agent's standard output open past the agent's end.
      const child = spawn("/bin/sleep", ["300"],
                          { stdio: a.grandchild === "stdout" ? ["ignore", "inherit", "ignore"] : "ignore" });
      record({ grandchild: child.pid });
    }
    if (a.spawnMcpServers) {
      // As an agent starts a session's stdio MCP servers: its own environment with the
      // server's entries over it. Each stays until the agent ends.
      for (const server of params?.mcpServers ?? []) {
        if (!server.command) continue;
        const env = { ...process.env };
        for (const e of server.env ?? []) env[e.name] = e.value;
        const child = spawn(server.command, server.args ?? [], {
          env, stdio: ["pipe", "ignore", "ignore"] });
        child.on("error", () => {});
        record({ mcpServer: server.name, pid: child.pid });
      }
    }
    if (a.stopReading && stdinReader) stdinReader.stop();
    if (a.recordEnv) record({ env: process.env });
    if (a.recordPid) record({ pid: process.pid });
    if (a.recordPromptFiles) {
      for (const block of params?.prompt ?? []) {
        if (block.type !== "text") continue;
        let ref;
        try {
          ref = JSON.parse(block.text.slice(block.text.lastIndexOf("\n") + 1));
        } catch {
          continue;
        }
        if (typeof ref?.path !== "string") continue;
        try {
          const st = lstatSync(ref.path);
          record({
            promptFile: {
              path: ref.path,
              mode: st.mode & 0o777,
              dirMode: lstatSync(dirname(ref.path)).mode & 0o777,
              size: st.size,
              sha256: createHash("sha256").update(readFileSync(ref.path)).digest("hex"),
            },
          });
        } catch {
          record({ promptFile: { path: ref.path, missing: true } });
        }
      }
    }
    if (a.recordArgv) record({ argv: otherArguments });
    if (a.ignoreSigterm) process.on("SIGTERM", () => record({ sigterm: true }));
    if (a.exit !== undefined) process.exit(a.exit);
  }
}

const defaultResults = {
  initialize: {
    protocolVersion: 1,
    agentCapabilities: { loadSession: false },
    agentInfo: { name: "scripted-agent", version: "1.0.0" },
    authMethods: [],
  },
  "session/new": { sessionId: "s-1" },
};

const table = scenario.config ? structuredClone(scenario.config) : null;
let configCall = 0;

// The tables of sessionConfig, by session id.
const sessionTables = {};
let sessionsMade = 0;
function newSessionTable() {
  const { byModel, result, ...initial } = scenario.sessionConfig;
  const id = `s-${++sessionsMade}`;
  sessionTables[id] = structuredClone(initial);
  return { ...(result ?? {}), sessionId: id, ...snapshotOf(sessionTables[id]) };
}
function snapshotOf(t, drop) {
  const out = { configOptions: (t.configOptions ?? []).filter((r) => r.id !== drop) };
  if (t.modes && drop !== "modes") out.modes = t.modes;
  return out;
}
// The rows of a session table after its model row was set to value.
function switchModel(t, value) {
  const byModel = scenario.sessionConfig.byModel ?? {};
  if (byModel[value] === undefined) return;
  const named = new Set(Object.values(byModel).flat().map((r) => r.id));
  const rows = [];
  for (const r of t.configOptions ?? []) {
    if (named.has(r.id)) continue;
    rows.push(r);
    if (r.id === "model") rows.push(...structuredClone(byModel[value]));
  }
  t.configOptions = rows;
}

function tableSnapshot(drop) {
  const out = { configOptions: (table.configOptions ?? []).filter((r) => r.id !== drop) };
  if (table.modes && drop !== "modes") out.modes = table.modes;
  return out;
}

async function answerConfig(params, client) {
  const call = (scenario.configCalls ?? [])[configCall++] ?? {};
  await run(call.actions, client);
  if (call.noAnswer) return new Promise(() => {});
  if (call.error) throw new acp.RequestError(call.error.code, call.error.message, call.error.data);
  const t = scenario.sessionConfig ? sessionTables[params?.sessionId] : table;
  if (!t) throw new acp.RequestError(-32602, "unknown session");
  const row = (t.configOptions ?? []).find((r) => r.id === params?.configId);
  if (row) row.currentValue = params.value;
  if (scenario.sessionConfig && params?.configId === "model") switchModel(t, params.value);
  if (call.rows) t.configOptions = structuredClone(call.rows);
  const out = snapshotOf(t, call.drop);
  // A Claude explicit-model request is echoed in the answer's _meta unless the call says
  // otherwise: "echo": false leaves it out, an object's members go over it.
  const asked = params?._meta?.vantorel_claude_explicit_model_v1;
  if (asked && call.echo !== false) {
    out._meta = { vantorel_claude_explicit_model_v1: { ...asked, ...(call.echo ?? {}) } };
  }
  return out;
}

// The receipts of what the request's _meta asked for, added to the result's _meta.
function withReceipts(result, params, overrides) {
  const asked = params?._meta ?? {};
  const meta = { ...(result?._meta ?? {}) };
  const framework = asked.vantorelFrameworkInstructions;
  if (framework) {
    const { text, ...rest } = framework;
    meta.vantorelFrameworkInstructions = { ...rest, applied: true };
  }
  if (asked.vantorelDirectBinding) {
    meta.vantorelDirectBinding = { ...asked.vantorelDirectBinding, applied: true };
  }
  const sessionId = result?.sessionId ?? params?.sessionId;
  const route = asked.vantorelCodexComputerRoute;
  if (route) {
    meta.vantorelCodexComputerRoute = {
      schemaVersion: 1,
      provider: route.provider,
      sessionId,
      configSha256: createHash("sha256").update(JSON.stringify(route)).digest("hex"),
      applied: true,
    };
  }
  if (asked.vantorelMcpRefresh) {
    meta.vantorelMcpRefresh = {
      schemaVersion: 1,
      transport: asked.vantorelMcpRefresh.transport,
      sessionId,
      applied: true,
    };
  }
  for (const [name, change] of Object.entries(overrides ?? {})) {
    if (meta[name] === undefined) continue;
    const { drop, omit, ...over } = change;
    if (omit) {
      delete meta[name];
      continue;
    }
    meta[name] = { ...meta[name], ...over };
    if (drop) delete meta[name][drop];
  }
  return { ...(result ?? {}), _meta: meta };
}

// Answers one request by the scenario; resolves to the result, or never for noAnswer and raw
// answers (those are written directly).
async function answer(method, requestId, params, client) {
  const spec = methods[method] ?? {};
  const tabled = table || scenario.sessionConfig;
  if (tabled && method === "session/set_config_option" && methods[method] === undefined) {
    return answerConfig(params, client);
  }
  if (scenario.sessionConfig && (method === "session/close" || method === "session/delete")) {
    await run(spec.actions, client, params);
    const failure = spec.error ?? scenario.closeErrors?.[params?.sessionId];
    if (failure) throw new acp.RequestError(failure.code, failure.message, failure.data);
    record({ closed: params?.sessionId, method });
    delete sessionTables[params?.sessionId];
    return {};
  }
  let result = await answerSpec(spec, method, requestId, client, params);
  if (spec.withSessionId) result = { ...(result ?? {}), sessionId: params?.sessionId };
  const answered = spec.echoReceipts ? withReceipts(result, params, spec.receipts) : result;
  if (!spec.afterActions) return answered;
  await writeRaw(JSON.stringify({ jsonrpc: "2.0", id: requestId, result: answered }));
  await run(spec.afterActions, client, params);
  return new Promise(() => {});
}

const actionCalls = {};  // calls by method, for actionsByCall
const errorCalls = {};  // calls by method, for errorCalls

// The additional directories the latest session/new named.
let sessionDirectories = [];

function devinRules(spec) {
  const { drop, repeat, extra, ...over } = spec;
  const rows = [];
  for (const dir of sessionDirectories) {
    const path = `${dir}/.devin/global_rules.md`;
    if (!existsSync(path)) continue;
    const row = {
      name: "global_rules",
      path,
      provider: "devin",
      trigger: "always_on",
      scope: "workspace",
      userInvocable: false,
      ...over,
    };
    if (drop) delete row[drop];
    for (let i = 0; i < (repeat ?? 1); i++) rows.push(row);
  }
  return { rules: [...rows, ...(extra ?? [])] };
}

async function answerSpec(spec, method, requestId, client, params) {
  if (method === "session/new") sessionDirectories = params?.additionalDirectories ?? [];
  await run(spec.actions, client, params);
  if (Array.isArray(spec.actionsByCall) && spec.actionsByCall.length > 0) {
    const n = (actionCalls[method] = (actionCalls[method] ?? 0) + 1);
    await run(spec.actionsByCall[Math.min(n, spec.actionsByCall.length) - 1], client, params);
  }
  if (spec.noAnswer) return new Promise(() => {});
  if (spec.rawResult !== undefined || spec.rawError !== undefined) {
    const member =
      spec.rawResult !== undefined ? `"result":${spec.rawResult}` : `"error":${spec.rawError}`;
    await writeRaw(`{"jsonrpc":"2.0","id":${JSON.stringify(requestId)},${member}}`);
    return new Promise(() => {});
  }
  if (spec.error) {
    const n = (errorCalls[method] = (errorCalls[method] ?? 0) + 1);
    if (spec.errorCalls === undefined || n <= spec.errorCalls) {
      throw new acp.RequestError(spec.error.code, spec.error.message, spec.error.data);
    }
  }
  if (spec.rulesFromDirectories) return devinRules(spec.rulesFromDirectories);
  if (spec.byServer) {
    const server = params?.server ?? "vantorel";
    const list = spec.byServer[server] ?? [{}];
    const key = `${method}\0${server}`;
    const n = (calls[key] = (calls[key] ?? 0) + 1);
    const { drop, error, ...over } = list[Math.min(n, list.length) - 1] ?? {};
    if (error) throw new acp.RequestError(error.code, error.message, error.data);
    const built = { sessionId: params?.sessionId, server, status: "ready", code: "mcp_ready", ...over };
    if (drop) delete built[drop];
    return built;
  }
  if (spec.byParam) {
    const value = params?.[spec.byParam.member] ?? "";
    const found = spec.byParam.answers?.[String(value)] ?? {};
    if (found.error) throw new acp.RequestError(found.error.code, found.error.message);
    return found;
  }
  if (spec.history) return historyPage(spec.history, method, params);
  if (Array.isArray(spec.results) && spec.results.length > 0) {
    const n = (calls[method] = (calls[method] ?? 0) + 1);
    return spec.results[Math.min(n, spec.results.length) - 1];
  }
  if (spec.result !== undefined) return spec.result;
  if (table && method === "session/new") {
    return { ...(table.result ?? {}), sessionId: "s-1", ...tableSnapshot() };
  }
  if (scenario.sessionConfig && method === "session/new") return newSessionTable();
  return defaultResults[method] ?? {};
}

// One page of a scripted update history.
function historyPage(history, method, params) {
  const n = (calls[method] = (calls[method] ?? 0) + 1);
  let updates = [...(history.updates ?? [])];
  for (let i = 0; i < (history.repeat?.count ?? 0); i++) updates.push(history.repeat.update);
  if (history.appendAfterCalls !== undefined && n > history.appendAfterCalls) {
    updates = updates.concat(history.append ?? []);
  }
  const offset = params?.offset ?? 0;
  const page = updates.slice(offset, offset + (params?.limit ?? 0));
  return {
    updates: page,
    totalCount: updates.length,
    hasMore: offset + page.length < updates.length,
  };
}

// Standard input, tapped: each line is recorded before the SDK reads it.
function tappedInput() {
  let controller;
  let buffered = "";
  const stream = new ReadableStream({
    start(c) {
      controller = c;
    },
  });
  const encoder = new TextEncoder();
  const onData = (chunk) => {
    buffered += chunk.toString("utf8");
    let nl;
    while ((nl = buffered.indexOf("\n")) >= 0) {
      const line = buffered.slice(0, nl);
      buffered = buffered.slice(nl + 1);
      record({ received: line });
      controller.enqueue(encoder.encode(line + "\n"));
    }
  };
  process.stdin.on("data", onData);
  process.stdin.on("end", () => {
    record({ stdinEnded: true });
    controller.close();
  });
  stdinReader = {
    stop() {
      process.stdin.off("data", onData);
      process.stdin.pause();
      // pause() alone lets the stream go on filling its buffer from the pipe for a while; stop
      // reading the pipe itself, so that what the other side writes stays there.
      process.stdin._handle?.readStop?.();
      setInterval(() => {}, 1 << 30);  // a paused input alone would let the agent exit
      record({ stoppedReading: true });
    },
  };
  return stream;
}

const output = new WritableStream({
  write(chunk) {
    return new Promise((resolve) => process.stdout.write(chunk, resolve));
  },
});

const app = acp.agent({ name: "scripted-agent" });
let connectionClient = null;
app.onConnect((connection) => {
  connectionClient = connection.client;
  record({ ready: true });
  run(scenario.start, connection.client).catch((e) => record({ startError: String(e) }));
});
app.onRequest("initialize", (ctx) => answer("initialize", ctx.requestId, ctx.params, ctx.client));
app.onRequest("*", (ctx) => answer(ctx.method, ctx.requestId, ctx.params, ctx.client));
app.onNotification("*", (ctx) => {
  record({ notification: ctx.method, params: ctx.params });
  noteNotification(ctx.method);
});
app.connect(acp.ndJsonStream(output, tappedInput()));
