#!/usr/bin/env python3
"""The daemon's descriptor bound, through a real serve on the packaged runtime.

  python3 descriptor_limits_test.py DAROVIDIZ_EXECUTABLE SOURCE_DIR

1. The processes serve starts begin with the descriptor bound serve itself was given, not the one
   it lifted for its own connections: serve is started with a soft bound of 1024 under a hard one
   of 4096, a runtime connection starts the Qwen Code agent, and the limits file of every child
   of serve, read while it runs, says 1024 and 4096 (serve's own says 4096).
2. Out of descriptors, every request is answered busy, never as a fault: serve is started with a
   bound of 256, kept-alive connections fill what it has left until a new one is told busy, and
   then the requests sent on the connections it holds (a goal list, a goal command, a runtime
   connection, a session list) are each answered, 2xx or 503 with Retry-After, never 500; a
   503 of the store names the shortage. Once connections are closed the daemon answers again.
   A sanitizer build cannot take part 2: its own checks open a pipe as they run and stop the
   program when none can be had, so part 2 runs on DAROVIDIZ_TEST_SERVE_EXECUTABLE when that
   names a build without them, and is said to be left out otherwise.
"""
import json
import os
import resource
import secrets
import shutil
import socket
import subprocess
import sys
import tempfile

SHORTAGE = "no file descriptor free"


class Serve:
    def __init__(self, exe, source, tmp, soft, hard, name):
        self.home = os.path.join(tmp, name, "home")
        self.workspace = os.path.join(tmp, name, "workspace")
        os.makedirs(self.home)
        os.makedirs(self.workspace)
        self.token = secrets.token_urlsafe(32)
        node = os.path.join(os.path.dirname(exe), "runtime", "node", "bin", "node")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "VANTOREL_HOME": os.path.join(self.home, ".vantorel"),
               "VANTOREL_DESKTOP_TOKEN": self.token, "LANG": "C.UTF-8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"):
            if k in os.environ:
                env[k] = os.environ[k]

        def bound():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

        self.err = tempfile.TemporaryFile("w+")
        self.p = subprocess.Popen(
            [exe, "serve", "-host", "127.0.0.1", "-port", "0", "-upgrade-core",
             "-runtime-workspace-root", self.workspace, "-node-executable", node,
             "-dashboard-dist", os.path.join(source, "dashboard")],
            env=env, cwd=self.workspace, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.err, text=True, preexec_fn=bound)
        while True:
            line = self.p.stdout.readline()
            if not line:
                raise AssertionError("serve never became ready: " + self.stderr())
            try:
                ready = json.loads(line)
            except ValueError:
                continue
            if ready.get("status") == "ready":
                self.origin = ready["origin"]
                break
        self.netloc = self.origin[len("http://"):]
        host, port = self.netloc.rsplit(":", 1)
        self.address = (host, int(port))
        self.page = ("Host: %s\r\nX-Vantorel-Desktop-Token: %s\r\nOrigin: %s\r\n"
                     "Sec-Fetch-Site: same-origin\r\n" % (self.netloc, self.token, self.origin))

    def stderr(self):
        self.err.seek(0)
        return self.err.read()[-3000:]

    def stop(self):
        self.p.stdin.close()
        status = self.p.wait()
        self.p.stdout.close()
        return status

    def bridge(self):
        return self.page + ("X-Vantorel-Bridge-Client: dashboard-v1\r\n"
                            "X-Vantorel-Bridge-Session: limits-session\r\n"
                            "Content-Type: application/json\r\n")

    def host_api(self):
        return self.page + ("Content-Type: application/json\r\n"
                            "X-Vantorel-Session-Host-Client: dashboard-v1\r\n"
                            "X-Vantorel-Workspace-Id: local\r\nX-Vantorel-Agent-Id: dashboard-browser\r\n"
                            "X-Vantorel-Host-Id: qwen_code\r\n")

    def connect_runtime(self):
        return "POST /session-host-api/v1/runtime HTTP/1.1\r\n" + self.host_api() + \
            "Content-Length: 2\r\n\r\n{}"


class Answer:
    def __init__(self, raw):
        self.raw = raw
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        self.status = int(lines[0].split()[1]) if lines[0].startswith("HTTP/1.1 ") else 0
        self.headers = {}
        for l in lines[1:]:
            k, _, v = l.partition(":")
            self.headers[k.strip().lower()] = v.strip()

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return {}


