#!/usr/bin/env python3
"""Fails a module of the dashboard page that imports another concern of the page.

The page (dashboard/) is plain JavaScript modules. agent.js is its composition root: it may import
any module. Every other module is a concern (the runtime, the session list, the turn, ...) or one
of the small helpers named in HELPERS (the shared state, the gateway's calls, ...). A concern or a
helper imports helpers only; what one concern tells another goes through agent.js, which wires it
(state.js's wire). The import graph of the page has no cycle.

  python3 scripts/check-page-imports.py [--root DIR]   (DIR holds dashboard/; default: this
                                                         repository)
"""

import argparse
import pathlib
import re
import sys

ROOT_MODULE = "agent.js"
# The modules any module of the page may import: each keeps to one small matter and imports
# helpers only.
HELPERS = {
    "state.js", "api.js", "activity.js", "hosts.js", "models.js", "pending.js", "sessions.js",
    "transcript.js", "cookies.js", "words.js",
}

# import ... from "./x.js", import "./x.js", import("./x.js"), export ... from "./x.js"
IMPORT = re.compile(r"""(?:\bfrom|\bimport)\s*\(?\s*["'](\./[^"']+)["']""")


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.DOTALL)
    return re.sub(r"(^|[^:\\])//.*", r"\1", text)


def imports_of(path):
    """The page modules path imports, as file names, in their written order."""
    out = []
    for target in IMPORT.findall(strip_comments(path.read_text(errors="replace"))):
        name = target[2:]
        if name not in out:
            out.append(name)
    return out


def find_cycle(graph):
    """One import cycle as a list of modules (first == last), or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for dep in graph.get(node, []):
            if state.get(dep) == 1:
                return stack[stack.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep)
                if cycle:
                    return cycle
        stack.pop()
        state[node] = 2
        return None

    for node in sorted(graph):
        if node not in state:
            cycle = visit(node)
            if cycle:
                return cycle
    return None


def check(root):
    """The problems found in root/dashboard, one text each."""
    page = root / "dashboard"
    modules = sorted(p for p in page.glob("*.js"))
    if not modules:
        return [f"{page}: no modules"]
    names = {p.name for p in modules}
    graph = {}
    problems = []
    for path in modules:
        deps = imports_of(path)
        graph[path.name] = deps
        for dep in deps:
            if dep not in names:
                problems.append(f"dashboard/{path.name}: imports ./{dep}, which is no module of "
                                "the page")
            elif path.name != ROOT_MODULE and dep not in HELPERS:
                kind = "helper" if path.name in HELPERS else "concern"
                problems.append(f"dashboard/{path.name}: a {kind} imports ./{dep}, a concern: "
                                f"what it tells another concern goes through {ROOT_MODULE}")
    cycle = find_cycle(graph)
    if cycle:
        problems.append("the page's imports form a cycle: " + " -> ".join(cycle))
    return problems


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path,
                        default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args(argv)
    problems = check(args.root.resolve())
    for problem in problems:
        print(f"check-page-imports: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
