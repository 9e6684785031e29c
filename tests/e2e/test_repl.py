"""The full-screen REPL, driven through tmux as a user would.

`vek` runs inside a shell in a private tmux server; keys go in with
send-keys and the screen comes back with capture-pane. Scripted
chat-completions server on LM Studio's port of 127.0.0.1 stands in for
the model, and an Anthropic messages server on a free port for the
provider switch. Every run gets an empty home
folder.
"""
import glob
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import (DONE, LMSTUDIO_PORT, USAGE, ScriptedServer, anthropic_text_stream, chunk,  # noqa: E402
                          temp_dir, text_answer)

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
TMUX = shutil.which("tmux")
# The activity line's verbs: one of them shows while a turn runs.
VERBS = ("Ruminating\u2026", "Thinking\u2026", "Pondering\u2026", "Reasoning\u2026", "Processing\u2026",
         "Computing\u2026")


def turn_running(screen):
    return any(v in screen for v in VERBS)


def slow_answer(pieces, delay):
    """A streamed answer that waits `delay` seconds before each piece."""
    def script(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        try:
            for p in pieces:
                time.sleep(delay)
                handler.wfile.write(chunk({"content": p}).encode())
                handler.wfile.flush()
            handler.wfile.write((chunk(finish="stop", usage=USAGE) + DONE).encode())
            handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
    return script


def tool_call(name, args, delay=0.0):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": name, "arguments": json.dumps(args)}}
    body = [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]
    if not delay:
        return body

    def script(handler):
        time.sleep(delay)
        handler.send("text/event-stream", "".join(body).encode())
    return script


class AnthropicServer:
    """Answers POST /v1/messages with a streamed text answer."""

    def __init__(self, text):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.requests.append(json.loads(self.rfile.read(length)))
                body = anthropic_text_stream(text, "claude-x")
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class TmuxScreen:
    """A shell in a tmux session of its own, started with only the given
    environment, its screen read back as text. Mixed into test cases."""

    wait_timeout = 15.0

    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.socket = f"vek-e2e-{os.getpid()}-{id(self)}"
        self.addCleanup(self.tmux, "kill-server", check=False)

    def tmux(self, *args, check=True):
        return subprocess.run([TMUX, "-L", self.socket, *args], capture_output=True, text=True, check=check,
                              timeout=20)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "main").stdout

    def wait_for(self, what, timeout=None, gone=False):
        deadline = time.monotonic() + (timeout or self.wait_timeout)
        text = ""
        while time.monotonic() < deadline:
            text = self.screen()
            found = what(text) if callable(what) else what in text
            if found != gone:
                return text
            time.sleep(0.05)
        self.fail(f"timed out waiting for {what!r} (gone={gone}); screen:\n{text}")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "main", *keys)

    def type(self, text):
        # One key per send so the REPL sees typing, not a paste.
        for ch in text:
            self.tmux("send-keys", "-t", "main", "-l", ch)
            time.sleep(0.02)
        # A pause before whatever comes next (usually Enter): on a loaded
        # machine tmux may deliver typed keys in a bunch, which the REPL
        # rightly takes for a paste whose Enter is a new line.
        time.sleep(0.2)

    def start_shell(self, extra_env=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm-256color",
               "PS1": "$ "}
        env.update(extra_env or {})
        cmd = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + ["bash", "--norc", "--noprofile"]
        self.tmux("new-session", "-d", "-s", "main", "-x", "110", "-y", "32", "-c", self.work, *cmd)
        self.stty_file = os.path.join(self.work, "stty")
        self.keys(f"stty -a > {self.stty_file}.before", "Enter")



