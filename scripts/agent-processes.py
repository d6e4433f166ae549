#!/usr/bin/env python3
"""Counts the agent processes a serve daemon keeps, per session and runtime, and for how long.

  python3 scripts/agent-processes.py [--serve EXECUTABLE] [--runtime qwen_code] [--sessions 3]
      [--linger 20]

It serves a temporary workspace with one packaged runtime (--runtime: qwen_code, opencode,
kilocode or gemini, each configured as the README configures it) against the repository's
scripted model server (backend/testutil/peers/model-server), takes the runtime's lease and runs
one turn on each of --sessions sessions, then reconnects each session onto a new native session
(as after a daemon restart) and runs a turn there, waits --linger seconds, then gives the lease
back (DELETE /v1/runtime), reading after each step the processes below serve: each process tree
(its launcher and what it started), how many processes, their resident memory and their age.
--linger seconds after the last step it reads them once more. It prints one JSON object per
step. Build the daemon first (cmake --build build/release --target darovidiz); the packaged
runtimes sit beside it.
"""
import argparse
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
TOKEN = "agentProcessesTokenabcdefghijklmnopqrstuvwx"  # 43 characters


def processes():
    """pid -> (ppid, rss kB, start ticks, command line) of every process now."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open("/proc/%s/stat" % name).read()
            args = open("/proc/%s/cmdline" % name, "rb").read().replace(b"\0", b" ").decode()
            rss = 0
            for line in open("/proc/%s/status" % name):
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1])
        except OSError:
            continue
        rest = stat[stat.rfind(")") + 2:].split()
        out[int(name)] = (int(rest[1]), rss, int(rest[19]), args)
    return out


def what_of(args):
    """A process's name: its program, and the script a Node runs; `darovidiz mcp` as such."""
    words = args.split(" ")
    if " mcp " in args and "darovidiz" in words[0]:
        return "darovidiz mcp"
    name = os.path.basename(words[0])
    if name.startswith("node") and len(words) > 1:
        return "node " + os.path.basename(words[1])
    return name


def below(root):
    """The trees below root: one per direct child, each a list of (pid, rss, age s, what)."""
    procs = processes()
    ticks = os.sysconf("SC_CLK_TCK")
    uptime = float(open("/proc/uptime").read().split()[0])
    trees = []
    for pid, (ppid, _, _, _) in sorted(procs.items()):
        if ppid != root:
            continue
        tree, todo = [], [pid]
        while todo:
            p = todo.pop(0)
            _, rss, start, args = procs[p]
            tree.append({"pid": p, "rss_mib": round(rss / 1024, 1),
                         "age_s": round(uptime - start / ticks, 1), "what": what_of(args)})
            todo += [c for c, v in sorted(procs.items()) if v[0] == p]
        trees.append(tree)
    return trees


def summary(step, root):
    trees = below(root)
    return {"step": step, "agent_trees": len(trees),
            "processes": sum(len(t) for t in trees),
            "mcp": sum(1 for t in trees for p in t if p["what"] == "darovidiz mcp"),
            "rss_mib": round(sum(p["rss_mib"] for t in trees for p in t), 1),
            "trees": [[(p["what"], p["rss_mib"], p["age_s"]) for p in t] for t in trees]}


def local_provider(schema, base):
    """An OpenCode-style configuration with one OpenAI-compatible provider at base, as the README
    writes it for OpenCode and KiloCode."""
    return {"$schema": schema,
            "provider": {"local": {"npm": "@ai-sdk/openai-compatible", "name": "My endpoint",
                                   "options": {"baseURL": base + "/v1", "apiKey": "my-key"},
                                   "models": {"my-model": {"name": "My model"}}}},
            "model": "local/my-model"}


