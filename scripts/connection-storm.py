#!/usr/bin/env python3
"""Measures how soon a serve daemon answers a new client while thousands of others connect.

  python3 scripts/connection-storm.py [--serve EXECUTABLE] [--node NODE] [--command serve|serve-dev]
      [--manifest PATH] [--storm 2500] [--processes 5]
      [--after 5] [--probes 20] [--runs 5] [--burn]

Each run starts a serve daemon on a temporary state home, then a storm: --storm keep-alive
clients (the gateway's bound is 2048), spread over --processes processes of their own, all
connecting at once, each keeping a goal-list request outstanding at every moment (the next sent
as soon as an answer is read, a connection the daemon closes opened again at once). --after
seconds into the storm, --probes new clients one after another, from a process of their own,
each time its wait for the answer's status line (200, or 503 with Retry-After), beside the
kernel's count of connections its listen queues turned away meanwhile (machine-wide), the
daemon's accept queue at its longest and the descriptors it held at most (sampled every 50 ms).
--burn runs a CPU-burning loop per core meanwhile. It prints one JSON line per run (the first
probe's wait, the median, the longest, the statuses, whether each 503 had Retry-After, how many
probes had a segment sent again, which a connection request dropped by a full listen queue
gives, and each probe's wait, status and wait for its connection alone) and a last line with every
run's longest wait. Build the release daemon first (cmake --build build/release --target darovidiz).
"""
import argparse
import http.client
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_spec = importlib.util.spec_from_file_location("stream_load",
                                               os.path.join(ROOT, "scripts/stream-load.py"))
stream_load = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stream_load)
TOKEN = stream_load.TOKEN


def raise_descriptor_limit():
    """Lifts this process's bound on descriptors to its hard bound: a storm process holds
    thousands."""
    import resource
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def storm_process():
    """One process of the storm: the connections its input names, until its input ends."""
    raise_descriptor_limit()
    spec = json.loads(sys.stdin.readline())
    stop, opened = threading.Event(), threading.Event()
    load = stream_load.Load(spec["origin"], 0)
    busy = threading.Thread(target=stream_load.busy_connections,
                            args=(load, spec["count"], spec["path"], spec["headers"], stop, opened))
    busy.start()
    sys.stdin.read()
    stop.set()
    busy.join()
    return 0


def retransmits(sock):
    """The segments the kernel sent again on sock so far (tcp_info's tcpi_total_retrans): a
    connection request the daemon's full listen queue dropped counts one."""
    import socket
    import struct
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("I", info, 100)[0] if len(info) >= 104 else -1


def probe_process():
    """New clients one after another, each on a connection of its own: each one's wait for its
    status line and fields, its status (0: no answer in 30 s), its Retry-After, its wait for the
    connection alone and the segments its connection sent again."""
    spec = json.loads(sys.stdin.read())
    out = []
    for _ in range(spec["count"]):
        began = time.monotonic()
        c = http.client.HTTPConnection(spec["netloc"], timeout=30)
        status, retry, connected, resent = 0, None, None, None
        try:
            c.connect()
            connected = round(time.monotonic() - began, 3)
            c.request("GET", spec["path"], headers=spec["headers"])
            r = c.getresponse()
            status, retry = r.status, r.getheader("Retry-After")
            resent = retransmits(c.sock)
        except Exception:
            pass
        finally:
            c.close()
        out.append([round(time.monotonic() - began, 3), status, retry, connected, resent])
    print(json.dumps(out))
    return 0


def listen_counters():
    """The kernel's counts of connections its listen queues turned away (a full accept queue
    drops the SYN, and the client tries again after 1 s, then 3 s): TcpExtListenOverflows and
    TcpExtListenDrops, machine-wide."""
    out = subprocess.run(["nstat", "-az", "TcpExtListenOverflows", "TcpExtListenDrops"],
                         stdout=subprocess.PIPE, text=True).stdout
    counts = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith("TcpExt"):
            counts[parts[0]] = int(parts[1])
    return counts


def open_files(pid):
    """How many descriptors the process holds (0 once it has gone)."""
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def descriptor_limit(pid):
    """The process's soft and hard bounds on its descriptors, as its limits file gives them."""
    try:
        for line in open("/proc/%d/limits" % pid):
            if line.startswith("Max open files"):
                return line.split()[3:5]
    except OSError:
        pass
    return None


def queue_sampler(port, pid, stop, samples, files):
    """The daemon's accept queue (connections made and not yet taken, and the queue's bound) as
    ss reads it, and the descriptors it holds, every 50 ms until stop."""
    while not stop.is_set():
        out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], stdout=subprocess.PIPE,
                             text=True).stdout.split()
        if len(out) >= 3:
            samples.append((int(out[1]), int(out[2])))
        files.append(open_files(pid))
        stop.wait(0.05)


