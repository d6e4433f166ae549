#!/usr/bin/env python3
"""Adds one runtime's registration to a generic ACP registration store, keeping the others.

  python3 scripts/add-registration.py STORE HOST_ID VERSION EXECUTABLE
      [--entry FILE] [--module-root FOLDER]

STORE is the store file (created when it is not there). The registration of HOST_ID names
EXECUTABLE with its SHA-256; an npm package run by its own Node names that Node as EXECUTABLE,
its entry script (--entry, with its SHA-256) and its package folder (--module-root, with the
digest of its module tree). A registration of the same HOST_ID is replaced; the others stay as
they were. The store is written whole to a temporary file beside it, private to the user (0600),
then put in place. It prints the store's host ids. A missing file, or a store that is not one,
is refused with a line that says so, and the store is left as it was.
"""
import argparse
import hashlib
import json
import os
import sys
import tempfile

FORMAT = "vantorel-generic-acp-registrations-v1"


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def module_tree_sha256(root):
    """The digest of a package folder: each file's relative path with its SHA-256 and size (a
    link with the path it resolves to), sorted, in one SHA-256."""
    lines = []
    for folder, _, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            rel = os.path.relpath(p, root).encode()
            if os.path.islink(p):
                target = os.path.relpath(os.path.normpath(os.path.join(folder, os.readlink(p))),
                                         root).encode()
                lines.append(rel + b"\0link\0" + target + b"\n")
            else:
                lines.append(rel + b"\0" + sha256(p).encode() + b"\0" +
                             str(os.path.getsize(p)).encode() + b"\n")
    return hashlib.sha256(b"".join(sorted(lines))).hexdigest()


def fail(text):
    sys.stderr.write("add-registration: %s\n" % text)
    return 1


def main(argv):
    parser = argparse.ArgumentParser(description="Adds a runtime to a registration store.")
    parser.add_argument("store")
    parser.add_argument("host_id")
    parser.add_argument("version")
    parser.add_argument("executable")
    parser.add_argument("--entry")
    parser.add_argument("--module-root")
    args = parser.parse_args(argv[1:])
    if bool(args.entry) != bool(args.module_root):
        return fail("--entry and --module-root go together")
    for path in [args.executable] + ([args.entry] if args.entry else []):
        if not os.path.isabs(path) or not os.path.isfile(path):
            return fail("no file at %s (an absolute path; build the daemon first)" % path)
    if args.module_root and not os.path.isdir(args.module_root):
        return fail("no folder at %s (build the daemon first)" % args.module_root)
    store = os.path.abspath(os.path.expanduser(args.store))
    registrations = []
    if os.path.exists(store):
        try:
            with open(store) as f:
                kept = json.load(f)
        except (OSError, ValueError) as err:
            return fail("%s is not a registration store (%s)" % (store, err))
        if not isinstance(kept, dict) or kept.get("format") != FORMAT or \
                not isinstance(kept.get("registrations"), list):
            return fail("%s is not a registration store (format %s)" % (store, FORMAT))
        registrations = [r for r in kept["registrations"]
                         if not (isinstance(r, dict) and r.get("host_id") == args.host_id)]
    entry = {"host_id": args.host_id, "version": args.version, "executable": args.executable,
             "artifact_sha256": sha256(args.executable)}
    if args.entry:
        entry.update({"entry": args.entry, "entry_sha256": sha256(args.entry),
                      "module_root": args.module_root,
                      "module_tree_sha256": module_tree_sha256(args.module_root)})
    entry["configured_at"] = 1
    registrations.append(entry)
    text = json.dumps({"schema_version": 1, "format": FORMAT, "registrations": registrations},
                      separators=(",", ":")) + "\n"
    folder = os.path.dirname(store)
    fd, temporary = tempfile.mkstemp(prefix=".registrations-", dir=folder)
    try:
        os.fchmod(fd, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, store)
    except OSError as err:
        os.unlink(temporary)
        return fail("cannot write %s (%s)" % (store, err))
    print("%s registers: %s" % (store, ", ".join(r.get("host_id", "?") for r in registrations)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
