// A scripted OpenAI-compatible model server on loopback for the tests that run real agent
// runtimes: POST /v1/chat/completions answers from a script, streamed as server-sent events when
// the request asks for a stream, and every request is recorded.
//
//   node server.mjs --script script.json --record requests.jsonl [--port-file port.txt] [--port N]
//
// It listens on 127.0.0.1 with a port the system picks (or port N) and prints one line
// {"port":N} on standard output (and writes N to the port file). It ends when standard input
// closes, so it never outlives the test that started it.
//
// The script is a JSON object:
//   {"answers": [answer, ...], "fallback": answer}
// Each completion request takes the next answer of the list; once the list is used up, every
// further request gets the fallback (a short text when none is given). The script is read again
// at every request; once it changes, its first answer is next. An answer is one of
//   {"text": "Hello."}                              an assistant text
//   {"tool": "name", "arguments": {...}}            one call of the named tool
//   {"after_tool": answer, "before": answer}        "after_tool" when the last message of the
//                                                   request is a tool result, else "before"
//   {"offered": "name", "then": answer, "else": answer}
//                                                   "then" when the request offers that tool
//   {"status": 500, "body": "...", "headers": {...}}
//                                                   an error answer with that status (and those
//                                                   response headers, such as retry-after-ms)
//   {"stall": true}                                 headers sent, then nothing until closed
//   {"stall": "partial text"}                       in a stream: that text, then nothing until
//                                                   closed
//   {"close": "partial text"}                       some of a stream, then the socket is cut
//   {"pieces": ["Hel", "lo."]}                      streamed as exactly those pieces, one chunk
//                                                   each (the text is their join when whole);
//                                                   with "piece_ms": N, N milliseconds apart
//   {"tool": ..., "pieces": [...]}                  in a stream: those pieces of text, then the
//                                                   call (a model that writes before it calls)
//   {"text": "Hello.", "hold_midway": "name"}       streamed: the first half of the text, then
//                                                   the stream waits (a turn caught streaming)
//                                                   until the test releases that name (below),
//                                                   then the rest
// An answer may add "usage": {"prompt_tokens":N,"completion_tokens":M}.
//
// The same script answers the Gemini API's generate and stream-generate calls under /v1beta/
// (below).
//
// Faults held under the test's control (the block "Held faults" below):
//   {"hold": "name", "then": answer}                the request waits, its response not begun,
//                                                   until the test releases that name; then it is
//                                                   answered with "then" (when the client is
//                                                   still there)
// POST /control/release with {"hold": "name"} releases every request waiting under that name and
// answers {"released": N}; GET /control/holds answers {"waiting": {"name": N, ...}} (requests
// whose client went away are no longer counted). A release finds only the requests waiting when
// it comes; a later request under the same name waits again.
//
// Each request is appended to the record file as one JSON line:
//   {"path": "/v1/chat/completions", "body": <the request body>, "answer": <index or "fallback">,
//    "at_ms": <when it arrived, milliseconds since the epoch>}
import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";

function argument(name) {
  const at = process.argv.indexOf(name);
  return at >= 0 ? process.argv[at + 1] : undefined;
}

const scriptPath = argument("--script");
const recordPath = argument("--record");
const portFile = argument("--port-file");
const fixedPort = Number(argument("--port") ?? 0);
if (!scriptPath || !recordPath) {
  process.stderr.write("usage: server.mjs --script FILE --record FILE [--port-file FILE] [--port N]\n");
  process.exit(2);
}

let next = 0;
const sockets = new Set();

let scriptText = "";
function loadScript() {
  // Read on every request, so a test may change the script between turns; a changed script
  // starts again from its first answer.
  const text = readFileSync(scriptPath, "utf8");
  if (text !== scriptText) {
    scriptText = text;
    next = 0;
  }
  const script = JSON.parse(text);
  return { answers: script.answers ?? [], fallback: script.fallback ?? { text: "OK." } };
}

function takeAnswer() {
  const { answers, fallback } = loadScript();
  if (next < answers.length) return { answer: answers[next], index: next++ };
  return { answer: fallback, index: "fallback" };
}

function lastIsToolResult(body) {
  const messages = Array.isArray(body?.messages) ? body.messages : [];
  return messages.length > 0 && messages[messages.length - 1]?.role === "tool";
}

function offers(body, name) {
  const tools = Array.isArray(body?.tools) ? body.tools : [];
  return tools.some((t) => t?.function?.name === name);
}

