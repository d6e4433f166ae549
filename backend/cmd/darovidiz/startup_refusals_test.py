#!/usr/bin/env python3
"""The start-up refusals of the built daemon and of scripts/run.sh, one row a cause.

  python3 startup_refusals_test.py DAROVIDIZ_EXECUTABLE SOURCE_DIR

Each row runs the executable (or the script on it, through DAROVIDIZ_EXECUTABLE) the way a user
would, and checks what the user sees: exit status 1; on standard error, apart from the
VANTOREL_DIAGNOSTIC_V1 lines, the daemon's line "darovidiz: startup failed" and the refusal's own
line after it, "darovidiz: <check>: <reason>", naming the check without the diagnostics (and,
through the script, the script's own "run: " lines); under -diagnostics (DAROVIDIZ_DIAGNOSTICS=1
through the script) the failing step's line naming the same check in error_type; never the value
given, the token, or a path other than the workspace of a refused claim. The serving rows start a real serve on the packaged runtime beside the
executable; a second daemon is refused while a first one serves the same workspace.
"""
import json
import os
import re
import secrets
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

MARK = "VANTOREL_DIAGNOSTIC_V1:"
FAILED = "darovidiz: startup failed"


def diagnostics(err):
    out = []
    for line in err.splitlines():
        if line.startswith(MARK):
            out.append(json.loads(line[len(MARK):]))
    return out


def others(err):
    return [l for l in err.splitlines() if not l.startswith(MARK)]


