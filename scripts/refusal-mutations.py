#!/usr/bin/env python3
"""Removes security refusals one at a time and counts how many the tests catch.

Each row of scripts/refusal-mutations.json names one check: the file, the exact text of the
check (it must occur once), what replaces it (usually nothing, or a condition that never holds),
the test target that should catch its removal and the test filter to run. For each row the
script writes the mutated file, builds the target, runs the filtered tests and puts the file
back, whatever happens. A row is "caught" when the tests fail, "missed" when they pass and
"broken" when the mutated tree does not build. A row with a "shadowed" reason names a check that
another one always makes first (it is kept so that the list stays whole): its survivor counts as
"shadowed", not as missed.

The mutants live in a work folder of their own (build/mutants): a copy of the checkout's files
(ignored folders such as the peers' node_modules are linked, not copied) and a build tree
configured as the reference tree (build/asan) is. The checkout and its build trees are never
written, so a build, a test run or a commit beside a run never meets a removed check. The copy
is brought up to date at every start; one run at a time holds the work folder. The folder takes
the disk of the targets the rows name (every row: about as much as build/asan); remove it to
have that back.

  python3 scripts/refusal-mutations.py                   # every row
  python3 scripts/refusal-mutations.py --only grant      # rows whose name holds "grant"
  python3 scripts/refusal-mutations.py --in sessionhost/host   # rows of files under that path
  python3 scripts/refusal-mutations.py --changed-since main     # rows of files changed since
  python3 scripts/refusal-mutations.py --list
  python3 scripts/refusal-mutations.py --check          # every row still matches the code

The exit status is 1 when any row is missed, 2 for a row whose text is not found once, 3 when
the work folder cannot be prepared (another run holds it, no reference tree).
"""

import argparse
import fcntl
import filecmp
import fnmatch
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


class Unprepared(Exception):
    """The work folder cannot be made ready; the message says why."""


def load_rows(root=ROOT):
    with open(root / "scripts" / "refusal-mutations.json", encoding="utf-8") as f:
        return json.load(f)


def git_paths(root, *args):
    out = subprocess.run(["git", "ls-files", "-z", *args], cwd=root, capture_output=True,
                         check=True).stdout
    return [p for p in out.decode("utf-8").split("\0") if p]


def inside(path, folder):
    return path == folder or folder in path.parents


def ignored_folders(root, work):
    """The folders an ignore pattern names (git also lists a folder that merely holds ignored
    files only: linking that one would lead the copy's writes into the checkout), less any that
    holds the work folder and Python's caches."""
    listed = [e for e in git_paths(root, "--others", "--ignored", "--exclude-standard",
                                   "--directory") if e.endswith("/")]
    named = subprocess.run(["git", "check-ignore", "--stdin"], cwd=root, input="\n".join(listed),
                           capture_output=True, text=True).stdout.split("\n")
    folders = set()
    for rel in sorted(e.rstrip("/") for e in named if e):
        path = pathlib.PurePath(rel)
        if path.name == "__pycache__" or inside(work, root / rel):
            continue
        folders.add(rel)
    return folders


def clear(copy):
    if copy.is_dir() and not copy.is_symlink():
        shutil.rmtree(copy)
    elif os.path.lexists(copy):
        copy.unlink()


def mirror(root, src, work):
    """Makes src a copy of the checkout's files: tracked and untracked ones copied (only those
    that differ, so the build there stays incremental), ignored folders linked, files gone from
    the checkout removed. Nothing of the checkout is written."""
    links = ignored_folders(root, work)
    files = {p for p in git_paths(root, "--cached", "--others", "--exclude-standard")
             if os.path.lexists(root / p)}
    for rel in sorted(links):
        copy = src / rel
        copy.parent.mkdir(parents=True, exist_ok=True)
        if copy.is_symlink() and os.readlink(copy) == str(root / rel):
            continue
        clear(copy)
        os.symlink(root / rel, copy)
    for rel in sorted(files):
        origin, copy = root / rel, src / rel
        copy.parent.mkdir(parents=True, exist_ok=True)
        if origin.is_symlink():
            if not copy.is_symlink() or os.readlink(copy) != os.readlink(origin):
                clear(copy)
                os.symlink(os.readlink(origin), copy)
            continue
        if copy.is_symlink() or copy.is_dir():
            clear(copy)
        if not copy.exists() or not filecmp.cmp(origin, copy, shallow=False):
            shutil.copyfile(origin, copy)
        shutil.copymode(origin, copy)
    for folder, dirs, names in os.walk(src):
        here = pathlib.Path(folder)
        rel_dir = here.relative_to(src)
        dirs[:] = [d for d in dirs if str(rel_dir / d) not in links]
        for name in names:
            if str(rel_dir / name) not in files:
                (here / name).unlink()