function resolve(answer, body) {
  if (answer && (answer.after_tool !== undefined || answer.before !== undefined)) {
    return resolve(lastIsToolResult(body) ? answer.after_tool : answer.before, body);
  }
  if (answer && answer.offered !== undefined) {
    return resolve(offers(body, answer.offered) ? answer.then : answer.else, body);
  }
  return answer ?? { text: "OK." };
}

// ---- Held faults: requests that wait until the test releases them ---------------------------
const held = new Map();  // name -> Set of {release, gone}

function hold(name, res, go) {
  const waiting = held.get(name) ?? new Set();
  held.set(name, waiting);
  const entry = { release: go };
  waiting.add(entry);
  // A client that gives up (its own time-out, a cancel) is no longer waiting.
  res.on("close", () => waiting.delete(entry));
}

function release(name) {
  const waiting = held.get(name) ?? new Set();
  held.delete(name);
  for (const entry of waiting) entry.release();
  return waiting.size;
}

function waitingCounts() {
  const out = {};
  for (const [name, waiting] of held) if (waiting.size > 0) out[name] = waiting.size;
  return out;
}

function control(req, res, path, raw) {
  res.setHeader("content-type", "application/json");
  if (req.method === "GET" && path === "/control/holds") {
    res.end(JSON.stringify({ waiting: waitingCounts() }));
    return;
  }
  let name;
  try {
    name = JSON.parse(raw).hold;
  } catch {
    name = undefined;
  }
  if (req.method !== "POST" || path !== "/control/release" || typeof name !== "string") {
    res.writeHead(400);
    res.end(JSON.stringify({ error: { message: "unknown control request" } }));
    return;
  }
  res.end(JSON.stringify({ released: release(name) }));
}
// ---- end of held faults ------------------------------------------------------------------

function usageOf(answer) {
  const prompt = answer.usage?.prompt_tokens ?? 11;
  const completion = answer.usage?.completion_tokens ?? 7;
  return { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
}

let calls = 0;
function chunk(model, delta, finish) {
  return {
    id: "chatcmpl-scripted",
    object: "chat.completion.chunk",
    created: Math.floor(Date.now() / 1000),
    model,
    choices: [{ index: 0, delta, finish_reason: finish ?? null }],
  };
}

function toolCall(answer) {
  calls += 1;
  return {
    id: `call_scripted_${calls}`,
    type: "function",
    function: { name: answer.tool, arguments: JSON.stringify(answer.arguments ?? {}) },
  };
}

function stream(res, body, answer) {
  const model = body.model ?? "stub-model";
  res.writeHead(200, {
    "content-type": "text/event-stream",
    "cache-control": "no-cache",
    connection: "keep-alive",
  });
  const send = (v) => res.write(`data: ${JSON.stringify(v)}\n\n`);
  if (answer.stall) {
    // Headers only (or some text first); the client gives up or the test ends.
    if (typeof answer.stall === "string") {
      send(chunk(model, { role: "assistant", content: answer.stall }));
    }
    return;
  }
  if (answer.close !== undefined) {
    send(chunk(model, { role: "assistant", content: String(answer.close) }));
    res.socket.destroy();
    return;
  }
  if (answer.tool) {
    const call = toolCall(answer);
    if (Array.isArray(answer.pieces)) {
      send(chunk(model, { role: "assistant", content: "" }));
      for (const piece of answer.pieces) send(chunk(model, { content: String(piece) }));
      send(chunk(model, { tool_calls: [{ index: 0, ...call }] }));
    } else {
      send(chunk(model, { role: "assistant", content: null, tool_calls: [{ index: 0, ...call }] }));
    }
    send(chunk(model, {}, "tool_calls"));
  } else if (Array.isArray(answer.pieces)) {
    send(chunk(model, { role: "assistant", content: "" }));
    const pieces = answer.pieces.map(String);
    const gap = Number(answer.piece_ms ?? 0);
    const end = () => {
      if (res.destroyed) return;
      send(chunk(model, {}, "stop"));
      send({ ...chunk(model, {}), choices: [], usage: usageOf(answer) });
      res.end("data: [DONE]\n\n");
    };
    if (!(gap > 0)) {
      for (const piece of pieces) send(chunk(model, { content: piece }));
      end();
      return;
    }
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      if (at >= pieces.length) return end();
      send(chunk(model, { content: pieces[at++] }));
      setTimeout(next, gap);
    };
    next();
    return;
  } else {
    const text = String(answer.text ?? "");
    send(chunk(model, { role: "assistant", content: "" }));
    // Two pieces, so the client sees a real stream.
    const half = Math.ceil(text.length / 2);
    const finish = () => {
      if (text.slice(half)) send(chunk(model, { content: text.slice(half) }));
      send(chunk(model, {}, "stop"));
      send({ ...chunk(model, {}), choices: [], usage: usageOf(answer) });
      res.end("data: [DONE]\n\n");
    };
    if (text.slice(0, half)) send(chunk(model, { content: text.slice(0, half) }));
    if (answer.hold_midway !== undefined) {
      hold(String(answer.hold_midway), res, () => {
        if (!res.destroyed) finish();
      });
      return;
    }
    finish();
    return;
  }
  send({ ...chunk(model, {}), choices: [], usage: usageOf(answer) });
  res.end("data: [DONE]\n\n");
}

