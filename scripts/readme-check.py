#!/usr/bin/env python3
"""Runs the README's shell examples as printed, in order, in one bash session.

  python3 scripts/readme-check.py [README]

Every fenced block of README.md is run, top to bottom, in one bash process (so the variables a
block sets are there for the next), as a user runs them: from a folder of their own that is not
the checkout (a temporary workspace, which `scripts/run.sh` then serves), with DAROVIDIZ naming
the checkout as the README asks the reader to, under a HOME of its own (the README writes
~/.qwen, ~/.config/opencode and the other runtimes' files), with the loopback model server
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


def settings_kept(items, sandbox, env):
    """The README's settings lines run over a home that holds the user's own settings already:
    every file is left byte for byte, and each line says what it would have set."""
    home = os.path.join(sandbox, "users-home")
    workspace = os.path.join(sandbox, "users-project")
    os.makedirs(workspace)
    for rel, text in USERS_OWN.items():
        os.makedirs(os.path.dirname(os.path.join(home, rel)), exist_ok=True)
        with open(os.path.join(home, rel), "w") as f:
            f.write(text)
    lines = [l for _, body, _ in items for l in body.splitlines() if "agent-settings.py" in l]
    failures = []
    if len(lines) < len(USERS_OWN):
        failures.append("the README writes %d settings files through agent-settings.py, not %d" %
                        (len(lines), len(USERS_OWN)))
    for line in lines:
        got = subprocess.run(["bash", "-c", "set -euo pipefail\n" + line], cwd=workspace,
                             env=dict(env, HOME=home), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True)
        if got.returncode != 0 or "is yours and kept as it is" not in got.stdout:
            failures.append("%r over the user's own settings said %r (status %d)" %
                            (line[:120], got.stdout[-600:], got.returncode))
    for rel, text in USERS_OWN.items():
        if open(os.path.join(home, rel)).read() != text:
            failures.append("the README's settings lines changed the user's own ~/%s" % rel)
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
    failures.extend(settings_kept(items, sandbox, env))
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