def reference_options(build, root):
    """The generator and the -D options of the reference build tree's cache that configure the
    build: the build type, the compiler and the project's own options."""
    cache = build / "CMakeCache.txt"
    if not cache.is_file():
        raise Unprepared(f"{build} is not a configured build tree (no CMakeCache.txt)")
    generator, options = "Ninja", []
    for line in cache.read_text(encoding="utf-8").splitlines():
        if line.startswith(("#", "//")) or ":" not in line or "=" not in line:
            continue
        name_type, value = line.split("=", 1)
        name, kind = name_type.split(":", 1)
        if name == "CMAKE_GENERATOR":
            generator = value
        elif name in ("CMAKE_BUILD_TYPE", "CMAKE_CXX_COMPILER") or (
                name.startswith("DAROVIDIZ_") and kind not in ("INTERNAL", "STATIC")):
            if name == "DAROVIDIZ_SOURCE_IDENTITY" and value == "unknown":
                # The copy is no checkout: it takes the commit the reference build names.
                head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=root,
                                      capture_output=True, text=True)
                if head.returncode == 0:
                    value = head.stdout.strip()
            options.append(f"-D{name}:{kind}={value}")
    return generator, options


def build_env(src):
    env = dict(os.environ)
    # Paths below the copy are hashed relative to it, so its compiles share the checkout's cache.
    env["CCACHE_BASEDIR"] = str(src)
    env["CCACHE_NOHASHDIR"] = "1"
    env.setdefault("CCACHE_DIR", str(pathlib.Path.home() / ".cache" / "ccache"))
    return env


def hold(work):
    """The work folder's lock, held for the run: a second run refuses rather than mutate the
    copy under the first."""
    work.mkdir(parents=True, exist_ok=True)
    lock = open(work / "lock", "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        lock.close()
        raise Unprepared(f"another run holds {work}")
    return lock


def prepare(root, reference, work):
    """The copy and the build tree of the mutants, brought up to date: (source, build)."""
    if inside(work, root):
        ignored = subprocess.run(["git", "check-ignore", "-q", str(work)], cwd=root)
        if ignored.returncode != 0:
            raise Unprepared(f"{work} is inside the checkout and not ignored")
    src, build = work / "src", work / "build"
    generator, options = reference_options(reference, root)
    src.mkdir(parents=True, exist_ok=True)
    mirror(root, src, work)
    configured = subprocess.run(["cmake", "-S", str(src), "-B", str(build), "-G", generator,
                                 *options], stdout=subprocess.DEVNULL, env=build_env(src))
    if configured.returncode != 0:
        raise Unprepared(f"cmake could not configure {build}")
    return src, build


def run(row, src, build, jobs, log):
    path = src / row["file"]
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
                               stdout=log, stderr=subprocess.STDOUT, env=build_env(src))
        if built.returncode != 0:
            return "broken"
        tested = subprocess.run([str(build / row["test"]), "--gtest_filter=" + row["filter"]],
                                stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ),
                                cwd=src, timeout=row.get("timeout", 600))
        if tested.returncode != 0:
            return "caught"
        return "shadowed" if row.get("shadowed") else "missed"
    except subprocess.TimeoutExpired:
        return "caught (timed out)"
    finally:
        restore()
        for s, h in old_handlers.items():
            signal.signal(s, h)


def gtest_filter_matches(filter_text, name):
    """Whether a test's full name passes a --gtest_filter (positive patterns, then '-' and the
    negative ones, each ':'-separated, with * and ? as wildcards)."""
    positive, _, negative = filter_text.partition("-")
    def any_of(patterns):
        return any(fnmatch.fnmatchcase(name, p) for p in patterns.split(":") if p)
    return (not positive or any_of(positive)) and not any_of(negative)


