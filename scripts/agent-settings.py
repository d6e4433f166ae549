#!/usr/bin/env python3
"""Writes an agent runtime's settings file for the README's examples, never over the user's own.

  agent-settings.py json FILE 'JSON OBJECT'
  agent-settings.py env FILE NAME=VALUE...

When FILE is not there, it is written (its folder made as needed), private to the user (0600:
these files hold endpoint keys). When it is there, it is the user's: it is kept byte for byte, and
what the example would set that it lacks or holds otherwise is listed on standard output, one
line a member (a JSON member by its path of keys, an env file's line by its name), values shown
only for members whose name says no key or token; add those members by hand where you want them.
The exit status is 0 either way; 2 for a malformed call, 1 when FILE can't be read or written.
"""
import json
import os
import re
import sys

SECRET = re.compile(r"key|token|secret|password", re.IGNORECASE)


def shown(path, value, hidden):
    return hidden if SECRET.search(path) else json.dumps(value)


def json_needs(want, have, prefix=""):
    """The members of want that have lacks or holds otherwise, as (path, wanted, had) triples."""
    out = []
    for key, value in want.items():
        path = prefix + key
        if not isinstance(have, dict) or key not in have:
            out.append((path, value, None))
        elif isinstance(value, dict) and isinstance(have[key], dict):
            out.extend(json_needs(value, have[key], path + "."))
        elif have[key] != value:
            out.append((path, value, have[key]))
    return out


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


def main(argv):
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
        needs = json_needs(want, have)
    else:
        have = env_lines(had)
        needs = [(k, v, have.get(k)) for k, v in want.items() if have.get(k) != v]
    if not needs:
        print("agent-settings: %s is yours and already holds these settings" % path)
        return 0
    print("agent-settings: %s is yours and kept as it is; for this example add or change:" % path)
    for member, value, before in needs:
        now = "" if before is None else " (yours: %s)" % shown(member, before, "another value")
        print("  %s = %s%s" % (member, shown(member, value, "your key"), now))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
