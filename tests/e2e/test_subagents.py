"""Subagents run by the built program as a user would.

A scripted chat-completions server on the LM Studio port (1234) answers the
parent and its subagents differently: a subagent's first message starts
with "Task: <description>", the parent's is the --prompt text. Every request
is logged with the times it arrived and was answered.
"""
import http.server
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import USAGE, DONE, LMSTUDIO_PORT, chunk, serve_http, temp_dir, text_answer
from test_tool_pipeline import tool_calls  # noqa: E402

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def tool_call(name, args):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


def first_user_text(body):
    for m in body.get("messages", []):
        if m.get("role") == "user":
            c = m.get("content")
            return c if isinstance(c, str) else json.dumps(c)
    return ""


class RoleServer:
    """`scripts` maps a role ("parent", or a subagent's task description) to
    its answers in turn; a subagent's answers wait `delay` seconds."""

    def __init__(self, scripts, delay=0.0):
        self.scripts = {k: list(v) for k, v in scripts.items()}
        self.log = []  # (role, body, arrived, answered)
        self.arrivals = []  # roles, as their requests arrive
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                body = b'{"data":[]}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                arrived = time.monotonic()
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                text = first_user_text(body)
                role = text[len("Task: "):].split("\n", 1)[0] if text.startswith("Task: ") else "parent"
                if role != "parent":
                    time.sleep(delay)
                with outer.lock:
                    outer.arrivals.append(role)
                    queue = outer.scripts.get(role, [])
                    script = queue.pop(0) if queue else text_answer("(no more scripts)")
                if callable(script):  # writes its own answer
                    script(self)
                    with outer.lock:
                        outer.log.append((role, body, arrived, time.monotonic()))
                    return
                if isinstance(script, int):  # a failing status
                    payload, status, ctype = b'{"error":"scripted failure"}', script, "application/json"
                else:
                    payload, status, ctype = "".join(script).encode(), 200, "text/event-stream"
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)
                with outer.lock:
                    outer.log.append((role, body, arrived, time.monotonic()))

        self.httpd = serve_http(LMSTUDIO_PORT, Handler)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def tool_results(self):
        """The tool results of the parent's last request."""
        last = [b for role, b, _, _ in self.log if role == "parent"][-1]
        return [m["content"] for m in last["messages"] if m.get("role") == "tool"]


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false", *args],
                          cwd=cwd, capture_output=True, text=True, check=True, timeout=30).stdout


