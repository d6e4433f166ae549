#!/usr/bin/env python3
"""The workspace claim between two ordinary users, each with a daemon of the built executable.

  python3 workspace_users_test.py DAROVIDIZ_EXECUTABLE SOURCE_DIR

Run as root only to make the two accounts (useradd) and to run as them (runuser); neither daemon
runs as root. One user holds a flock on a 0755 workspace folder of theirs; the other's daemon
starts on it and serves (the goal list through the gateway, with the page's headers), with a
home of its own and without one. A second daemon of that user (another state home) is refused as
`another_daemon`, naming the folder and the process that holds it; so is one on the folder
removed and made again at the same path. A claims folder another user made in that user's place
under /tmp is refused by name, not used. Exit status 77 (skipped) when not run as root.
"""
import json
import os
import pwd
import secrets
import shutil
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

SKIP = 77
MARK = "VANTOREL_DIAGNOSTIC_V1:"


def make_user(name, home):
    subprocess.run(["userdel", "-f", name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    argv = ["useradd", "-M", "-d", home, "-s", "/bin/sh", name]
    subprocess.run(argv, check=True)
    return pwd.getpwnam(name)


def as_user(user, argv):
    return ["runuser", "-u", user, "--"] + argv


class Daemon:
    """One serve of a user, its input held open until stop."""

    def __init__(self, user, exe, source, workspace, state, token):
        node = os.path.join(os.path.dirname(exe), "runtime", "node", "bin", "node")
        env = {"PATH": "/usr/bin:/bin", "HOME": state, "VANTOREL_HOME": state,
               "VANTOREL_DESKTOP_TOKEN": token, "LANG": "C.UTF-8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        argv = [exe, "serve", "-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root",
                workspace, "-node-executable", node, "-dashboard-dist",
                os.path.join(source, "dashboard"), "-diagnostics"]
        self.token = token
        self.p = subprocess.Popen(as_user(user, ["env", "-i"] + ["%s=%s" % kv for kv in env.items()]
                                          + argv),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, cwd="/")
        self.origin = None
        while True:
            line = self.p.stdout.readline()
            if not line:
                break
            try:
                said = json.loads(line)
            except ValueError:
                continue
            if said.get("status") == "ready":
                self.origin = said.get("origin") or said.get("url")
                break

    def ready(self):
        return self.origin is not None

    def call(self, method, path, body=None, key=None):
        headers = {"X-Vantorel-Desktop-Token": self.token, "Origin": self.origin,
                   "Sec-Fetch-Site": "same-origin", "X-Vantorel-Bridge-Client": "dashboard-v1",
                   "X-Vantorel-Bridge-Session": "users-test-1",
                   "Content-Type": "application/json"}
        if key:
            headers["Idempotency-Key"] = key
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.origin + path, data=data, method=method,
                                     headers=headers)
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def serves(self, title):
        """A goal started and read back through the gateway: what went wrong, or None."""
        status, body = self.call("POST", "/continuity-api/v1/commands/start_goal", {
            "expected_workspace_id": "local", "expected_agent_id": "dashboard-browser",
            "title": title, "description": "d", "criteria": ["c"], "constraints": [],
            "tags": []}, key="users-goal-" + secrets.token_hex(4))
        if status not in (200, 201):
            return "start_goal: %d %s" % (status, body)
        status, body = self.call("GET", "/continuity-api/v1/goals")
        if status != 200 or title not in body:
            return "goal list: %d %s" % (status, body)
        return None

    def stop(self):
        self.p.stdin.close()
        out = self.p.stdout.read()
        err = self.p.stderr.read()
        return self.p.wait(), out, err


def failing_line(err):
    for line in err.splitlines():
        if line.startswith(MARK):
            d = json.loads(line[len(MARK):])
            if d.get("outcome") == "error":
                return d
    return {}


def main(argv):
    if os.geteuid() != 0:
        sys.stderr.write("workspace users: SKIPPED (making accounts needs root)\n")
        return SKIP
    exe, source = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    tmp = tempfile.mkdtemp(prefix="workspace-users-", dir="/tmp")
    os.chmod(tmp, 0o755)
    failures = []
    owner = make_user("dzclaima", os.path.join(tmp, "home-a"))
    os.makedirs(os.path.join(tmp, "home-a"))
    os.chown(os.path.join(tmp, "home-a"), owner.pw_uid, owner.pw_gid)
    # The second user first without a home of its own (the account's home is never made).
    other = make_user("dzclaimb", os.path.join(tmp, "no-home-b"))
    squat = "/tmp/darovidiz-%d" % other.pw_uid
    shutil.rmtree(squat, ignore_errors=True)
    holder = None
    daemons = []
    try:
        workspace = os.path.join(tmp, "shared-project")
        os.makedirs(workspace)
        os.chmod(workspace, 0o755)
        os.chown(workspace, owner.pw_uid, owner.pw_gid)
        # The owner's process takes the folder's flock first and keeps it.
        holder = subprocess.Popen(as_user("dzclaima", [
            "python3", "-c",
            "import fcntl,os,sys\nfd=os.open(sys.argv[1],os.O_RDONLY)\n"
            "fcntl.flock(fd,fcntl.LOCK_EX)\nprint('held',flush=True)\nsys.stdin.read()\n",
            workspace]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if holder.stdout.readline().strip() != "held":
            raise AssertionError("the owner's flock was not taken")

        def state(name):
            path = os.path.join(tmp, name)
            os.makedirs(path)
            os.chown(path, other.pw_uid, other.pw_gid)
            os.chmod(path, 0o700)
            return path

        def start(state_home, ws=workspace):
            d = Daemon("dzclaimb", exe, source, ws, state_home, secrets.token_urlsafe(32))
            daemons.append(d)
            return d

        def refused(label, d, want_type, *named):
            status, _, err = d.stop()
            daemons.remove(d)
            got = failing_line(err)
            if status != 1 or got.get("error_type") != want_type:
                failures.append("%s: status %d, error_type %r, not 1 %r: %s" %
                                (label, status, got.get("error_type"), want_type, err[-1500:]))
            for text in named:
                if text not in err:
                    failures.append("%s: standard error does not name %r: %s" %
                                    (label, text, err[-1500:]))

        # Another user's flock on the folder keeps no start: the daemon serves.
        first = start(state("state-1"))
        if not first.ready():
            failures.append("the daemon beside another user's flock never became ready: " +
                            first.stop()[2][-2000:])
            daemons.remove(first)
        else:
            wrong = first.serves("Beside another user's lock")
            if wrong:
                failures.append("serving beside another user's flock: " + wrong)
            # A second daemon of the same user under another state home: refused by name.
            second = start(state("state-2"))
            if second.ready():
                failures.append("a second daemon of the user served the same workspace")
            refused("a second daemon of the user", second, "another_daemon", workspace,
                    "process ")
            first.stop()
            daemons.remove(first)

        # A claims folder another user made where this user's would go (the account has no
        # home) is never used: the start is refused naming it and its owner. (The daemon above
        # made and used its own there.)
        if not os.path.isdir(squat) or os.stat(squat).st_uid != other.pw_uid:
            failures.append("the daemon of a user without a home made no claims folder of its own")
        shutil.rmtree(squat, ignore_errors=True)
        os.makedirs(squat)
        os.chown(squat, owner.pw_uid, owner.pw_gid)
        os.chmod(squat, 0o777)
        squatted = start(state("state-3"))
        if squatted.ready():
            failures.append("a daemon used a claims folder another user made")
        refused("a claims folder made by another user", squatted, "workspace_folder_unavailable",
                workspace, squat, "dzclaima", "remove it", "home folder of its own")
        # The way out no other user can block: the user's runtime folder, as the system makes it
        # at a login (root's /run/user, the user's own 0700 folder in it), takes the claims.
        made_run_user = not os.path.isdir("/run/user")
        os.makedirs("/run/user", 0o755, exist_ok=True)
        runtime_dir = "/run/user/%d" % other.pw_uid
        shutil.rmtree(runtime_dir, ignore_errors=True)
        try:
            # A runtime folder the system did not make for this user (another user's, one open
            # to others, a link to a folder of the user's) is never used either.
            elsewhere = os.path.join(tmp, "runtime-elsewhere")
            os.makedirs(elsewhere, 0o700)
            os.chown(elsewhere, other.pw_uid, other.pw_gid)
            for label, make in (
                    ("another user's", lambda: (os.makedirs(runtime_dir, 0o700),
                                                os.chown(runtime_dir, owner.pw_uid, owner.pw_gid))),
                    ("open to others", lambda: (os.makedirs(runtime_dir), os.chmod(runtime_dir, 0o777),
                                                os.chown(runtime_dir, other.pw_uid, other.pw_gid))),
                    ("a link", lambda: os.symlink(elsewhere, runtime_dir))):
                make()
                planted = start(state("state-3p-" + label.split()[0].strip("'")))
                if planted.ready():
                    failures.append("a daemon used a runtime folder that is %s" % label)
                refused("a runtime folder that is %s" % label, planted,
                        "workspace_folder_unavailable", squat, "remove it")
                if os.path.islink(runtime_dir):
                    os.unlink(runtime_dir)
                else:
                    shutil.rmtree(runtime_dir)
            os.makedirs(runtime_dir, 0o700)
            os.chown(runtime_dir, other.pw_uid, other.pw_gid)
            beside_squat = start(state("state-3b"))
            if not beside_squat.ready():
                failures.append("the daemon beside a squatted claims folder, with a runtime "
                                "folder of its own, never became ready: " +
                                beside_squat.stop()[2][-2000:])
                daemons.remove(beside_squat)
            else:
                wrong = beside_squat.serves("Claims in the runtime folder")
                if wrong:
                    failures.append("serving with the claims in the runtime folder: " + wrong)
                if not os.path.isdir(os.path.join(runtime_dir, "darovidiz-workspace-claims")):
                    failures.append("the claims did not go to the user's runtime folder")
                # A second daemon of the user is still refused there.
                second = start(state("state-3c"))
                if second.ready():
                    failures.append("a second daemon served beside the runtime folder's claim")
                refused("a second daemon, claims in the runtime folder", second, "another_daemon",
                        workspace)
                beside_squat.stop()
                daemons.remove(beside_squat)
        finally:
            shutil.rmtree(runtime_dir, ignore_errors=True)
            if made_run_user:
                shutil.rmtree("/run/user", ignore_errors=True)
        shutil.rmtree(squat)

        # With a home of its own, the same: the daemon serves beside the other user's flock.
        home_b = os.path.join(tmp, "home-b")
        os.makedirs(home_b, 0o700)
        os.chown(home_b, other.pw_uid, other.pw_gid)
        subprocess.run(["usermod", "-d", home_b, "dzclaimb"], check=True)
        with_home = start(state("state-4"))
        if not with_home.ready():
            failures.append("the daemon of a user with a home never became ready: " +
                            with_home.stop()[2][-2000:])
            daemons.remove(with_home)
        else:
            wrong = with_home.serves("With a home of its own")
            if wrong:
                failures.append("serving with a home, beside another user's flock: " + wrong)
            with_home.stop()
            daemons.remove(with_home)

        # A folder of the user's, served, removed and made again at the same path: still the
        # first daemon's, whatever state home a second one has.
        own = os.path.join(tmp, "own-project")
        os.makedirs(own)
        os.chown(own, other.pw_uid, other.pw_gid)
        serving = start(state("state-5"), own)
        if not serving.ready():
            failures.append("the daemon of the user's own folder never became ready: " +
                            serving.stop()[2][-2000:])
            daemons.remove(serving)
        else:
            shutil.rmtree(own)
            os.makedirs(own)
            os.chown(own, other.pw_uid, other.pw_gid)
            again = start(state("state-6"), own)
            if again.ready():
                failures.append("a second daemon served a workspace made again at the same path")
            refused("a workspace made again at the same path", again, "another_daemon", own)
            serving.stop()
            daemons.remove(serving)
    finally:
        for d in daemons:
            try:
                d.stop()
            except Exception:
                pass
        if holder is not None:
            holder.stdin.close()
            holder.wait()
        subprocess.run(["userdel", "-f", "dzclaima"], stderr=subprocess.DEVNULL)
        subprocess.run(["userdel", "-f", "dzclaimb"], stderr=subprocess.DEVNULL)
        shutil.rmtree(squat, ignore_errors=True)
        shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        sys.stderr.write("workspace users: %d FAILED\n%s\n" % (len(failures), "\n".join(failures)))
        return 1
    sys.stderr.write("workspace users: another user's lock stops no start; one daemon a path\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
