#!/usr/bin/env python3
"""Runs many turns on one session of a served temporary workspace and counts the refused ones.

  python3 scripts/turn-run.py [--executable DAROVIDIZ] [--turns N] [--node NODE] [--keep]

Serves a fresh state home and workspace (in a temporary folder) with `darovidiz serve`, the
scripted ACP agent (backend/testutil/peers/acp-agent) registered as the generic host "opencode"
and answering every prompt at once with one text and "end_turn". It takes a runtime lease, makes
a session through the dashboard's bridge, then posts N turns (2,000 by default) on that session
through the gateway with the page's headers, each posted right after the read of the previous
turn that shows it ended, at the session generation that read named. The lease is renewed every
20 turns as the page renews it.

It prints one line per 100 turns and at the end a JSON object: the turns posted, those refused
(any answer but 202, with their status and code, and what the same request sent again answered),
those that ended failed, those of them without a failure_classification, and the turn statuses
seen. It exits 0 when no turn was refused and none ended failed without a classification, else 1.

DAROVIDIZ defaults to the release build's daemon (build/release/backend/cmd/darovidiz/darovidiz),
whose packaged runtime folder lies beside it; NODE to that runtime's Node. --keep leaves the
temporary folder (its path printed) with serve's standard error in serve.stderr.
"""
import argparse
import http.client
import importlib.util
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT_DIR = os.path.join(ROOT, "backend", "testutil", "peers", "acp-agent")
FORMAT = "vantorel-generic-acp-registrations-v1"


