#!/usr/bin/env python3
"""Tests of refusal-mutations.py on a small checkout built in a temporary directory: a CMake
project whose one "test program" is a shell script with one check in it.
python3 scripts/refusal_mutations_test.py (CTest runs it as refusalmutations)."""

import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = pathlib.Path(__file__).resolve().parent

CMAKE = """\
cmake_minimum_required(VERSION 3.25)
project(probe NONE)
option(DAROVIDIZ_PROBE "an option the reference tree was configured with" OFF)
if(NOT DAROVIDIZ_PROBE)
  message(FATAL_ERROR "configured without the reference tree's options")
endif()
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/probe
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/probe.sh ${CMAKE_BINARY_DIR}/probe
  DEPENDS ${CMAKE_SOURCE_DIR}/probe.sh)
add_custom_target(probe_test ALL DEPENDS ${CMAKE_BINARY_DIR}/probe)
"""

# While it runs, the probe writes down whether the checkout's source and the reference tree's
# program still hold the check (1) or not (0); then it fails unless the check is there.
PROBE = """\
#!/bin/sh
{
  grep -c '^check=held$' "$PROBE_ROOT/probe.sh"
  grep -c '^check=held$' "$PROBE_ROOT/build/probe"
} >> "$PROBE_LOG"
check=held
[ "$check" = held ] || exit 1
exit 0
"""

ROWS = """\
[{"name": "the probe's check", "file": "probe.sh", "find": "check=held\\n", "replace": "",
  "target": "probe_test", "test": "probe", "filter": "*"}]
"""


