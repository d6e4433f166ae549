#!/usr/bin/env python3
"""Runs the README's shell examples as printed, in order, in one bash session.

  python3 scripts/readme-check.py [README]

Every fenced block of README.md is run, top to bottom, in one bash process (so the variables a
block sets are there for the next), as a user runs them: from a folder of their own that is not
the checkout (a temporary workspace, which `scripts/run.sh` then serves), with DAROVIDIZ naming
the checkout as the README asks the reader to, under a HOME of its own (the README writes
~/.qwen, ~/.config/opencode and the other runtimes' files into settings of the user's own that
this HOME holds already: the user's members must be there unchanged when the blocks have run), with the loopback model server
listening at the endpoint the README names (127.0.0.1:8000). A block fails the check when one of
its commands fails (the session runs under `set -euo pipefail`) or its output lacks what its
comments expect; the check fails too when the blocks leave a file in the checkout's top folder,
or anything in the workspace: it is a git repository here, whose `git status` must show nothing
once the blocks have run, and no file under it may hold a desktop token the daemons took.
An invisible comment right before a block tells how it is run:

  <!-- readme-check: skip -->         a set-up command the test command has already run (the
                                      release build of `bash scripts/run.sh` is made here first)
  <!-- readme-check: daemon -->       the block's last command starts the daemon in the
                                      foreground: it runs in the background with its input held
                                      open, as a terminal of its own would run it; the check waits
                                      for its readiness line and stops it before the next daemon
  <!-- readme-check: background LOG -->
                                      the block starts the daemon in the background itself, with
                                      its output in LOG (a path, or a variable the block sets):
                                      the running daemon is stopped first, LOG's readiness line
                                      waited for, and LOG must be private to the user (0600)
  <!-- readme-check: restart -->      the block is what a user runs after restarting the daemon:
                                      the running daemon is stopped and started again the way the
                                      last daemon block started it, from the same shell, and must
                                      come up on another port; the block then runs in the shell
                                      the blocks before it left (with "printed", the new run's
                                      origin and token are what it names)
  <!-- readme-check: stopped LOG -->  the block stops the background daemon: LOG must end with the
                                      script's line that the daemon has stopped with status 0
  <!-- readme-check: served HOST... -->
                                      once the block's daemon is ready, each HOST reads as served
                                      (GET /session-host-api/v1/runtime/served)
  <!-- readme-check: turns HOST... -->
                                      once the block's daemon is ready (and after "served"), a
                                      turn on each HOST completes, sent as the README's turn
                                      lines send one (a lease, a new Core session, the turn,
                                      its read once it has ended)
  <!-- readme-check: printed -->      the block sets ORIGIN and TOKEN from what the daemon
                                      printed: its "PORT" and "..." are the running daemon's
  <!-- readme-check: expect TEXT -->  the block's output holds TEXT (one comment per text)

The model server answers every request with the same text. Daemons, the model server and their
children are stopped (by their process ids) when the check ends.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DIRECTIVE = re.compile(r"^<!--\s*readme-check:\s*(.*?)\s*-->\s*$")
MODEL_TEXT = "Hello from the model server."
MODEL_PORT = 8000
# A bound for the daemon to print its readiness line: a loaded machine is slow, a hung daemon is
# not waited for forever.
READY_SECONDS = 900


def blocks(text):
    """The fenced blocks in order: (directives, body, line number)."""
    out, pending, lines = [], [], text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        m = DIRECTIVE.match(line.strip())
        if m:
            pending.append(m.group(1))
        elif line.startswith("```"):
            start = i + 1
            body = []
            i += 1
            while i < len(lines) and not lines[i].startswith("```"):
                body.append(lines[i])
                i += 1
            out.append((pending, "\n".join(body), start))
            pending = []
        elif line.strip():
            pending = [] if not line.startswith("<!--") else pending
        i += 1
    return out


def last_command(body):
    """The block split before its last command (which may go on over lines ending in \\)."""
    lines = body.rstrip("\n").split("\n")
    start = len(lines) - 1
    while start > 0 and lines[start - 1].endswith("\\"):
        start -= 1
    return "\n".join(lines[:start]), "\n".join(lines[start:])


HELPERS = r"""
readme_stop_daemons() {
  python3 "$READMECHECK_TOOL" stop $$
}
readme_wait_ready() {
  python3 "$READMECHECK_TOOL" ready "$1" > "$READMECHECK_DIR/printed"
  READMECHECK_PREVIOUS_ORIGIN=${READMECHECK_ORIGIN:-}
  READMECHECK_ORIGIN=$(sed -n 1p "$READMECHECK_DIR/printed")
  READMECHECK_TOKEN=$(sed -n 2p "$READMECHECK_DIR/printed")
  [ -n "$READMECHECK_TOKEN" ] || READMECHECK_TOKEN=${VANTOREL_DESKTOP_TOKEN:-}
  printf '%s\n' "$READMECHECK_TOKEN" >> "$READMECHECK_DIR/tokens"
}
readme_same_port() {
  if [ "$READMECHECK_ORIGIN" != "$READMECHECK_PREVIOUS_ORIGIN" ]; then
    echo "readme-check: the restarted daemon came up on $READMECHECK_ORIGIN, not on its free port of $READMECHECK_PREVIOUS_ORIGIN" >&2
    return 1
  fi
}
readme_private() {
  if [ "$(stat -c %a "$1")" != 600 ]; then
    echo "readme-check: $1 is mode $(stat -c %a "$1"), not 0600" >&2
    return 1
  fi
}
readme_wait_stopped() {
  python3 "$READMECHECK_TOOL" stopped "$1"
}
readme_served() {
  python3 "$READMECHECK_TOOL" served "$READMECHECK_ORIGIN" "$READMECHECK_TOKEN" "$@"
}
readme_turns() {
  python3 "$READMECHECK_TOOL" turns "$READMECHECK_ORIGIN" "$READMECHECK_TOKEN" "$@"
}
readme_keep_token() {
  printf '%s\n' "${VANTOREL_DESKTOP_TOKEN:-}" >> "$READMECHECK_DIR/tokens"
  readme_stop_daemons
}
"""


def script(items, logs):
    """The bash session: the blocks in order, each block's output in its own log."""
    out = ["set -euo pipefail", HELPERS, "trap readme_keep_token EXIT"]
    start = None  # how the last daemon was started, for a restart: the commands before it
    for n, (directives, body, line) in enumerate(items):
        words = [d.split(None, 1) for d in directives]
        kinds = {w[0]: (w[1] if len(w) > 1 else "") for w in words}
        log = os.path.join(logs, "block-%02d.log" % n)
        out.append("echo 'readme-check: block %d (line %d)' >&2" % (n, line))
        out.append("READMECHECK_BLOCK=%d" % n)
        if "skip" in kinds:
            continue
        served = ["readme_served %s" % kinds["served"]] if kinds.get("served") else []
        if kinds.get("turns"):
            served.append("readme_turns %s" % kinds["turns"])
        if "restart" in kinds:
            # The user stops the daemon and starts it again as they did, in its own terminal.
            if start is None:
                out.append("echo 'readme-check: a restart before any daemon' >&2; false")
                continue
            out.append("readme_stop_daemons")
            out.extend(start(os.path.join(logs, "daemon-%02d.log" % n)))
            out.append("readme_same_port")
        if "printed" in kinds:
            body = body.replace("http://127.0.0.1:PORT", '"$READMECHECK_ORIGIN"')
            body = re.sub(r"\bTOKEN=\.\.\.", 'TOKEN="$READMECHECK_TOKEN"', body)
        if "daemon" in kinds:
            before, command = last_command(body)
            out.append("{\n%s\n} > %s 2>&1" % (before or ":", log))
            out.append("readme_stop_daemons")
            start = lambda daemon_log, command=command: [
                "sleep infinity | %s > %s 2>&1 &" % (command, daemon_log),
                "readme_wait_ready %s" % daemon_log]
            out.extend(start(os.path.join(logs, "daemon-%02d.log" % n)))
            out.extend(served)
            continue
        if "background" in kinds:
            out.append("readme_stop_daemons")
            out.append("{\n%s\n} > %s 2>&1" % (body, log))
            out.append('readme_wait_ready "%s"' % kinds["background"])
            out.append('readme_private "%s"' % kinds["background"])
            start = lambda daemon_log, body=body, log=log, path=kinds["background"]: [
                "{\n%s\n} >> %s 2>&1" % (body, log), 'readme_wait_ready "%s"' % path]
            out.extend(served)
            continue
        out.append("{\n%s\n} > %s 2>&1" % (body, log))
        if "stopped" in kinds:
            out.append('readme_wait_stopped "%s"' % kinds["stopped"])
    return "\n".join(out) + "\n"


