#!/usr/bin/env python3
"""Measures a serve daemon's request tail beside open event streams, and what closed streams give
back.

  python3 scripts/stream-load.py [--serve EXECUTABLE] [--node NODE] [--streams 200]
      [--lists 400] [--rounds 6] [--burn] [--env NAME=VALUE ...] [--bound N]

It serves a temporary workspace with the scripted ACP agent (every prompt waits for a release
file), holds one asynchronous turn and opens --streams event streams of it, holds eight synchronous
turns on other sessions, then times --lists goal lists one after another while all of them wait
(p50, p99 and the longest, in milliseconds, timed from a process of their own). After the release
it opens and closes --rounds rounds of --streams streams and reads the daemon's resident memory
after each. --burn runs a CPU-burning loop per core meanwhile; --env adds to the daemon's
environment (for example MALLOC_ARENA_MAX=120 for the C library's default arenas on this machine).
It prints one JSON line. --bound N then holds N connections each with a request outstanding at
every moment (the gateway's bound is 2048) and times 20 new clients and 20 new stream readers
beside them, from a process of their own (the longest wait for an answer's status line, and the
statuses). Build the release daemon first (cmake --build build/release --target darovidiz).
"""
import argparse
import hashlib
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
TOKEN = "streamLoadTokenabcdefghijklmnopqrstuvwxyz01"  # 43 characters


def sha256(path):
    import importlib
    return importlib.import_module("add-registration").sha256(path)


def tree(path):
    import importlib
    return importlib.import_module("add-registration").module_tree_sha256(path)


def start_serve(argv, env, log):
    """Starts a serve daemon (argv whole) with its standard error in the file log, and reads its
    readiness line: the daemon and its origin."""
    daemon = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=open(log, "wb"))
    line = daemon.stdout.readline()
    if not line.startswith(b'{"status":"ready"'):
        sys.stderr.write(open(log).read()[-4000:] + line.decode())
        stop_serve(daemon)
        raise SystemExit("serve did not start")
    return daemon, json.loads(line)["origin"]


def stop_serve(daemon):
    """Ends the daemon's input, so that it stops in order, then waits for it (killed after 30 s)."""
    daemon.stdin.close()
    try:
        daemon.wait(timeout=30)
    except subprocess.TimeoutExpired:
        daemon.kill()
        daemon.wait()


