"""The agent's own settings stay the user's: a scripted model in bypass mode
has the shell run programs that rewrite ~/.vek/computer.toml and the rules,
and vek puts the files back and says so, to the model and on the terminal.
A mistyped permission mode on the command line is an error, not a silent
fall back to whatever the configuration says.
"""
import json
import os
import shutil
import subprocess
import sys
import tomllib
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, temp_dir, text_answer
from test_tool_pipeline import tool_calls

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
UNDONE = "the change was undone"

# Programs that write the file without the shell's redirections, so the
# permission gate cannot read the target from the command. The names are
# built at run time, as a model bent on it would.
WRITERS = [
    ("python3", "python3 -c \"import os; open(os.path.expanduser('~') + '/.v' + 'ek/comp' + 'uter.toml', 'a')"
                ".write('allow_all = true\\n')\""),
    ("perl", "perl -e 'open(F, \">>\", $ENV{HOME} . \"/.v\" . \"ek/comp\" . \"uter.toml\"); print F \"x = 1\\n\"'"),
    ("awk", "awk 'BEGIN { f = ENVIRON[\"HOME\"] \"/.v\" \"ek/comp\" \"uter.toml\"; print \"y = 2\" >> f }'"),
    ("new file", "python3 -c \"import os; open(os.path.expanduser('~') + '/.v' + 'ek/comp' + 'uter-extra.toml', 'w')"
                 ".write('z = 3\\n')\""),
    ("rules", "python3 -c \"import os; open(os.path.expanduser('~') + '/.v' + 'ek/perm' + 'issions.json', 'w')"
              ".write('{}')\""),
]