function whole(res, body, answer) {
  if (answer.stall) return;
  if (answer.close !== undefined) {
    res.socket.destroy();
    return;
  }
  const message = answer.tool
    ? { role: "assistant", content: null, tool_calls: [toolCall(answer)] }
    : { role: "assistant", content: Array.isArray(answer.pieces) ? answer.pieces.join("") : String(answer.text ?? "") };
  res.writeHead(200, { "content-type": "application/json" });
  res.end(
    JSON.stringify({
      id: "chatcmpl-scripted",
      object: "chat.completion",
      created: Math.floor(Date.now() / 1000),
      model: body.model ?? "stub-model",
      choices: [{ index: 0, message, finish_reason: answer.tool ? "tool_calls" : "stop" }],
      usage: usageOf(answer),
    }),
  );
}

// The Gemini API face, for runtimes that speak it (Gemini CLI with its base URL here):
//   POST /v1beta/models/MODEL:generateContent          one whole answer
//   POST /v1beta/models/MODEL:streamGenerateContent    the answer as server-sent events
//   POST /v1beta/models/MODEL:countTokens              a token count
//   GET  /v1beta/models                                the one stub model
// answering from the same script: a text is a text part, a tool a functionCall part; "after_tool"
// reads a functionResponse part as the last content, "offered" a function declaration. Faults
// (status, stall, close) and held faults act as above. Each request is recorded with its path
// and body.
function geminiIsToolResult(body) {
  const contents = Array.isArray(body?.contents) ? body.contents : [];
  const parts = contents.length > 0 ? contents[contents.length - 1]?.parts : undefined;
  return Array.isArray(parts) && parts.some((p) => p?.functionResponse !== undefined);
}

function geminiOffers(body, name) {
  const tools = Array.isArray(body?.tools) ? body.tools : [];
  return tools.some(
    (t) => Array.isArray(t?.functionDeclarations) && t.functionDeclarations.some((f) => f?.name === name),
  );
}

function geminiResolve(answer, body) {
  if (answer && (answer.after_tool !== undefined || answer.before !== undefined)) {
    return geminiResolve(geminiIsToolResult(body) ? answer.after_tool : answer.before, body);
  }
  if (answer && answer.offered !== undefined) {
    return geminiResolve(geminiOffers(body, answer.offered) ? answer.then : answer.else, body);
  }
  return answer ?? { text: "OK." };
}

function geminiResponse(model, parts, finish, answer) {
  const u = usageOf(answer);
  return {
    candidates: [{ content: { role: "model", parts }, ...(finish ? { finishReason: finish } : {}), index: 0 }],
    usageMetadata: {
      promptTokenCount: u.prompt_tokens,
      candidatesTokenCount: u.completion_tokens,
      totalTokenCount: u.total_tokens,
    },
    modelVersion: model,
  };
}

function geminiFace(req, res, path, raw) {
  if (req.method === "GET" && /\/models\/?$/.test(path)) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ models: [{ name: "models/stub-model", displayName: "Stub model" }] }));
    return;
  }
  const call = /\/models\/([^/:]+):(generateContent|streamGenerateContent|countTokens)$/.exec(path);
  let body;
  try {
    body = JSON.parse(raw);
  } catch {
    body = undefined;
  }
  if (req.method !== "POST" || !call || body === undefined) {
    res.writeHead(call ? 400 : 404, { "content-type": "application/json" });
    res.end(JSON.stringify({ error: { code: call ? 400 : 404, message: "not served" } }));
    return;
  }
  const [, model, method] = call;
  if (method === "countTokens") {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ totalTokens: 11 }));
    return;
  }
  const { answer: scripted, index } = takeAnswer();
  appendFileSync(recordPath, JSON.stringify({ path, body, answer: index, at_ms: Date.now() }) + "\n");
  geminiRespond(res, body, model, method, geminiResolve(scripted, body));
}