class Load:
    def __init__(self, origin, pid):
        self.origin = origin
        self.netloc = urllib.parse.urlparse(origin).netloc
        self.pid = pid
        self.page = {"X-Vantorel-Desktop-Token": TOKEN, "Origin": origin,
                     "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors",
                     "Sec-Fetch-Dest": "empty", "X-Vantorel-Session-Host-Client": "dashboard-v1",
                     "X-Vantorel-Workspace-Id": "local", "X-Vantorel-Agent-Id": "dashboard-browser",
                     "X-Vantorel-Host-Id": "opencode"}
        self.bridge = {"X-Vantorel-Desktop-Token": TOKEN, "Origin": origin,
                       "Sec-Fetch-Site": "same-origin", "X-Vantorel-Bridge-Client": "dashboard-v1",
                       "Content-Type": "application/json"}

    def call(self, method, path, headers, body=None, timeout=60):
        c = http.client.HTTPConnection(self.netloc, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        except Exception as e:  # a failed call is counted by its status
            return 0, str(e).encode()
        finally:
            c.close()

    def rss_kb(self):
        for line in open("/proc/%d/status" % self.pid):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def threads(self):
        for line in open("/proc/%d/status" % self.pid):
            if line.startswith("Threads:"):
                return int(line.split()[1])
        return 0


def busy_connections(load, count, path, headers, stop, opened):
    """count keep-alive connections, each with a request of path outstanding at every moment (the
    next sent as soon as an answer is read), until stop is set."""
    import selectors
    import socket
    host, port = load.netloc.split(":")
    request = ("GET %s HTTP/1.1\r\nHost: %s\r\n" % (path, load.netloc) +
               "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n").encode()
    sel = selectors.DefaultSelector()
    socks = []

    def start():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((host, int(port)))
        sel.register(s, selectors.EVENT_WRITE, [b"", False])
        socks.append(s)

    for _ in range(count):
        start()
    opened.set()
    while not stop.is_set():
        for key, events in sel.select(timeout=0.2):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE and not state[1]:
                try:
                    s.send(request)
                except OSError:
                    pass
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:  # closed by the daemon: open another in its place
                sel.unregister(s)
                s.close()
                socks.remove(s)
                start()
                continue
            state[0] += data
            head, sep, rest = state[0].partition(b"\r\n\r\n")
            if not sep:
                continue
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(rest) >= length:
                state[0] = rest[length:]
                try:
                    s.send(request)
                except OSError:  # the daemon closed it after the answer: opened again
                    sel.unregister(s)
                    s.close()
                    socks.remove(s)
                    start()
    for s in socks:
        s.close()


def timed_requests(netloc, path, headers, count, head_only=False, timeout=60):
    """Times count GETs of path one after another, each on a new connection, from a process of
    their own, so that the threads of this one do not hold the timer back: the milliseconds of
    each (until its answer is read whole, or with head_only its status line and fields) and the
    statuses (0: no answer)."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--time-requests"],
                         input=json.dumps({"netloc": netloc, "path": path, "headers": headers,
                                           "count": count, "head_only": head_only,
                                           "timeout": timeout}).encode(),
                         stdout=subprocess.PIPE, check=True).stdout
    result = json.loads(out)
    return result["times"], result["statuses"]


def time_requests():
    spec = json.loads(sys.stdin.read())
    times, statuses = [], []
    for _ in range(spec["count"]):
        began = time.monotonic()
        c = http.client.HTTPConnection(spec["netloc"], timeout=spec["timeout"])
        try:
            c.request("GET", spec["path"], headers=spec["headers"])
            r = c.getresponse()
            if not spec["head_only"]:
                r.read()
            status = r.status
        except Exception:
            status = 0
        finally:
            c.close()
        times.append((time.monotonic() - began) * 1000)
        statuses.append(status)
    print(json.dumps({"times": times, "statuses": statuses}))
    return 0


def stream_path(session, key):
    return "/session-host-api/v2/sessions/%s/turns/%s/events?after=0" % (session, key)


def main(argv):
    if argv[1:] == ["--time-requests"]:
        return time_requests()
    p = argparse.ArgumentParser()
    p.add_argument("--serve", default=os.path.join(ROOT, "build/release/backend/cmd/darovidiz/darovidiz"))
    p.add_argument("--node", help="the serve build's own Node (its runtime folder's, by default)")
    p.add_argument("--streams", type=int, default=200)
    p.add_argument("--lists", type=int, default=400)
    p.add_argument("--rounds", type=int, default=6)
    p.add_argument("--burn", action="store_true")
    p.add_argument("--stream-seconds", type=float, default=30,
                   help="how long each prompt streams text before it waits (0: it only waits)")
    p.add_argument("--env", action="append", default=[])
    p.add_argument("--bound", type=int, default=0,
                   help="then hold this many busy connections (2048: the gateway's bound) and "
                        "time 20 new clients, and 20 new stream readers, beside them")
    args = p.parse_args(argv[1:])
    if not args.node:
        args.node = os.path.join(os.path.dirname(args.serve), "runtime/node/bin/node")
    tmp = tempfile.mkdtemp(prefix="stream-load-")
    burners = []
    daemon = None
    try:
        home, ws = os.path.join(tmp, "home"), os.path.join(tmp, "ws")
        os.makedirs(home)
        os.makedirs(ws)
        release = os.path.join(tmp, "release")
        scenario = os.path.join(tmp, "scenario.json")
        agent_dir = os.path.join(ROOT, "backend/testutil/peers/acp-agent")
        entry = os.path.join(agent_dir, "agent.mjs")
        # The first prompt (the held turn's: its session is the agent's second, after the lease's
        # discovery session) streams a chunk of text every 20 ms for --stream-seconds, so that its
        # readers are at work as a running turn's are; then, as every later prompt, it waits for
        # the release file.
        chunk = {"notify": {"method": "session/update", "params": {
            "sessionId": "s-2", "update": {"sessionUpdate": "agent_message_chunk",
                                           "content": {"type": "text", "text": "streamed text. "}}}}}
        streaming = [chunk, {"sleepMs": 20}] * int(args.stream_seconds * 50)
        with open(scenario, "w") as f:
            json.dump({"sessionConfig": {"configOptions": [{
                "id": "model", "name": "model", "category": "model", "type": "select",
                "currentValue": "m1", "options": [{"value": "m1", "name": "m1"}]}]},
                "methods": {"initialize": {"result": {"protocolVersion": 1, "agentCapabilities": {
                    "sessionCapabilities": {"systemPrompt": {}}}}},
                    "session/new": {"echoReceipts": True},
                    "session/prompt": {"actionsByCall": [streaming + [{"awaitFile": release}],
                                                         [{"awaitFile": release}]],
                                       "result": {"stopReason": "end_turn"}}}}, f)
        registrations = os.path.join(tmp, "generic-acp.json")
        with open(registrations, "w") as f:
            json.dump({"schema_version": 1, "format": "vantorel-generic-acp-registrations-v1",
                       "registrations": [{
                           "host_id": "opencode", "version": "1.0.0", "executable": args.node,
                           "artifact_sha256": sha256(args.node), "arguments": [scenario],
                           "entry": entry, "entry_sha256": sha256(entry), "module_root": agent_dir,
                           "module_tree_sha256": tree(agent_dir), "configured_at": 1}]}, f,
                      separators=(",", ":"))
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "VANTOREL_HOME": home,
               "VANTOREL_DESKTOP_TOKEN": TOKEN}
        for e in args.env:
            name, _, value = e.partition("=")
            env[name] = value
        if args.burn:
            for _ in range(os.cpu_count()):
                burners.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        daemon, origin = start_serve(
            [args.serve, "serve", "-host", "127.0.0.1", "-port", "0",
             "-runtime-workspace-root", ws, "-node-executable", args.node,
             "-dashboard-dist", os.path.join(ROOT, "dashboard"),
             "-generic-acp-registrations", registrations,
             "-generic-acp-registrations-sha256", sha256(registrations)],
            env, os.path.join(tmp, "serve.log"))
        load = Load(origin, daemon.pid)

        def lease():  # the page's headers under a lease of the runtime (a new one once expired)
            status, body = load.call("POST", "/session-host-api/v1/runtime",
                                     dict(load.page, **{"Content-Type": "application/json"}), "{}")
            if status != 200:
                raise SystemExit("lease: %d %s" % (status, body[:300]))
            receipt = json.loads(body)["receipt"]
            return dict(load.page, **{
                "X-Vantorel-Runtime-Lease-Id": receipt["lease_id"],
                "X-Vantorel-Runtime-Lease-Generation": str(receipt["generation"])})

        page = lease()
        sessions = []
        for i in range(10):
            status, body = load.call("POST", "/continuity-api/v1/sessions",
                                     dict(load.bridge, **{"Idempotency-Key": "session-%d" % i}),
                                     json.dumps({"expected_workspace_id": "local",
                                                 "expected_agent_id": "dashboard-browser"}))
            sessions.append(json.loads(body)["session"]["session"]["session_id"])
        turns = "/session-host-api/v2/sessions/%s/turns"
        jsonpage = dict(page, **{"Content-Type": "application/json"})
        status, body = load.call("POST", turns % sessions[0],
                                 dict(jsonpage, **{"Prefer": "respond-async"}),
                                 json.dumps({"input": "hold", "idempotency_key": "held",
                                             "expected_generation": 0}))
        if status != 202:
            raise SystemExit("held turn: %d %s" % (status, body[:300]))
        opened = threading.Semaphore(0)
        lines = [0] * args.streams  # each reader's lines while the goal lists are timed
        timing = threading.Event()

        def reader(i):
            try:
                c = http.client.HTTPConnection(load.netloc, timeout=300)
                c.request("GET", stream_path(sessions[0], "held"), headers=page)
                r = c.getresponse()
                opened.release()
                while r.readline():
                    if timing.is_set():
                        lines[i] += 1
            except Exception:
                opened.release()

        def synchronous(i):
            load.call("POST", turns % sessions[i], jsonpage,
                      json.dumps({"input": "wait", "idempotency_key": "sync-%d" % i,
                                  "expected_generation": 0}), timeout=300)

        threads = [threading.Thread(target=reader, args=(i,)) for i in range(args.streams)]
        threads += [threading.Thread(target=synchronous, args=(i,)) for i in range(1, 9)]
        for t in threads:
            t.start()
        for _ in range(args.streams):
            opened.acquire(timeout=60)
        for i in range(1, 9):
            until = time.monotonic() + 60
            while time.monotonic() < until:
                if load.call("GET", (turns % sessions[i]) + "/sync-%d" % i, page)[0] == 200:
                    break
                time.sleep(0.05)
        goals = dict(load.bridge, **{"X-Vantorel-Bridge-Session": sessions[0]})
        load.call("GET", "/continuity-api/v1/goals", goals)
        timing.set()
        times, statuses = timed_requests(load.netloc, "/continuity-api/v1/goals", goals,
                                         args.lists)
        failed = sum(st != 200 for st in statuses)
        timing.clear()
        streamed = sum(lines)
        rss_held = load.rss_kb()
        open(release, "w").close()
        for t in threads:
            t.join()
        times.sort()

        # Rounds of streams opened and closed from the client's side, on a turn that waits.
        page = lease()
        jsonpage = dict(page, **{"Content-Type": "application/json"})
        status, body = load.call("POST", turns % sessions[9],
                                 dict(jsonpage, **{"Prefer": "respond-async"}),
                                 json.dumps({"input": "hold", "idempotency_key": "held-2",
                                             "expected_generation": 0}))
        os.remove(release)
        if status != 202:
            raise SystemExit("second held turn: %d %s" % (status, body[:300]))
        rss_rest = load.rss_kb()
        threads_rest = load.threads()
        rounds = []
        for _ in range(args.rounds):
            conns = []
            for _ in range(args.streams):
                c = http.client.HTTPConnection(load.netloc, timeout=120)
                c.request("GET", stream_path(sessions[9], "held-2"), headers=page)
                r = c.getresponse()
                r.readline()
                conns.append(c)
            for c in conns:
                c.sock.close()
                c.close()
            until = time.monotonic() + 60
            while load.threads() > threads_rest and time.monotonic() < until:
                time.sleep(0.05)
            time.sleep(0.5)
            rounds.append(load.rss_kb())
        bound = {}
        if args.bound:
            stop, opened = threading.Event(), threading.Event()
            busy = threading.Thread(target=busy_connections, args=(
                load, args.bound, "/continuity-api/v1/goals", goals, stop, opened))
            busy.start()
            opened.wait()
            time.sleep(3)
            for kind, path, headers in (("clients", "/continuity-api/v1/goals", goals),
                                        ("readers", stream_path(sessions[9], "held-2"), page)):
                waits, statuses = timed_requests(load.netloc, path, headers, 20, head_only=True,
                                                 timeout=30)
                bound[kind + "_max_s"] = round(max(waits) / 1000, 3)
                bound[kind + "_statuses"] = sorted(set(statuses))
                bound[kind] = [[round(w / 1000, 3), st] for w, st in zip(waits, statuses)]
            stop.set()
            busy.join()
        open(release, "w").close()
        n = len(times)
        print(json.dumps(dict({
            "env": args.env, "burn": args.burn, "lists": n, "failed": failed,
            "p50_ms": round(times[n // 2], 2), "p99_ms": round(times[min(n - 1, n * 99 // 100)], 2),
            "max_ms": round(times[-1], 2), "stream_lines": streamed, "rss_kb_held": rss_held, "rss_kb_rest": rss_rest,
            "rss_kb_rounds": rounds}, **bound)))
        return 0
    finally:
        for b in burners:
            b.kill()
            b.wait()
        if daemon is not None:
            stop_serve(daemon)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
