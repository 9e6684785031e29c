"""Tool calls of one answer, run by the built program as a user would.

The one-shot tests' scripted chat-completions server stands in for the
local LM Studio server (port 1234); each run gets an empty home folder.
The second request of a run carries the tool results back to the model, so
their order and content are read from it.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import USAGE, DONE, ScriptedServer, chunk, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def tool_calls(*calls):
    """One answer holding the given (name, arguments) calls, ids call_0..."""
    deltas = [{"index": i, "id": f"call_{i}", "type": "function",
               "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
    return [chunk({"tool_calls": deltas}), chunk(finish="tool_calls", usage=USAGE), DONE]


class ToolPipeline(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        for name, text in (("a.txt", "alpha\n"), ("c.txt", "gamma\n"), ("b.md", "beta\n")):
            with open(os.path.join(self.work, name), "w") as f:
                f.write(text)
        os.makedirs(os.path.join(self.home, ".vek"))

    def write_home(self, name, text, mode=0o644):
        path = os.path.join(self.home, ".vek", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def run_vek(self, scripts, *args):
        server = ScriptedServer(scripts)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
            proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", *args], capture_output=True,
                                  text=True, env=env, cwd=self.work, timeout=60)
        finally:
            server.close()
        return proc, server.requests

    def tool_results(self, request):
        # The chat-completions wire marks an error result with a first line.
        return [(m["tool_call_id"], m["content"].removeprefix("[status=error]\n"))
                for m in request["messages"] if m.get("role") == "tool"]

    def test_read_glob_read_come_back_in_call_order(self):
        proc, requests = self.run_vek(
            [tool_calls(("read", {"path": "a.txt"}), ("glob", {"pattern": "*.md"}), ("read", {"path": "c.txt"})),
             text_answer("ok")], "--prompt", "look")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = self.tool_results(requests[1])
        self.assertEqual([r[0] for r in results], ["call_0", "call_1", "call_2"])
        self.assertIn("alpha", results[0][1])
        self.assertIn("b.md", results[1][1])
        self.assertIn("gamma", results[2][1])

    def test_write_between_reads_splits_the_batches(self):
        # The read after the write sees the new file, the one before it does not.
        proc, requests = self.run_vek(
            [tool_calls(("read", {"path": "new.txt"}), ("write", {"path": "new.txt", "content": "fresh\n"}),
                        ("read", {"path": "new.txt"})),
             text_answer("ok")], "--permission-mode", "bypass", "--prompt", "write it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = self.tool_results(requests[1])
        self.assertEqual(len(results), 3)
        self.assertNotIn("fresh", results[0][1])
        self.assertIn("fresh", results[2][1])

    def test_checkpoint_taken_before_a_write(self):
        # With checkpoints on, the tree before the write is a snapshot in the
        # session's shadow repository; the project gets no repository.
        self.write_home("config.toml", "[checkpoint]\nenabled = true\n")
        proc, _ = self.run_vek(
            [tool_calls(("write", {"path": "new.txt", "content": "fresh\n"})), text_answer("ok")],
            "--permission-mode", "bypass", "--prompt", "write it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("checkpoint", proc.stderr)
        repos = os.listdir(os.path.join(self.home, ".vek", "checkpoints"))
        self.assertEqual(len(repos), 1)
        git_dir = os.path.join(self.home, ".vek", "checkpoints", repos[0])
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "GIT_DIR": git_dir}
        log = subprocess.run(["git", "log", "--format=%s"], capture_output=True, text=True, env=env, timeout=30)
        self.assertEqual(log.stdout, "checkpoint-1: t0: write\n")
        shown = subprocess.run(["git", "ls-tree", "--name-only", "HEAD"], capture_output=True, text=True, env=env,
                               timeout=30)
        self.assertEqual(shown.stdout, "a.txt\nb.md\nc.txt\n")
        self.assertFalse(os.path.exists(os.path.join(self.work, ".git")))
        with open(os.path.join(self.work, "new.txt")) as f:
            self.assertEqual(f.read(), "fresh\n")

    def test_checkpoint_that_cannot_open_is_reported(self):
        self.write_home("config.toml", "[checkpoint]\nenabled = true\n")
        self.write_home("checkpoints", "a file where the folder belongs\n")
        proc, _ = self.run_vek(
            [tool_calls(("write", {"path": "new.txt", "content": "fresh\n"})), text_answer("ok")],
            "--permission-mode", "bypass", "--prompt", "write it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("checkpoint init failed: io: ", proc.stderr)
        with open(os.path.join(self.work, "new.txt")) as f:
            self.assertEqual(f.read(), "fresh\n")

    def test_long_command_output_notice_gives_the_whole_size(self):
        # 2.4 MB from a command (100,000 lines of 24 bytes): the tool keeps its first 100,000 bytes and
        # the model reads the first 4,096 with the size the command wrote.
        proc, requests = self.run_vek(
            [tool_calls(("bash", {"command": "seq -f %023g 1 100000"})), text_answer("ok")],
            "--permission-mode", "bypass", "--prompt", "print it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        [(_, content)] = self.tool_results(requests[1])
        lines = "".join(f"{i:023d}\n" for i in range(1, 200))
        self.assertEqual(content.removeprefix("[status=ok]\n"),
                         lines[:4096] + "\n[truncated \u2014 2400000 bytes total]")

    def test_denied_call_inside_a_batch(self):
        self.write_home("permissions.json", json.dumps({"allow": [], "deny": ["Read(b.md)"]}))
        proc, requests = self.run_vek(
            [tool_calls(("read", {"path": "a.txt"}), ("read", {"path": "b.md"}), ("read", {"path": "c.txt"})),
             text_answer("ok")], "--prompt", "look")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = self.tool_results(requests[1])
        self.assertIn("alpha", results[0][1])
        self.assertEqual(results[1][1], "tool 'read' blocked by deny rule")
        self.assertIn("gamma", results[2][1])

    def test_pre_tool_hook_blocks_write(self):
        seen = os.path.join(self.home, "payload.json")
        script = self.write_home("block.sh", "#!/bin/bash\ncat > '%s'\n"
                                 "echo '{\"continue\": false, \"stopReason\": \"no writes here\"}'\n" % seen, 0o755)
        self.write_home("hooks.toml", '[[hooks.PreToolUse]]\nmatcher = "^write$"\n'
                                      'hooks = [{type = "command", command = "%s"}]\n' % script)
        proc, requests = self.run_vek(
            [tool_calls(("create", {"path": "blocked.txt", "content": "x"})), text_answer("ok")],
            "--permission-mode", "bypass", "--prompt", "write it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.tool_results(requests[1]), [("call_0", "hook blocked tool: no writes here")])
        self.assertFalse(os.path.exists(os.path.join(self.work, "blocked.txt")))
        with open(seen) as f:
            payload = f.read()
        self.assertEqual(json.loads(payload), {"hook_event_name": "PreToolUse",
                                               "tool_input": {"content": "x", "path": "blocked.txt"},
                                               "tool_name": "write", "tool_use_id": "call_0"})
        self.assertEqual(payload, json.dumps(json.loads(payload), separators=(",", ":"), sort_keys=True))

    def test_failing_post_tool_hook_only_warns(self):
        script = self.write_home("fail.sh", "#!/bin/bash\ncat >/dev/null\necho sad >&2\nexit 4\n", 0o755)
        self.write_home("hooks.toml", '[[hooks.post_tool]]\nhooks = [{type = "command", command = "%s"}]\n' % script)
        proc, requests = self.run_vek(
            [tool_calls(("write", {"path": "kept.txt", "content": "x"})), text_answer("ok")],
            "--permission-mode", "bypass", "--prompt", "write it")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.work, "kept.txt")))
        self.assertIn("post_tool hook warning: hook exited exit status: 4: sad\n", proc.stderr)

    def test_image_read_by_a_text_only_model_goes_to_the_image_subagent(self):
        # No catalog entry can see images here, so the detour reports that
        # instead of handing the model the file's bytes.
        with open(os.path.join(self.work, "shot.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        proc, requests = self.run_vek([tool_calls(("read", {"path": "shot.png"})), text_answer("ok")],
                                      "--prompt", "look")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.tool_results(requests[1]),
                         [("call_0", "Image subagent failed: No image-capable model available. Please configure "
                                     "a model with vision support (e.g., claude-3-5-sonnet, gpt-4o).")])


if __name__ == "__main__":
    unittest.main()