def ask(sock, request, timeout=300):
    """Sends request on sock and reads one answer (by its Content-Length); None when the
    connection ended first."""
    sock.settimeout(timeout)
    sock.sendall(request.encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return Answer(data) if data else None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for l in head.split(b"\r\n"):
        if l.lower().startswith(b"content-length:"):
            length = int(l.split(b":", 1)[1])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return Answer(head + b"\r\n\r\n" + rest)


def limits(pid):
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                return line.split()[3:5]
    return None


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def sanitized(exe):
    """Whether exe was built with the sanitizers (their runtime's name is in it)."""
    with open(exe, "rb") as f:
        while True:
            block = f.read(1 << 24)
            if not block:
                return False
            if b"AddressSanitizer" in block:
                return True


def children_begin_with_the_given_bound(exe, source, tmp, failures):
    s = Serve(exe, source, tmp, 1024, 4096, "children")
    try:
        own = limits(s.p.pid)
        if own != ["4096", "4096"]:
            failures.append("serve's own bound is %r, not lifted to 4096" % own)
        with socket.create_connection(s.address) as c:
            answer = ask(c, s.connect_runtime())
            if answer is None or answer.status != 200:
                failures.append("the runtime connection: %r" % (answer and answer.raw[:400]))
                return
            # The agent it started runs: its limits file, and every other child's, while they run.
            kids = children(s.p.pid)
            if not kids:
                failures.append("serve started no process for the runtime")
            for kid in kids:
                got = limits(kid)
                if got is not None and got != ["1024", "4096"]:
                    failures.append("child %d of serve began with %r, not 1024 and 4096" %
                                    (kid, got))
    finally:
        status = s.stop()
        if status != 0:
            failures.append("serve ended with status %d: %s" % (status, s.stderr()))


def out_of_descriptors_is_busy(exe, source, tmp, failures):
    s = Serve(exe, source, tmp, 256, 256, "shortage")
    held = []
    try:
        # Kept-alive connections take what descriptors the daemon has left, until a new one is
        # told busy by the accept loop.
        while True:
            c = socket.create_connection(s.address)
            answer = ask(c, "GET /health HTTP/1.1\r\n" + s.page + "\r\n", timeout=60)
            if answer is None or answer.status != 200:
                c.close()
                if answer is None or answer.status != 503 or "retry-after" not in answer.headers:
                    failures.append("a new connection at the bound: %r" %
                                    (answer and answer.raw[:300]))
                break
            held.append(c)
            if len(held) > 400:
                failures.append("the daemon never ran out of descriptors")
                return
        goal = json.dumps({"expected_workspace_id": "local",
                           "expected_agent_id": "dashboard-browser", "title": "Ship it",
                           "description": "Ship the release", "criteria": ["Tests pass"],
                           "constraints": [], "tags": []})
        requests = [
            ("goal list", "GET /continuity-api/v1/goals HTTP/1.1\r\n" + s.bridge() + "\r\n"),
            ("goal command", "POST /continuity-api/v1/commands/start_goal HTTP/1.1\r\n" +
             s.bridge() + "Idempotency-Key: limits-goal-1\r\nContent-Length: %d\r\n\r\n%s" %
             (len(goal), goal)),
            ("runtime connection", s.connect_runtime()),
            ("session list", "GET /session-host-api/v2/sessions HTTP/1.1\r\n" + s.host_api() +
             "\r\n"),
        ]
        shortage = 0
        for i, (label, request) in enumerate(requests):
            answer = ask(held[i], request)
            if answer is None:
                failures.append("%s out of descriptors: no answer (the daemon: %s)" %
                                (label, s.stderr()))
                return
            if answer.status == 503:
                if "retry-after" not in answer.headers:
                    failures.append("%s: 503 without Retry-After: %r" % (label, answer.raw[:400]))
                if SHORTAGE in answer.json().get("detail", ""):
                    shortage += 1
            elif not 200 <= answer.status < 300:
                failures.append("%s out of descriptors: %r" % (label, answer.raw[:400]))
        if shortage == 0:
            failures.append("no answer named the shortage: the requests met none")
        # Descriptors back: the daemon answers again.
        for c in held[len(requests):]:
            c.close()
        del held[len(requests):]
        with socket.create_connection(s.address) as c:
            answer = ask(c, requests[0][1])
            if answer is None or answer.status != 200:
                failures.append("a goal list once descriptors were free again: %r" %
                                (answer and answer.raw[:400]))
    finally:
        for c in held:
            c.close()
        status = s.stop()
        if status != 0:
            failures.append("serve ended with status %d: %s" % (status, s.stderr()))


def main(argv):
    exe, source = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    if hard != resource.RLIM_INFINITY and hard < 4096:
        print("descriptor limits: left out, the hard bound here is %d" % hard)
        return 0
    tmp = tempfile.mkdtemp(prefix="descriptor-limits-")
    failures = []
    try:
        children_begin_with_the_given_bound(exe, source, tmp, failures)
        plain = exe
        if sanitized(plain):
            plain = os.environ.get("DAROVIDIZ_TEST_SERVE_EXECUTABLE", "")
            if plain and sanitized(plain):
                plain = ""
        if plain:
            out_of_descriptors_is_busy(plain, source, tmp, failures)
        else:
            print("descriptor limits: out of descriptors left out (a sanitizer build; set "
                  "DAROVIDIZ_TEST_SERVE_EXECUTABLE to a release build to run it)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    if failures:
        return 1
    print("descriptor limits: every case holds")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
