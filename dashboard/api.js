// The gateway as the page reaches it: the desktop token from the tab's session storage and the
// headers the gateway requires of its dashboard page, nothing else.

import { refusalWords } from "./words.js";

export const kWorkspace = "local";
export const kAgent = "dashboard-browser";

// A failed fetch: nothing answered (the daemon stopped, or is on another port).
export class Unavailable extends Error {
  constructor() {
    super("Daemon unavailable");
  }
}

export function token() {
  return window.sessionStorage.getItem("desktopToken") || "";
}

export function newKey(prefix) {
  return prefix + "-" + window.crypto.randomUUID();
}

// The headers of the session host's routes for host, under lease when one is held.
export function hostHeaders(host, lease) {
  const headers = {
    "X-Vantorel-Desktop-Token": token(),
    "X-Vantorel-Session-Host-Client": "dashboard-v1",
    "X-Vantorel-Workspace-Id": kWorkspace,
    "X-Vantorel-Agent-Id": kAgent,
    "X-Vantorel-Host-Id": host,
  };
  if (lease) {
    headers["X-Vantorel-Runtime-Lease-Id"] = lease.lease_id;
    headers["X-Vantorel-Runtime-Lease-Generation"] = String(lease.generation);
  }
  return headers;
}

// The headers of the continuity bridge for session (none before there is one).
export function bridgeHeaders(session, key) {
  const headers = {
    "X-Vantorel-Desktop-Token": token(),
    "X-Vantorel-Bridge-Client": "dashboard-v1",
  };
  if (session) headers["X-Vantorel-Bridge-Session"] = session;
  if (key) headers["Idempotency-Key"] = key;
  return headers;
}

// The status and JSON body of a request; throws Unavailable when nothing answered.
export async function call(path, method, headers, body) {
  const options = { method: method, headers: Object.assign({}, headers), credentials: "same-origin" };
  if (body !== undefined) {
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch (err) {
    throw new Unavailable();
  }
  let parsed = {};
  try {
    parsed = await response.json();
  } catch (err) {
    parsed = {};
  }
  return { status: response.status, body: parsed || {} };
}

export function ok(answer) {
  return answer.status >= 200 && answer.status < 300;
}

// The daemon's refusal in words (words.js): never its code or status number.
export function refusal(answer) {
  return refusalWords(answer);
}

export function bridge(path, method, session, body, key) {
  const full = body === undefined ? undefined
    : Object.assign({ expected_workspace_id: kWorkspace, expected_agent_id: kAgent }, body);
  return call("/continuity-api" + path, method, bridgeHeaders(session, key), full);
}

// Whether the daemon keeps no record of session (its bridge knows no session by that id).
export async function sessionGone(session) {
  const record = await bridge("/v1/sessions/" + encodeURIComponent(session), "GET", "");
  return record.status === 404;
}

export function turnPath(turn) {
  return "/v2/sessions/" + encodeURIComponent(turn.session) + "/turns/" +
    encodeURIComponent(turn.key);
}

export function questionsPath(session) {
  return "/v2/sessions/" + encodeURIComponent(session) + "/questions";
}

export function host(path, method, hostId, lease, body, extra) {
  return call("/session-host-api" + path, method,
              Object.assign(hostHeaders(hostId, lease), extra || {}), body);
}

// Reads a server-sent event stream at path to its end, calling onEvent(name, data, id) per event;
// returns normally at the stream's end, throws Unavailable when the connection failed.
export async function readEvents(path, headers, onEvent, signal) {
  let response;
  try {
    response = await fetch(path, { headers: headers, credentials: "same-origin", signal: signal });
  } catch (err) {
    if (signal && signal.aborted) return { status: 0 };
    throw new Unavailable();
  }
  if (response.status !== 200) {
    let parsed = {};
    try {
      parsed = await response.json();
    } catch (err) {
      parsed = {};
    }
    return { status: response.status, body: parsed };
  }
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = "";
  for (;;) {
    let chunk;
    try {
      chunk = await reader.read();
    } catch (err) {
      if (signal && signal.aborted) return { status: 0 };
      throw new Unavailable();
    }
    if (chunk.done) break;
    buffer += decoder.decode(chunk.value, { stream: true }).replace(/\r\n?/g, "\n");
    let end;
    while ((end = buffer.indexOf("\n\n")) >= 0) {
      const block = buffer.slice(0, end);
      buffer = buffer.slice(end + 2);
      let name = "message";
      let id = "";
      const data = [];
      block.split("\n").forEach((line) => {
        if (line.startsWith(":")) return;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") name = value;
        else if (field === "data") data.push(value);
        else if (field === "id") id = value;
      });
      if (data.length === 0) continue;
      let parsed = null;
      try {
        parsed = JSON.parse(data.join("\n"));
      } catch (err) {
        parsed = null;
      }
      onEvent(name, parsed, id);
    }
  }
  return { status: 200 };
}
