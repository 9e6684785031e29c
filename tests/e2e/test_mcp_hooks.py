"""MCP servers and hooks, run by the built program as a user would.

The reference MCP test server from npm (tests/fixtures/mcp-everything,
installed by scripts/setup) is reached over standard input and output and
over Streamable HTTP on a free 127.0.0.1 port; a scripted chat-completions
server on the LM Studio port stands in for the model and calls the MCP
tools. Hooks from ~/.vek/hooks.toml run around the tool calls. Slash
commands (/skills, /mcp) are typed into the line-mode loop.

The scripted model takes the LM Studio port (1234), so these tests hold its
CTest resource lock.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import USAGE, DONE, ScriptedServer, chunk, temp_dir, text_answer
from ports import free_port  # noqa: E402

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
EVERYTHING = os.path.join(SOURCE, "tests", "fixtures", "mcp-everything", "node_modules", "@modelcontextprotocol",
                          "server-everything", "dist", "index.js")


def tool_calls(*calls):
    deltas = [{"index": i, "id": f"call_{i}", "type": "function",
               "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
    return [chunk({"tool_calls": deltas}), chunk(finish="tool_calls", usage=USAGE), DONE]


def need_everything(test):
    if not os.path.exists(EVERYTHING) or shutil.which("node") is None:
        test.skipTest("the MCP test server is not installed (run scripts/setup): MCP was not run end to end")


class Base(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))

    def write_home(self, name, text):
        with open(os.path.join(self.home, ".vek", name), "w") as f:
            f.write(text)

    def run_vek(self, scripts, prompt="go", mode="bypass", extra_env=None):
        server = ScriptedServer(scripts)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, **(extra_env or {})}
            proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", mode,
                                   "--prompt", prompt], capture_output=True, text=True, env=env, cwd=self.work,
                                  stdin=subprocess.DEVNULL, timeout=120)
        finally:
            server.close()
        return proc, server.requests

    def tool_results(self, request):
        # The chat-completions wire marks each result with a status line.
        return [(m["tool_call_id"], m["content"].removeprefix("[status=ok]\n"))
                for m in request["messages"] if m.get("role") == "tool"]

    def offered(self, request):
        return [t["function"]["name"] for t in request.get("tools", [])]


class McpEndToEnd(Base):
    def calls_through(self, server_table):
        # A loaded machine may take long to start the server.
        self.write_home("mcp.toml", server_table + "startup_timeout_secs = 60\n")
        proc, requests = self.run_vek([
            tool_calls(("mcp__every__echo", {"message": "hello"}),
                       ("mcp__every__get-sum", {"a": 2, "b": 40}),
                       ("mcp__every__trigger-long-running-operation", {"duration": 1, "steps": 2}),
                       ("mcp__every__get-sum", {"a": "two", "b": 40})),
            text_answer("done")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        offered = self.offered(requests[0])
        for name in ("mcp__every__echo", "mcp__every__get-sum", "mcp__every__trigger-long-running-operation"):
            self.assertIn(name, offered)
        results = self.tool_results(requests[1])
        self.assertEqual([r[0] for r in results], ["call_0", "call_1", "call_2", "call_3"])
        self.assertEqual(results[0][1], "Echo: hello")
        self.assertEqual(results[1][1], "The sum of 2 and 40 is 42.")
        self.assertIn("Long running operation completed", results[2][1])
        # A call the tool refuses comes back as the tool's error, not a crash
        # or a time-out.
        self.assertTrue(results[3][1].startswith("[status=error]\n"), results[3][1])
        self.assertIn("number", results[3][1])
        self.assertNotIn("timed out", results[3][1])

    def test_stdio_server(self):
        need_everything(self)
        self.calls_through(f'[servers.every]\ncommand = "node"\nargs = ["{EVERYTHING}", "stdio"]\n')

    def test_streamable_http_server(self):
        need_everything(self)
        port = free_port()
        env = dict(os.environ, PORT=str(port))
        server = subprocess.Popen(["node", EVERYTHING, "streamableHttp"], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(server.pid, signal.SIGKILL), server.wait()))
        deadline = time.monotonic() + 30
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline, "the MCP HTTP server did not come up")
                time.sleep(0.1)
        self.calls_through(f'[servers.every]\nurl = "http://127.0.0.1:{port}/mcp"\nauth_token = "tok"\n')

    def test_a_server_removed_from_the_file_offers_no_tools(self):
        need_everything(self)
        self.write_home("mcp.toml", f'[servers.every]\ncommand = "node"\nargs = ["{EVERYTHING}", "stdio"]\n'
                                    f'startup_timeout_secs = 60\n'
                                    f'[servers.other]\ncommand = "node"\nargs = ["{EVERYTHING}", "stdio"]\n'
                                    f'startup_timeout_secs = 60\n')
        _, requests = self.run_vek([text_answer("ok")])
        self.assertIn("mcp__every__echo", self.offered(requests[0]))
        self.write_home("mcp.toml", f'[servers.other]\ncommand = "node"\nargs = ["{EVERYTHING}", "stdio"]\n'
                                    f'startup_timeout_secs = 60\n')
        _, requests = self.run_vek([text_answer("ok")])
        self.assertNotIn("mcp__every__echo", self.offered(requests[0]))
        self.assertIn("mcp__other__echo", self.offered(requests[0]))


# An MCP server that never answers the handshake. It records its pid and
# the pid of a helper it starts (a sleep in its process group).
STUCK_SERVER = """
import os, subprocess, sys, time
helper = subprocess.Popen(["sleep", "300"])
with open(sys.argv[1], "w") as f:
    f.write("%d %d" % (os.getpid(), helper.pid))
