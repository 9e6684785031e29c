"""The classic line-mode REPL (`vek --json` without a prompt), driven as a
user would: through a pseudo-terminal for the keys, and through a pipe of
prompts.

The scripted chat-completions server of the one-shot tests, on a free port,
stands in for the local engine; what the model received is read back from
its request log, so each edit is checked by the prompt it produced.
"""
import io
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

import termios

import pexpect

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import DONE, LMSTUDIO_PORT, USAGE, ScriptedServer, chunk, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
STATUS = '{"content":"model: tiny","type":"status"}'
# The local engine's client runs no tools a turn was not set up for; the
# tool round goes through the LM Studio client on its fixed port.
LMSTUDIO_STATUS = '{"content":"model: m","type":"status"}'
CHROME = "permissions on"  # the status bar is drawn: the prompt is ready


def user_prompts(request):
    return [m["content"] for m in request["messages"] if m.get("role") == "user"]


def write_call(path, content):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": "write", "arguments": json.dumps({"path": path, "content": content})}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


class Classic(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")

    def env(self, server):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TERM": "xterm",
                "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}

    def start(self, scripts, lmstudio=False):
        server = ScriptedServer(scripts, port=LMSTUDIO_PORT if lmstudio else 0)
        self.addCleanup(server.close)
        args = ["-p", "lmstudio", "-m", "m", "--json"] if lmstudio else ["-p", "mlx", "--json"]
        child = pexpect.spawn(VEK, args, env=self.env(server), cwd=self.work, dimensions=(24, 80), timeout=20)
        self.addCleanup(child.close, force=True)
        child.expect_exact(LMSTUDIO_STATUS if lmstudio else STATUS)
        child.expect_exact(CHROME)
        return child, server

    def keys(self, child, *keys):
        # One write per key, as a keyboard sends them.
        for k in keys:
            child.send(k)
            time.sleep(0.03)

    def submit(self, child, server, *keys, answer):
        before = len(server.requests)
        self.keys(child, *keys, "\r")
        child.expect_exact(answer)
        child.expect_exact(CHROME)
        self.assertEqual(len(server.requests), before + 1)
        return user_prompts(server.requests[-1])[-1]

    def quit(self, child):
        self.keys(child, "\x04")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        return child.before

    def test_edit_keys(self):
        cases = [
            # (keys, the prompt they make)
            (["w", "o", "r", "l", "d", "\x01", "h", "e", "l", "l", "o", " ", "\x1b[F", "!"], "hello world!"),
            (["a", "b", "\x1b[D", "X", "\x1b[C", "Y"], "aXbY"),
            (["o", "n", "e", " ", "t", "h", "r", "e", "e", "\x1bb", "t", "w", "o", " "], "one two three"),
            (["a", " ", "b", " ", "c", "\x1b[H", "\x1bf", "\x1b[1;5C", "!"], "a b! c"),
            (["a", "l", "p", "h", "a", " ", "b", "e", "t", "a", "\x1b[1;5D", "\x0b", "\x01", "\x19"], "betaalpha"),
            (["x", " ", "y", " ", "z", "\x17"], "x y"),
            (["j", "u", "n", "k", "\x15", "k", "e", "p", "t"], "kept"),
            (["a", "b", "c", "\x1b[1~", "\x1b[3~", "\x1bOF", "\x7f", "d"], "bd"),
            # History: Up twice, Down once, then Enter sends that entry.
            (["\x1b[A", "\x1b[A", "\x1b[B"], "bd"),
            (["\x1bOA", "\x1bOA", "\x1bOA", "\x05", "\x7f"], "kep"),
        ]
        scripts = [text_answer(f"answer {i}") for i in range(len(cases))]
        child, server = self.start(scripts)
        for i, (keys, want) in enumerate(cases):
            with self.subTest(want=want):
                self.assertEqual(self.submit(child, server, *keys, answer=f"answer {i}"), want)
        out = self.quit(child)
        # Leaving gives the whole screen back and ends bracketed paste.
        self.assertIn(b"\x1b[r", out)
        self.assertIn(b"\x1b[?2004l", out)

    def test_multi_line_input_and_enter_handling(self):
        child, server = self.start([text_answer(f"answer {i}") for i in range(4)])
        # A backslash before Enter continues on a new line.
        prompt = self.submit(child, server, "o", "n", "e", "\\", "\r", "t", "w", "o", answer="answer 0")
        self.assertEqual(prompt, "one\ntwo")
        # Shift+Enter in the keyboard protocol's form, and a bracketed paste.
        prompt = self.submit(child, server, "a", "\x1b[13;2u", "b", "\x1b[200~c\r\nd\x1b[201~", answer="answer 1")
        self.assertEqual(prompt, "a\nbc\nd")
        # Text typed ahead in one piece with its Enter is sent at once.
        prompt = self.submit(child, server, "typed ahead", answer="answer 2")
        self.assertEqual(prompt, "typed ahead")
        # Only blanks: nothing is sent; a block holding two line ends stays in the editor.
        self.keys(child, " ", " ", "\r")
        self.keys(child, "x\ry\r")
        time.sleep(0.3)
        self.assertEqual(len(server.requests), 3)
        prompt = self.submit(child, server, "\x7f", answer="answer 3")
        self.assertEqual(prompt, "x\ny")
        self.quit(child)

    def test_slash_palette_and_commands(self):
        child, server = self.start([])
        # "/" alone shows the pinned command first.
        self.keys(child, "/")
        child.expect_exact("/add-dir")
        # A command prints its output above the chrome; an unknown one says so.
        self.keys(child, "h", "e", "l", "p", "\r")
        child.expect_exact("toggle info panels")
        child.expect_exact(CHROME)
        self.keys(child, "/", "n", "o", "p", "e", "\r")
        child.expect_exact("unknown command: /nope (try /help)")
        child.expect_exact(CHROME)
        # Down selects the palette's entry, Enter takes it, the next Enter runs it.
        self.keys(child, "/", "e", "x", "i")
        child.expect_exact("Exit the REPL")
        self.keys(child, "\x1b[B", "\r")
        time.sleep(0.3)
        self.assertTrue(child.isalive(), "the first Enter only completes the name")
        self.keys(child, "\r")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertEqual(server.requests, [])

    def test_tab_completes_a_command(self):
        child, server = self.start([])
        self.keys(child, "/", "e", "x", "i", "\t", "\r")
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)

    def test_permission_answer_is_a_whole_line(self):
        target = os.path.join(self.home, "outside.txt")
        child, server = self.start([write_call(target, "x"), text_answer("written")], lmstudio=True)
        self.keys(child, "write it", "\r")
        child.expect_exact("[y/n/a(lways)]")
        # One stray key is typing, not an answer.
        self.keys(child, "a")
        time.sleep(0.5)
        self.assertEqual(len(server.requests), 1)
        self.assertFalse(os.path.exists(target))
        self.keys(child, "\x7f", "y", "e", "s", "\r")
        child.expect_exact("written")
        child.expect_exact(CHROME)
        with open(target) as f:
            self.assertEqual(f.read(), "x")
        rules = os.path.join(self.home, ".vek", "permissions.json")
        if os.path.exists(rules):
            with open(rules) as f:
                self.assertNotIn("outside.txt", f.read())
        self.quit(child)

    def slow_answer(self, release):
        """An answer that streams its first words, then waits for `release`."""
        def slow(handler):
            handler.send_response(200)
            handler.send_header("Content-Type", "text/event-stream")
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()

            def send(text):
                data = text.encode()
                handler.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                handler.wfile.flush()

            send(chunk({"content": "first words"}))
            release.wait(30)
            try:
                send(chunk(finish="stop", usage=USAGE) + DONE)
                handler.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
        self.addCleanup(release.set)
        return slow

    def test_permission_answer_with_output_redirected(self):
        # Typing on a terminal in line mode while the output goes to a pipe:
        # the question shows on standard error; a line answers it.
        import pty
        import select
        target = os.path.join(self.home, "outside.txt")
        server = ScriptedServer([write_call(target, "x"), text_answer("written")])
        self.addCleanup(server.close)
        master, slave = pty.openpty()
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json"], stdin=slave, stdout=subprocess.PIPE,
                                stderr=slave, env=self.env(server), cwd=self.work)
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.kill)
        os.write(master, b"write it\n")
        seen = b""
        deadline = time.monotonic() + 20
        while b"[y/n/a(lways)]" not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 4096)
        self.assertIn(b"[y/n/a(lways)]", seen)
        os.write(master, b"a")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(target), "a key without its line is no answer")
        os.write(master, b"\x7fy\n/exit\n")
        out, _ = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0)
        with open(target) as f:
            self.assertEqual(f.read(), "x")
        self.assertTrue(out.decode().startswith(LMSTUDIO_STATUS + "\n"))
        self.assertIn("written", out.decode())
        self.assertNotIn("Allow", out.decode())

    def test_ctrl_c_during_a_stream_and_at_the_prompt(self):
        first, second = threading.Event(), threading.Event()
        child, server = self.start([self.slow_answer(first), self.slow_answer(second),
                                    text_answer("third answer")])
        self.keys(child, "go", "\r")
        child.expect_exact("first words")
        self.keys(child, "\x03")
        child.expect_exact("Interrupted")
        child.expect_exact(CHROME)
        first.set()
        # A lone Escape interrupts too.
        self.keys(child, "again", "\r")
        child.expect_exact("first words")
        self.keys(child, "\x1b")
        child.expect_exact("Interrupted")
        child.expect_exact(CHROME)
        second.set()
        # At the prompt Ctrl-C throws the line away.
        self.keys(child, "d", "r", "o", "p", "\x03")
        prompt = self.submit(child, server, "k", "e", "e", "p", answer="third answer")
        self.assertEqual(prompt, "keep")
        self.quit(child)

    def test_terminal_is_given_back(self):
        for how in ("ctrl-d", "sigterm"):
            with self.subTest(how=how):
                server = ScriptedServer([], port=0)
                self.addCleanup(server.close)
                child = pexpect.spawn(VEK, ["-p", "mlx", "--json"], env=self.env(server), cwd=self.work,
                                      dimensions=(24, 80), timeout=20)
                self.addCleanup(child.close, force=True)
                child.expect_exact(CHROME)
                raw = termios.tcgetattr(child.child_fd)
                self.assertFalse(raw[3] & termios.ICANON)
                if how == "ctrl-d":
                    self.keys(child, "\x04")
                else:
                    child.kill(signal.SIGTERM)
                child.expect(pexpect.EOF)
                iflag, _, _, lflag = termios.tcgetattr(child.child_fd)[:4]
                for flag in (termios.ICANON, termios.ECHO, termios.ISIG):
                    self.assertTrue(lflag & flag, how)
                self.assertTrue(iflag & termios.ICRNL, how)
                self.assertIn(b"\x1b[r", child.before)

    def test_dumb_terminal_gets_plain_lines(self):
        server = ScriptedServer([text_answer("plain answer")], port=0)
        self.addCleanup(server.close)
        env = dict(self.env(server), TERM="dumb")
        child = pexpect.spawn(VEK, ["-p", "mlx", "--json"], env=env, cwd=self.work, dimensions=(24, 80), timeout=20)
        self.addCleanup(child.close, force=True)
        child.logfile_read = io.BytesIO()
        child.expect_exact(STATUS)
        # The terminal edits the line itself (here: erase a typo).
        child.send("helo\x7flo there\r")
        child.expect_exact("plain answer")
        child.sendeof()
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertEqual(user_prompts(server.requests[0]), ["hello there"])
        self.assertNotIn(b"\x1b[1;", child.logfile_read.getvalue())
        self.assertNotIn(b"\x1b[?2004h", child.logfile_read.getvalue())

    def test_dumb_terminal_shows_its_prompt_and_gets_no_escapes(self):
        # A terminal that shows lines only: the banner line and a prompt
        # come before any key; the answer (slow enough for a spinner), the
        # completion line and a command's text after its own turn arrive as
        # plain lines, with no escape sequence anywhere.
        from test_repl import slow_answer
        server = ScriptedServer([slow_answer(["first ", "answer"], 0.6), text_answer("1. Read\n2. Fix")], port=0)
        self.addCleanup(server.close)
        env = dict(self.env(server), TERM="dumb")
        child = pexpect.spawn(VEK, ["-p", "mlx"], env=env, cwd=self.work, dimensions=(24, 80), timeout=20)
        self.addCleanup(child.close, force=True)
        child.logfile_read = io.BytesIO()
        child.expect_exact("Vek Code \u00b7 ".encode())
        child.expect_exact("\u276f ".encode())
        self.assertIn(b"/help for commands", child.logfile_read.getvalue())
        child.send("hello\r")
        child.expect_exact("first answer")
        child.expect_exact("Completed in")
        child.expect_exact("\n\u276f ".encode())
        child.send("/plan\r")
        child.expect_exact("Plan written to: plan.md")
        child.expect_exact("\u276f ".encode())
        child.sendeof()
        child.expect(pexpect.EOF)
        child.close()
        self.assertEqual(child.exitstatus, 0)
        self.assertEqual(user_prompts(server.requests[0]), ["hello"])
        shown = child.logfile_read.getvalue().decode()
        self.assertNotIn("\x1b", shown)
        self.assertRegex(shown, r"\nPlan written to: plan\.md")
        # The typed line shows once, as the terminal echoed it.
        self.assertEqual(shown.count("hello"), 1, shown)

    def test_pipe_of_prompts(self):
        server = ScriptedServer([text_answer("answer one"), text_answer("answer two")], port=0)
        self.addCleanup(server.close)
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="first\nsecond \\\npart\n\n/exit\nnever\n",
                              capture_output=True, text=True, env=self.env(server), cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout.splitlines()[0], STATUS)
        self.assertEqual(len(server.requests), 2)
        self.assertEqual(user_prompts(server.requests[1]), ["first", "second \npart"])
        self.assertIn("answer one", proc.stdout)
        self.assertIn("answer two", proc.stdout)
        self.assertNotIn("\x1b[1;", proc.stdout, "no chrome when the input is not a terminal")

        # The input ending ends the loop with success.
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="", capture_output=True, text=True,
                              env=self.env(server), cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, STATUS + "\n")


    def test_commands_answer_through_the_loops_services(self):
        # The commands built on other modules are wired in the line loop:
        # each answers for itself, none says it is not available.
        server = ScriptedServer([], port=0)
        self.addCleanup(server.close)
        os.makedirs(os.path.join(self.work, "sub"))
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="/mcp\n/detect\n/add-dir sub\n",
                              capture_output=True, text=True, env=self.env(server), cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("not available", proc.stdout + proc.stderr)
        for answer in ("/mcp list", "Detection running in background.",
                       f"Working directory set to: {os.path.realpath(os.path.join(self.work, 'sub'))}"):
            self.assertIn(answer, proc.stdout)

    def test_doctor_reports_and_the_loop_goes_on(self):
        server = ScriptedServer([text_answer("after the doctor")], port=0)
        self.addCleanup(server.close)
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="/doctor\nnext\n", capture_output=True, text=True,
                              env=self.env(server), cwd=self.work, timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        rows = [line for line in proc.stdout.splitlines() if line.startswith("║ Gate ")]
        self.assertEqual(len(rows), 17, proc.stdout)
        failed = sum(" FAIL " in row for row in rows)
        # A failed gate is reported, never the end of the session.
        if failed:
            self.assertIn(f"{failed} check(s) failed", proc.stdout)
        self.assertIn("after the doctor", proc.stdout)
        self.assertEqual(len(server.requests), 1)

if __name__ == "__main__":
    unittest.main()
