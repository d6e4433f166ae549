#!/usr/bin/env python3
"""Fails any include of a folder that stands below the including folder.

The folder order of backend/CMakeLists.txt (its add_subdirectory lines) is the dependency order:
a folder may include its own headers and those of the folders listed above it, never those of a
folder listed after it. Tests (and the fixtures and testing helpers only tests include) follow
the same rule, except that they may always include the shared test helpers (testutil). A file is in the longest listed folder its path starts with.
"""

import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
BACKEND = ROOT / "backend"
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc"}
SKIPPED_DIRS = {"testdata", "node_modules"}
TEST_HELPERS = "testutil"

SUBDIR = re.compile(r"^\s*add_subdirectory\(\s*([^\s)]+)\s*\)", re.MULTILINE)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

def folder_order():
    text = (BACKEND / "CMakeLists.txt").read_text()
    text = re.sub(r"#.*", "", text)
    return SUBDIR.findall(text)


def folder_of(rel_path, folders):
    """The longest listed folder that holds rel_path (a path relative to backend/), or None."""
    best = None
    for folder in folders:
        if rel_path == folder or rel_path.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def sources():
    for path in sorted(BACKEND.rglob("*")):
        if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
            continue
        if SKIPPED_DIRS.intersection(path.relative_to(BACKEND).parts):
            continue
        yield path


def is_test(path):
    """Tests and the headers only tests include (fixtures, testing helpers)."""
    name = path.name
    return (name.endswith("_test.cpp") or name.endswith("_testing.h")
            or name.endswith("_fixture.h") or name.startswith("testing_"))


def main():
    folders = folder_order()
    if not folders:
        print("check-layers: no add_subdirectory lines in backend/CMakeLists.txt", file=sys.stderr)
        return 2
    rank = {folder: i for i, folder in enumerate(folders)}
    problems = []
    for path in sources():
        rel = path.relative_to(BACKEND).as_posix()
        own = folder_of(rel, folders)
        if own is None:
            problems.append(f"backend/{rel}: not inside any folder of backend/CMakeLists.txt")
            continue
        for lineno, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if (path.parent / target).is_file() and "/" not in target:
                continue  # a header beside the file
            other = folder_of(target, folders)
            if other is None:
                problems.append(f"backend/{rel}:{lineno}: includes \"{target}\", "
                                "which is in no folder of backend/CMakeLists.txt")
                continue
            if rank[other] <= rank[own]:
                continue
            if other == TEST_HELPERS and is_test(path):
                continue
            problems.append(f"backend/{rel}:{lineno}: includes \"{target}\", but {other} stands "
                            f"below {own} in backend/CMakeLists.txt")
    for problem in problems:
        print(f"check-layers: {problem}", file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} include(s) against the folder order", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
