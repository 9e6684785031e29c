"""The todo and task lists and the project's ignore files, used by a scripted
model through `vek --json` as a user would run it.

The scripted chat-completions server of the one-shot tests, on a free
port, stands in for the local engine; every tool is offered to it.
"""
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, temp_dir, text_answer
from test_tool_pipeline import tool_calls

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


class ListTools(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek", "tools"))
        with open(os.path.join(self.home, ".vek", "tools.toml"), "w") as f:
            f.write("[tools]\nlocal_providers = []\n")

    def run_vek(self, scripts, cwd):
        """The tool results of the run, in order, and its standard error."""
        server = ScriptedServer(scripts, port=0)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_MLX_PORT": str(server.port),
                   "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--pm", "bypass", "--prompt", "go"],
                                  capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = [m["content"].split("\n", 1)[1] if m["content"].startswith("[status=") else m["content"]
                   for m in server.requests[-1]["messages"] if m.get("role") == "tool"]
        return results, proc.stderr

    def project(self, *parts):
        path = os.path.join(self.work, *parts)
        os.makedirs(path)
        return path

    def test_todo_lists_round_trip_and_stay_apart_for_projects_of_one_name(self):
        first, second = self.project("one", "app"), self.project("two", "app")
        for where, content in ((first, "first plan"), (second, "second plan")):
            todos = [{"id": "1", "content": content, "status": "in_progress", "priority": "high"},
                     {"id": "2", "content": "later", "status": "pending"}]
            results, _ = self.run_vek([tool_calls(("todo_write", {"todos": todos})), text_answer("ok")], where)
            written = json.loads(results[0])
            self.assertEqual(written["storedTodos"][0]["content"], content)
            path = written["path"]
            self.assertTrue(path.startswith(os.path.join(self.home, ".vek", "todos") + os.sep), path)
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        for where, content in ((first, "first plan"), (second, "second plan")):
            results, _ = self.run_vek([tool_calls(("todo_read", {})), text_answer("ok")], where)
            read = json.loads(results[0])
            self.assertEqual([t["content"] for t in read["todos"]], [content, "later"])
        self.assertEqual(len(os.listdir(os.path.join(self.home, ".vek", "todos"))), 2)

    def test_task_list_is_shared_by_projects_and_runs(self):
        first, second = self.project("one"), self.project("two")
        results, _ = self.run_vek([tool_calls(("task_create", {"subject": "Ship it", "description": "all of it"})),
                                   text_answer("ok")], first)
        self.assertRegex(results[0], r"^Task #t\d+ created: Ship it$")
        task_id = results[0].split("#", 1)[1].split(" ", 1)[0]
        results, _ = self.run_vek([tool_calls(("task_update", {"task_id": task_id, "status": "in_progress",
                                                               "owner": "ann"})),
                                   tool_calls(("task_get", {"task_id": task_id}), ("task_list", {})),
                                   text_answer("ok")], second)
        self.assertEqual(results[0], f"Task #{task_id} updated")
        self.assertEqual(results[1], f"#{task_id}: Ship it\n  status: InProgress\n  owner: ann\n  blocks: none\n"
                                     f"  blocked_by: none\n  all of it")
        self.assertEqual(results[2], f"\u25b6 #{task_id} Ship it [ann]")
        path = os.path.join(self.home, ".vek", "tasks", "default.jsonl")
        with open(path) as f:
            self.assertEqual(json.loads(f.read())["status"], "InProgress")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

    def test_a_bad_vekignore_line_is_named_and_the_others_hold(self):
        where = self.project("proj")
        with open(os.path.join(where, ".vekignore"), "w") as f:
            f.write("notes/[\n*.secret\n")
        with open(os.path.join(where, "key.secret"), "w") as f:
            f.write("hidden\n")
        with open(os.path.join(where, "open.txt"), "w") as f:
            f.write("shown\n")
        os.symlink("key.secret", os.path.join(where, "innocent"))
        results, err = self.run_vek([tool_calls(("read", {"path": "key.secret"}), ("read", {"path": "open.txt"}),
                                                ("glob", {"pattern": "*"}), ("read", {"path": "innocent"})),
                                     text_answer("ok")], where)
        self.assertEqual(results[0], "path excluded by .vekignore")
        self.assertIn("shown", results[1])
        self.assertNotIn("key.secret", results[2])
        self.assertIn("open.txt", results[2])
        # A link does not open an excluded file.
        self.assertEqual(results[3], "path excluded by .vekignore")
        self.assertIn(os.path.join(os.path.realpath(where), ".vekignore") + ":1: ignore pattern skipped", err)
        self.assertNotIn("hidden", err)


if __name__ == "__main__":
    unittest.main()
