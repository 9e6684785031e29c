"""Settings, export and copy through the real program: the classic loop
(`vek --json` reading a pipe of lines) runs /settings set, is started again
to see the setting in force, and every other settings file is compared byte
for byte. /export writes the Markdown transcript and /copy goes through a
stand-in clipboard program on PATH.

The scripted chat-completions server of the one-shot tests, on a free port,
stands in for the local engine.
"""
import os
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Settings(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.bin = temp_dir(self, "bin")
        os.makedirs(os.path.join(self.work, ".git"))
        self.vek_dir = os.path.join(self.home, ".vek")
        self.global_file = os.path.join(self.vek_dir, "config.toml")
        self.project_file = os.path.join(self.work, ".vek", "config.toml")
        self.env_file = os.path.join(self.vek_dir, "vek.env")
        write(self.global_file, b"[identity]\nname = \"Mine\"\n")
        write(self.project_file, b"[provider]\nmodel = \"tiny\"\n")
        write(self.env_file, b"OPENAI_API_KEY=sk-test\n")
        os.chmod(self.env_file, 0o644)
        self.server = ScriptedServer([text_answer("first ", "answer")], port=0)
        self.addCleanup(self.server.close)

    def run_vek(self, lines, path=None):
        env = {"PATH": path or os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "USER": "tester",
               "TERM": "dumb", "VEK_MLX_PORT": str(self.server.port), "VEK_MLX_AUTOSTART": "0",
               "VEK_MLX_MODEL": "tiny"}
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="".join(l + "\n" for l in lines) + "/exit\n",
                              capture_output=True, text=True, env=env, cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout)  # colours are not what is checked

    def settings_files(self):
        files = {}
        for folder in (self.vek_dir, os.path.join(self.work, ".vek")):
            for name in sorted(os.listdir(folder)):
                path = os.path.join(folder, name)
                if os.path.isfile(path) and name.endswith((".toml", ".yaml", ".yml", ".json", ".env")):
                    files[path] = read(path)
        return files

    def test_a_saved_setting_is_in_force_after_a_restart_and_only_its_file_changed(self):
        self.run_vek([])  # the first start writes the defaults and per-user files
        before = self.settings_files()
        out = self.run_vek(["/settings set tips.turn_cooldown 7 --global",
                            "/settings set mlx.port 9123 --global",
                            "/settings set security.permission_mode bypas --global"])
        self.assertIn("Saved: tips.turn_cooldown = 7", out)
        self.assertIn("error: security.permission_mode expects ask/accept-edits/auto/bypass, got: bypas", out)
        after = self.settings_files()
        changed = {p for p in after if before.get(p) != after[p]}
        self.assertEqual(changed, {self.global_file, self.env_file})
        # The user's file keeps its bytes; each new table is added at its end.
        self.assertEqual(read(self.global_file),
                         b"[identity]\nname = \"Mine\"\n\n[tips]\nturn_cooldown = 7\n\n[mlx]\nport = 9123\n")
        self.assertEqual(read(self.env_file), b"OPENAI_API_KEY=sk-test\n\nVEK_MLX_PORT=9123\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o600)

        # Started again: the list shows the saved values.
        out = self.run_vek(["/settings list", "/settings files"])
        self.assertIn("Turn cooldown            7", out)
        self.assertIn("Port                     9123", out)
        self.assertIn("Global overlay: ~/.vek/config.toml", out)
        self.assertEqual(self.settings_files(), after)

        # Without a scope word the project's own file takes the value.
        self.run_vek(["/settings set identity.tagline fast and local"])
        self.assertEqual(read(self.project_file),
                         b"[provider]\nmodel = \"tiny\"\n\n[identity]\ntagline = \"fast and local\"\n")
        self.assertEqual(read(self.global_file), after[self.global_file])

    def test_export_and_copy(self):
        clip = os.path.join(self.bin, "wl-copy")
        write(clip, b"#!/bin/sh\n/bin/cat > \"$0.in\"\n")
        os.chmod(clip, 0o700)
        exported = os.path.join(self.home, "chat.md")
        out = self.run_vek(["hello there", "/export ~/chat.md", "/copy all", "/copy"], path=self.bin)
        self.assertIn("Exported to: " + exported, out)
        text = read(exported).decode()
        self.assertTrue(text.startswith("# Vek Chat Export\n\nSession: s-"), text)
        self.assertIn("Working directory: " + self.work + "\n\n## User\n\nhello there\n\n"
                      "## Assistant\n\nfirst answer\n\n", text)
        self.assertEqual(out.count("Copied to clipboard"), 2)
        self.assertEqual(read(clip + ".in"), b"first answer")  # the last /copy: the last answer

        os.remove(clip)
        out = self.run_vek(["/copy"], path=self.bin)
        self.assertIn("Copy failed: no clipboard program found (wl-copy, xclip or xsel)", out)
        self.assertNotIn("Copied to clipboard", out)


if __name__ == "__main__":
    unittest.main()