class RefusalMutations(unittest.TestCase):
    def setUp(self):
        for tool in ("cmake", "ninja", "git"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not on PATH")
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.root = pathlib.Path(tmp.name) / "checkout"
        self.write("CMakeLists.txt", CMAKE)
        self.write("probe.sh", PROBE, mode=0o755)
        self.write("scripts/refusal-mutations.json", ROWS)
        self.write(".gitignore", "build/\nnode_modules\n")
        self.write("peer/node_modules/sdk/index.js", "export {};\n")
        shutil.copy(HERE / "refusal-mutations.py", self.root / "scripts")
        subprocess.run(["git", "init", "-q"], cwd=self.root, check=True)
        self.log = pathlib.Path(tmp.name) / "probe.log"
        self.env = dict(os.environ, PROBE_ROOT=str(self.root), PROBE_LOG=str(self.log))
        subprocess.run(["cmake", "-S", str(self.root), "-B", str(self.root / "build"), "-G",
                        "Ninja", "-DDAROVIDIZ_PROBE=ON"], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["ninja", "-C", str(self.root / "build")], check=True,
                       stdout=subprocess.DEVNULL)
        self.work = self.root / "build" / "mutants"

    def write(self, rel, text, mode=0o644):
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
        path.chmod(mode)

    def mutations(self):
        return subprocess.run([sys.executable, str(self.root / "scripts" / "refusal-mutations.py"),
                               "--build", str(self.root / "build"), "--jobs", "2"],
                              env=self.env, capture_output=True, text=True)

    def test_the_checkout_and_its_build_keep_the_check_while_a_mutant_runs(self):
        source = (self.root / "probe.sh").read_bytes()
        program = (self.root / "build" / "probe").read_bytes()
        done = self.mutations()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("1 caught", done.stdout)
        # The mutant ran (the probe wrote its lines) while both still held the check.
        self.assertEqual(self.log.read_text().split(), ["1", "1"])
        self.assertEqual((self.root / "probe.sh").read_bytes(), source)
        self.assertEqual((self.root / "build" / "probe").read_bytes(), program)
        # The mutant was built in the work folder, from its copy, which is put back.
        self.assertNotIn(b"\ncheck=held\n", (self.work / "build" / "probe").read_bytes())
        self.assertEqual((self.work / "src" / "probe.sh").read_bytes(), source)

    def test_check_names_each_row_that_no_longer_matches(self):
        lister = self.root / "build" / "lister"
        lister.write_text("#!/bin/sh\necho 'Running main()'\necho 'Suite.'\n"
                          "echo '  Kept  # GetParam() = 1'\necho 'Other/Param.'\n"
                          "echo '  Case/0'\n")
        lister.chmod(0o755)
        rows = [
            {"name": "matches", "file": "probe.sh", "find": "check=held\n", "replace": "",
             "target": "t", "test": "lister", "filter": "Suite.Kept:Nothing.*"},
            {"name": "a parameterised case", "file": "probe.sh", "find": "check=held\n",
             "replace": "", "target": "t", "test": "lister", "filter": "*Param.Case/*"},
            {"name": "text gone", "file": "probe.sh", "find": "check=gone\n", "replace": "",
             "target": "t", "test": "lister", "filter": "*"},
            {"name": "text twice", "file": "probe.sh", "find": "grep -c", "replace": "",
             "target": "t", "test": "lister", "filter": "*"},
            {"name": "no such test", "file": "probe.sh", "find": "check=held\n", "replace": "",
             "target": "t", "test": "lister", "filter": "Suite.Renamed"},
            {"name": "all excluded", "file": "probe.sh", "find": "check=held\n", "replace": "",
             "target": "t", "test": "lister", "filter": "Suite.*-Suite.Kept"},
            {"name": "no program", "file": "probe.sh", "find": "check=held\n", "replace": "",
             "target": "t", "test": "gone", "filter": "*"},
        ]
        import json
        self.write("scripts/refusal-mutations.json", json.dumps(rows))
        done = subprocess.run([sys.executable, str(self.root / "scripts" / "refusal-mutations.py"),
                               "--check", "--build", str(self.root / "build")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
        stale = [line.split(": ")[2] for line in done.stderr.splitlines()
                 if "stale row" in line]
        self.assertEqual(stale, ["text gone", "text twice", "no such test", "all excluded",
                                 "no program"])
        self.assertIn("2 of 7 rows match", done.stdout)
        self.assertFalse(self.work.exists())

    def test_a_run_is_refused_while_another_holds_the_work_folder(self):
        self.work.mkdir(parents=True)
        with open(self.work / "lock", "w") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            done = self.mutations()
        self.assertEqual(done.returncode, 3, done.stdout + done.stderr)
        self.assertIn("another run holds", done.stderr)
        self.assertFalse(self.log.exists())
        self.assertFalse((self.work / "src").exists())

    def test_the_copy_follows_the_checkout(self):
        self.write("gone.txt", "x\n")
        self.assertEqual(self.mutations().returncode, 0)
        self.assertTrue((self.work / "src" / "gone.txt").is_file())
        (self.root / "gone.txt").unlink()
        self.write("new.txt", "y\n")
        with open(self.root / "probe.sh", "a") as f:
            f.write("# edited\n")
        self.log.unlink()
        done = self.mutations()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertEqual(self.log.read_text().split(), ["1", "1"])
        src = self.work / "src"
        self.assertFalse((src / "gone.txt").exists())
        self.assertEqual((src / "new.txt").read_text(), "y\n")
        self.assertTrue((src / "probe.sh").read_text().endswith("# edited\n"))
        # The mutant was built from the edited copy; ignored folders are linked, not copied.
        self.assertTrue((self.work / "build" / "probe").read_text().endswith("# edited\n"))
        self.assertTrue((src / "peer" / "node_modules").is_symlink())
        self.assertEqual((src / "peer" / "node_modules").resolve(),
                         (self.root / "peer" / "node_modules").resolve())
        self.assertFalse((src / "build").exists())
        # The checkout's own ignored folder is left as it was.
        self.assertFalse((self.root / "peer" / "node_modules").is_symlink())
        self.assertTrue((self.root / "peer" / "node_modules" / "sdk" / "index.js").is_file())


if __name__ == "__main__":
    unittest.main()
