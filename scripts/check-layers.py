#!/usr/bin/env python3
"""Fails any include that the including folder's CMake target does not declare.

Every folder under backend/ is one library, declared in its CMakeLists.txt as
darovidiz_folder(NAME <name> DEPS <targets> [TEST_DEPS <targets>]). A library's files may include
their own folder's headers and those of the folders whose targets its DEPS name directly (a
dependency of a dependency does not count: what a file uses, its folder declares). Tests, and
the fixtures and testing helpers only tests include, may also include the folders named by
TEST_DEPS (and so may the sources of test programs, in a folder's fixture/ directory). Targets
that are not folders (fmt::fmt, PkgConfig::RE2) are left to CMake.

TEST_DEPS may name folders listed later than the folder itself (platform/fs tests use testutil),
so a test helper header may reach a higher layer. A production file (not a test, not a testing
helper or fixture header) therefore never includes a test helper header, of its own folder or
any other, and never includes a folder listed later than its own.

The DEPS must form no cycle, and backend/CMakeLists.txt lists every folder below the folders its
DEPS name, so that the add_subdirectory order is a dependency order. A file is in the longest
listed folder its path starts with.

  python3 scripts/check-layers.py [--root DIR]   (DIR holds backend/; default: this repository)
"""

import argparse
import pathlib
import re
import sys

SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
SKIPPED_DIRS = {"testdata", "node_modules"}
TARGET_PREFIX = "darovidiz_"

SUBDIR = re.compile(r"^\s*add_subdirectory\(\s*([^\s)]+)\s*\)", re.MULTILINE)
FOLDER_CALL = re.compile(r"darovidiz_folder\s*\(([^)]*)\)", re.DOTALL)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
KEYWORDS = {"NAME", "DEPS", "TEST_DEPS", "SHARDS", "SLOTS", "SOURCE_DIRS"}


def strip_comments(text):
    return re.sub(r"#.*", "", text)


def folder_order(backend):
    return SUBDIR.findall(strip_comments((backend / "CMakeLists.txt").read_text()))


class Folder:
    def __init__(self, path, name, deps, test_deps):
        self.path = path            # relative to backend/, e.g. "acp/route"
        self.target = TARGET_PREFIX + name
        self.deps = deps            # darovidiz_* targets only, in their written order
        self.test_deps = test_deps


def parse_folder(backend, path):
    """The folder's darovidiz_folder declaration, or None when it has none."""
    cmake = backend / path / "CMakeLists.txt"
    if not cmake.is_file():
        return None
    m = FOLDER_CALL.search(strip_comments(cmake.read_text()))
    if not m:
        return None
    words = m.group(1).split()
    lists = {key: [] for key in KEYWORDS}
    current = None
    for word in words:
        if word in KEYWORDS:
            current = word
        elif current is not None:
            lists[current].append(word)
    if len(lists["NAME"]) != 1:
        return None
    own = [d for d in lists["DEPS"] if d.startswith(TARGET_PREFIX)]
    test = [d for d in lists["TEST_DEPS"] if d.startswith(TARGET_PREFIX)]
    return Folder(path, lists["NAME"][0], own, test)


def folder_of(rel_path, paths):
    """The longest listed folder that holds rel_path (a path relative to backend/), or None."""
    best = None
    for folder in paths:
        if rel_path == folder or rel_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def sources(backend):
    for path in sorted(backend.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        if SKIPPED_DIRS.intersection(path.relative_to(backend).parts):
            continue
        yield path


def is_test(rel):
    """Tests and the headers only tests include (fixtures, testing helpers); rel is a path
    relative to backend/."""
    name = rel.name
    if "fixture" in rel.parent.parts:
        return True  # a test program's sources
    return (name.endswith("_test.cpp") or name.endswith("_testing.h")
            or name.endswith("_fixture.h") or name.startswith("testing_"))


def find_cycle(folders):
    """One dependency cycle of the DEPS graph as a list of targets (first == last), or None."""
    by_target = {f.target: f for f in folders}
    state = {}  # target -> 1 while on the stack, 2 when done
    stack = []

    def visit(target):
        state[target] = 1
        stack.append(target)
        for dep in by_target[target].deps:
            if dep not in by_target:
                continue
            if state.get(dep) == 1:
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        stack.pop()
        state[target] = 2
        return None

    for f in folders:
        if f.target not in state:
            cycle = visit(f.target)
            if cycle:
                return cycle
    return None


def check(root):
    """The problems found below root/backend, one text each."""
    backend = root / "backend"
    order = folder_order(backend)
    if not order:
        return ["no add_subdirectory lines in backend/CMakeLists.txt"]
    problems = []
    folders = {}
    for path in order:
        folder = parse_folder(backend, path)
        if folder is None:
            problems.append(f"backend/{path}/CMakeLists.txt: no darovidiz_folder(NAME ...) call")
            continue
        folders[path] = folder
    by_target = {f.target: f for f in folders.values()}
    rank = {path: i for i, path in enumerate(order)}

    for folder in folders.values():
        for dep in folder.deps + folder.test_deps:
            if dep not in by_target:
                problems.append(f"backend/{folder.path}/CMakeLists.txt: {dep} is no folder's "
                                "target in backend/CMakeLists.txt")
    cycle = find_cycle(list(folders.values()))
    if cycle:
        problems.append("the DEPS form a cycle: " + " -> ".join(cycle))
    else:
        for folder in folders.values():
            for dep in folder.deps:
                other = by_target.get(dep)
                if other is not None and rank[other.path] > rank[folder.path]:
                    problems.append(f"backend/CMakeLists.txt: {folder.path} depends on "
                                    f"{other.path} but is listed above it")

    for path in sources(backend):
        rel = path.relative_to(backend).as_posix()
        own_path = folder_of(rel, order)
        if own_path is None:
            problems.append(f"backend/{rel}: not inside any folder of backend/CMakeLists.txt")
            continue
        own = folders.get(own_path)
        if own is None:
            continue
        test = is_test(path.relative_to(backend))
        allowed = set(own.deps) | (set(own.test_deps) if test else set())
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if not test and is_test(pathlib.PurePosixPath(target)):
                problems.append(f"backend/{rel}:{lineno}: includes \"{target}\", a test helper, "
                                "but is no test")
                continue
            if "/" not in target and (path.parent / target).is_file():
                continue  # a header beside the file
            other_path = folder_of(target, order)
            if other_path is None:
                problems.append(f"backend/{rel}:{lineno}: includes \"{target}\", "
                                "which is in no folder of backend/CMakeLists.txt")
                continue
            if other_path == own_path:
                continue
            other = folders.get(other_path)
            if other is None:
                continue
            if not test and rank[other_path] > rank[own_path]:
                problems.append(f"backend/{rel}:{lineno}: includes \"{target}\" of "
                                f"{other.target} ({other_path}), which backend/CMakeLists.txt "
                                f"lists below {own.target} ({own_path})")
                continue
            if other.target in allowed:
                continue
            kind = "DEPS or TEST_DEPS" if test else "DEPS"
            problems.append(f"backend/{rel}:{lineno}: includes \"{target}\", but the {kind} of "
                            f"{own.target} ({own_path}) do not name {other.target}")
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    problems = check(args.root.resolve())
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s) against the declared dependencies",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
