#!/usr/bin/env python3
"""Tests of agent-settings.py on files in a temporary directory.
python3 scripts/agent_settings_test.py (CTest runs it as agentsettings)."""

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


class AgentSettings(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = pathlib.Path(tmp.name)

    def mode(self, path):
        return stat.S_IMODE(os.stat(path).st_mode)

    def test_a_new_file_is_private(self):
        path = self.dir / "new" / "settings.json"
        done = run("json", str(path), '{"apiKey":"k-1"}')
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.mode(path), 0o600)

    def test_a_key_merged_into_a_file_of_the_users_makes_it_private(self):
        cases = [
            # kind, the user's file, its mode, the example, the mode after, said private
            ("json", '{"theme":"dark"}\n', 0o644, '{"provider":{"apiKey":"k-1"}}', 0o600, True),
            ("json", '{"theme":"dark"}\n', 0o640, '{"model":"m"}', 0o640, False),
            ("env", "A=1\n", 0o664, "OPENAI_API_KEY=k-1", 0o600, True),
            ("env", "A=1\n", 0o755, "OPENAI_API_KEY=k-1", 0o700, True),
            ("env", "A=1\n", 0o600, "OPENAI_API_KEY=k-1", 0o600, False),
            ("env", "OPENAI_API_KEY=mine\n", 0o644, "OPENAI_API_KEY=k-1", 0o644, False),
        ]
        for i, (kind, text, mode, example, want, said) in enumerate(cases):
            with self.subTest(i=i, kind=kind, mode=oct(mode)):
                path = self.dir / ("f%d" % i)
                path.write_text(text)
                path.chmod(mode)
                done = run(kind, str(path), *example.split(" "))
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(self.mode(path), want)
                self.assertEqual("private to you" in done.stdout, said, done.stdout)
                self.assertNotIn("k-1", done.stdout)
        merged = json.loads((self.dir / "f0").read_text())
        self.assertEqual(merged, {"theme": "dark", "provider": {"apiKey": "k-1"}})


if __name__ == "__main__":
    unittest.main()