def listed_tests(program):
    """The full names a GoogleTest program lists, or None when it cannot be run."""
    try:
        out = subprocess.run([str(program), "--gtest_list_tests"], capture_output=True, text=True,
                             timeout=120).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    names, suite = [], ""
    for line in out.splitlines():
        if not line.strip() or line.startswith("Running main"):
            continue
        if not line.startswith(" "):
            suite = line.split("#")[0].strip()
        else:
            names.append(suite + line.split("#")[0].strip())
    return names


def stale_rows(rows, root, build):
    """Each row that no longer matches the code: its text not found exactly once in its file,
    its test program missing from the build tree, or its filter naming no test of it."""
    problems, programs = [], {}
    for r in rows:
        path = root / r["file"]
        count = path.read_text(encoding="utf-8").count(r["find"]) if path.is_file() else 0
        if count != 1:
            problems.append(f'{r["name"]}: its text occurs {count} times in {r["file"]}')
            continue
        program = build / r["test"]
        if r["test"] not in programs:
            programs[r["test"]] = listed_tests(program) if program.is_file() else None
        names = programs[r["test"]]
        if names is None:
            problems.append(f'{r["name"]}: no test program {program}')
        elif not any(gtest_filter_matches(r["filter"], n) for n in names):
            problems.append(f'{r["name"]}: the filter {r["filter"]} names no test of {r["test"]}')
    return problems


def main(argv=None, root=ROOT):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=str(root / "build" / "asan"),
                        help="the reference build tree whose configuration the mutants take")
    parser.add_argument("--work", default=str(root / "build" / "mutants"),
                        help="the mutants' own folder: the copy and its build tree")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--only", action="append", default=[])
    parser.add_argument("--in", dest="within", action="append", default=[],
                        help="only rows whose file's path contains this text")
    parser.add_argument("--changed-since", metavar="REV",
                        help="only rows whose file changed since this git revision")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--check", action="store_true",
                        help="only check that every row still matches the code and the build "
                             "tree's test programs (exit 2 when one does not)")
    parser.add_argument("--log", help="default: refusal-mutations.log in the work folder")
    args = parser.parse_args(argv)
    rows = [r for r in load_rows(root)
            if not args.only or any(o in r["name"] for o in args.only)]
    rows = [r for r in rows if not args.within or any(w in r["file"] for w in args.within)]
    if args.changed_since:
        changed = subprocess.run(["git", "diff", "--name-only", args.changed_since, "--"],
                                 cwd=root, capture_output=True, text=True, check=True).stdout.split()
        rows = [r for r in rows if r["file"] in set(changed)]
    if args.check:
        problems = stale_rows(rows, root, pathlib.Path(args.build).resolve())
        for p in problems:
            print(f"refusal-mutations: stale row: {p}", file=sys.stderr)
        print(f"refusal-mutations: {len(rows) - len(problems)} of {len(rows)} rows match")
        return 2 if problems else 0
    if args.list:
        for r in rows:
            print(f'{r["name"]}\t{r["file"]}\t{r["filter"]}')
        return 0
    work = pathlib.Path(args.work).resolve()
    try:
        lock = hold(work)
    except Unprepared as e:
        print(f"refusal-mutations: {e}", file=sys.stderr)
        return 3
    with lock:
        try:
            src, build = prepare(root, pathlib.Path(args.build).resolve(), work)
        except Unprepared as e:
            print(f"refusal-mutations: {e}", file=sys.stderr)
            return 3
        counts = {}
        with open(args.log or work / "refusal-mutations.log", "w", encoding="utf-8") as log:
            for r in rows:
                log.write(f'==== {r["name"]}\n')
                log.flush()
                outcome = run(r, src, build, args.jobs, log)
                counts[outcome] = counts.get(outcome, 0) + 1
                print(f"{outcome:20} {r['name']}", flush=True)
    print(", ".join(f"{n} {k}" for k, n in sorted(counts.items())))
    if counts.get("not found once"):
        return 2
    return 1 if counts.get("missed") or counts.get("broken") else 0


if __name__ == "__main__":
    sys.exit(main())