def configure(runtime, home, ws, port, serve, node):
    """Writes the runtime's configuration under home (the model server at port), as the README
    writes it; serve's flags for it."""
    base = "http://127.0.0.1:%d" % port
    here = os.path.dirname(serve)
    if runtime == "qwen_code":
        bundle = os.path.join(here, "runtime/qwen_code")
        if not os.path.exists(os.path.join(bundle, "lib/cli-entry.js")):
            raise SystemExit("no packaged Qwen bundle beside " + serve)
        os.makedirs(os.path.join(home, ".qwen"))
        with open(os.path.join(home, ".qwen/settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "openai"}},
                       "model": {"name": "stub-model"}, "tools": {"toolSearch": {"enabled": False}}},
                      f)
        with open(os.path.join(home, ".qwen/.env"), "w") as f:
            f.write("OPENAI_BASE_URL=%s/v1\nOPENAI_API_KEY=sk-local\nOPENAI_MODEL=stub-model\n" % base)
        return ["-qwen-bundle-root", bundle, "-qwen-bundle-archive",
                os.path.join(here, "runtime/qwen-code-qwen-code-0.23.4.tgz")]
    import importlib
    registration = importlib.import_module("add-registration")
    entry = {"host_id": runtime, "configured_at": 1}
    if runtime == "opencode":
        exe = os.path.join(here, "agent-runtimes/opencode/package/bin/opencode")
        cfg = os.path.join(home, ".config/opencode")
        os.makedirs(os.path.join(cfg, "node_modules"))
        with open(os.path.join(cfg, "opencode.json"), "w") as f:
            json.dump(dict(local_provider("https://opencode.ai/config.json", base),
                           autoupdate=False, share="disabled"), f)
        # Kept off the network: an empty models catalog, the plugin dependency recorded.
        os.makedirs(os.path.join(home, ".cache/opencode"))
        with open(os.path.join(home, ".cache/opencode/models.json"), "w") as f:
            f.write("{}")
        with open(os.path.join(cfg, "package-lock.json"), "w") as f:
            json.dump({"lockfileVersion": 3, "packages": {
                "": {"dependencies": {"@opencode-ai/plugin": "1.19.5"}}}}, f)
        entry.update({"version": "1.19.5", "executable": exe})
    elif runtime == "kilocode":
        exe = os.path.join(here, "agent-runtimes/kilocode/package/bin/kilo")
        os.makedirs(os.path.join(home, ".config/kilo"))
        with open(os.path.join(home, ".config/kilo/kilo.json"), "w") as f:
            json.dump(local_provider("https://app.kilo.ai/config.json", base), f)
        entry.update({"version": "7.7.7", "executable": exe})
    elif runtime == "gemini":
        root = os.path.join(here, "agent-runtimes/gemini/package")
        script = os.path.join(root, "bundle/gemini.js")
        os.makedirs(os.path.join(home, ".gemini"))
        with open(os.path.join(home, ".gemini/settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "gemini-api-key"}},
                       "model": {"name": "gemini-2.5-pro"}}, f)
        with open(os.path.join(home, ".gemini/.env"), "w") as f:
            f.write("GEMINI_API_KEY=my-key\nGOOGLE_GEMINI_BASE_URL=%s\n" % base)
        with open(os.path.join(home, ".gemini/trustedFolders.json"), "w") as f:
            json.dump({ws: "TRUST_FOLDER"}, f)
        exe = node
        entry.update({"version": "0.72.0", "executable": node, "entry": script,
                      "entry_sha256": registration.sha256(script), "module_root": root,
                      "module_tree_sha256": registration.module_tree_sha256(root)})
    else:
        raise SystemExit("unknown runtime " + runtime)
    if not os.path.isfile(exe):
        raise SystemExit("no packaged %s beside %s" % (runtime, serve))
    entry["artifact_sha256"] = registration.sha256(entry["executable"])
    store = os.path.join(home, ".vantorel-generic-acp.json")
    with open(store, "w") as f:
        json.dump({"schema_version": 1, "format": registration.FORMAT, "registrations": [entry]},
                  f)
    return ["-generic-acp-registrations", store, "-generic-acp-registrations-sha256",
            registration.sha256(store)]


