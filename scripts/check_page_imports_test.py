#!/usr/bin/env python3
"""Tests of check-page-imports.py on small pages built in a temporary directory, and on this
repository's page: python3 scripts/check_page_imports_test.py (CTest runs it as pageimports)."""

import importlib.util
import pathlib
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("check_page_imports",
                                               HERE / "check-page-imports.py")
check_page_imports = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_page_imports)


class PageImports(unittest.TestCase):
    def check(self, files):
        with tempfile.TemporaryDirectory() as root:
            page = pathlib.Path(root) / "dashboard"
            page.mkdir()
            for name, text in files.items():
                (page / name).write_text(text)
            return check_page_imports.check(pathlib.Path(root))

    def test_concerns_wired_by_the_root_pass(self):
        self.assertEqual(self.check({
            "agent.js": 'import { a } from "./runtime.js";\nimport {\n  b,\n} from "./turns.js";\n',
            "runtime.js": 'import { $, wire } from "./state.js";\n',
            "turns.js": 'import { call } from "./api.js";\nimport { $ } from "./state.js";\n',
            "api.js": "", "state.js": "",
        }), [])

    def test_a_concern_importing_a_concern_fails(self):
        problems = self.check({
            "agent.js": 'import { a } from "./runtime.js";\n',
            "runtime.js": 'import {\n  follow,\n} from "./turns.js";\n',
            "turns.js": "",
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("dashboard/runtime.js: a concern imports ./turns.js", problems[0])

    def test_a_cycle_fails_even_among_helpers(self):
        problems = self.check({
            "agent.js": "",
            "state.js": 'import { call } from "./api.js";\n',
            "api.js": 'import("./state.js");\n',
        })
        self.assertEqual(problems, ["the page's imports form a cycle: "
                                    "api.js -> state.js -> api.js"])

    def test_a_missing_module_and_a_commented_import(self):
        problems = self.check({
            "agent.js": '// import { x } from "./runtime.js";\nimport "./gone.js";\n',
            "runtime.js": "",
        })
        self.assertEqual(problems, ["dashboard/agent.js: imports ./gone.js, which is no module "
                                    "of the page"])

    def test_this_repository_passes(self):
        self.assertEqual(check_page_imports.check(HERE.parent), [])


if __name__ == "__main__":
    unittest.main()