class Subagents(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))
        git(self.work, "init", "-q", "-b", "main")
        with open(os.path.join(self.work, "readme.txt"), "w") as f:
            f.write("hello\n")
        git(self.work, "add", "readme.txt")
        git(self.work, "commit", "-q", "-m", "first")

    def run_vek(self, server, *args):
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_PROVIDER": "lmstudio",
                   "VEK_MODEL": "m"}
            return subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", *args], capture_output=True,
                                  text=True, env=env, cwd=self.work, timeout=120)
        finally:
            server.close()

    def branches(self):
        return git(self.work, "branch", "--list", "vek-subagent-*", "--format=%(refname:short)").split()

    def test_task_edits_in_its_worktree_and_the_work_ends_on_a_branch(self):
        server = RoleServer({
            "parent": [tool_call("Task", {"description": "write note", "prompt": "Create note.txt"}),
                       text_answer("parent done")],
            "write note": [tool_call("write", {"path": "note.txt", "content": "from sub\n"}),
                           text_answer("wrote the note")],
        })
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        [result] = server.tool_results()
        self.assertIn("wrote the note", result)
        self.assertNotIn("[status=error]", result)
        self.assertFalse(os.path.exists(os.path.join(self.work, "note.txt")), "the user's tree is untouched")
        [branch] = self.branches()
        self.assertIn(f"the work is on branch {branch}", result)
        self.assertEqual(git(self.work, "show", f"{branch}:note.txt"), "from sub\n")
        self.assertNotIn("vek-subagent", git(self.work, "worktree", "list"))

    def test_multitask_runs_three_subagents_at_once(self):
        tasks = [{"description": f"part {i}", "prompt": f"do part {i}"} for i in range(3)]
        server = RoleServer({"parent": [tool_call("Multitask", {"phases": [tasks]}), text_answer("all done")],
                             **{f"part {i}": [text_answer(f"part {i} finished")] for i in range(3)}}, delay=0.8)
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "fan out")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        subs = [(a, d) for role, _, a, d in server.log if role.startswith("part ")]
        self.assertEqual(len(subs), 3)
        self.assertLess(max(a for a, _ in subs), min(d for _, d in subs), "the three requests overlap in time")
        [result] = server.tool_results()
        for i in range(3):
            self.assertIn(f'<subagent_result index="{i + 1}" status="success">\npart {i} finished', result)

    def test_subagent_write_in_ask_mode_is_the_parents_question(self):
        # The user allowed Task itself; the subagent's write is the parent's
        # question, and nobody can answer it in a one-shot run.
        with open(os.path.join(self.home, ".vek", "permissions.json"), "w") as f:
            json.dump({"allow": ["Task"], "deny": [], "mode": "ask"}, f)
        server = RoleServer({
            "parent": [tool_call("Task", {"description": "write note", "prompt": "Create note.txt"}),
                       text_answer("ok")],
            "write note": [tool_call("write", {"path": "note.txt", "content": "x"}), text_answer("refused")],
        })
        proc = self.run_vek(server, "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        sub = [b for role, b, _, _ in server.log if role == "write note"]
        self.assertEqual(len(sub), 2, [r for r, *_ in server.log])
        refusal = [m["content"] for m in sub[1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(refusal), 1)
        self.assertIn("nobody can be asked", refusal[0])
        self.assertFalse(os.path.exists(os.path.join(self.work, "note.txt")))
        for branch in self.branches():
            self.assertEqual(git(self.work, "diff", "--stat", "main", branch), "", "nothing was written")

    def test_user_hooks_bind_the_subagent(self):
        # The hooks file is read once per process, so this runs in its own.
        with open(os.path.join(self.home, ".vek", "hooks.toml"), "w") as f:
            f.write('[[hooks.PreToolUse]]\nmatcher = "write"\nhooks = [{type = "command", command = "exit 1"}]\n')
        server = RoleServer({
            "parent": [tool_call("Task", {"description": "write note", "prompt": "Create note.txt"}),
                       text_answer("ok")],
            "write note": [tool_call("write", {"path": "note.txt", "content": "x"}), text_answer("blocked")],
        })
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        sub = [b for role, b, _, _ in server.log if role == "write note"]
        self.assertEqual(len(sub), 2)
        self.assertIn("hook blocked tool", sub[1]["messages"][-1]["content"])
        for branch in self.branches():
            self.assertEqual(git(self.work, "diff", "--stat", "main", branch), "")

    def test_crashing_subagent_is_reported_as_failed(self):
        server = RoleServer({
            "parent": [tool_call("Task", {"description": "crash", "prompt": "fail"}), text_answer("noted")],
            "crash": [400],
        })
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        [result] = server.tool_results()
        self.assertTrue(result.startswith("[status=error]\nSubagent failed: "), result)

    def test_nesting_stops_at_the_depth_bound(self):
        nest = tool_call("Task", {"description": "nest", "prompt": "delegate again"})
        server = RoleServer({"parent": [nest, text_answer("parent done")], "nest": [nest] * 60})
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        subs = [b for role, b, _, _ in server.log if role == "nest"]
        runs = [b for b in subs if not any(m.get("role") == "tool" for m in b["messages"])]
        # Depth 1 starts a depth-2 subagent, whose own Task call is refused
        # until it gives up after three refusals; each time depth 1 asks for
        # the same Task again another depth-2 subagent runs (a subagent is
        # never answered from the cache), until depth 1 gives up after
        # three failed ones.
        self.assertEqual(len(runs), 4, len(subs))
        self.assertLessEqual(len(subs), 12)
        refusals = [m["content"] for b in subs for m in b["messages"] if m.get("role") == "tool"]
        self.assertTrue(any("subagents may nest at most 2 level(s) deep" in r for r in refusals), refusals[:3])
        [result] = server.tool_results()
        self.assertTrue(result.startswith("[status=error]\nSubagent failed: "), result)
        self.assertEqual(os.listdir(os.path.join(self.home, ".vek", "worktrees")), [])
        self.assertEqual(self.branches(), [], "no empty branch is left in the user's repository")

    def test_identical_task_calls_each_run_a_subagent(self):
        twin = ("Task", {"description": "twin", "prompt": "do it"})
        server = RoleServer({
            "parent": [tool_calls(twin, twin), tool_calls(twin), text_answer("parent done")],
            "twin": [text_answer(f"answer {i}") for i in range(3)],
        })
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual([r for r, *_ in server.log].count("twin"), 3)
        results = server.tool_results()
        self.assertEqual(len(results), 3)
        for i in range(3):
            self.assertEqual(sum(f"answer {i}" in r for r in results), 1, results)

    def test_background_task_is_refused_in_one_shot_mode(self):
        server = RoleServer({
            "parent": [tool_call("Task", {"description": "bg", "prompt": "p", "run_in_background": True}),
                       text_answer("ok")],
            "bg": [text_answer("never asked")],
        })
        proc = self.run_vek(server, "--permission-mode", "bypass", "--prompt", "delegate")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        [result] = server.tool_results()
        self.assertIn("background subagents are not available here", result)
        self.assertEqual([r for r, *_ in server.log], ["parent", "parent"])

    def test_ctrl_c_during_a_foreground_task_ends_the_turn(self):
        def held(handler):
            # The subagent's answer never ends: only the interrupt stops it.
            handler.send_response(200)
            handler.send_header("Content-Type", "text/event-stream")
            handler.end_headers()
            try:
                handler.wfile.write(chunk({"content": "working"}).encode())
                handler.wfile.flush()
                for _ in range(300):
                    time.sleep(0.1)
                    handler.wfile.write(b": keep-alive\n\n")
                    handler.wfile.flush()
            except OSError:
                pass
            handler.close_connection = True

        server = RoleServer({
            "parent": [tool_call("Task", {"description": "slow", "prompt": "take long"}),
                       tool_call("bash", {"command": "touch went_on"}), text_answer("went on")],
            "slow": [held],
        })
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_PROVIDER": "lmstudio",
               "VEK_MODEL": "m"}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass",
                                 "--prompt", "delegate"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=env, cwd=self.work)
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and "slow" not in server.arrivals:
                time.sleep(0.05)
            self.assertIn("slow", server.arrivals)
            time.sleep(0.3)
            proc.send_signal(signal.SIGINT)  # what the terminal sends on Ctrl-C
            out, err = proc.communicate(timeout=20)
            time.sleep(0.5)
        finally:
            if proc.poll() is None:
                proc.kill()
            server.close()
        self.assertIn('{"type":"interrupted"}', out, err)
        self.assertEqual(server.arrivals, ["parent", "slow"], "no request after the interrupt")
        self.assertFalse(os.path.exists(os.path.join(self.work, "went_on")))


class Arena(unittest.TestCase):
    def test_arena_races_two_scripted_models(self):
        home = temp_dir(self, "home")
        answers = {"m1": text_answer("one says hi"), "m2": text_answer("two says hi")}
        seen = []

        def by_model(handler):
            # The answer is chosen by the request's model name.
            handler.send("text/event-stream", "".join(answers[seen[-1]["model"]]).encode())

        from test_oneshot import ScriptedServer
        server = ScriptedServer([by_model, by_model])
        try:
            server.requests = seen
            proc = subprocess.run([VEK, "--prompt", "hello", "--arena", "lmstudio/m1, lmstudio/m2"], capture_output=True,
                                  text=True, timeout=120,
                                  env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home})
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("ARENA  RESULTS", proc.stdout)
        self.assertIn("lmstudio / m1", proc.stdout)
        self.assertIn("lmstudio / m2", proc.stdout)
        self.assertIn("║   one says hi\n", proc.stdout)
        self.assertIn("║   two says hi\n", proc.stdout)
        self.assertEqual(sorted(r["model"] for r in seen), ["m1", "m2"])


if __name__ == "__main__":
    unittest.main()