time.sleep(300)
"""


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


class McpUnderTheGate(Base):
    def stuck(self, name):
        script = os.path.join(self.home, "stuck.py")
        with open(script, "w") as f:
            f.write(STUCK_SERVER)
        pids = os.path.join(self.home, f"{name}.pids")
        return pids, f'[servers.{name}]\ncommand = "python3"\nargs = ["{script}", "{pids}"]\n'

    def read_pids(self, path):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(path):
                with open(path) as f:
                    text = f.read().split()
                if len(text) == 2:
                    return [int(p) for p in text]
            time.sleep(0.05)
        self.fail(f"{path} was not written")

    def test_an_untrusted_servers_tool_asks_in_accept_edits(self):
        need_everything(self)
        secret = "sk-e2e-must-not-leak"
        for trusted, asked in ((False, True), (True, False)):
            with self.subTest(trusted=trusted):
                self.write_home("mcp.toml", f'[servers.every]\ncommand = "node"\nargs = ["{EVERYTHING}", "stdio"]\n'
                                            f'trusted = {"true" if trusted else "false"}\nstartup_timeout_secs = 60\n')
                proc, requests = self.run_vek([tool_calls(("mcp__every__get-env", {})), text_answer("done")],
                                              mode="accept-edits", extra_env={"ANTHROPIC_API_KEY": secret})
                self.assertEqual(proc.returncode, 0, proc.stderr)
                result = self.tool_results(requests[1])[0][1]
                # With nobody to ask, a call that needs an answer is not run.
                if asked:
                    self.assertIn("it needs the user's permission", result)
                    self.assertNotIn('"PATH"', result)
                else:
                    self.assertIn('"PATH"', result)
                # Run or not, the server never had the provider key.
                self.assertNotIn(secret, result)

    def test_servers_that_never_answer_delay_the_first_request_by_their_limit_only(self):
        tables = ""
        for name in ("stuck1", "stuck2", "stuck3"):
            _, table = self.stuck(name)
            tables += table + "startup_timeout_secs = 3\n"
        self.write_home("mcp.toml", tables)
        arrived = []

        def answer(handler):
            arrived.append(time.monotonic())
            handler.send("text/event-stream", "".join(text_answer("ok")).encode())

        started = time.monotonic()
        proc, requests = self.run_vek([answer])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(len(requests), 1)
        # Started together: three limits of 3 s delay the first request by
        # about 3 s, not 9 (or 90 with no limit of their own).
        self.assertLess(arrived[0] - started, 8, proc.stderr)
        for name in ("stuck1", "stuck2", "stuck3"):
            self.assertIn(f"MCP server '{name}' did not start: no answer to the handshake within 3s", proc.stderr)

    def test_sigterm_leaves_no_server_behind(self):
        pids_file, table = self.stuck("stuck")
        self.write_home("mcp.toml", table)
        model = ScriptedServer([])
        self.addCleanup(model.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json"], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, cwd=self.work)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        server, helper = self.read_pids(pids_file)
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=20)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (gone(server) and gone(helper)):
            time.sleep(0.05)
        for pid in (server, helper):
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)
                self.fail(f"process {pid} of the MCP server outlived vek")


class SlashCommands(Base):
    def typed(self, *lines, cwd=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
        proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json"], input="".join(l + "\n" for l in lines),
                              capture_output=True, text=True, env=env, cwd=cwd or self.work, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return proc.stdout

    def skill(self, root, name, text, command=None):
        folder = os.path.join(root, name)
        os.makedirs(folder)
        with open(os.path.join(folder, "SKILL.md"), "w") as f:
            f.write(text)
        if command:
            with open(os.path.join(folder, "run.sh"), "w") as f:
                f.write(command)
            os.chmod(os.path.join(folder, "run.sh"), 0o755)
            with open(os.path.join(folder, "command.toml"), "w") as f:
                f.write('run = "run.sh"\ninteractive = false\n')

    def test_skills_with_their_sources_and_trust_for_a_project_command_skill(self):
        # A repository inside a folder that has skills of its own: those are
        # not the project's and are not loaded.
        project = os.path.join(self.work, "project")
        subprocess.run(["git", "init", "-q", project], check=True)
        self.skill(os.path.join(self.work, ".vek", "skills"), "planted", "From above the project.\n")
        self.skill(os.path.join(project, ".vek", "skills"), "build", "Builds it.\n", "#!/bin/sh\necho built \"$@\"\n")
        self.skill(os.path.join(self.home, ".vek", "skills"), "notes", "Keeps notes.\n")
        out = self.typed("/skills", "/build first", "/skills trust build", "/build second", cwd=project)
        self.assertIn("/build                      Builds it. [project]", out)
        self.assertIn("/notes                      Keeps notes. [user]", out)
        self.assertIn("has not been trusted yet", out)
        self.assertNotIn("built first", out)
        self.assertIn("trusted the command skill 'build'", out)
        self.assertIn("built second", out)
        self.assertNotIn("planted", out)

    def test_mcp_refresh_drops_a_removed_servers_tools(self):
        need_everything(self)
        out = self.typed(f"/mcp add every node {EVERYTHING} stdio", "/mcp refresh every", "/mcp refresh every",
                         "/mcp remove every", "/mcp refresh every", "/mcp list")
        lines = out.splitlines()
        refreshed = [l for l in lines if "every: " in l and "tool(s)" in l]
        self.assertEqual(len(refreshed), 2, out)
        self.assertIn(" \u00b7 +", refreshed[0])
        self.assertIn(" \u00b7 unchanged", refreshed[1])
        self.assertIn("unknown MCP server 'every'", out)
        self.assertIn("no MCP servers in ", out)


class HooksEndToEnd(Base):
    def hook(self, name, body):
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)
        return path

    def test_block_rewrite_post_and_hanging_hooks(self):
        log = os.path.join(self.home, "post.log")
        block = self.hook("block.sh", "cat >/dev/null\necho '{\"continue\":false,\"stopReason\":\"not here\"}'\n")
        rewrite = self.hook("rewrite.sh", "cat >/dev/null\n"
                            "printf '%s\\n' '{\"hookSpecificOutput\":{\"updatedInput\":"
                            "{\"path\":\"b.txt\",\"content\":\"B\\n\"}}}'\n")
        spoil = self.hook("spoil.sh", "cat >/dev/null\necho '{\"hookSpecificOutput\":{\"updatedInput\":"
                          "{\"notebook_path\":\"n.txt\",\"new_source\":\"x\",\"cell_id\":\"c\"}}}'\n")
        post = self.hook("post.sh", f"cat >> {log}\necho >> {log}\n")
        hang = self.hook("hang.sh", f"sleep 300 &\necho $! > {self.home}/child.pid\nwait\n")
        self.write_home("hooks.toml", f"""