def run_once(args):
    tmp = tempfile.mkdtemp(prefix="connection-storm-")
    daemon, storm = None, []
    try:
        home, ws = os.path.join(tmp, "home"), os.path.join(tmp, "ws")
        os.makedirs(home)
        os.makedirs(ws)
        env = {"PATH": "/usr/bin:/bin", "HOME": home, "VANTOREL_HOME": home,
               "VANTOREL_DESKTOP_TOKEN": TOKEN}
        daemon, origin = stream_load.start_serve(
            [args.serve, args.command, "-host", "127.0.0.1", "-port", "0",
             "-runtime-workspace-root", ws, "-node-executable", args.node,
             "-dashboard-dist", os.path.join(ROOT, "dashboard")]
            + (["-runtime-manifest", args.manifest] if args.manifest else []),
            env, os.path.join(tmp, "serve.log"))
        load = stream_load.Load(origin, daemon.pid)
        status, body = load.call("POST", "/continuity-api/v1/sessions",
                                 dict(load.bridge, **{"Idempotency-Key": "storm-session"}),
                                 json.dumps({"expected_workspace_id": "local",
                                             "expected_agent_id": "dashboard-browser"}))
        if status not in (200, 201):
            raise SystemExit("session: %d %s" % (status, body[:300]))
        session = json.loads(body)["session"]["session"]["session_id"]
        goals = dict(load.bridge, **{"X-Vantorel-Bridge-Session": session})
        del goals["Content-Type"]
        path = "/continuity-api/v1/goals"
        per = [args.storm // args.processes + (i < args.storm % args.processes)
               for i in range(args.processes)]
        for count in per:
            p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--storm-process"],
                                 stdin=subprocess.PIPE)
            p.stdin.write((json.dumps({"origin": load.origin, "count": count, "path": path,
                                       "headers": goals}) + "\n").encode())
            p.stdin.flush()
            storm.append(p)
        time.sleep(args.after)
        before = listen_counters()
        stop, samples, files = threading.Event(), [], []
        sampler = threading.Thread(target=queue_sampler,
                                   args=(int(load.netloc.rsplit(":", 1)[1]), daemon.pid, stop,
                                         samples, files))
        sampler.start()
        try:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe-process"],
                                 input=json.dumps({"netloc": load.netloc, "path": path,
                                                   "headers": goals,
                                                   "count": args.probes}).encode(),
                                 stdout=subprocess.PIPE, check=True).stdout
        finally:
            stop.set()
            sampler.join()
        after = listen_counters()
        probes = json.loads(out)
        return {"storm": args.storm, "burn": args.burn,
                "first_s": probes[0][0],
                "p50_s": sorted(p[0] for p in probes)[len(probes) // 2],
                "max_s": max(p[0] for p in probes),
                "statuses": sorted({p[1] for p in probes}),
                "busy_without_retry_after": sum(1 for p in probes if p[1] == 503 and not p[2]),
                "listen_overflows": {k: after.get(k, 0) - before.get(k, 0) for k in after},
                "accept_queue_max": max((q for q, _ in samples), default=None),
                "accept_queue_bound": samples[0][1] if samples else None,
                "daemon_files_max": max(files, default=None),
                "daemon_files_limit": descriptor_limit(daemon.pid),
                "resent_probes": sum(1 for p in probes if p[4]),
                "probes": [[p[0], p[1], p[3]] for p in probes]}
    finally:
        for p in storm:
            try:
                p.stdin.close()
            except OSError:
                pass
        for p in storm:
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if daemon is not None:
            stream_load.stop_serve(daemon)
        shutil.rmtree(tmp, ignore_errors=True)


def main(argv):
    if argv[1:] == ["--storm-process"]:
        return storm_process()
    if argv[1:] == ["--probe-process"]:
        return probe_process()
    p = argparse.ArgumentParser()
    p.add_argument("--serve", default=os.path.join(ROOT, "build/release/backend/cmd/darovidiz/darovidiz"))
    p.add_argument("--node", default=os.path.join(
        ROOT, "build/release/backend/cmd/darovidiz/runtime/node/bin/node"))
    # serve-dev runs a sanitizer build, whose runtime is not a packaged one.
    p.add_argument("--command", default="serve", choices=["serve", "serve-dev"])
    p.add_argument("--manifest", default="", help="a runtime manifest (serve-dev needs one)")
    p.add_argument("--storm", type=int, default=2500)
    p.add_argument("--processes", type=int, default=5)
    p.add_argument("--after", type=float, default=5)
    p.add_argument("--probes", type=int, default=20)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--burn", action="store_true")
    args = p.parse_args(argv[1:])
    burners = []
    try:
        if args.burn:
            for _ in range(os.cpu_count()):
                burners.append(subprocess.Popen(["sh", "-c", "while :; do :; done"]))
        longest = []
        for _ in range(args.runs):
            result = run_once(args)
            longest.append(result["max_s"])
            print(json.dumps(result), flush=True)
        print(json.dumps({"runs": args.runs, "max_s_by_run": longest}))
        return 0
    finally:
        for b in burners:
            b.kill()
            b.wait()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