class Env:
    def __init__(self, exe, source):
        self.exe = exe
        self.source = source
        self.tmp = tempfile.mkdtemp(prefix="startup-refusals-")
        self.home = os.path.join(self.tmp, "home")
        self.workspace = os.path.join(self.tmp, "my-project")
        os.makedirs(self.home)
        os.makedirs(self.workspace)
        self.token = secrets.token_urlsafe(32)
        self.node = os.path.join(os.path.dirname(exe), "runtime", "node", "bin", "node")

    def environ(self, extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
               "VANTOREL_HOME": os.path.join(self.home, ".vantorel"),
               "VANTOREL_DESKTOP_TOKEN": self.token, "LANG": "C.UTF-8"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR"):
            if k in os.environ:
                env[k] = os.environ[k]
        env.update(extra or {})
        return env

    def serve_args(self, *more):
        return ["serve", "-host", "127.0.0.1", "-port", "0", "-runtime-workspace-root",
                self.workspace, "-node-executable", self.node, "-dashboard-dist",
                os.path.join(self.source, "dashboard")] + list(more)

    def store(self, name, registrations):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            json.dump({"schema_version": 1, "format": "vantorel-generic-acp-registrations-v1",
                       "registrations": registrations}, f)
        return path


def sha256(path):
    import hashlib
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run(argv, env, cwd, input_open=True):
    """The status and both streams of a run whose input stays open until it ends, as a
    terminal's or the desktop application's does (serve stops at the end of its input); with
    input_open false, one started with its input at its end (</dev/null)."""
    with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
        p = subprocess.Popen(argv, env=env, cwd=cwd,
                             stdin=subprocess.PIPE if input_open else subprocess.DEVNULL,
                             stdout=out, stderr=err, text=True)
        status = p.wait()
        if p.stdin:
            p.stdin.close()
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def start_serving(argv, env, cwd):
    """A serve that reached its readiness line; its input held open until stop."""
    p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    while True:
        line = p.stdout.readline()
        if not line:
            p.wait()
            raise AssertionError("the first daemon never became ready: " + p.stderr.read())
        try:
            ready = json.loads(line)
            if ready.get("status") == "ready":
                p.origin = ready.get("origin")
                return p
        except ValueError:
            pass


def stop_serving(p):
    p.stdin.close()
    out = p.stdout.read()
    err = p.stderr.read()
    return p.wait(), out, err


def connect_runtime(p, token):
    """POST /session-host-api/v1/runtime for qwen_code on the serving daemon p, as the page sends
    it: the status and the decoded answer."""
    import http.client
    # The readiness line was read by start_serving; the origin is asked of the daemon's socket.
    origin = p.origin
    c = http.client.HTTPConnection(origin[len("http://"):], timeout=300)
    c.request("POST", "/session-host-api/v1/runtime", body="{}", headers={
        "X-Vantorel-Desktop-Token": token, "Origin": origin, "Sec-Fetch-Site": "same-origin",
        "Content-Type": "application/json", "X-Vantorel-Session-Host-Client": "dashboard-v1",
        "X-Vantorel-Workspace-Id": "local", "X-Vantorel-Agent-Id": "dashboard-browser",
        "X-Vantorel-Host-Id": "qwen_code"})
    r = c.getresponse()
    body = r.read()
    c.close()
    try:
        return r.status, json.loads(body)
    except ValueError:
        return r.status, {"body": body.decode("utf-8", "replace")}


def main(argv):
    exe, source = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    e = Env(exe, source)
    script = os.path.join(source, "scripts", "run.sh")
    failures = []

    def planted_runtime(name, kind):
        """A runtime folder whose "darovidiz" entry is what another user might have left: a
        folder of the given mode, a file (None) or a link ("link")."""
        runtime = os.path.join(e.tmp, "runtime-" + name)
        os.makedirs(runtime)
        entry = os.path.join(runtime, "darovidiz")
        if kind is None:
            with open(entry, "w") as f:
                f.write("planted")
        elif kind == "link":
            os.symlink("/", entry)
        else:
            os.makedirs(entry)
            os.chmod(entry, kind)
        return runtime

    def check(label, got, want_type=None, want_message=None, run_lines=(), secrets_=(),
              printed=None, reason=(), shows=()):
        """printed: the check the refusal's own line names (want_type when not given); reason:
        texts that line holds; shows: paths it may name (the workspace of a claim)."""
        status, out, err = got
        problems = []
        if status != 1:
            problems.append("exit status %d, not 1" % status)
        daemon_lines = [l for l in others(err) if not l.startswith("run: ")]
        # The build's progress does not count: the rows through the script build nothing. The
        # start-up failure line, then the refusal's own: "darovidiz: <check>: <reason>".
        if len(daemon_lines) != 2 or daemon_lines[0] != FAILED or \
                not daemon_lines[1].startswith("darovidiz: "):
            problems.append("standard error is not the two lines: %r" % daemon_lines)
        else:
            named = daemon_lines[1][len("darovidiz: "):].split(":")[0]
            expected = printed or want_type
            if named == "unclassified":
                problems.append("the refusal's line is unclassified: %r" % daemon_lines[1])
            elif expected is not None and named != expected:
                problems.append("the refusal's line names %r, not %r" % (named, expected))
            for text in reason:
                if text not in daemon_lines[1]:
                    problems.append("the refusal's line lacks %r: %r" % (text, daemon_lines[1]))
        mine = [l for l in others(err) if l.startswith("run: ")]
        for want in run_lines:
            if not any(want in l for l in mine):
                problems.append("no script line with %r in %r" % (want, mine))
        if want_type is not None:
            failed = [d for d in diagnostics(err) if d.get("outcome") == "error"]
            if not failed:
                problems.append("no failing diagnostic line")
            elif failed[-1].get("error_type") != want_type:
                problems.append("error_type %r, not %r" % (failed[-1].get("error_type"),
                                                            want_type))
            elif any(d.get("error_type") == "unclassified" for d in failed):
                problems.append("a line is unclassified: %r" % failed)
            if want_message is not None and failed and \
                    failed[-1].get("error_message") != want_message:
                problems.append("error_message %r, not %r" % (failed[-1].get("error_message"),
                                                              want_message))
            for d in failed:
                if d.get("code") not in ("gateway_startup", "gateway_runtime_compose",
                                         "gateway_runtime_manifest"):
                    problems.append("a failing line of code %r" % d.get("code"))
        elif diagnostics(err):
            problems.append("diagnostic lines without -diagnostics")
        # The daemon's own lines (the script's lines name the workspace and the state home).
        said = out + "\n".join(l for l in err.splitlines() if not l.startswith("run: "))
        for path in shows:
            said = said.replace(path, "")
        for s in (e.token, e.tmp) + tuple(secrets_):
            if s and s in said:
                problems.append("the daemon's output shows %r" % s)
        if problems:
            failures.append("%s:\n  %s\n  stderr: %s" % (label, "\n  ".join(problems),
                                                         err[-2000:]))

    d = ["-diagnostics"]
    # The entry's own refusals, each without and with -diagnostics.
    entry = [
        (["frobnicate"], "unknown_subcommand", "unknown command \"frobnicate\""),
        (["help", "frobnicate"], "unknown_subcommand", "unknown command \"frobnicate\""),
        (["/secret/path/put/first"], "unknown_subcommand", "unknown command"),
        (["db", "frob"], "unknown_database_command", "unknown database command"),
        (["version", "--json"], "version_arguments", "version accepts no arguments"),
        (["db", "check", "-engine=secret-engine-name", "-bogus"], "unknown_flag",
         "flag provided but not defined: -bogus"),
        (["serve", "-no-such-flag"], "unknown_flag", "flag provided but not defined: -no-such-flag"),
        (["serve", "-port=secret-port-value"], "flag_value_invalid",
         "invalid value for flag -port"),
        (["-port", "5", "serve"], "flag_before_subcommand",
         "flag provided before the subcommand: -port"),
        (["--port=secret-port-value", "serve"], "flag_before_subcommand",
         "flag provided before the subcommand: -port"),
    ]
    for args, want_type, want_message in entry:
        label = " ".join(args)
        check(label, run([exe] + args, e.environ(), e.workspace), printed=want_type,
              reason=(want_message,), secrets_=("secret-engine-name", "secret-port-value"))
        check(label + " -diagnostics", run([exe] + args + d, e.environ(), e.workspace),
              want_type, want_message, secrets_=("secret-engine-name", "secret-port-value"))
    check("db", run([exe, "db"], e.environ(), e.workspace), printed="database_command_missing",
          reason=('see "darovidiz help db"',))
    check("db check -bogus", run([exe, "db", "check", "-bogus"], e.environ(), e.workspace),
          printed="unknown_flag",
          reason=("flag provided but not defined: -bogus", 'see "darovidiz help db"'))
    check("serve -bogus", run([exe, "serve", "-bogus"], e.environ(), e.workspace),
          printed="unknown_flag", reason=('see "darovidiz help serve"',))
    check("db -diagnostics", run([exe, "db"] + d, e.environ(), e.workspace),
          "database_command_missing", "database command required")

    # The database commands' mistakes, each naming its reason under -diagnostics: first those of
    # a workspace never served, then, its Core database made, the others.
    ws = ["-workspace-root", e.workspace]
    backup = os.path.join(e.tmp, "core.backup")
    for label, args in (("check", ["check"] + ws), ("backup", ["backup", "-output", backup] + ws)):
        check("db -diagnostics, %s before any database" % label,
              run([exe, "db"] + args + d, e.environ(), e.workspace), "database_missing")
    made = subprocess.run([exe, "db", "upgrade"] + ws, env=e.environ(), cwd=e.workspace,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=600)
    made_backup = run([exe, "db", "backup", "-workspace-root", e.workspace, "-output", backup],
                      e.environ(), e.workspace)
    if made.returncode != 0 or made_backup[0] != 0:
        failures.append("db rows: no database or backup to work on: %r" % (made_backup,))
    not_a_backup = os.path.join(e.tmp, "notes.zip")
    with open(not_a_backup, "w") as f:
        f.write("not an archive\n")
    live = os.path.join(e.home, ".vantorel")
    core = [os.path.join(folder, f) for folder, _, files in os.walk(live) for f in files
            if f == "vantorel.db"]
    db_rows = [
        ("backup without -output", ["backup"] + ws, "database_backup_output_required"),
        ("backup to a relative path", ["backup", "-output", "rel.backup"] + ws,
         "database_path_not_absolute"),
        ("backup over an existing file", ["backup", "-output", backup] + ws,
         "database_target_exists"),
        ("check with an output", ["check", "-output", backup] + ws, "database_check_arguments"),
        ("restore without -backup", ["restore", "-destination", os.path.join(e.tmp, "r.db")],
         "database_restore_backup_required"),
        ("restore without -destination", ["restore", "-backup", backup],
         "database_restore_destination_required"),
        ("restore onto the live database", ["restore", "-backup", backup, "-destination",
                                            core[0] if core else os.path.join(live, "vantorel.db")],
         "database_target_exists"),
        ("restore of a file that is no backup", ["restore", "-backup", not_a_backup,
                                                 "-destination", os.path.join(e.tmp, "r.db")],
         "database_backup_invalid"),
        ("an engine of no kind", ["check", "-engine", "mysql"] + ws, "database_engine_unsupported"),
        ("PostgreSQL without its URL", ["check", "-engine", "postgresql"] + ws,
         "database_url_missing"),
    ]
    for label, args, want_type in db_rows:
        check("db " + label, run([exe, "db"] + args, e.environ(), e.workspace),
              printed=want_type, reason=('see "darovidiz help db"',), secrets_=(backup, live))
        check("db -diagnostics, " + label, run([exe, "db"] + args + d, e.environ(), e.workspace),
              want_type, secrets_=(backup, live))
    check("DAROVIDIZ_DIAGNOSTICS=1 run.sh db backup without -output",
          run(["bash", script, "db", "backup"],
              e.environ({"DAROVIDIZ_EXECUTABLE": exe, "DAROVIDIZ_DIAGNOSTICS": "1"}), e.workspace),
          "database_backup_output_required", run_lines=("exit status 1",))

    # serve's refusals, each naming its check.
    missing = os.path.join(e.tmp, "gone", "opencode")
    opencode = {"host_id": "opencode", "version": "1.19.5", "executable": missing,
                "artifact_sha256": "0" * 64, "configured_at": 1}
    gone_exe = e.store("gone-executable.json", [opencode])
    unproved = e.store("empty-digest.json", [dict(opencode, artifact_sha256="")])
    valid = e.store("valid.json", [])
    unreadable = e.store("unreadable.json", [])
    os.chmod(unreadable, 0)
    serve_rows = [
        ("store missing", ["-generic-acp-registrations", os.path.join(e.tmp, "none.json"),
                           "-generic-acp-registrations-sha256", "0" * 64],
         {}, "registration_store_unavailable"),
        ("store digest changed", ["-generic-acp-registrations", valid,
                                  "-generic-acp-registrations-sha256", "1" * 64],
         {}, "registration_store_digest_changed"),
        ("store's executable missing", ["-generic-acp-registrations", gone_exe,
                                        "-generic-acp-registrations-sha256", sha256(gone_exe)],
         {}, "registration_path_unavailable"),
        ("store written without the executable's digest",
         ["-generic-acp-registrations", unproved, "-generic-acp-registrations-sha256",
          sha256(unproved)], {}, "registration_executable_unproved"),
        ("token of the wrong form", [], {"VANTOREL_DESKTOP_TOKEN": "ab" * 32},
         "desktop_token_invalid"),
        ("not on loopback", ["-host", "0.0.0.0"], {}, "gateway_address"),
    ]
    # (A user who may read any file, root, reads it anyway: the row is left out then.)
    try:
        open(unreadable, "rb").close()
        readable_anyway = True
    except OSError:
        readable_anyway = False
    if not readable_anyway:
        serve_rows.append(("store unreadable", ["-generic-acp-registrations", unreadable,
                                                "-generic-acp-registrations-sha256", "0" * 64],
                           {}, "registration_store_unreadable"))
    check("serve -diagnostics, no workspace root",
          run([exe, "serve", "-host", "127.0.0.1", "-port", "0", "-diagnostics"], e.environ(),
              e.workspace), "workspace_root_not_absolute",
          "runtime workspace root must be absolute")
    check("serve -diagnostics, no dashboard folder",
          run([exe] + e.serve_args("-dashboard-dist", os.path.join(e.tmp, "no-dashboard"),
                                   "-diagnostics"), e.environ(), e.workspace),
          "dashboard_unavailable", reason=("-dashboard-dist) is missing", "absolute path"))
    for label, more, env, want_type in serve_rows:
        check("serve, " + label, run([exe] + e.serve_args(*more), e.environ(env), e.workspace),
              printed=want_type,
              secrets_=(missing, valid, gone_exe, unproved, "ab" * 32))
        check("serve -diagnostics, " + label,
              run([exe] + e.serve_args(*(more + d)), e.environ(env), e.workspace), want_type,
              secrets_=(missing, valid, gone_exe, unproved, "ab" * 32))

    # Refusals that name a path or a name the user gave: said why, and written with every
    # control character escaped (a raw line break would forge a line of its own).
    real_state = os.path.join(e.tmp, "state-on-another-disk")
    os.makedirs(real_state, 0o700)
    state_link = os.path.join(e.tmp, "state-link")
    os.symlink(real_state, state_link)
    odd_workspace = os.path.join(e.tmp, "odd\nproject")
    os.makedirs(odd_workspace)
    forged = os.path.join(e.tmp, "x\x1b]0;owned\x07\ndarovidiz: FAKE: y")
    path_rows = [
        ("a state home that is a link", e.serve_args(), {"VANTOREL_HOME": state_link},
         "state_home_unavailable", ("link", "name the folder the link points to"), (state_link,)),
        ("a relative state home", e.serve_args(), {"VANTOREL_HOME": "relative/state"},
         "state_home_unavailable", ("must be an absolute path",), ()),
        ("a workspace path holding a line break",
         e.serve_args("-runtime-workspace-root", odd_workspace), {}, "workspace_path_unsupported",
         ("line break",), ()),
        ("a workspace path holding escape sequences and a line break",
         e.serve_args("-runtime-workspace-root", forged), {}, "workspace_folder_unavailable",
         ("\\x1b]0;owned\\x07\\ndarovidiz: FAKE",), ()),
        ("a flag whose name holds an escape and a line break",
         ["serve", "-bo\x1bgus\ndarovidiz: FAKE: x"], {}, "unknown_flag",
         ("-bo\\x1bgus\\ndarovidiz: FAKE: x",), ()),
    ]
    for label, args, env, want_type, texts, shown in path_rows:
        for more in ([], d):
            got = run([exe] + args + more, e.environ(env), e.workspace)
            raw = [l for l in others(got[2]) if "\x1b" in l or "\x07" in l]
            if raw:
                failures.append("serve, %s: a control character reached the terminal: %r" %
                                (label, raw))
            check("serve%s, %s" % (" -diagnostics" if more else "", label), got,
                  want_type if more else None, printed=want_type, reason=texts,
                  shows=shown + (odd_workspace.replace("\n", "\\n"),
                                 forged.replace("\x1b", "\\x1b").replace("\x07", "\\x07")
                                 .replace("\n", "\\n")))

    # Started with its input at its end and a dashboard path of escapes and a line break: the
    # start stops (serve stops at the end of its input) or meets the missing folder first, and
    # the refusal says which, never unclassified, with the path escaped.
    for more in ([], d):
        got = run([exe] + e.serve_args("-dashboard-dist", forged) + more, e.environ(),
                  e.workspace, input_open=False)
        raw = [l for l in others(got[2]) if "\x1b" in l or "\x07" in l]
        if raw:
            failures.append("serve with no input: a control character reached the terminal: %r"
                            % raw)
        label = "serve%s with no input, a dashboard path holding escapes" % \
            (" -diagnostics" if more else "")
        if not more:
            check(label, got)
            continue
        # The stop reads as a cancelled start, the missing folder as an error: the last
        # diagnostic line names the same check as the refusal's line, which names one.
        lines = [l for l in others(got[2]) if l.startswith("darovidiz: ")]
        named = lines[-1][len("darovidiz: "):].split(":")[0] if lines else ""
        ended = [x for x in diagnostics(got[2]) if x.get("code") == "gateway_startup"]
        if got[0] != 1 or named not in ("startup_stopped", "dashboard_unavailable") or \
                not ended or ended[-1].get("error_type") != named:
            failures.append("%s: %r" % (label, got[2][-1500:]))

    # Through the script, the workspace it names is written escaped too.
    os.makedirs(forged)
    got = run(["bash", script], e.environ({"DAROVIDIZ_EXECUTABLE": exe,
                                           "DAROVIDIZ_WORKSPACE_ROOT": forged}), e.workspace)
    raw = [l for l in got[2].splitlines() if "\x1b" in l or "\x07" in l]
    if raw or not any(l.startswith("run: darovidiz serve for workspace ") and "FAKE" in l
                      for l in got[2].splitlines()):
        failures.append("run.sh, a workspace path holding escape sequences: %r" % got[2][-1500:])
    shutil.rmtree(forged)

    # A Core database that holds nothing (an empty file) is upgraded only when asked: the start
    # says how.
    emptied = {"VANTOREL_HOME": os.path.join(e.home, ".emptied-state")}
    try:
        stop_serving(start_serving([exe] + e.serve_args(), e.environ(emptied), e.workspace))
    except AssertionError as err:
        failures.append("serve on a fresh state home: %s" % err)
    for folder, _, files in os.walk(emptied["VANTOREL_HOME"]):
        if "vantorel.db" in files:
            open(os.path.join(folder, "vantorel.db"), "w").close()
    for more in ([], d):
        check("serve%s, an empty Core database" % (" -diagnostics" if more else ""),
              run([exe] + e.serve_args(*more), e.environ(emptied), e.workspace),
              "core_upgrade_required" if more else None, printed="core_upgrade_required",
              reason=("-upgrade-core",))

    # The packaged Qwen Code bundle beside the executable is proved at every start without the
    # bundle's flags: missing or changed, the start is refused saying so; the flags given win.
    packaged = os.path.join(e.tmp, "packaged")
    os.makedirs(packaged)
    build_dir = os.path.dirname(exe)
    if os.path.isdir(os.path.join(build_dir, "runtime", "qwen_code")):
        subprocess.run(["cp", "-al", exe, os.path.join(build_dir, "runtime"), packaged],
                       check=True)
        copy = os.path.join(packaged, os.path.basename(exe))
        copy_node = os.path.join(packaged, "runtime", "node", "bin", "node")

        def packaged_args(*more):
            args = e.serve_args(*more)
            args[args.index("-node-executable") + 1] = copy_node
            return args

        def replaced(path, data):
            """Writes data in place of path's file (the hard link goes; the build's file stays)."""
            os.unlink(path)
            with open(path, "wb") as f:
                f.write(data)

        # A packaged runtime descriptor changed, removed, or grown past any descriptor's size:
        # refused at the start, each naming its own cause and what to do.
        descriptor = os.path.join(packaged, "runtime", "descriptors", "qwen_code.json")
        with open(descriptor, "rb") as f:
            kept_descriptor = f.read()
        for what, data, want, texts in (
                ("changed", kept_descriptor + b" ", "runtime_descriptor_changed",
                 ("runtime/descriptors", "build again")),
                ("removed", None, "runtime_descriptor_unavailable", ("missing", "build again")),
                ("of 64 MiB", kept_descriptor + b" " * (64 << 20), "runtime_descriptor_too_large",
                 ("over 1 MiB", "build again"))):
            if os.path.lexists(descriptor):
                os.unlink(descriptor)  # the hard link goes; the build's file stays
            if data is not None:
                with open(descriptor, "wb") as f:
                    f.write(data)
            for more in ([], d):
                check("serve%s, a packaged runtime descriptor %s" %
                      (" -diagnostics" if more else "", what),
                      run([copy] + packaged_args(*more), e.environ(), e.workspace),
                      want if more else None, printed=want, reason=texts)
        if os.path.lexists(descriptor):
            os.unlink(descriptor)
        with open(descriptor, "wb") as f:
            f.write(kept_descriptor)

        entry = os.path.join(packaged, "runtime", "qwen_code", "lib", "cli-entry.js")
        with open(entry, "rb") as f:
            kept = f.read()
        # The same bundle changed after the start: the next connection of the runtime is refused
        # saying so and what to do, and the diagnostics name it.
        try:
            p = start_serving([copy] + packaged_args(*d),
                              e.environ({"VANTOREL_HOME": os.path.join(e.home, ".after-start")}),
                              e.workspace)
            replaced(entry, kept + b"\n// changed after the start\n")
            try:
                status, answer = connect_runtime(p, e.token)
            finally:
                _, _, err = stop_serving(p)
            replaced(entry, kept)
            if status != 502 or answer.get("code") != "runtime_bundle_changed" or \
                    "build again" not in answer.get("detail", ""):
                failures.append("a connection after the bundle changed on disk: %d %r" %
                                (status, answer))
            resolutions = [x for x in diagnostics(err) if x.get("code") == "acp_route_resolution"
                           and x.get("outcome") == "error"]
            if not resolutions or \
                    any(x.get("error_type") != "runtime_bundle_changed" for x in resolutions):
                failures.append("the route resolution's diagnostics after the bundle changed: %r" %
                                resolutions)
        except AssertionError as err:
            failures.append("serve before the bundle changed on disk: %s" % err)
        # Its launch component removed after the start: the next connection says the bundle is
        # missing, and what to do.
        try:
            p = start_serving([copy] + packaged_args(*d),
                              e.environ({"VANTOREL_HOME": os.path.join(e.home, ".after-removal")}),
                              e.workspace)
            os.unlink(entry)
            try:
                status, answer = connect_runtime(p, e.token)
            finally:
                stop_serving(p)
            with open(entry, "wb") as f:
                f.write(kept)
            if status != 502 or answer.get("code") != "runtime_bundle_unavailable" or \
                    "build again" not in answer.get("detail", ""):
                failures.append("a connection after the bundle's entry was removed: %d %r" %
                                (status, answer))
        except AssertionError as err:
            failures.append("serve before the bundle's entry was removed: %s" % err)
        os.unlink(entry)  # the hard link goes; the build's own file stays as it was
        with open(entry, "wb") as f:
            f.write(kept + b"\n// changed\n")
        for more in ([], d):
            check("serve%s, the packaged Qwen Code bundle changed" % (" -diagnostics" if more else ""),
                  run([copy] + packaged_args(*more), e.environ(), e.workspace),
                  "runtime_bundle_changed" if more else None, printed="runtime_bundle_changed",
                  reason=("differs from the reviewed one",))
        # The bundle's flags, naming the build's own bundle, win over the changed one.
        try:
            p = start_serving([copy] + packaged_args(
                "-qwen-bundle-root", os.path.join(build_dir, "runtime", "qwen_code"),
                "-qwen-bundle-archive", os.path.join(build_dir, "runtime",
                                                     "qwen-code-qwen-code-0.23.4.tgz")),
                e.environ({"VANTOREL_HOME": os.path.join(e.home, ".flags-state")}), e.workspace)
            status, _, err = stop_serving(p)
            if status != 0:
                failures.append("serve with the bundle's flags beside a changed packaged bundle: "
                                "status %d %s" % (status, err[-1500:]))
        except AssertionError as err:
            failures.append("serve with the bundle's flags beside a changed packaged bundle: %s" %
                            err)
        shutil.rmtree(os.path.join(packaged, "runtime", "qwen_code"))
        for more in ([], d):
            check("serve%s, the packaged Qwen Code bundle missing" % (" -diagnostics" if more else ""),
                  run([copy] + packaged_args(*more), e.environ(), e.workspace),
                  "runtime_bundle_unavailable" if more else None,
                  printed="runtime_bundle_unavailable", reason=("missing or incomplete",))

    # Through the script: its build left alone (DAROVIDIZ_EXECUTABLE), its lines its own.
    script_env = {"DAROVIDIZ_EXECUTABLE": exe}
    status, out, err = run(["bash", script, "version"], e.environ(script_env), e.workspace)
    try:
        version = json.loads(out)
        if status != 0 or out.count("\n") != 1 or "source" not in version:
            raise ValueError(out)
    except ValueError:
        failures.append("run.sh version: standard output is not the one version line: %r %r" %
                        (out, err))
    advice = ("the daemon's line above names the check that refused; for the step it stopped at, "
              "run again with DAROVIDIZ_DIAGNOSTICS=1")
    # With the diagnostics on, the script points at their line instead.
    named = "names the check that refused"
    check("run.sh frobnicate", run(["bash", script, "frobnicate"], e.environ(script_env),
                                   e.workspace), run_lines=("darovidiz frobnicate failed (exit status 1)", advice, "help"))
    # A flag put before the subcommand is named as such, and a database command's refusal points
    # at the database commands' help.
    check("run.sh -port 1 serve", run(["bash", script, "-port", "1", "serve"],
                                      e.environ(script_env), e.workspace),
          run_lines=("darovidiz (a flag before the subcommand: flags go after it) failed", advice))
    check("run.sh db check -bogus", run(["bash", script, "db", "check", "-bogus"],
                                        e.environ(script_env), e.workspace),
          run_lines=("darovidiz db failed", 'run.sh help db"'))
    check("run.sh version -h", run(["bash", script, "version", "-h"], e.environ(script_env),
                                   e.workspace),
          run_lines=("darovidiz version failed", "version takes no flags or arguments"))
    check("DAROVIDIZ_DIAGNOSTICS=1 run.sh frobnicate",
          run(["bash", script, "frobnicate"], e.environ(dict(script_env, DAROVIDIZ_DIAGNOSTICS="1")),
              e.workspace), "unknown_subcommand", run_lines=("exit status 1", named))
    check("DAROVIDIZ_DIAGNOSTICS=1 run.sh db",
          run(["bash", script, "db"], e.environ(dict(script_env, DAROVIDIZ_DIAGNOSTICS="1")),
              e.workspace), "database_command_missing", run_lines=("exit status 1",))
    before_ready = ("the daemon stopped before it was ready (exit status 1)", advice, "help")
    before_ready_named = ("the daemon stopped before it was ready (exit status 1)", named, "help")
    gone_env = dict(script_env, DAROVIDIZ_GENERIC_ACP_REGISTRATIONS=gone_exe)
    check("run.sh, the store's executable missing",
          run(["bash", script], e.environ(gone_env), e.workspace), run_lines=before_ready,
          secrets_=(missing,))
    check("DAROVIDIZ_DIAGNOSTICS=1 run.sh, the store's executable missing",
          run(["bash", script], e.environ(dict(gone_env, DAROVIDIZ_DIAGNOSTICS="1")),
              e.workspace), "registration_path_unavailable", run_lines=before_ready_named,
          secrets_=(missing,))

    # The script's advice to run again with the diagnostics, exactly where they add a line: the
    # same command run with DAROVIDIZ_DIAGNOSTICS=1 writes one naming the check (the oracle), and
    # a command that takes no -diagnostics points at its help instead, so the advice never loops.
    advice_rows = [
        # (label, arguments, the environment's extra, whether the diagnostics add a line)
        ("frobnicate", ["frobnicate"], {}, True),
        ("db without its word", ["db"], {}, True),
        ("help of no subcommand", ["help", "-no-such"], {}, True),
        ("serve, the store's executable missing", [], gone_env, True),
        ("version --json", ["version", "--json"], {}, False),
        ("db check -no-such", ["db", "check", "-no-such"], {}, True),
        ("db backup without a target", ["db", "backup"], {}, True),
        ("mcp -no-such", ["mcp", "-no-such"], {}, False),
    ]
    for label, args, extra, adds in advice_rows:
        env = dict(script_env, **extra)
        status, _, err = run(["bash", script] + args, e.environ(env), e.workspace)
        advised = any(advice in l for l in others(err) if l.startswith("run: "))
        status_d, _, err_d = run(["bash", script] + args,
                                 e.environ(dict(env, DAROVIDIZ_DIAGNOSTICS="1")), e.workspace)
        added = bool(diagnostics(err_d))
        if status == 0 or status_d == 0:
            failures.append("run.sh %s: not refused (status %d, %d)" % (label, status, status_d))
        if added != adds:
            failures.append("run.sh %s: the diagnostics %s a line: %r" %
                            (label, "add" if added else "add no", err_d[-600:]))
        if advised != added:
            failures.append("run.sh %s: the advice %s where the diagnostics add %s:\n  %r" %
                            (label, "given" if advised else "missing",
                             "a line" if added else "none", err[-600:]))
        if not advised and not any("help" in l for l in others(err) if l.startswith("run: ")):
            failures.append("run.sh %s: no line points at the help: %r" % (label, err[-600:]))

    # A second daemon of the workspace, by hand and through the script, while a first serves it.
    first = start_serving(["bash", script], e.environ(script_env), e.workspace)
    try:
        # The refusal names the folder and the process that holds it.
        holder = ("another daemon serves this workspace: " + e.workspace, "(process ")
        check("serve, another daemon", run([exe] + e.serve_args(), e.environ(), e.workspace),
              printed="another_daemon", reason=holder, shows=(e.workspace,))
        check("serve -diagnostics, another daemon",
              run([exe] + e.serve_args("-diagnostics"), e.environ(), e.workspace),
              "another_daemon", reason=holder, shows=(e.workspace,))
        check("serve -diagnostics, another daemon under another state home",
              run([exe] + e.serve_args("-diagnostics"),
                  e.environ({"VANTOREL_HOME": os.path.join(e.home, ".other-state")}),
                  e.workspace), "another_daemon", reason=holder, shows=(e.workspace,))
        # The refused start made nothing under the state home it was given.
        left = os.path.join(e.home, ".other-state", "workspaces")
        if os.path.lexists(left):
            failures.append("serve under another state home, refused: it left %s (%r)" %
                            (left, [p for p, _, _ in os.walk(left)]))
        check("serve -diagnostics, another daemon under another state home and runtime folder",
              run([exe] + e.serve_args("-diagnostics"),
                  e.environ({"VANTOREL_HOME": os.path.join(e.home, ".third-state"),
                             "XDG_RUNTIME_DIR": planted_runtime("elsewhere", 0o700)}),
                  e.workspace), "another_daemon", reason=holder, shows=(e.workspace,))
        check("DAROVIDIZ_DIAGNOSTICS=1 run.sh, another daemon",
              run(["bash", script], e.environ(dict(script_env, DAROVIDIZ_DIAGNOSTICS="1")),
                  e.workspace), "another_daemon", run_lines=before_ready_named, reason=holder,
              shows=(e.workspace,))
        # Without a token of the user's, the script generates one: a refused start prints none.
        env = e.environ(script_env)
        del env["VANTOREL_DESKTOP_TOKEN"]
        got = run(["bash", script], env, e.workspace)
        check("run.sh without a token, another daemon", got, run_lines=before_ready,
              printed="another_daemon", reason=holder, shows=(e.workspace,))
        shown = [l for l in (got[1] + got[2]).splitlines() if not l.startswith(MARK) and
                 ("desktop token" in l or "#token=" in l or re.search(r"[A-Za-z0-9_-]{43}", l))]
        if shown:
            failures.append("run.sh without a token, another daemon: a token shown: %r" % shown)
    finally:
        status, out, err = stop_serving(first)
    # The first one stopped at the end of its input, and the script said so with its status.
    stopped = [l for l in others(err) if l.startswith("run: ")]
    if status != 0 or "run: the daemon has stopped (exit status 0)" not in stopped:
        failures.append("run.sh after its daemon stopped: status %d, lines %r" % (status, stopped))
    if FAILED in err:
        failures.append("the first daemon failed: " + err[-2000:])

    # Its daemon killed (SIGKILL): the script says so in its own line with the status, and the
    # shell prints none of the script's source (no job notice).
    killed = start_serving(["bash", script], e.environ(script_env), e.workspace)
    children = []
    with open("/proc/%d/task/%d/children" % (killed.pid, killed.pid)) as f:
        children = [int(c) for c in f.read().split()]
    daemons = [c for c in children
               if os.path.basename(os.readlink("/proc/%d/exe" % c)) == "darovidiz"]
    if len(daemons) != 1:
        failures.append("run.sh: not one daemon among its children: %r" % children)
    for pid in daemons:
        os.kill(pid, signal.SIGKILL)
    status, out, err = stop_serving(killed)
    said = others(err)
    if status != 137 or "run: the daemon has stopped (exit status 137; SIGKILL killed it, so " \
            "it did not stop in order: what it left is settled at its next start)" not in said or \
            any(not l.startswith("run: ") and not l.startswith("{") for l in said):
        failures.append("run.sh after its daemon was killed: status %d, lines %r" % (status, said))

    # What another user may have left where a per-user claim folder could be looked for (a
    # folder open to all, a file, a link) stops no start.
    for label, runtime in (("a folder open to all", planted_runtime("open", 0o777)),
                           ("a file", planted_runtime("file", None)),
                           ("a link", planted_runtime("link", "link"))):
        try:
            p = start_serving([exe] + e.serve_args(), e.environ({"XDG_RUNTIME_DIR": runtime}),
                              e.workspace)
        except AssertionError as err:
            failures.append("serve beside a planted claim folder (%s): %s" % (label, err))
            continue
        status, out, err = stop_serving(p)
        if status != 0:
            failures.append("serve beside a planted claim folder (%s): status %d %s" %
                            (label, status, err[-2000:]))

    os.chmod(unreadable, stat.S_IRUSR | stat.S_IWUSR)
    shutil.rmtree(e.tmp, ignore_errors=True)
    if failures:
        sys.stderr.write("startup refusals: %d rows FAILED\n%s\n" % (len(failures),
                                                                    "\n".join(failures)))
        return 1
    sys.stderr.write("startup refusals: every row names its check\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