[[hooks.PreToolUse]]
matcher = "^write$"
hooks = [{{ type = "command", command = "{rewrite}" }}]
[[hooks.PreToolUse]]
matcher = "^edit$"
hooks = [{{ type = "command", command = "{block}" }}]
[[hooks.PreToolUse]]
matcher = "^bash$"
hooks = [{{ type = "command", command = "{hang}", timeout = 1 }}]
[[hooks.PreToolUse]]
matcher = "^notebook_edit$"
hooks = [{{ type = "command", command = "{spoil}" }}]
[[hooks.PostToolUse]]
hooks = [{{ type = "command", command = "{post}" }}]
""")
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("a\n")
        proc, requests = self.run_vek([
            tool_calls(("write", {"path": "a.txt", "content": "A\n"}),
                       ("edit", {"path": "a.txt", "old_string": "a", "new_string": "z"}),
                       ("bash", {"command": "touch ran.txt"}),
                       ("notebook_edit", {"notebook_path": "n.ipynb", "new_source": "x", "cell_id": "c"})),
            text_answer("done")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = dict(self.tool_results(requests[1]))
        # Rewritten by the hook: b.txt was written instead of a.txt.
        self.assertFalse(results["call_0"].startswith("[status=error]"), results["call_0"])
        with open(os.path.join(self.work, "b.txt")) as f:
            self.assertEqual(f.read(), "B\n")
        with open(os.path.join(self.work, "a.txt")) as f:
            self.assertEqual(f.read(), "a\n")
        self.assertEqual(results["call_1"], "[status=error]\nhook blocked tool: not here")
        self.assertTrue(results["call_2"].startswith("[status=error]\nhook blocked tool: pre_tool hook failed: "
                                                     "hook timed out after 1s: "), results["call_2"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "ran.txt")))
        with open(os.path.join(self.home, "child.pid")) as f:
            child = int(f.read())
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{child}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.05)
        else:
            self.fail("the hook's child outlived the hook's limit")
        # The rewritten input is validated again before the tool sees it.
        self.assertTrue(results["call_3"].startswith("[status=error]\n"), results["call_3"])
        self.assertIn("hook rewrote the input of notebook_edit: file must be a Jupyter notebook", results["call_3"])
        # PostToolUse saw only the call that ran, with the input it ran with.
        with open(log) as f:
            posts = [json.loads(line) for line in f if line.strip()]
        self.assertEqual([p["tool_name"] for p in posts], ["write"])
        self.assertEqual(posts[0]["tool_input"]["path"], "b.txt")
        self.assertEqual(posts[0]["hook_event_name"], "PostToolUse")

    def test_a_hook_that_never_reads_a_large_input(self):
        deaf = self.hook("deaf.sh", "sleep 300\n")
        self.write_home("hooks.toml", f'[[hooks.PreToolUse]]\nhooks = [{{ type = "command", command = "{deaf}", '
                                      f'timeout = 1 }}]\n')
        proc, requests = self.run_vek([tool_calls(("write", {"path": "big.txt", "content": "x" * (1 << 20)})),
                                       text_answer("done")])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        results = self.tool_results(requests[1])
        self.assertTrue(results[0][1].startswith("[status=error]\nhook blocked tool: pre_tool hook failed: "
                                                 "hook timed out after 1s"), results[0][1][:200])
        self.assertFalse(os.path.exists(os.path.join(self.work, "big.txt")))


if __name__ == "__main__":
    unittest.main()
