"""Colours and line ends on every output path, run as a user would.

Each path (the line loop's commands, help and errors, a refused connection,
a one-shot turn with a tool call, the front end's own help) runs twice:
with standard output a pipe, where no escape sequence and no carriage
return may appear, and with NO_COLOR=1 on a terminal (a pseudo-terminal),
where no colour or attribute sequence may appear. The scripted model
stands in for LM Studio on 127.0.0.1:1234; a refused connection is made to
a port nothing listens on.
"""
import os
import pty
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_oneshot as scripted  # noqa: E402

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
SGR = re.compile(rb"\x1b\[[0-9;:]*m")


def run_piped(argv, stdin, env, cwd):
    proc = subprocess.run(argv, input=stdin.encode(), capture_output=True, env=env, cwd=cwd, timeout=60)
    return proc.stdout + proc.stderr


def run_on_terminal(argv, stdin, env, cwd):
    """Standard output and error a pseudo-terminal, standard input a pipe."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=slave, stderr=slave, env=env, cwd=cwd,
                            start_new_session=True)
    os.close(slave)
    proc.stdin.write(stdin.encode())
    proc.stdin.close()
    out = b""
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                if proc.poll() is not None:
                    break
                continue
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            out += data
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
        proc.wait(timeout=10)
    return out


class ColourOff(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-e2e-home-")
        self.work = tempfile.mkdtemp(prefix="vek-e2e-work-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("alpha\n")

    def test_output_paths(self):
        base = [VEK, "-p", "lmstudio", "-m", "m"]
        # A refused connection: a port nothing listens on (not LM Studio's,
        # which another test's stand-in may hold).
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        refused = [VEK, "-p", "anthropic", "-m", "m"]
        refused_env = {"ANTHROPIC_BASE_URL": f"http://127.0.0.1:{closed}", "ANTHROPIC_API_KEY": "k"}
        answered = lambda: [scripted.read_call("a.txt"), scripted.text_answer("It holds **alpha**.")]
        # (what, argv, standard input, scripts for the model or None,
        # text the output must show, extra environment)
        cases = [
            ("unknown command and help in the line loop", base, "/nonexist\n/help\n", None, b"Commands:", {}),
            ("configuration, tools and status", base, "/config\n/tools\n/status\n", None, b"read", {}),
            ("a refused connection in the line loop", refused, "hello\n", None, b"Connection refused",
             refused_env),
            ("a turn with a tool call in the line loop", base, "read a.txt\n", answered, b"alpha", {}),
            ("one-shot turn with a tool call", base + ["--prompt", "read a.txt"], "", answered, b"alpha", {}),
            ("one-shot refused connection", refused + ["--prompt", "hi"], "", None, b"Connection refused",
             refused_env),
            ("the front end's help", [VEK, "--help"], "", None, b"vek", {}),
            ("an unknown flag", [VEK, "--no-such-flag"], "", None, b"error", {}),
        ]
        conditions = [
            ("standard output a pipe", run_piped, {}, [rb"\x1b", rb"\r"]),
            ("NO_COLOR on a terminal", run_on_terminal, {"NO_COLOR": "1"}, [SGR.pattern]),
        ]
        for what, argv, stdin, scripts, shows, case_env in cases:
            for condition, runner, extra, forbidden in conditions:
                with self.subTest(case=what, condition=condition):
                    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                           "TERM": "xterm-256color", **case_env, **extra}
                    server = scripted.ScriptedServer(scripts()) if scripts else None
                    try:
                        out = runner(argv, stdin, env, self.work)
                    finally:
                        if server:
                            server.close()
                    self.assertIn(shows, out)
                    for pattern in forbidden:
                        self.assertIsNone(re.search(pattern, out), out[:3000])


if __name__ == "__main__":
    unittest.main()