def children_of(pid):
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
            parent[int(name)] = int(stat[stat.rfind(")") + 2:].split()[1])
        except (OSError, ValueError, IndexError):
            pass
    below, frontier = [], [pid]
    while frontier:
        p = frontier.pop()
        for c, pp in parent.items():
            if pp == p and c not in below:
                below.append(c)
                frontier.append(c)
    return below


def argv_of(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")
    except OSError:
        return []


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except OSError:
        return False


def stop(root_pid):
    """Stops the daemons below root_pid in order (terminate), then what fed their input."""
    daemons = [p for p in children_of(root_pid)
               if len(argv_of(p)) > 1 and os.path.basename(argv_of(p)[0]) == b"darovidiz" and
               argv_of(p)[1] == b"serve"]
    for p in daemons:
        try:
            os.kill(p, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + 120
    while any(alive(p) for p in daemons) and time.monotonic() < deadline:
        time.sleep(0.2)
    for p in children_of(root_pid):
        if argv_of(p)[:2] == [b"sleep", b"infinity"]:
            try:
                os.kill(p, signal.SIGTERM)
            except ProcessLookupError:
                pass
    # The runs of scripts/run.sh end with their daemon; give them the moment.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and any(
            os.path.basename(argv_of(p)[0]) in (b"darovidiz",) for p in children_of(root_pid)
            if argv_of(p)):
        time.sleep(0.2)


def ready(log):
    """The origin and the printed token (or an empty line) once log holds the readiness line."""
    deadline = time.monotonic() + READY_SECONDS
    while time.monotonic() < deadline:
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        origin = token = ""
        for line in text.splitlines():
            m = re.match(r"^run: desktop token \(send it as X-Vantorel-Desktop-Token\): (\S+)$",
                         line)
            if m:
                token = m.group(1)
            if line.startswith("{"):
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if isinstance(record, dict) and record.get("status") == "ready":
                    origin = record.get("origin", "")
        if origin:
            print(origin)
            print(token)
            return 0
        if "startup failed" in text:
            break
        time.sleep(0.5)
    sys.stderr.write("readme-check: no readiness line in %s:\n%s\n" % (log, text[-4000:]))
    return 1


def stopped(log):
    """Whether log ends, within a bound, with the script's line that the daemon stopped in order."""
    deadline = time.monotonic() + 120
    text = ""
    while time.monotonic() < deadline:
        text = open(log, errors="replace").read() if os.path.exists(log) else ""
        if "run: the daemon has stopped (exit status 0)" in text:
            return 0
        time.sleep(0.5)
    sys.stderr.write("readme-check: the daemon of %s did not stop in order:\n%s\n" %
                     (log, text[-3000:]))
    return 1


def served(origin, token, hosts):
    """Whether the daemon at origin serves each host, as the page asks it."""
    missing = []
    for host in hosts:
        answer = subprocess.run(
            ["curl", "-sS", "-H", "X-Vantorel-Desktop-Token: " + token, "-H", "Origin: " + origin,
             "-H", "Sec-Fetch-Site: same-origin", "-H", "X-Vantorel-Session-Host-Client: dashboard-v1",
             "-H", "X-Vantorel-Workspace-Id: local", "-H", "X-Vantorel-Agent-Id: dashboard-browser",
             "-H", "X-Vantorel-Host-Id: " + host, origin + "/session-host-api/v1/runtime/served"],
            stdout=subprocess.PIPE, text=True)
        try:
            ok = json.loads(answer.stdout).get("served") is True
        except ValueError:
            ok = False
        if not ok:
            missing.append("%s (%s)" % (host, answer.stdout.strip()[:300]))
    if missing:
        sys.stderr.write("readme-check: not served: %s\n" % ", ".join(missing))
        return 1
    return 0


def turns(origin, token, hosts):
    """Whether a turn on each host completes at the daemon at origin: a lease, a new Core session,
    a turn posted as the page posts it, then its read once it has ended."""
    import urllib.error
    import urllib.request

    def call(method, path, headers, body=None):
        request = urllib.request.Request(origin + path, method=method, headers=headers,
                                         data=None if body is None else json.dumps(body).encode())
        try:
            with urllib.request.urlopen(request, timeout=120) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")[:600]
        except (OSError, ValueError) as e:
            return 0, str(e)

    failed = []
    for host in hosts:
        page = {"X-Vantorel-Desktop-Token": token, "Origin": origin,
                "Sec-Fetch-Site": "same-origin", "Content-Type": "application/json",
                "X-Vantorel-Session-Host-Client": "dashboard-v1",
                "X-Vantorel-Workspace-Id": "local", "X-Vantorel-Agent-Id": "dashboard-browser",
                "X-Vantorel-Host-Id": host}
        status, lease = call("POST", "/session-host-api/v1/runtime", page, {})
        if status != 200:
            failed.append("%s: lease %d %s" % (host, status, lease))
            continue
        receipt = lease["receipt"]
        page.update({"X-Vantorel-Runtime-Lease-Id": receipt["lease_id"],
                     "X-Vantorel-Runtime-Lease-Generation": str(receipt["generation"])})
        bridge = {"X-Vantorel-Desktop-Token": token, "Origin": origin,
                  "Sec-Fetch-Site": "same-origin", "X-Vantorel-Bridge-Client": "dashboard-v1",
                  "Content-Type": "application/json",
                  "Idempotency-Key": "readme-check-session-" + host}
        status, made = call("POST", "/continuity-api/v1/sessions", bridge,
                            {"expected_workspace_id": "local",
                             "expected_agent_id": "dashboard-browser"})
        if status not in (200, 201):
            failed.append("%s: session %d %s" % (host, status, made))
            continue
        session = made["session"]["session"]["session_id"]
        path = "/session-host-api/v2/sessions/%s/turns" % session
        status, posted = call("POST", path, dict(page, Prefer="respond-async"),
                              {"input": "Say hello.", "idempotency_key": "readme-check-turn",
                               "expected_generation": 0})
        if status != 202:
            failed.append("%s: turn %d %s" % (host, status, posted))
            continue
        until = time.monotonic() + 300
        read = None
        while time.monotonic() < until:
            status, read = call("GET", path + "/readme-check-turn", page)
            if status == 200 and read.get("status") == "completed":
                break
            time.sleep(0.5)
        turn = (read or {}).get("turn") or {} if isinstance(read, dict) else {}
        if turn.get("status") != "completed":
            failed.append("%s: the turn read %s" % (host, json.dumps(read)[:600]))
    if failed:
        sys.stderr.write("readme-check: no completed turn on %s\n" % "; ".join(failed))
        return 1
    return 0


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


# The settings a user of each runtime may have already, where the README's blocks write theirs.
USERS_OWN = {
    ".qwen/settings.json": '{"model":{"name":"qwen3-coder-plus"},"ui":{"theme":"GitHub"}}\n',
    ".qwen/.env": "OPENAI_API_KEY=the-users-own-key\nOPENAI_BASE_URL=https://example.invalid/v1\n",
    ".config/opencode/opencode.json": '{"model":"anthropic/claude-sonnet-4"}\n',
    ".config/kilo/kilo.json": '{"model":"kilo/auto","theme":"dark"}\n',
    ".gemini/settings.json": '{"model":{"name":"gemini-2.5-flash"}}\n',
    ".gemini/.env": "GEMINI_API_KEY=the-users-own-key\n",
    ".gemini/trustedFolders.json": '{"/home/someone/work":"TRUST_FOLDER"}\n',
}


# The settings a user of each runtime may have already in the home the blocks run in: members the
# examples do not set, so that each block's runtime, merged into them, runs its turn against the
# check's model server.
USERS_OWN_RUNNING = {
    ".qwen/settings.json": '{"ui":{"theme":"GitHub"},"general":{"vimMode":false}}\n',
    ".qwen/.env": "# the user's own\nQWEN_SANDBOX=false\n",
    ".config/opencode/opencode.json": '{"theme":"opencode","autoupdate":false}\n',
    ".config/kilo/kilo.json": '{"theme":"dark"}\n',
    # Members Gemini CLI keeps as they are when it runs (it rewrites older ones, such as
    # general.disableAutoUpdate, into their newer names).
    ".gemini/settings.json": '{"ui":{"theme":"GitHub"},"general":{"vimMode":true}}\n',
    ".gemini/.env": "# the user's own\nNO_BROWSER=true\n",
    ".gemini/trustedFolders.json": '{"/home/someone/work":"TRUST_FOLDER"}\n',
}


def plant(home, settings):
    for rel, text in settings.items():
        os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
        with open(os.path.join(home, rel), "w") as f:
            f.write(text)


def users_members_kept(home, settings):
    """Whether every member of the user's own settings is still in the home's files as it was."""
    failures = []
    for rel, text in settings.items():
        kind = "env" if rel.endswith(".env") else "json"
        now = members(open(os.path.join(home, rel)).read(), kind)
        for name, value in members(text, kind).items():
            if now.get(name) != value:
                failures.append("the blocks changed the user's own %s in ~/%s" % (name, rel))
    return failures


def members(text, kind):
    """A settings file's members: a JSON object's by their paths of keys, an env file's lines by
    their names."""
    if kind == "env":
        out = {}
        for line in text.splitlines():
            if "=" in line and not line.lstrip().startswith("#"):
                name, value = line.split("=", 1)
                out[name.strip()] = value.strip()
        return out
    out = {}

    def walk(prefix, value):
        if isinstance(value, dict) and value:
            for k, v in value.items():
                walk(prefix + [k], v)
        else:
            out[".".join(prefix)] = value
    walk([], json.loads(text))
    return out


def settings_kept(items, sandbox, env):
    """The README's settings lines run over a home that holds the user's own settings already:
    every member the user set is left as it was, every member of the example the user lacked is
    added (the example's members are what the same line writes in an empty home), and each line
    says which it added and which of the user's it kept that differ."""
    home = os.path.join(sandbox, "users-home")
    empty = os.path.join(sandbox, "empty-home")
    workspace = os.path.join(sandbox, "users-project")
    os.makedirs(workspace)
    os.makedirs(empty)
    plant(home, USERS_OWN)
    lines = [l for _, body, _ in items for l in body.splitlines() if "agent-settings.py" in l]
    failures = []
    if len(lines) < len(USERS_OWN):
        failures.append("the README writes %d settings files through agent-settings.py, not %d" %
                        (len(lines), len(USERS_OWN)))
    for line in lines:
        runs = {}
        for where in (empty, home):
            runs[where] = subprocess.run(["bash", "-c", "set -euo pipefail\n" + line],
                                         cwd=workspace, env=dict(env, HOME=where),
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         text=True)
        got = runs[home]
        if got.returncode != 0 or runs[empty].returncode != 0:
            failures.append("%r said %r (status %d)" % (line[:120], got.stdout[-600:],
                                                       got.returncode))
            continue
        rel = next((r for r in USERS_OWN if "~/" + r + " " in line), None)
        if rel is None:
            failures.append("%r writes no file of the user's settings the check holds" % line[:120])
            continue
        kind = "env" if rel.endswith(".env") else "json"
        want = members(open(os.path.join(empty, rel)).read(), kind)
        users = members(USERS_OWN[rel], kind)
        now = members(open(os.path.join(home, rel)).read(), kind)
        for name, value in users.items():
            if now.get(name) != value:
                failures.append("the README's line changed the user's own %s in ~/%s" % (name, rel))
        lacked = [n for n in want if n not in users and
                  not any(n.startswith(u + ".") or u.startswith(n + ".") for u in users)]
        for name in lacked:
            if now.get(name) != want[name]:
                failures.append("the README's line did not add %s to the user's ~/%s" % (name, rel))
        differ = [n for n in want if n in users and users[n] != want[n]]
        if lacked and "added what it lacked" not in got.stdout:
            failures.append("%r did not say what it added: %r" % (line[:120], got.stdout[-600:]))
        for name in lacked + differ:
            if "  " + name + " = " not in got.stdout:
                failures.append("%r did not name %s: %r" % (line[:120], name, got.stdout[-600:]))
        if differ and "kept your own value" not in got.stdout:
            failures.append("%r did not say which of the user's it kept: %r" %
                            (line[:120], got.stdout[-600:]))
    return failures


def private_backups(home):
    """What the backup and restore blocks keep under the state home (the backups, the database
    they replaced) is the user's alone: no folder or file there is open to the group or others."""
    failures = []
    for folder, dirs, files in os.walk(os.path.join(home, ".vantorel", "backups")):
        for path in [folder] + [os.path.join(folder, name) for name in files]:
            mode = os.lstat(path).st_mode & 0o777
            if mode & 0o077:
                failures.append("%s is left with mode %03o: others can read it" % (path, mode))
    return failures


def main(argv):
    if len(argv) > 1 and argv[1] == "stop":
        stop(int(argv[2]))
        return 0
    if len(argv) > 1 and argv[1] == "ready":
        return ready(argv[2])
    if len(argv) > 1 and argv[1] == "stopped":
        return stopped(argv[2])
    if len(argv) > 1 and argv[1] == "served":
        return served(argv[2], argv[3], argv[4:])
    if len(argv) > 1 and argv[1] == "turns":
        return turns(argv[2], argv[3], argv[4:])
    readme = argv[1] if len(argv) > 1 else os.path.join(ROOT, "README.md")
    items = blocks(open(readme).read())
    if not port_free(MODEL_PORT):
        sys.stderr.write("readme-check: 127.0.0.1:%d, the README's endpoint, is taken\n" %
                         MODEL_PORT)
        return 1
    sandbox = tempfile.mkdtemp(prefix="readme-check-")
    logs = os.path.join(sandbox, "logs")
    home = os.path.join(sandbox, "home")
    # The user's own project folder: where the blocks run, and the workspace they serve.
    workspace = os.path.join(sandbox, "my-project")
    os.makedirs(logs)
    os.makedirs(home)
    os.makedirs(workspace)
    # The user has settings of their own for every runtime already: the blocks merge into them.
    plant(home, USERS_OWN_RUNNING)
    # The workspace is a git repository, as a user's project is: what lands in it shows.
    subprocess.run(["git", "init", "-q", workspace], check=True)
    # What the README's first set-up line builds (its bootstrap the test command has done).
    build = subprocess.run(
        "cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null && "
        "cmake --build build/release --target darovidiz", shell=True, cwd=ROOT)
    if build.returncode != 0:
        return 1
    with open(os.path.join(sandbox, "script.json"), "w") as f:
        json.dump({"answers": [], "fallback": {"text": MODEL_TEXT}}, f)
    record = os.path.join(sandbox, "requests.jsonl")
    model = subprocess.Popen(
        ["node", os.path.join(ROOT, "backend/testutil/peers/model-server/server.mjs"),
         "--script", os.path.join(sandbox, "script.json"), "--record", record,
         "--port", str(MODEL_PORT)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    model.stdout.readline()
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VANTOREL_") and not k.startswith("DAROVIDIZ_")}
    env.update({"HOME": home, "DAROVIDIZ_BOOTSTRAPPED": "1", "DAROVIDIZ": ROOT,
                "READMECHECK_TOOL": os.path.abspath(__file__), "READMECHECK_DIR": sandbox})
    before = set(os.listdir(ROOT))
    with open(os.path.join(sandbox, "readme.sh"), "w") as f:
        f.write(script(items, logs))
    run = subprocess.Popen(["bash", os.path.join(sandbox, "readme.sh")], cwd=workspace, env=env,
                           start_new_session=True)
    status = run.wait()
    model.stdin.close()
    model.wait()
    failures = []
    if status != 0:
        failures.append("the session stopped with status %d (the last block named above)" %
                        status)
    for n, (directives, _, line) in enumerate(items):
        path = os.path.join(logs, "block-%02d.log" % n)
        output = open(path, errors="replace").read() if os.path.exists(path) else None
        for d in directives:
            if not d.startswith("expect "):
                continue
            want = d[len("expect "):]
            if output is None or want not in output:
                failures.append("block %d (line %d) lacks %r; it printed:\n%s" %
                                (n, line, want, (output or "")[-3000:]))
    failures.extend(users_members_kept(home, USERS_OWN_RUNNING))
    failures.extend(settings_kept(items, sandbox, env))
    failures.extend(private_backups(home))
    requests = open(record).read() if os.path.exists(record) else ""
    if "Say hello." not in requests:
        failures.append("no turn reached the model server")
    # What the blocks wrote belongs in the user's folders, never in the checkout.
    for p in sorted(set(os.listdir(ROOT)) - before):
        failures.append("the blocks left %s in the checkout" % p)
    # Nor in the workspace: the folder the agents read and the user commits.
    status_lines = subprocess.run(
        ["git", "-C", workspace, "status", "--porcelain", "--untracked-files=all", "--ignored"],
        stdout=subprocess.PIPE, text=True).stdout
    for entry in status_lines.splitlines():
        failures.append("the blocks or the daemon left %s in the workspace" % entry)
    tokens_path = os.path.join(sandbox, "tokens")
    tokens = set(open(tokens_path).read().split()) if os.path.exists(tokens_path) else set()
    for folder, dirs, files in os.walk(workspace):
        dirs[:] = [d for d in dirs if not (folder == workspace and d == ".git")]
        for name in files:
            path = os.path.join(folder, name)
            try:
                data = open(path, "rb").read()
            except OSError:
                continue
            if any(tok.encode() in data for tok in tokens if tok):
                failures.append("%s in the workspace holds a desktop token" % path)
    if failures:
        sys.stderr.write("readme-check: FAILED (logs in %s)\n" % logs)
        for f in failures:
            sys.stderr.write("- %s\n" % f)
        return 1
    sys.stderr.write("readme-check: %d blocks ran as printed\n" % len(items))
    if os.environ.get("READMECHECK_KEEP") == "1":
        sys.stderr.write("readme-check: logs kept in %s\n" % logs)
    else:
        shutil.rmtree(sandbox, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