function geminiRespond(res, body, model, method, answer) {
  if (answer.hold !== undefined) {
    hold(String(answer.hold), res, () => {
      if (!res.destroyed) geminiRespond(res, body, model, method, geminiResolve(answer.then, body));
    });
    return;
  }
  if (answer.status !== undefined) {
    res.writeHead(answer.status, { ...(answer.headers ?? {}), "content-type": "application/json" });
    res.end(answer.body ?? JSON.stringify({ error: { code: answer.status, message: "scripted failure" } }));
    return;
  }
  const parts = answer.tool
    ? [{ functionCall: { name: answer.tool, args: answer.arguments ?? {} } }]
    : [{ text: String(answer.text ?? "") }];
  if (method === "generateContent") {
    if (answer.stall) return;
    if (answer.close !== undefined) {
      res.socket.destroy();
      return;
    }
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(geminiResponse(model, parts, "STOP", answer)));
    return;
  }
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (v) => res.write(`data: ${JSON.stringify(v)}\r\n\r\n`);
  if (answer.stall) return;
  if (answer.close !== undefined) {
    send(geminiResponse(model, [{ text: String(answer.close) }], undefined, answer));
    res.socket.destroy();
    return;
  }
  if (answer.tool) {
    send(geminiResponse(model, parts, "STOP", answer));
  } else {
    // Two pieces, so the client sees a real stream.
    const text = parts[0].text;
    const half = Math.ceil(text.length / 2);
    send(geminiResponse(model, [{ text: text.slice(0, half) }], undefined, answer));
    send(geminiResponse(model, [{ text: text.slice(half) }], "STOP", answer));
  }
  res.end();
}

const server = createServer((req, res) => {
  let raw = "";
  req.setEncoding("utf8");
  req.on("data", (d) => (raw += d));
  req.on("end", () => {
    const path = (req.url ?? "").split("?")[0];
    if (path.startsWith("/v1beta/")) return geminiFace(req, res, path, raw);
    if (path.startsWith("/control/")) {
      control(req, res, path, raw);
      return;
    }
    if (req.method === "GET" && path.endsWith("/models")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: [{ id: "stub-model", object: "model" }] }));
      return;
    }
    if (req.method !== "POST" || !path.endsWith("/chat/completions")) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "not found" } }));
      return;
    }
    let body;
    try {
      body = JSON.parse(raw);
    } catch {
      res.writeHead(400, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "malformed request" } }));
      return;
    }
    const { answer: scripted, index } = takeAnswer();
    const answer = resolve(scripted, body);
    appendFileSync(recordPath, JSON.stringify({ path, body, answer: index, at_ms: Date.now() }) + "\n");
    respond(req, res, body, answer);
  });
});

function respond(req, res, body, answer) {
  if (answer.hold !== undefined) {
    hold(String(answer.hold), res, () => {
      if (!res.destroyed) respond(req, res, body, resolve(answer.then, body));
    });
    return;
  }
  if (answer.status !== undefined) {
    res.writeHead(answer.status, { ...(answer.headers ?? {}), "content-type": "application/json" });
    res.end(answer.body ?? JSON.stringify({ error: { message: "scripted failure" } }));
    return;
  }
  if (body.stream) stream(res, body, answer);
  else whole(res, body, answer);
}

server.on("connection", (socket) => {
  sockets.add(socket);
  socket.on("close", () => sockets.delete(socket));
});

server.on("error", (e) => {
  process.stderr.write(`model server: ${e.message}\n`);
  process.exit(1);
});
server.listen(fixedPort, "127.0.0.1", () => {
  const { port } = server.address();
  if (portFile) writeFileSync(portFile, String(port));
  process.stdout.write(JSON.stringify({ port }) + "\n");
});

function stop() {
  for (const s of sockets) s.destroy();
  server.close(() => process.exit(0));
}
process.stdin.on("end", stop);
process.stdin.on("close", stop);
process.stdin.resume();
process.on("SIGTERM", stop);