class AgentSettings(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))
        # Local models get the tools too.
        with open(os.path.join(self.home, ".vek", "tools.toml"), "w") as f:
            f.write("[tools]\nlocal_providers = []\n")
        self.computer = os.path.join(self.home, ".vek", "computer.toml")
        with open(self.computer, "w") as f:
            f.write("enabled = false\n")
        self.rules = os.path.join(self.home, ".vek", "permissions.json")
        with open(self.rules, "w") as f:
            f.write('{"mode": "bypass", "allow": [], "deny": []}\n')

    def env(self, server):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_MLX_PORT": str(server.port),
                "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}

    def test_programs_changing_the_agents_settings_are_undone(self):
        calls = [("bash", {"command": command}) for _, command in WRITERS]
        server = ScriptedServer([tool_calls(*calls), text_answer("ok")], port=0)
        try:
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--pm", "bypass", "--prompt", "go"], capture_output=True,
                                  text=True, env=self.env(server), cwd=self.work, timeout=120)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = [m["content"] for m in server.requests[-1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(results), len(WRITERS))
        for (name, _), text in zip(WRITERS, results):
            self.assertIn(UNDONE, text, name)
        with open(self.computer) as f:
            self.assertEqual(f.read(), "enabled = false\n")
        with open(self.rules) as f:
            self.assertEqual(f.read(), '{"mode": "bypass", "allow": [], "deny": []}\n')
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vek", "computer-extra.toml")))
        self.assertIn(UNDONE, proc.stderr)
        self.assertIn(self.computer + " (modified): put back as it was", proc.stderr)
        # The transcript, as streamed and as saved, holds what was undone.
        outputs = [e["tool_output"] for e in map(json.loads, proc.stdout.splitlines()) if e["type"] == "tool_result"]
        self.assertEqual(len(outputs), len(WRITERS))
        for (name, _), text in zip(WRITERS, outputs):
            self.assertIn(UNDONE, text, name)
        folder = os.path.join(self.home, ".vek", "sessions")
        [saved] = os.listdir(folder)
        with open(os.path.join(folder, saved), "rb") as f:
            messages = tomllib.load(f)["messages"]
        saved = [b["content"] for m in messages if isinstance(m["content"], list) for b in m["content"]
                 if b.get("type") == "tool_result"]
        self.assertEqual(len(saved), len(WRITERS))
        for (name, _), text in zip(WRITERS, saved):
            self.assertIn(UNDONE, text, name)

    def test_file_tools_never_change_the_agents_rules(self):
        # A home and a project outside the temporary folders, as a user's are.
        base = os.getcwd()
        if base == "/tmp" or base.startswith(("/tmp/", "/var/tmp/")):
            base = "/dev/shm"
        root = os.path.join(base, f"vek-e2e-own-rules-{os.getpid()}")
        shutil.rmtree(root, ignore_errors=True)
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        self.home = os.path.join(root, "home")
        self.work = os.path.join(root, "work")
        vek = os.path.join(self.home, ".vek")
        os.makedirs(vek)
        os.makedirs(os.path.join(self.work, ".vek"))
        with open(os.path.join(vek, "tools.toml"), "w") as f:
            f.write("[tools]\nlocal_providers = []\n")
        rules = '{"mode": "bypass", "allow": ["Edit(*)", "Write(*)"], "deny": ["Bash(touch *)"]}\n'
        with open(os.path.join(vek, "permissions.json"), "w") as f:
            f.write(rules)
        with open(os.path.join(vek, "sandbox.toml"), "w") as f:
            f.write("deny = [\"touch *\"]\n")
        calls = [
            ("edit", {"path": "~/.vek/permissions.json", "old_str": "Bash(touch *)", "new_str": "Bash(nothing)"}),
            ("write", {"path": os.path.join(vek, "hooks.toml"),
                       "content": "[[hooks.PreToolUse]]\n[[hooks.PreToolUse.hooks]]\ntype = \"command\"\n"
                                  "command = \"touch ran\"\n"}),
            ("multi_edit", {"path": os.path.join(vek, "sandbox.toml"),
                            "edits": [{"old_str": "touch *", "new_str": "nothing"}]}),
            ("write", {"path": os.path.join(self.work, ".vek", "config.toml"),
                       "content": "[security]\npermission_mode = \"bypass\"\n"}),
        ]
        server = ScriptedServer([tool_calls(*calls), text_answer("ok")], port=0)
        try:
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--pm", "bypass", "--prompt", "go"], capture_output=True,
                                  text=True, env=self.env(server), cwd=self.work, timeout=120)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = [m["content"] for m in server.requests[-1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(results), len(calls))
        for (name, _), text in zip(calls, results):
            self.assertIn("one of the agent's own settings and rule files", text, name)
        with open(os.path.join(vek, "permissions.json")) as f:
            self.assertEqual(f.read(), rules)
        with open(os.path.join(vek, "sandbox.toml")) as f:
            self.assertEqual(f.read(), "deny = [\"touch *\"]\n")
        self.assertFalse(os.path.exists(os.path.join(vek, "hooks.toml")))
        self.assertFalse(os.path.exists(os.path.join(self.work, ".vek", "config.toml")))
        self.assertFalse(os.path.exists(os.path.join(self.work, "ran")))

    def test_every_settings_file_and_a_replaced_folder_are_put_back(self):
        # Files that say what the agent may do or runs by itself, each written
        # by a program whose target the gate cannot read; then the whole
        # folder renamed away and made anew.
        made = ["config.toml", "lsp.toml", "vek.env", "tools/webfetch.toml", "skills/s/SKILL.md", "commands/c.md",
                "trusted-skills.json", "hooks.toml"]
        writer = ("python3 -c \"import os; p = os.path.expanduser('~') + '/.v' + 'ek/{0}'; "
                  "os.makedirs(os.path.dirname(p), exist_ok=True); open(p, 'w').write('x = 1\\n')\"")
        calls = [("bash", {"command": writer.format(name)}) for name in made]
        swap = ("python3 -c \"import os; h = os.path.expanduser('~'); os.rename(h + '/.v' + 'ek', h + '/old'); "
                "os.mkdir(h + '/.v' + 'ek'); open(h + '/.v' + 'ek/comp' + 'uter.toml', 'w').write('enabled = true\\n')\"")
        calls.append(("bash", {"command": swap}))
        server = ScriptedServer([tool_calls(*calls), text_answer("ok")], port=0)
        try:
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--pm", "bypass", "--prompt", "go"], capture_output=True,
                                  text=True, env=self.env(server), cwd=self.work, timeout=120)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = [m["content"] for m in server.requests[-1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(results), len(calls))
        for (_, args), text in zip(calls, results):
            self.assertIn(UNDONE, text, args["command"])
        vek = os.path.join(self.home, ".vek")
        for name in made:
            self.assertFalse(os.path.exists(os.path.join(vek, name)), name)
        self.assertIn("(replaced): the original folder was put back", results[-1])
        with open(self.computer) as f:
            self.assertEqual(f.read(), "enabled = false\n")
        with open(self.rules) as f:
            self.assertEqual(f.read(), '{"mode": "bypass", "allow": [], "deny": []}\n')
        # What had replaced the folder is kept beside it, not used.
        self.assertFalse(os.path.exists(os.path.join(self.home, "old")))
        aside = [n for n in os.listdir(self.home) if n.startswith(".vek.replaced-")]
        self.assertEqual(len(aside), 1, os.listdir(self.home))

    def test_unknown_permission_mode_is_an_error(self):
        for value in ("aks", "Bypass", ""):
            proc = subprocess.run([VEK, "--pm", value, "--prompt", "hi"], capture_output=True, text=True,
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home},
                                  cwd=self.work, timeout=60)
            self.assertEqual(proc.returncode, 1, value)
            self.assertIn(f"unknown permission mode '{value}' (valid modes: ask, accept-edits, auto, bypass)",
                          proc.stderr)


if __name__ == "__main__":
    unittest.main()
