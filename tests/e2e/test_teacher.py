"""Teaching mode, run as a user would: switched on by /settings during a
session it narrates the steps of the next turn into the session's event
log; switched on in ~/.vek/teacher.toml it narrates from the first turn."""
import glob
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
FINISHED = "Task loop finished \u2014 stopping because the goal is met, not out of effort."


class Teacher(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")

    def run_vek(self, args, stdin, answers):
        server = ScriptedServer([text_answer(a) for a in answers], port=0)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
               "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
        proc = subprocess.run([VEK, "-p", "mlx", *args], input=stdin, capture_output=True, text=True, env=env,
                              cwd=self.work, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        return proc.stdout

    def events(self):
        logs = glob.glob(os.path.join(self.home, ".vek", "logs", "*.jsonl"))
        self.assertEqual(len(logs), 1, logs)
        with open(logs[0]) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_switched_on_during_a_session(self):
        out = self.run_vek(["--json"], "first\n/settings set teacher.enabled on\nsecond\n/exit\n", ["one", "two"])
        self.assertIn("~/.vek/teacher.toml (applies live", out)
        kinds = [e["kind"] for e in self.events()]
        # Nothing is narrated before the switch, the end of the next turn is.
        self.assertEqual(kinds.count("done"), 2, kinds)
        first_done = kinds.index("done")
        self.assertNotIn("teaching", kinds[:first_done + 1])
        teaching = [e["text"] for e in self.events() if e["kind"] == "teaching"]
        self.assertEqual(teaching, [FINISHED])

    def test_switched_on_in_the_settings_file(self):
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "teacher.toml"), "w") as f:
            f.write('[teacher]\nenabled = true\nverbosity = "Terse"\n')
        self.run_vek(["--prompt", "hi"], "", ["hello"])
        teaching = [e["text"] for e in self.events() if e["kind"] == "teaching"]
        self.assertEqual(teaching, [FINISHED])


if __name__ == "__main__":
    unittest.main()