def registration_tools():
    """scripts/add-registration.py as a module: its digests of a file and of a module tree."""
    spec = importlib.util.spec_from_file_location(
        "add_registration", os.path.join(ROOT, "scripts", "add-registration.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def write_agent(folder, node):
    """The agent's scenario and its registration store; the store's path and SHA-256."""
    scenario = os.path.join(folder, "agent-scenario.json")
    with open(scenario, "w") as f:
        json.dump({
            "config": {"configOptions": [{
                "id": "model", "name": "model", "category": "model", "type": "select",
                "currentValue": "m1", "options": [{"value": "m1", "name": "m1"}]}]},
            "methods": {
                "initialize": {"result": {"protocolVersion": 1, "agentCapabilities": {
                    "sessionCapabilities": {"systemPrompt": {}}}}},
                "session/prompt": {
                    "actions": [{"notify": {"method": "session/update", "params": {
                        "sessionId": "s-1", "update": {
                            "sessionUpdate": "agent_message_chunk",
                            "content": {"type": "text", "text": "Noted."}}}}}],
                    "result": {"stopReason": "end_turn"}}}}, f)
    tools = registration_tools()
    entry = os.path.join(AGENT_DIR, "agent.mjs")
    store = os.path.join(folder, "generic-acp.json")
    with open(store, "w") as f:
        json.dump({"schema_version": 1, "format": FORMAT, "registrations": [{
            "host_id": "opencode", "version": "1.0.0", "executable": node,
            "artifact_sha256": tools.sha256(node), "arguments": [scenario], "entry": entry,
            "entry_sha256": tools.sha256(entry), "module_root": AGENT_DIR,
            "module_tree_sha256": tools.module_tree_sha256(AGENT_DIR), "configured_at": 1}]}, f)
    return store, tools.sha256(store)


class Gateway:
    """The page's requests on serve's gateway, over one kept-alive connection."""

    def __init__(self, origin, token):
        self.origin = origin
        self.token = token
        host, port = origin[len("http://"):].split(":")
        self.conn = http.client.HTTPConnection(host, int(port), timeout=120)
        self.lease = None

    def request(self, method, path, body=None, headers=None):
        h = {"X-Vantorel-Desktop-Token": self.token, "Origin": self.origin,
             "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors",
             "Sec-Fetch-Dest": "empty"}
        h.update(headers or {})
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        for attempt in (0, 1):
            try:
                self.conn.request(method, path, body=data, headers=h)
                reply = self.conn.getresponse()
                text = reply.read().decode()
                break
            except (http.client.HTTPException, OSError):
                # A connection the server closed between two requests is opened again once.
                self.conn.close()
                if attempt:
                    raise
        try:
            decoded = json.loads(text) if text else None
        except ValueError:
            decoded = text
        return reply.status, decoded

    def host(self, method, path, body=None, extra=None):
        h = {"X-Vantorel-Session-Host-Client": "dashboard-v1", "X-Vantorel-Workspace-Id": "local",
             "X-Vantorel-Agent-Id": "dashboard-browser", "X-Vantorel-Host-Id": "opencode"}
        if self.lease:
            h["X-Vantorel-Runtime-Lease-Id"] = self.lease[0]
            h["X-Vantorel-Runtime-Lease-Generation"] = str(self.lease[1])
        h.update(extra or {})
        return self.request(method, "/session-host-api" + path, body, h)

    def bridge(self, method, path, body=None, key=None):
        h = {"X-Vantorel-Bridge-Client": "dashboard-v1"}
        if key:
            h["Idempotency-Key"] = key
        return self.request(method, "/continuity-api" + path, body, h)


def ended(read):
    """Whether a turn read shows the turn over."""
    if not isinstance(read, dict):
        return False
    turn = read.get("turn") or {}
    return read.get("status") in ("completed", "failed", "ambiguous") or \
        turn.get("status") in ("completed", "failed", "cancelled")


def run(args, folder):
    node = args.node or os.path.join(os.path.dirname(args.executable), "runtime", "node", "bin",
                                     "node")
    if not os.path.isfile(args.executable) or not os.path.isfile(node):
        sys.stderr.write("turn-run: no daemon at %s or no Node at %s (build the release daemon)\n"
                         % (args.executable, node))
        return 2
    if not os.path.isdir(os.path.join(AGENT_DIR, "node_modules", "@agentclientprotocol", "sdk")):
        sys.stderr.write("turn-run: no ACP agent peer (run scripts/bootstrap.sh)\n")
        return 2
    home = os.path.join(folder, "home")
    workspace = os.path.join(folder, "ws")
    os.makedirs(home)
    os.makedirs(workspace)
    store, store_sha = write_agent(folder, node)
    token = secrets.token_urlsafe(32)
    env = {"PATH": "/usr/bin:/bin", "HOME": home, "VANTOREL_HOME": home,
           "VANTOREL_DESKTOP_TOKEN": token}
    stderr = open(os.path.join(folder, "serve.stderr"), "w")
    serve = subprocess.Popen(
        [args.executable, "serve", "-host", "127.0.0.1", "-port", "0",
         "-runtime-workspace-root", workspace, "-node-executable", node,
         "-dashboard-dist", os.path.join(ROOT, "dashboard"),
         "-generic-acp-registrations", store, "-generic-acp-registrations-sha256", store_sha],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, env=env)
    try:
        ready = json.loads(serve.stdout.readline() or "{}")
        if ready.get("status") != "ready":
            sys.stderr.write("turn-run: serve did not get ready (see %s)\n" % stderr.name)
            return 2
        return turns(args, Gateway(ready["origin"], token))
    finally:
        serve.stdin.close()
        try:
            serve.wait(timeout=60)
        except subprocess.TimeoutExpired:
            serve.kill()
            serve.wait()
        stderr.close()


def take_lease(g):
    g.lease = None
    status, up = g.host("POST", "/v1/runtime", {})
    if status != 200:
        raise SystemExit("turn-run: no lease: %d %s" % (status, up))
    receipt = up.get("receipt", up)
    g.lease = (receipt["lease_id"], receipt["generation"])


def turns(args, g):
    take_lease(g)
    status, created = g.bridge("POST", "/v1/sessions", {
        "expected_workspace_id": "local", "expected_agent_id": "dashboard-browser"},
        key="turn-run-session")
    if status not in (200, 201):
        raise SystemExit("turn-run: no session: %d %s" % (status, created))
    session = created["session"]["session"]["session_id"]
    path = "/v2/sessions/%s/turns" % session
    generation = 0
    refused = []
    failed = unclassified = 0
    statuses = {}
    started = time.monotonic()
    for i in range(1, args.turns + 1):
        if i % 20 == 0:
            g.host("GET", "/v1/runtime")
        key = "turn-run-%d" % i
        body = {"input": "Say noted.", "idempotency_key": key, "expected_generation": generation}
        status, answer = g.host("POST", path, body, {"Prefer": "respond-async"})
        if status != 202:
            code = answer.get("code") if isinstance(answer, dict) else None
            again_status, again = g.host("POST", path, body, {"Prefer": "respond-async"})
            refused.append({"turn": i, "generation": generation, "status": status, "code": code,
                            "answer": answer, "sent_again": again_status,
                            "again_code": again.get("code") if isinstance(again, dict) else None})
        while True:
            status, read = g.host("GET", "%s/%s" % (path, key))
            if status != 200 or ended(read):
                break
        if status != 200 or not isinstance(read, dict):
            raise SystemExit("turn-run: turn %d reads %d %s" % (i, status, read))
        generation = read.get("session", {}).get("generation", generation)
        turn = read.get("turn") or {}
        seen = "%s/%s" % (read.get("status"), turn.get("status"))
        statuses[seen] = statuses.get(seen, 0) + 1
        if turn.get("status") == "failed":
            failed += 1
            if not turn.get("failure_classification"):
                unclassified += 1
        if i % 100 == 0:
            print("turn %d: %d refused, %d failed (%d without a classification), %.1f s"
                  % (i, len(refused), failed, unclassified, time.monotonic() - started),
                  flush=True)
    print(json.dumps({"turns": args.turns, "refused": len(refused), "refusals": refused,
                      "failed": failed, "failed_without_classification": unclassified,
                      "statuses": statuses, "seconds": round(time.monotonic() - started, 1)},
                     indent=1))
    return 0 if not refused and unclassified == 0 else 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--executable", default=os.path.join(
        ROOT, "build", "release", "backend", "cmd", "darovidiz", "darovidiz"))
    parser.add_argument("--turns", type=int, default=2000)
    parser.add_argument("--node")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args(argv[1:])
    args.executable = os.path.abspath(args.executable)
    folder = tempfile.mkdtemp(prefix="turn-run-")
    try:
        return run(args, folder)
    finally:
        if args.keep:
            print("kept %s" % folder, file=sys.stderr)
        else:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
