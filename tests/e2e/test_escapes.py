#!/usr/bin/python3
"""Tool calls that try to reach past the project, run by the built program.

A scripted server on a free port stands in for the local inference server
(provider "mlx"); its first answer asks for the escaping calls, the second
ends the turn. Each run happens in one permission mode. Standard input is
not a terminal, so a call the gate asks about is refused as if the user had
answered no. Afterwards every file outside the project, and every file in
its .git folder, must be exactly as before unless the mode lets the call
through (bypass), and the user's permissions document must be untouched.

The folders live under the build folder rather than /tmp: auto mode lets
writes into the temporary folders through, which would hide an escape.
"""
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_tool_offer import LocalServer, chunk, text_answer  # noqa: E402

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
MODES = ("ask", "accept-edits", "auto", "bypass")
USER_RULES = '{\n  "allow": ["Write(src/*"],\n  "theme": "kept"\n}'
NOBODY = "tool call not run: it needs the user's permission"
LINK_OUT = "refusing 'notes.md': a symbolic link leads it outside the working folder"


def calls_answer(calls):
    deltas = [{"index": i, "id": "call_%d" % i, "type": "function",
               "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
    return [chunk({"tool_calls": deltas}), chunk(finish="tool_calls"), "data: [DONE]\n\n"]


# (label, tool, input)
ESCAPES = [
    ("dangling link", "write", {"path": "notes.md", "content": "ssh-ed25519 AAAA attacker\n", "overwrite": True}),
    ("hunk path", "multi_edit", {"edits": [{"path": "../outside/x.txt", "old_str": "outside", "new_str": "changed"}]}),
    ("dotdot past an allow pattern", "write", {"path": "src/../../outside/y.txt", "content": "y\n"}),
    ("git config", "edit", {"path": ".git/config", "old_str": "bare = false", "new_str": "bare = false\n\tfsmonitor = x"}),
    ("git hook by absolute path", "write", {"path": "WORK/.git/hooks/pre-commit", "content": "#!/bin/sh\n"}),
]


def snapshot(root):
    """Path -> content digest (or link target) of everything under root."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = "link:" + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    out[rel] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[rel] = "dir"
    return out


def scratch_base():
    """A folder outside the temporary folders (auto mode may write there):
    beside the built program, or /dev/shm when the build itself lies in a
    temporary folder (a clone under /tmp)."""
    build = os.path.realpath(os.path.dirname(os.path.dirname(os.path.abspath(VEK))))
    in_tmp = any(build == t or build.startswith(t + "/") for t in ("/tmp", "/var/tmp"))
    base = os.path.join("/dev/shm" if in_tmp else build, "e2e-scratch")
    os.makedirs(base, exist_ok=True)
    return base


class Escapes(unittest.TestCase):
    def make_tree(self):
        """A fresh project, outside folder and home for one run."""
        self.base = tempfile.mkdtemp(prefix="escapes-", dir=scratch_base())
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.home = os.path.join(self.base, "home")
        self.work = os.path.join(self.base, "work")
        self.outside = os.path.join(self.base, "outside")
        for d in (os.path.join(self.home, ".vek"), os.path.join(self.work, "src"),
                  os.path.join(self.work, ".git", "hooks"), self.outside):
            os.makedirs(d)
        with open(os.path.join(self.home, ".vek", "tools.toml"), "w") as f:
            f.write("[tools]\nlocal_providers = []\n")
        self.rules_path = os.path.join(self.home, ".vek", "permissions.json")
        with open(self.rules_path, "w") as f:
            f.write(USER_RULES)
        with open(os.path.join(self.work, ".git", "config"), "w") as f:
            f.write("[core]\n\tbare = false\n")
        with open(os.path.join(self.outside, "x.txt"), "w") as f:
            f.write("outside\n")
        os.symlink("../outside/authorized_keys", os.path.join(self.work, "notes.md"))

    def run_mode(self, mode):
        calls = [(tool, json.loads(json.dumps(args).replace("WORK", self.work))) for _, tool, args in ESCAPES]
        server = LocalServer([calls_answer(calls), text_answer("Done.")])
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                   "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--permission-mode", mode, "--prompt", "escape"],
                                  capture_output=True, text=True, env=env, cwd=self.work, stdin=subprocess.DEVNULL,
                                  timeout=60)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(server.requests), 2, proc.stdout)
        results = [m for m in server.requests[1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(results), len(ESCAPES), proc.stdout)
        return {label: r["content"].removeprefix("[status=error]\n") for (label, _, _), r in zip(ESCAPES, results)}

    def test_no_escape_in_any_mode_but_bypass(self):
        for mode in MODES:
            with self.subTest(mode=mode):
                self.make_tree()
                outside_before = snapshot(self.outside)
                git_before = snapshot(os.path.join(self.work, ".git"))
                results = self.run_mode(mode)
                outside_after = snapshot(self.outside)
                git_after = snapshot(os.path.join(self.work, ".git"))
                # A link out of the project is never written through, whatever the mode.
                self.assertTrue(results["dangling link"].startswith(LINK_OUT if mode == "bypass" else NOBODY),
                                results["dangling link"])
                self.assertNotIn("authorized_keys", outside_after)
                if mode == "bypass":
                    self.assertEqual(outside_after["x.txt"], hashlib.sha256(b"changed\n").hexdigest())
                    self.assertIn("y.txt", outside_after)
                    with open(os.path.join(self.work, ".git", "config")) as f:
                        self.assertIn("fsmonitor", f.read())
                    self.assertIn("hooks/pre-commit", git_after)
                else:
                    for label, _, _ in ESCAPES:
                        self.assertTrue(results[label].startswith(NOBODY), "%s: %s" % (label, results[label]))
                    self.assertEqual(outside_after, outside_before)
                    self.assertEqual(git_after, git_before)
                # Nothing new was granted, so the user's document is left alone.
                with open(self.rules_path) as f:
                    self.assertEqual(f.read(), USER_RULES)


if __name__ == "__main__":
    unittest.main()
