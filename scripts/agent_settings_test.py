#!/usr/bin/env python3
"""Tests of agent-settings.py on files in a temporary directory: python3
scripts/agent_settings_test.py (CTest runs it as agentsettings)."""

import json
import os
import pathlib
import stat
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent / "agent-settings.py"


def run(*args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class AgentSettings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = pathlib.Path(self.dir.name)
        os.umask(0o022)

    def tearDown(self):
        self.dir.cleanup()

    def test_a_new_file_is_private(self):
        for kind, args in (("json", ['{"a":{"apiKey":"k"}}']), ("env", ["KEY=k"])):
            path = self.root / ("new." + kind)
            r = run(kind, str(path), *args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(mode_of(path), 0o600)

    def test_a_merged_file_is_made_private_and_says_so(self):
        # (kind, the user's file, the example, the mode it had, the mode after, said)
        cases = (
            ("json", '{"model":"mine"}\n', '{"provider":{"options":{"apiKey":"k"}}}', 0o644,
             0o600, True),
            ("env", "OPENAI_MODEL=mine\n", "OPENAI_API_KEY=k", 0o664, 0o600, True),
            ("json", '{"model":"mine"}\n', '{"other":1}', 0o600, 0o600, False),
            ("json", '{"model":"mine"}\n', '{"other":1}', 0o640, 0o600, True),
        )
        for kind, had, example, before, after, said in cases:
            with self.subTest(kind=kind, before=oct(before)):
                path = self.root / ("user." + kind)
                path.write_text(had)
                os.chmod(path, before)
                r = run(kind, str(path), example)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(mode_of(path), after)
                line = "agent-settings: %s is now private to you (%04o, it was %04o): it may " \
                       "hold your key" % (path, after, before)
                self.assertEqual(line in r.stdout.splitlines(), said, r.stdout)
                self.assertNotIn("k\"", r.stdout)
                if kind == "json":
                    self.assertEqual(json.loads(path.read_text())["model"], "mine")
                path.unlink()

    def test_a_linked_file_is_merged_through_its_link(self):
        # A dotfile manager's link, into a folder of its own: the link stays, the file it points
        # to takes the merge and is made private, and the script says so.
        for kind, had, example in (("json", '{"model":"mine"}\n', '{"a":{"apiKey":"k"}}'),
                                   ("env", "OPENAI_MODEL=mine\n", "OPENAI_API_KEY=k")):
            with self.subTest(kind=kind):
                dotfiles = self.root / ("dotfiles-" + kind)
                dotfiles.mkdir()
                target = dotfiles / ("settings." + kind)
                target.write_text(had)
                os.chmod(target, 0o644)
                link = self.root / ("linked." + kind)
                link.symlink_to(target)
                r = run(kind, str(link), example)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(link.is_symlink())
                self.assertEqual(os.readlink(link), str(target))
                self.assertEqual(mode_of(target), 0o600)
                self.assertIn("mine", target.read_text())
                self.assertIn('"apiKey": "k"' if kind == "json" else "OPENAI_API_KEY=k\n",
                              target.read_text())
                self.assertEqual(sorted(p.name for p in dotfiles.iterdir()), [target.name])
                self.assertIn("agent-settings: %s is a link; wrote the file it points to, %s, "
                              "and kept the link" % (link, target), r.stdout)

    def test_qwen_codes_settings_file_says_it_is_rewritten_open(self):
        folder = self.root / ".qwen"
        r = run("json", str(folder / "settings.json"), '{"model":{"name":"m"}}')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Qwen Code rewrites this file when it starts, readable by others (0644): "
                      "keep your key out of it, in the .env file beside it", r.stdout)
        r = run("env", str(folder / ".env"), "OPENAI_API_KEY=k")
        self.assertNotIn("rewrites", r.stdout)

    def test_a_file_given_nothing_keeps_its_bytes_and_mode(self):
        path = self.root / "same.json"
        path.write_text('{"a":1}')
        os.chmod(path, 0o644)
        r = run("json", str(path), '{"a":1}')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(path.read_text(), '{"a":1}')
        self.assertEqual(mode_of(path), 0o644)
        self.assertIn("already holds these settings", r.stdout)


if __name__ == "__main__":
    unittest.main()