class Client:
    def __init__(self, origin, host_id):
        self.netloc = urllib.parse.urlparse(origin).netloc
        self.page = {"X-Vantorel-Desktop-Token": TOKEN, "Origin": origin,
                     "Sec-Fetch-Site": "same-origin", "Sec-Fetch-Mode": "cors",
                     "Sec-Fetch-Dest": "empty", "X-Vantorel-Session-Host-Client": "dashboard-v1",
                     "X-Vantorel-Workspace-Id": "local", "X-Vantorel-Agent-Id": "dashboard-browser",
                     "X-Vantorel-Host-Id": host_id, "Content-Type": "application/json"}
        self.bridge = {"X-Vantorel-Desktop-Token": TOKEN, "Origin": origin,
                       "Sec-Fetch-Site": "same-origin", "X-Vantorel-Bridge-Client": "dashboard-v1",
                       "Content-Type": "application/json"}

    def call(self, method, path, headers, body=None, timeout=180):
        c = http.client.HTTPConnection(self.netloc, timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--serve",
                   default=os.path.join(ROOT, "build/release/backend/cmd/darovidiz/darovidiz"))
    p.add_argument("--runtime", default="qwen_code",
                   choices=["qwen_code", "opencode", "kilocode", "gemini"])
    p.add_argument("--sessions", type=int, default=3)
    p.add_argument("--linger", type=float, default=20)
    args = p.parse_args(argv[1:])
    node = os.path.join(os.path.dirname(args.serve), "runtime/node/bin/node")
    tmp = tempfile.mkdtemp(prefix="agent-processes-")
    model = daemon = None
    try:
        home, ws = os.path.join(tmp, "home"), os.path.join(tmp, "ws")
        os.makedirs(home)
        os.makedirs(ws)
        script = os.path.join(tmp, "script.json")
        with open(script, "w") as f:
            json.dump({"answers": [], "fallback": {"text": "Hello."}}, f)
        model = subprocess.Popen(
            [node, os.path.join(ROOT, "backend/testutil/peers/model-server/server.mjs"),
             "--script", script, "--record", os.path.join(tmp, "requests.jsonl")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
        port = json.loads(model.stdout.readline())["port"]
        flags = configure(args.runtime, home, ws, port, args.serve, node)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "VANTOREL_HOME": os.path.join(tmp, "state"),
               "VANTOREL_DESKTOP_TOKEN": TOKEN}
        daemon = subprocess.Popen(
            [args.serve, "serve", "-host", "127.0.0.1", "-port", "0", "-upgrade-core",
             "-runtime-workspace-root", ws, "-node-executable", node,
             "-dashboard-dist", os.path.join(ROOT, "dashboard")] + flags,
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=open(os.path.join(tmp, "serve.log"), "wb"))
        line = daemon.stdout.readline()
        if not line.startswith(b'{"status":"ready"'):
            sys.stderr.write(open(os.path.join(tmp, "serve.log")).read()[-4000:])
            raise SystemExit("serve did not start")
        client = Client(json.loads(line)["origin"], args.runtime)
        status, body = client.call("POST", "/session-host-api/v1/runtime", client.page, "{}")
        if status != 200:
            raise SystemExit("lease: %d %s" % (status, body[:300]))
        receipt = json.loads(body)["receipt"]
        page = dict(client.page, **{
            "X-Vantorel-Runtime-Lease-Id": receipt["lease_id"],
            "X-Vantorel-Runtime-Lease-Generation": str(receipt["generation"])})
        print(json.dumps(summary("leased", daemon.pid)), flush=True)
        def renew():
            # The page renews its lease (a GET of the runtime) while it works; so does this.
            status, body = client.call("GET", "/session-host-api/v1/runtime", page)
            if status != 200:
                raise SystemExit("renew: %d %s" % (status, body[:300]))

        sessions = []
        for i in range(args.sessions):
            status, body = client.call("POST", "/continuity-api/v1/sessions",
                                       dict(client.bridge, **{"Idempotency-Key": "session-%d" % i}),
                                       json.dumps({"expected_workspace_id": "local",
                                                   "expected_agent_id": "dashboard-browser"}))
            if status not in (200, 201):
                raise SystemExit("session: %d %s" % (status, body[:300]))
            session = json.loads(body)["session"]["session"]["session_id"]
            renew()
            status, body = client.call("POST", "/session-host-api/v2/sessions/%s/turns" % session,
                                       page, json.dumps({"input": "Say hello.",
                                                         "idempotency_key": "turn-%d" % i,
                                                         "expected_generation": 0}))
            if status != 200:
                raise SystemExit("turn: %d %s" % (status, body[:300]))
            generation = json.loads(body)["session"]["generation"]
            sessions.append((session, generation))
            print(json.dumps(summary("session %d turned" % (i + 1), daemon.pid)), flush=True)
        for i, (session, generation) in enumerate(sessions):
            renew()
            status, body = client.call(
                "POST", "/session-host-api/v2/sessions/%s/reconnect" % session, page,
                json.dumps({"expected_generation": generation, "idempotency_key": "reconnect-%d" % i,
                            "replace_native_session": True}))
            if status != 200:
                raise SystemExit("reconnect: %d %s" % (status, body[:300]))
            status, body = client.call(
                "POST", "/session-host-api/v2/sessions/%s/turns" % session, page,
                json.dumps({"input": "Again.", "idempotency_key": "again-%d" % i,
                            "expected_generation": json.loads(body)["generation"]}))
            if status != 200:
                raise SystemExit("turn after reconnect: %d %s" % (status, body[:300]))
        print(json.dumps(summary("sessions reconnected and turned", daemon.pid)), flush=True)
        time.sleep(args.linger)
        print(json.dumps(summary("%g s after the last turn" % args.linger, daemon.pid)),
              flush=True)
        renew()
        status, body = client.call("DELETE", "/session-host-api/v1/runtime", page)
        print(json.dumps(dict(summary("lease given back (%d)" % status, daemon.pid))), flush=True)
        time.sleep(args.linger)
        print(json.dumps(summary("%g s later" % args.linger, daemon.pid)), flush=True)
        return 0
    finally:
        if daemon is not None:
            daemon.stdin.close()
            try:
                daemon.wait(timeout=60)
            except subprocess.TimeoutExpired:
                daemon.kill()
        if model is not None:
            model.stdin.close()
            model.wait(timeout=30)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
