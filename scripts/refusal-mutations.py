#!/usr/bin/env python3
"""Removes security refusals one at a time and counts how many the tests catch.

Each row of scripts/refusal-mutations.json names one check: the file, the exact text of the
check (it must occur once), what replaces it (usually nothing, or a condition that never holds),
the test target that should catch its removal and the test filter to run. For each row the
script writes the mutated file, builds the target in the given build tree, runs the filtered
tests and puts the file back, whatever happens. A row is "caught" when the tests fail, "missed"
when they pass and "broken" when the mutated tree does not build. A row with a "shadowed" reason
names a check that another one always makes first (it is kept so that the list stays whole):
its survivor counts as "shadowed", not as missed.

  python3 scripts/refusal-mutations.py                   # every row, build/asan
  python3 scripts/refusal-mutations.py --only grant      # rows whose name holds "grant"
  python3 scripts/refusal-mutations.py --in sessionhost/host   # rows of files under that path
  python3 scripts/refusal-mutations.py --changed-since main     # rows of files changed since
  python3 scripts/refusal-mutations.py --list

The exit status is 1 when any row is missed, 2 for a row whose text is not found once.
"""

import argparse
import json
import os
import pathlib
import signal
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_rows():
    with open(ROOT / "scripts" / "refusal-mutations.json", encoding="utf-8") as f:
        return json.load(f)


def run(row, build, jobs, log):
    path = ROOT / row["file"]
    original = path.read_bytes()
    text = original.decode("utf-8")
    if text.count(row["find"]) != 1:
        return "not found once"
    mutated = text.replace(row["find"], row.get("replace", ""), 1)
    restore = lambda *_: path.write_bytes(original)
    old_handlers = {s: signal.signal(s, lambda *a: (restore(), sys.exit(130)))
                    for s in (signal.SIGINT, signal.SIGTERM)}
    try:
        path.write_bytes(mutated.encode("utf-8"))
        built = subprocess.run(["ninja", "-C", str(build), "-j", str(jobs), row["target"]],
                               stdout=log, stderr=subprocess.STDOUT)
        if built.returncode != 0:
            return "broken"
        env = dict(os.environ)
        tested = subprocess.run([str(build / row["test"]), "--gtest_filter=" + row["filter"]],
                                stdout=log, stderr=subprocess.STDOUT, env=env, cwd=ROOT,
                                timeout=row.get("timeout", 600))
        if tested.returncode != 0:
            return "caught"
        return "shadowed" if row.get("shadowed") else "missed"
    except subprocess.TimeoutExpired:
        return "caught (timed out)"
    finally:
        restore()
        for s, h in old_handlers.items():
            signal.signal(s, h)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(ROOT / "build" / "asan"))
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--in", dest="within", action="append", default=[],
                        help="only rows whose file's path contains this text")
    parser.add_argument("--changed-since", metavar="REV",
                        help="only rows whose file changed since this git revision")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--log", default=str(ROOT / "build" / "refusal-mutations.log"))
    args = parser.parse_args()
    rows = [r for r in load_rows() if not args.only or any(o in r["name"] for o in args.only)]
    rows = [r for r in rows if not args.within or any(w in r["file"] for w in args.within)]
    if args.changed_since:
        changed = subprocess.run(["git", "diff", "--name-only", args.changed_since, "--"],
                                 cwd=ROOT, capture_output=True, text=True, check=True).stdout.split()
        rows = [r for r in rows if r["file"] in set(changed)]
    if args.list:
        for r in rows:
            print(f'{r["name"]}\t{r["file"]}\t{r["filter"]}')
        return 0
    counts = {}
    with open(args.log, "w", encoding="utf-8") as log:
        for r in rows:
            log.write(f'==== {r["name"]}\n')
            log.flush()
            outcome = run(r, pathlib.Path(args.build), args.jobs, log)
            counts[outcome] = counts.get(outcome, 0) + 1
            print(f"{outcome:20} {r['name']}", flush=True)
    # Put the tree back as it was built.
    subprocess.run(["ninja", "-C", args.build, "-j", str(args.jobs)] +
                   sorted({r["target"] for r in rows}), stdout=subprocess.DEVNULL)
    print(", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    if counts.get("not found once"):
        return 2
    return 1 if counts.get("missed") or counts.get("broken") else 0


if __name__ == "__main__":
    sys.exit(main())
