#!/usr/bin/env python3
"""Tests of check-layers.py on small backend trees built in a temporary directory, and on this
repository itself: python3 scripts/check_layers_test.py (CTest runs it as checklayers)."""

import importlib.util
import pathlib
import tempfile
import textwrap
import unittest

HERE = pathlib.Path(__file__).resolve().parent
_spec = importlib.util.spec_from_file_location("check_layers", HERE / "check-layers.py")
check_layers = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(check_layers)


class Tree:
    """A backend tree: folders in add_subdirectory order, each with its declaration and files."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.order = []

    def folder(self, path, name, deps=(), test_deps=()):
        self.order.append(path)
        text = f"darovidiz_folder(NAME {name}\n  DEPS {' '.join(deps)} fmt::fmt"
        if test_deps:
            text += f"\n  TEST_DEPS {' '.join(test_deps)}"
        self.write(f"{path}/CMakeLists.txt", text + ")\n")
        self.write(f"{path}/{name}.h", "#pragma once\n")
        return self

    def write(self, rel, text):
        path = self.root / "backend" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))

    def check(self):
        self.write("CMakeLists.txt",
                   "# in dependency order\n"
                   + "".join(f"add_subdirectory({p})\n" for p in self.order))
        return check_layers.check(self.root)


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.tree = Tree(self.tmp.name)

    def assertOneProblem(self, problems, *parts):
        self.assertEqual(len(problems), 1, problems)
        for part in parts:
            self.assertIn(part, problems[0])

    def test_declared_include_passes(self):
        t = self.tree.folder("platform/base", "base")
        t.folder("top", "top", deps=["darovidiz_base"])
        t.write("top/top.cpp", '#include "top/top.h"\n#include "platform/base/base.h"\n'
                '#include "top.h"\n#include <vector>\n')
        self.assertEqual(t.check(), [])

    def test_undeclared_include_fails(self):
        t = self.tree.folder("platform/base", "base")
        t.folder("top", "top")
        t.write("top/top.cpp", '#include "top/top.h"\n\n#include "platform/base/base.h"\n')
        self.assertOneProblem(t.check(), "backend/top/top.cpp:3", '"platform/base/base.h"',
                              "darovidiz_top", "darovidiz_base")

    def test_a_dependency_of_a_dependency_must_be_declared(self):
        t = self.tree.folder("low", "low")
        t.folder("mid", "mid", deps=["darovidiz_low"])
        t.folder("top", "top", deps=["darovidiz_mid"])
        t.write("top/top.h", '#pragma once\n#include "mid/mid.h"\n#include "low/low.h"\n')
        self.assertOneProblem(t.check(), "backend/top/top.h:3", "darovidiz_low")

    def test_tests_may_include_their_test_deps_and_nothing_else_may(self):
        t = self.tree.folder("testutil", "testutil")
        t.folder("low", "low")
        t.folder("top", "top", test_deps=["darovidiz_testutil"])
        t.write("top/top_test.cpp", '#include "testutil/testutil.h"\n')
        t.write("top/fixture/server.cpp", '#include "testutil/testutil.h"\n')
        t.write("top/top_testing.h", '#include "testutil/testutil.h"\n')
        self.assertEqual(t.check(), [])
        t.write("top/top.cpp", '#include "testutil/testutil.h"\n')
        self.assertOneProblem(t.check(), "backend/top/top.cpp:1", "DEPS of darovidiz_top")
        t.write("top/top.cpp", "")
        t.write("top/top_test.cpp", '#include "low/low.h"\n')
        self.assertOneProblem(t.check(), "backend/top/top_test.cpp:1",
                              "DEPS or TEST_DEPS of darovidiz_top", "darovidiz_low")

    def test_test_helpers_may_reach_a_later_folder_and_production_files_may_not(self):
        # TEST_DEPS may name a folder listed later (the platform tests use testutil), so only
        # tests and their helpers may reach it; a production file neither includes the later
        # folder nor a test helper, of its own folder or another, that may.
        t = self.tree.folder("platform/base", "base", test_deps=["darovidiz_testutil"])
        t.folder("testutil", "testutil", deps=["darovidiz_base"])
        t.write("platform/base/base_test.cpp", '#include "testutil/testutil.h"\n')
        t.write("platform/base/db_fixture.h", '#include "testutil/testutil.h"\n')
        t.write("platform/base/base_testing.h", '#include "platform/base/db_fixture.h"\n')
        self.assertEqual(t.check(), [])
        cases = [
            ('#include "platform/base/db_fixture.h"\n',
             '"platform/base/db_fixture.h", a test helper'),
            ('#include "base_testing.h"\n', '"base_testing.h", a test helper'),
            ('#include "testutil/testutil.h"\n',
             "lists below darovidiz_base (platform/base)"),
        ]
        for text, part in cases:
            with self.subTest(include=text):
                t.write("platform/base/base.cpp", text)
                self.assertOneProblem(t.check(), "backend/platform/base/base.cpp:1", part)

    def test_the_longest_folder_holds_a_file(self):
        t = self.tree.folder("acp/low", "acplow")
        t.folder("acp/top", "acptop", deps=["darovidiz_acplow"])
        t.write("acp/top/a.cpp", '#include "acp/low/acplow.h"\n')
        t.write("acp/low/b.cpp", '#include "acp/top/acptop.h"\n')
        self.assertOneProblem(t.check(), "backend/acp/low/b.cpp:1", "darovidiz_acptop")

    def test_a_cycle_fails(self):
        t = self.tree.folder("a", "a", deps=["darovidiz_b"])
        t.folder("b", "b", deps=["darovidiz_a"])
        self.assertOneProblem(t.check(), "cycle", "darovidiz_a -> darovidiz_b -> darovidiz_a")

    def test_a_folder_listed_above_its_dependency_fails(self):
        t = self.tree.folder("top", "top", deps=["darovidiz_base"])
        t.folder("base", "base")
        self.assertOneProblem(t.check(), "backend/CMakeLists.txt", "top depends on base")

    def test_unknown_targets_and_stray_files_fail(self):
        t = self.tree.folder("top", "top", deps=["darovidiz_missing"])
        t.write("loose/x.cpp", '#include "nowhere/x.h"\n')
        t.write("top/top.cpp", '#include "nowhere/x.h"\n')
        problems = t.check()
        self.assertEqual(len(problems), 3, problems)
        self.assertIn("darovidiz_missing is no folder's target", problems[0])
        self.assertIn("backend/loose/x.cpp: not inside any folder", problems[1])
        self.assertIn('includes "nowhere/x.h", which is in no folder', problems[2])

    def test_a_folder_without_a_declaration_fails(self):
        t = self.tree.folder("top", "top")
        t.order.append("bare")
        t.write("bare/CMakeLists.txt", "add_library(bare STATIC bare.cpp)\n")
        self.assertOneProblem(t.check(), "backend/bare/CMakeLists.txt", "no darovidiz_folder")

    def test_this_repository_passes(self):
        self.assertEqual(check_layers.check(HERE.parent), [])


if __name__ == "__main__":
    unittest.main()
