#!/usr/bin/env python3
"""Writes an agent runtime's settings file for the README's examples, merging into the user's own.

  agent-settings.py json FILE 'JSON OBJECT'
  agent-settings.py env FILE NAME=VALUE...

When FILE is not there, it is written (its folder made as needed), private to the user (0600:
these files hold endpoint keys). When it is there, it is the user's: every member the user set
is kept as it is, and the members of the example that it lacks are added (a JSON member by its
path of keys, inside objects of the user's where they are objects on both sides; an env file's
line by its name, appended after the user's lines). The script says which members it added and
which of the user's it kept that differ from the example, one line a member, values shown only
for members whose name says no key or token. A file it adds nothing to is left byte for byte; one
it adds to is replaced whole (a temporary file beside it, then renamed over it) and private to
the user: its own mode without the group's and others' bits (0600 for a 0644 file), said so when
that takes any away, since the members added may hold a key. A JSON file that is not an object is
left as it is, and said so. A FILE that is a link (a dotfile manager's) stays a link: the file it
points to is the one merged into, replaced beside itself and made private the same way, and the
script says so.
The exit status is 0 either way; 2 for a malformed call, 1 when FILE can't be read or written.
"""
import json
import os
import re
import sys
import tempfile

SECRET = re.compile(r"key|token|secret|password", re.IGNORECASE)


def shown(path, value, hidden):
    return hidden if SECRET.search(path) else json.dumps(value)


def leaves(path, value):
    """The members of value by their paths of keys (an empty object is a member of its own)."""
    if isinstance(value, dict) and value:
        return [leaf for k, v in value.items() for leaf in leaves(path + "." + k, v)]
    return [(path, value, None)]


def json_merge(want, have, prefix=""):
    """Adds to have (in place) the members of want it lacks; returns (added, kept) as lists of
    (path, wanted, had): added the members added, kept the user's members that differ."""
    added, kept = [], []
    for key, value in want.items():
        path = prefix + key
        if key not in have:
            have[key] = value
            added.extend(leaves(path, value))
        elif isinstance(value, dict) and isinstance(have[key], dict):
            a, k = json_merge(value, have[key], path + ".")
            added.extend(a)
            kept.extend(k)
        elif have[key] != value:
            kept.append((path, value, have[key]))
    return added, kept


def env_lines(text):
    out = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        name, value = line.split("=", 1)
        out[name.strip().removeprefix("export ").strip()] = value.strip()
    return out


def write_new(path, text):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def replace(path, text):
    """Replaces the file at path with text: written beside it, then renamed over it, with the
    file's own mode less the group's and others' bits. A link's target is the file replaced
    (beside itself), so the link stays. Returns (mode before, mode after)."""
    path = os.path.realpath(path)
    before = os.stat(path).st_mode & 0o7777
    mode = before & ~0o077
    folder = os.path.dirname(path)
    fd, temp = tempfile.mkstemp(prefix=".agent-settings-", dir=folder)
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.chmod(temp, mode)
        os.replace(temp, path)
    except BaseException:
        os.unlink(temp)
        raise
    return before, mode


# Settings files a runtime writes anew at its start with a mode of its own, open to others: what
# to tell the user of each, once the file is written.
REWRITTEN = {
    os.path.join(".qwen", "settings.json"):
        "Qwen Code rewrites this file when it starts, readable by others (0644): keep your key "
        "out of it, in the .env file beside it, which it leaves as it is",
}


def rewritten_note(path):
    for tail, note in REWRITTEN.items():
        if os.path.abspath(path).endswith(os.sep + tail):
            return "agent-settings: %s: %s" % (path, note)
    return None


def main(argv):
    status = run(argv)
    if status == 0 and len(argv) > 2:
        note = rewritten_note(argv[2])
        if note:
            print(note)
    return status


def run(argv):
    if len(argv) < 4 or argv[1] not in ("json", "env"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    kind, path = argv[1], argv[2]
    if kind == "json":
        try:
            want = json.loads(argv[3])
        except ValueError:
            want = None
        if len(argv) != 4 or not isinstance(want, dict):
            print("agent-settings: the settings must be one JSON object", file=sys.stderr)
            return 2
        text = json.dumps(want, separators=(",", ":")) + "\n"
    else:
        pairs = argv[3:]
        if not all(re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", p) for p in pairs):
            print("agent-settings: each setting is NAME=VALUE", file=sys.stderr)
            return 2
        want = dict(p.split("=", 1) for p in pairs)
        text = "".join(p + "\n" for p in pairs)
    try:
        write_new(path, text)
        print("agent-settings: wrote %s" % path)
        return 0
    except FileExistsError:
        pass
    except OSError as e:
        print("agent-settings: can't write %s: %s" % (path, e.strerror), file=sys.stderr)
        return 1
    try:
        with open(path) as f:
            had = f.read()
    except OSError as e:
        print("agent-settings: can't read %s: %s" % (path, e.strerror), file=sys.stderr)
        return 1
    if kind == "json":
        try:
            have = json.loads(had)
        except ValueError:
            have = None
        if not isinstance(have, dict):
            print("agent-settings: %s is yours and kept as it is; it is not a JSON object, so "
                  "compare it by hand with: %s" % (path, argv[3] if not SECRET.search(argv[3])
                                                     else "the example's settings"))
            return 0
        added, kept = json_merge(want, have)
        merged = json.dumps(have, indent=2, ensure_ascii=False) + "\n"
    else:
        have = env_lines(had)
        added = [(k, v, None) for k, v in want.items() if k not in have]
        kept = [(k, v, have[k]) for k, v in want.items() if k in have and have[k] != v]
        merged = had + ("" if not had or had.endswith("\n") else "\n") + \
            "".join("%s=%s\n" % (k, v) for k, v, _ in added)
    if added:
        try:
            before, after = replace(path, merged)
        except OSError as e:
            print("agent-settings: can't write %s: %s" % (path, e.strerror), file=sys.stderr)
            return 1
        if os.path.islink(path):
            print("agent-settings: %s is a link; wrote the file it points to, %s, and kept the "
                  "link" % (path, os.path.realpath(path)))
        print("agent-settings: %s is yours; added what it lacked:" % path)
        for member, value, _ in added:
            print("  %s = %s" % (member, shown(member, value, "your key")))
        if before != after:
            print("agent-settings: %s is now private to you (%04o, it was %04o): it may hold "
                  "your key" % (path, after, before))
    if kept:
        print("agent-settings: %s is yours; kept your own value where the example sets another:"
              % path)
        for member, value, before in kept:
            print("  %s = %s (the example: %s)" % (member, shown(member, before, "your value"),
                                                  shown(member, value, "its key")))
    if not added and not kept:
        print("agent-settings: %s is yours and already holds these settings" % path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