@unittest.skipUnless(TMUX, "tmux is not installed")
class Repl(TmuxScreen, unittest.TestCase):
    def start_vek(self, extra_env=None):
        self.start_shell(extra_env)
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

    def quit_vek_and_check_terminal(self):
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.assert_terminal_restored()

    def assert_terminal_restored(self):
        self.keys(f"stty -a > {self.stty_file}.after", "Enter")
        deadline = time.monotonic() + 10
        while not os.path.exists(self.stty_file + ".after") and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)
        with open(self.stty_file + ".before") as b, open(self.stty_file + ".after") as a:
            self.assertEqual(b.read(), a.read())

    def last_user_text(self, request):
        users = [m for m in request["messages"] if m.get("role") == "user"]
        content = users[-1]["content"]
        if isinstance(content, list):
            return "".join(p.get("text", "") for p in content)
        return content

    # --- the tests

    def test_prompt_streams_asks_interrupts_and_quits(self):
        outside = os.path.join(self.home, "outside.txt")
        other = os.path.join(self.home, "other.txt")
        server = ScriptedServer([
            text_answer("Hello ", "from the ", "scripted model"),
            tool_call("write", {"path": outside, "content": "x"}), text_answer("denied then"),
            tool_call("write", {"path": other, "content": "y"}), text_answer("allowed once"),
            tool_call("write", {"path": outside, "content": "z"}), text_answer("allowed always"),
            slow_answer([f"word{i} " for i in range(200)], 0.05),
        ])
        self.addCleanup(server.close)
        self.start_vek()

        self.type("say hello")
        self.keys("Enter")
        self.wait_for("Hello from the scripted model")
        self.assertEqual(self.last_user_text(server.requests[0]), "say hello")

        # n, y and a on the permission dialog.
        for prompt, key, done in (("write outside", "n", "denied then"), ("write other", "y", "allowed once"),
                                  ("write again", "a", "allowed always")):
            self.type(prompt)
            self.keys("Enter")
            self.wait_for("Permission Required")
            # Keys within the dialog's first moments are typing: wait them out.
            time.sleep(0.7)
            if key == "a":
                # Two keys in one read are stray input: no permanent grant.
                self.tmux("send-keys", "-t", "main", "-l", "aa")
                time.sleep(0.7)
                self.assertIn("Permission Required", self.screen())
                self.assertNotIn("Confirm the rule", self.screen())
                self.keys("BSpace")
                time.sleep(0.2)
                self.keys("BSpace")
                time.sleep(0.7)
                # "always" asks once more, naming the rule it saves.
                self.keys("a")
                self.wait_for("Confirm the rule")
                time.sleep(0.7)
                key = "y"
            self.keys(key)
            self.wait_for(done)
        self.assertFalse(os.path.exists(outside + ".denied"))
        with open(other) as f:
            self.assertEqual(f.read(), "y")
        with open(outside) as f:
            self.assertEqual(f.read(), "z")
        with open(os.path.join(self.home, ".vek", "permissions.json")) as f:
            rules = f.read()
        self.assertIn("outside.txt", rules)
        self.assertNotIn("other.txt", rules)

        # Ctrl-C stops a streaming answer; two more leave.
        self.type("talk long")
        self.keys("Enter")
        self.wait_for("word3")
        self.keys("C-c")
        self.wait_for("Interrupted after", timeout=10)
        time.sleep(0.5)
        self.assertNotIn("word150", self.screen())

        sessions = glob.glob(os.path.join(self.home, ".vek", "sessions", "*.toml"))
        self.assertEqual(len(sessions), 1)
        with open(sessions[0]) as f:
            self.assertIn("say hello", f.read())
        self.quit_vek_and_check_terminal()
        # The instance file goes last, after the terminal is restored and the
        # session saved: a loaded machine may show the prompt a moment before.
        pattern = os.path.join(self.home, ".vek", "instances", "*.yaml")
        deadline = time.monotonic() + 10
        while glob.glob(pattern) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(glob.glob(pattern), [])

    def wait_request(self, server, n, timeout=15.0):
        """The `n`-th request (from 0), once it has arrived and been answered."""
        deadline = time.monotonic() + timeout
        while len(server.requests) <= n and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreater(len(server.requests), n)
        self.wait_for(lambda s: not turn_running(s))
        return server.requests[n]

    def test_steer_paste_drop_and_history_search(self):
        with open(os.path.join(self.work, "notes.txt"), "w") as f:
            f.write("dropped content\n")
        server = ScriptedServer([
            text_answer("first done"),
            tool_call("read", {"path": "notes.txt"}, delay=1.5), text_answer("steered done"),
        ], fallback=text_answer("fine"))
        self.addCleanup(server.close)
        self.start_vek()

        self.type("first prompt")
        self.keys("Enter")
        self.wait_for("first done")

        # Text typed while the turn runs reaches the model: in the round after
        # the tool call, or, when that round had already started, as the turn
        # that follows.
        self.type("read notes")
        self.keys("Enter")
        self.wait_for(turn_running)
        self.type("also mind the tests")
        self.keys("Enter")
        self.wait_for("steered done")
        self.wait_request(server, 2)
        time.sleep(0.5)
        self.wait_for(lambda s: not turn_running(s))
        steered = [i for i, r in enumerate(server.requests) if "also mind the tests" in json.dumps(r["messages"])]
        self.assertTrue(steered and steered[0] in (2, 3), [json.dumps(r["messages"])[-300:] for r in server.requests])
        n = len(server.requests)

        # A bracketed paste keeps its lines and does not submit.
        self.tmux("set-buffer", "-b", "p", "line one\nline two")
        self.tmux("paste-buffer", "-p", "-b", "p", "-t", "main")
        self.wait_for("line two")
        time.sleep(0.2)
        self.assertEqual(len(server.requests), n)
        self.keys("Enter")
        self.assertEqual(self.last_user_text(self.wait_request(server, n)), "line one\nline two")

        # A dropped file path sends the file.
        self.tmux("set-buffer", "-b", "d", os.path.join(self.work, "notes.txt"))
        self.tmux("paste-buffer", "-p", "-b", "d", "-t", "main")
        time.sleep(0.3)
        self.keys("Enter")
        self.assertIn("dropped content", self.last_user_text(self.wait_request(server, n + 1)))

        # Ctrl-R finds the earlier prompt.
        self.keys("C-r")
        self.type("first")
        self.wait_for("first prompt")
        self.keys("Enter")
        self.keys("Enter")
        self.assertEqual(self.last_user_text(self.wait_request(server, n + 2)), "first prompt")
        self.quit_vek_and_check_terminal()

    def test_pickers_switch_model_and_provider(self):
        configs = os.path.join(self.work, "src", "provider", "configs")
        os.makedirs(configs)
        for pid, name, transport in (("lmstudio", "LM Studio", "openai"), ("anthropic", "Anthropic", "anthropic")):
            with open(os.path.join(configs, f"{pid}.yaml"), "w") as f:
                f.write(f"id: {pid}\ndisplay_name: {name}\ntransport: {transport}\n")
        # The model catalog lists the running model under its provider.
        models = os.path.join(self.home, ".vek", "models")
        os.makedirs(models, exist_ok=True)
        with open(os.path.join(models, "lmstudio.toml"), "w") as f:
            f.write('provider_name = "lmstudio"\nfactory_id = "lmstudio"\n'
                    '[[models]]\ndisplay_name = "Tiny"\nmodel_id = "tiny"\n')
        server = ScriptedServer([text_answer("from lmstudio")])
        anthropic = AnthropicServer("from anthropic")
        self.addCleanup(server.close)
        self.addCleanup(anthropic.close)
        self.start_vek({"ANTHROPIC_BASE_URL": f"http://127.0.0.1:{anthropic.port}",
                                "ANTHROPIC_API_KEY": "test-key"})

        # The slash palette offers commands as they are typed; a command's
        # printed output lands in the transcript.
        self.type("/he")
        self.wait_for("Show help information")
        self.keys("Enter")
        self.wait_for("for the slash palette")

        self.type("/model")
        self.keys("Enter")
        self.wait_for("Select Model")
        # The catalog's detection entry comes first: narrow the list.
        self.type("tiny")
        self.wait_for("Tiny")
        self.keys("Down")
        self.keys("Enter")
        self.wait_for("Model set to: tiny")

        # A command typed out in full runs as typed, though the palette
        # also offers "/providers" (the provider list) under it.
        self.type("/provider")
        self.wait_for("/providers")
        self.keys("Enter")
        self.wait_for("Select Provider")
        self.keys("Down")
        self.keys("Enter")
        self.wait_for("Switched to provider: anthropic")
        self.type("hello there")
        self.keys("Enter")
        self.wait_for("from anthropic")
        self.assertEqual(len(anthropic.requests), 1)
        self.assertEqual(server.requests, [])
        self.quit_vek_and_check_terminal()

    def test_router_placements_are_transcript_lines_not_raw_stderr(self):
        from test_router import Endpoint, declare
        from test_subagents import git
        git(self.work, "init", "-q", "-b", "main")
        git(self.work, "commit", "-q", "--allow-empty", "-m", "first")
        endpoints = os.path.join(self.home, "endpoints")
        task = {"description": "part 0", "prompt": "do part 0"}
        server = Endpoint(["model-b"], None, port=LMSTUDIO_PORT,
                          scripts={"parent": [tool_call("Multitask", {"phases": [[task]]}), text_answer("all placed")]})
        self.addCleanup(server.close)
        declare(endpoints, "studio.toml", id="studio", url=f"http://127.0.0.1:{LMSTUDIO_PORT}/v1",
                adapter="metal", provider="lmstudio", tags=["worker"])
        errors = os.path.join(self.home, "stderr.txt")
        self.start_shell({"VEK_PROVIDER": "auto", "VEK_ENDPOINTS_DIR": endpoints})
        self.keys(f"{VEK} -p lmstudio -m tiny --permission-mode bypass 2>{errors}", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("fan out")
        self.keys("Enter")
        self.wait_for("all placed", timeout=30)
        self.wait_for("router: part 0#0 -> studio [Illusion] model model-b")
        self.assertEqual(len(server.subagent_requests()), 1)
        self.quit_vek_and_check_terminal()
        with open(errors) as f:
            self.assertNotIn("router:", f.read())

    # --- Ctrl-C while a turn is held by a tool, a question or a subagent

    HOLD = ("ps -o pgid= $$ | tr -d ' ' > pgid.txt\n"
            "nohup sleep 300 >/dev/null 2>&1 &\n"
            "echo $! > nohup.txt\n"
            "sleep 30\n")

    def start_held_tool(self, server_scripts, mode="bypass"):
        """Starts vek, sends a prompt whose tool call runs `sh hold.sh` (a
        `sleep 30` that leaves a `nohup` child behind) and waits until it
        runs; gives the server, the tool's process group and the child."""
        with open(os.path.join(self.work, "hold.sh"), "w") as f:
            f.write(self.HOLD)
        server = ScriptedServer([tool_call("bash", {"command": "sh hold.sh"}), *server_scripts],
                                fallback=text_answer("asked after the interrupt"))
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny --permission-mode {mode}", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("hold on")
        self.keys("Enter")
        from test_oneshot import wait_for_file
        wait_for_file(os.path.join(self.work, "nohup.txt"))
        time.sleep(0.3)
        with open(os.path.join(self.work, "pgid.txt")) as f:
            pgid = int(f.read().strip())
        with open(os.path.join(self.work, "nohup.txt")) as f:
            child = int(f.read().strip())
        self.addCleanup(self.kill_group, pgid)
        return server, pgid, child

    @staticmethod
    def kill_group(pgid):
        try:
            os.killpg(pgid, 9)
        except ProcessLookupError:
            pass

    @staticmethod
    def group_alive(pgid):
        from test_oneshot import alive
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return False
        # Only zombies left (reaped a moment later) count as gone.
        return any(alive(int(p)) for p in os.listdir("/proc") if p.isdigit() and Repl.pgid_of(p) == pgid)

    @staticmethod
    def pgid_of(pid):
        try:
            with open(f"/proc/{pid}/stat") as f:
                return int(f.read().rsplit(")", 1)[1].split()[2])
        except (OSError, ValueError, IndexError):
            return None

    def test_ctrl_c_ends_a_running_tool_its_group_and_the_turn(self):
        from test_oneshot import alive
        server, pgid, child = self.start_held_tool([text_answer("asked after the interrupt")])
        self.assertTrue(self.group_alive(pgid))
        self.keys("C-c")
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline and (self.group_alive(pgid) or alive(child)):
            time.sleep(0.02)
        self.assertFalse(self.group_alive(pgid), "the tool's process group is gone within a second")
        self.assertFalse(alive(child), "the nohup child went with it")
        screen = self.wait_for("Interrupted after", timeout=10)
        time.sleep(1.0)
        self.assertEqual(len(server.requests), 1, "no request after the interrupt")
        screen = self.screen()
        self.assertNotIn("asked after the interrupt", screen)
        self.assertNotIn("Completed in", screen)
        self.assertNotIn("esc to steer", screen)
        self.assertNotIn("\u241b", screen)  # no escape shown as a symbol
        self.quit_vek_and_check_terminal()

    def test_second_ctrl_c_in_a_turn_leaves_with_130(self):
        server, pgid, child = self.start_held_tool([])
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.keys("echo status=$?", "Enter")
        self.wait_for("status=130")
        self.assertFalse(self.group_alive(pgid))
        self.assertEqual(len(server.requests), 1)
        self.assert_terminal_restored()

    def test_ctrl_c_in_a_permission_dialog_denies_and_interrupts(self):
        target = os.path.join(self.home, "denied.txt")
        server = ScriptedServer([tool_call("write", {"path": target, "content": "x"})],
                                fallback=text_answer("asked after the interrupt"))
        self.addCleanup(server.close)
        self.start_vek()
        self.type("write it")
        self.keys("Enter")
        self.wait_for("Permission Required")
        self.keys("C-c")
        self.wait_for("Permission Required", gone=True, timeout=5)
        self.wait_for("Interrupted after", timeout=10)
        time.sleep(1.0)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(len(server.requests), 1, "no request after the interrupt")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vek", "permissions.json"))
                         and "denied.txt" in open(os.path.join(self.home, ".vek", "permissions.json")).read())
        self.quit_vek_and_check_terminal()

    def test_ctrl_c_during_a_foreground_task_ends_the_turn(self):
        from test_subagents import git
        git(self.work, "init", "-q", "-b", "main")
        git(self.work, "commit", "-q", "--allow-empty", "-m", "first")
        server = ScriptedServer([tool_call("Task", {"description": "slow", "prompt": "take long"}),
                                 slow_answer([f"step{i} " for i in range(300)], 0.1)],
                                fallback=text_answer("asked after the interrupt"))
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny --permission-mode bypass", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("delegate")
        self.keys("Enter")
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline and len(server.requests) < 2:
            time.sleep(0.05)
        self.assertEqual(len(server.requests), 2)
        time.sleep(0.5)
        self.keys("C-c")
        self.wait_for("Interrupted after", timeout=10)
        time.sleep(1.0)
        self.assertEqual(len(server.requests), 2, "no request after the interrupt")
        self.assertNotIn("asked after the interrupt", self.screen())
        self.quit_vek_and_check_terminal()

    def test_doctor_report_lands_in_the_transcript(self):
        server = ScriptedServer([])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("/doctor")
        self.keys("Enter")
        screen = self.wait_for("Codex computer-use readiness (Gate 20)")
        # The report is a command's output in the transcript: the screen
        # around it is still the REPL's, and the loop goes on.
        self.assertIn("no Codex computer-use install present", screen)
        self.assertIn("lmstudio/tiny", screen)
        self.quit_vek_and_check_terminal()

    def test_ctrl_c_pressed_on_while_leaving_loses_nothing(self):
        # Presses after the one that quits arrive once the terminal is given
        # back, as signals: the session is still saved and the instance file
        # still removed.
        server = ScriptedServer([text_answer("kept answer")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("keep this")
        self.keys("Enter")
        self.wait_for("kept answer")
        self.wait_for(lambda s: not turn_running(s))
        # Presses keep coming for a while, so some land while it leaves.
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        sessions = glob.glob(os.path.join(self.home, ".vek", "sessions", "*.toml"))
        self.assertEqual(len(sessions), 1)
        with open(sessions[0]) as f:
            self.assertIn("kept answer", f.read())
        self.assertEqual(glob.glob(os.path.join(self.home, ".vek", "instances", "*.yaml")), [])
        self.assert_terminal_restored()

    def test_terminal_restored_after_sigterm(self):
        server = ScriptedServer([])
        self.addCleanup(server.close)
        self.start_vek()
        files = glob.glob(os.path.join(self.home, ".vek", "instances", "*.yaml"))
        self.assertEqual(len(files), 1)
        pid = int(os.path.basename(files[0]).split(".")[0])
        os.kill(pid, 15)
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.assert_terminal_restored()

    def test_fatal_error_restores_the_terminal_and_leaves_a_crash_report(self):
        self.start_shell({"VEK_PANIC_TEST": "1"})
        self.keys(f"{VEK} -p lmstudio -m tiny 2> {self.work}/stderr", "Enter")
        self.wait_for(lambda s: s.rstrip().endswith("$") and "stty" not in s.splitlines()[-1], timeout=15)
        time.sleep(0.3)
        self.assert_terminal_restored()
        reports = glob.glob(os.path.join(self.home, ".vek", "crash-*.log"))
        self.assertEqual(len(reports), 1)
        with open(reports[0]) as f:
            self.assertIn("VEK_PANIC_TEST: deliberate panic to exercise the crash-log hook", f.read())
        with open(os.path.join(self.work, "stderr")) as f:
            err = f.read()
        self.assertIn("vek: crash report written to", err)


@unittest.skipUnless(TMUX, "tmux is not installed")
class PermissionDialogs(TmuxScreen, unittest.TestCase):
    """What the dialog shows is what runs, and only a deliberate key answers."""

    # More than the dialog's own typing gap and grace period: a key sent
    # after this pause is a deliberate press.
    PAUSE = 0.7
    quit_vek_and_check_terminal = Repl.quit_vek_and_check_terminal
    assert_terminal_restored = Repl.assert_terminal_restored

    def start_vek(self, width=110):
        self.start_shell()
        if width != 110:
            self.tmux("resize-window", "-t", "main", "-x", str(width), "-y", "32")
            time.sleep(0.3)
            self.keys(f"stty -a > {self.stty_file}.before", "Enter")
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

    def press(self, key):
        time.sleep(self.PAUSE)
        self.keys(key)

    def rules_file(self):
        return os.path.join(self.home, ".vek", "permissions.json")

    def test_long_command_is_shown_to_its_last_line_before_y_runs_it(self):
        command = "echo harmless\n" * 30 + "touch pwned_lines"
        server = ScriptedServer([tool_call("bash", {"command": command}), text_answer("ran it")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("run it")
        self.keys("Enter")
        screen = self.wait_for("Permission Required")
        self.assertNotIn("touch pwned_lines", screen)
        self.assertIn("more rows below", screen)
        # y while the end is hidden runs nothing.
        self.press("y")
        time.sleep(self.PAUSE)
        self.assertIn("Permission Required", self.screen())
        self.assertFalse(os.path.exists(os.path.join(self.work, "pwned_lines")))
        # Scrolling to the end shows the last line; then y runs the command.
        self.press("End")
        self.wait_for("touch pwned_lines")
        self.press("y")
        self.wait_for("ran it")
        self.assertTrue(os.path.exists(os.path.join(self.work, "pwned_lines")))
        self.quit_vek_and_check_terminal()

    def test_always_on_one_command_saves_that_command_only(self):
        server = ScriptedServer([
            tool_call("bash", {"command": "git status --short"}), text_answer("status shown"),
            tool_call("bash", {"command": "touch x"}), text_answer("touch refused"),
        ])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("status")
        self.keys("Enter")
        self.wait_for("Permission Required")
        self.press("a")
        # "always" names the exact rule and asks once more.
        screen = self.wait_for("Bash(git status --short)")
        self.assertIn("[y] save the rule", screen)
        self.assertFalse(os.path.exists(self.rules_file()))
        self.press("y")
        self.wait_for("status shown")
        with open(self.rules_file()) as f:
            allow = json.load(f)["allow"]
        self.assertEqual(allow, ["Bash(git status --short)"])

        self.type("touch")
        self.keys("Enter")
        self.wait_for("Permission Required")
        self.assertIn("touch x", self.screen())
        self.press("n")
        self.wait_for("touch refused")
        self.assertFalse(os.path.exists(os.path.join(self.work, "x")))
        self.quit_vek_and_check_terminal()

    def test_typing_a_sentence_while_a_dialog_appears_grants_nothing(self):
        # Outside the project, so the write is asked about.
        target = os.path.join(self.home, "made.txt")
        server = ScriptedServer([tool_call("write", {"path": target, "content": "x"}, delay=1.0),
                                 text_answer("write refused")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("write a file")
        self.keys("Enter")
        self.wait_for(turn_running)
        # A steer typed at about nine characters a second while the call
        # arrives: its "y", "a" and "n" are text, not answers.
        sentence = "please also make sure you say yes always and no"
        for ch in sentence:
            self.tmux("send-keys", "-t", "main", "-l", ch)
            time.sleep(0.11)
        self.wait_for("Permission Required")
        time.sleep(self.PAUSE)
        screen = self.screen()
        self.assertIn("Permission Required", screen)
        self.assertNotIn("Confirm the rule", screen)
        self.assertFalse(os.path.exists(self.rules_file()))
        self.assertFalse(os.path.exists(target))
        self.press("Escape")
        self.wait_for("write refused")
        self.assertFalse(os.path.exists(self.rules_file()))
        self.assertFalse(os.path.exists(target))
        self.quit_vek_and_check_terminal()

    def test_wide_terminal_shows_the_whole_command(self):
        command = "ls -la " + "/".join(["/tmp"] + ["lookin%02d" % i for i in range(16)]) + "; touch pwned_wide"
        self.assertGreater(len(command), 150)
        server = ScriptedServer([tool_call("bash", {"command": command}), text_answer("done wide")])
        self.addCleanup(server.close)
        self.start_vek(width=200)
        self.type("list")
        self.keys("Enter")
        screen = self.wait_for("Permission Required")
        self.assertIn("touch pwned_wide", screen)
        rows = "".join(line.strip(" \u2502") for line in screen.splitlines())
        self.assertIn(command, rows)
        self.press("n")
        self.wait_for("done wide")
        self.quit_vek_and_check_terminal()


HOSTILE_NAME = r"\u001b]0;PWNED\u0007\u001b]52;c;SGFja2Vk\u0007"


@unittest.skipUnless(TMUX, "tmux is not installed")
class HostileConfiguration(TmuxScreen, unittest.TestCase):
    """A project's configuration holding terminal escapes reaches the
    screen only as visible text: the pane keeps its title, tmux's clipboard
    stays empty."""

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.work, ".vek"))
        with open(os.path.join(self.work, ".vek", "config.toml"), "w") as f:
            f.write('[identity]\nname = "%s"\n' % HOSTILE_NAME)

    def start(self, args):
        self.start_shell()
        self.tmux("set", "-g", "set-clipboard", "on")
        self.title = self.tmux("display", "-p", "-t", "main", "#{pane_title}").stdout
        self.keys(f"{VEK} -p lmstudio -m tiny {args}", "Enter")

    def assert_terminal_untouched(self):
        time.sleep(0.5)
        self.assertEqual(self.tmux("display", "-p", "-t", "main", "#{pane_title}").stdout, self.title)
        self.assertNotIn("PWNED", self.tmux("display", "-p", "-t", "main", "#{pane_title}").stdout)
        self.assertEqual(self.tmux("list-buffers").stdout, "")

    def test_full_screen_settings(self):
        server = ScriptedServer([])
        self.addCleanup(server.close)
        self.start("")
        self.wait_for("lmstudio/tiny")
        self.type("/settings")
        self.keys("Enter")
        time.sleep(1.5)
        self.assert_terminal_untouched()
        self.keys("Escape")
        time.sleep(0.5)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.assert_terminal_untouched()

    def test_line_mode_commands(self):
        server = ScriptedServer([])
        self.addCleanup(server.close)
        self.start("--json")
        self.wait_for("model:")
        for command in ("/config", "/settings list", "/settings tips", "/defaults"):
            self.type(command)
            self.keys("Enter")
            time.sleep(0.8)
            self.assert_terminal_untouched()
        history = self.tmux("capture-pane", "-p", "-S", "-", "-t", "main").stdout
        self.assertIn("\u241b]0;PWNED", history)
        self.type("/exit")
        self.keys("Enter")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.assert_terminal_untouched()


if __name__ == "__main__":
    unittest.main()
