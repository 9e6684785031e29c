"""Ctrl-C in the line-mode loop (`TERM=dumb vek`, and `printf ... | vek`),
pressed as a user does: tmux types the key into the terminal, whose line
discipline sends SIGINT to the foreground process group.

A scripted chat-completions server on the LM Studio port (1234) asks for a
long `sleep` through the bash tool, directly or through a subagent; the
test reads back which requests arrived, which sleeps still run (found by
the temporary home in their environment, so other runs are never
counted), the saved session and the program's exit status.
"""
import glob
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import text_answer  # noqa: E402
from test_repl import TmuxScreen  # noqa: E402
from test_subagents import RoleServer, tool_call  # noqa: E402

VEK = os.path.abspath(os.environ.get("VEK_BIN", "build/bin/vek"))
TMUX = shutil.which("tmux")


def processes_with(home, argv):
    """Pids of processes running `argv` whose environment has HOME=home."""
    found = []
    want = ("\0".join(argv) + "\0").encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if f.read() != want:
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
        except OSError:
            continue
        if f"HOME={home}".encode() in env:
            found.append(int(entry))
    return found


@unittest.skipUnless(TMUX, "tmux is not installed")
class LineModeInterrupt(TmuxScreen, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.status_file = os.path.join(self.work, "status")

    def start_server(self, scripts):
        server = RoleServer(scripts)
        self.addCleanup(server.close)
        return server

    def run_in_shell(self, command, term):
        self.start_shell({"TERM": term})
        # The status lands in a file once vek has left.
        self.keys(f"{command}; echo $? > {self.status_file}", "Enter")

    def wait_until(self, what, timeout=15.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if what():
                return True
            time.sleep(0.05)
        return what()

    def sleeps(self, seconds):
        return processes_with(self.home, ["sleep", str(seconds)])

    def exit_status(self):
        self.assertTrue(self.wait_until(lambda: os.path.exists(self.status_file)), self.screen())
        time.sleep(0.1)
        with open(self.status_file) as f:
            return int(f.read().strip())

    def saved_sessions(self):
        texts = []
        for path in glob.glob(os.path.join(self.home, ".vek", "sessions", "*")):
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    texts.append(f.read())
        return texts

    def interrupt_during(self, seconds, server, requests_before):
        """Waits for the sleep, presses Ctrl-C once and checks that it ended
        with the turn and that the model heard nothing more."""
        self.assertTrue(self.wait_until(lambda: self.sleeps(seconds)), self.screen())
        self.keys("C-c")
        pressed = time.monotonic()
        self.assertTrue(self.wait_until(lambda: not self.sleeps(seconds), timeout=5.0), self.screen())
        self.assertLess(time.monotonic() - pressed, 1.0, "the sleep outlived the interrupt by a second")
        time.sleep(1.0)
        self.assertEqual(len(server.arrivals), requests_before, "a request was sent after the interrupt")

    def test_dumb_terminal_first_press_interrupts_second_leaves(self):
        server = self.start_server({"parent": [tool_call("bash", {"command": "sleep 33"}),
                                               tool_call("bash", {"command": "sleep 34"}), text_answer("never")]})
        self.run_in_shell(f"{VEK} -p lmstudio -m m --pm bypass", "dumb")
        time.sleep(0.5)
        self.type("go")
        self.keys("Enter")
        self.interrupt_during(33, server, 1)
        # The program still runs: the session holds the interrupted turn.
        self.assertFalse(os.path.exists(self.status_file), self.screen())
        self.assertTrue(self.wait_until(lambda: any("sleep 33" in t for t in self.saved_sessions())))

        # Two presses during a turn: the session is saved, nothing is left
        # running, and the program leaves with status 130.
        self.type("again")
        self.keys("Enter")
        self.assertTrue(self.wait_until(lambda: self.sleeps(34)), self.screen())
        self.keys("C-c")
        time.sleep(0.2)
        self.keys("C-c")
        self.assertEqual(self.exit_status(), 130, self.screen())
        self.assertEqual(self.sleeps(34), [])
        self.assertTrue(any("sleep 34" in t for t in self.saved_sessions()))
        self.assertEqual(len(server.arrivals), 2)

    def test_piped_prompt_interrupted_ends_its_tool(self):
        server = self.start_server({"parent": [tool_call("bash", {"command": "sleep 33"}), text_answer("never")]})
        self.run_in_shell(f"printf 'go\\n' | {VEK} -p lmstudio -m m --pm bypass", "xterm-256color")
        self.interrupt_during(33, server, 1)
        # Input has ended, so the interrupted turn was the last: the
        # program leaves on its own, the session saved.
        self.assertEqual(self.exit_status(), 0, self.screen())
        self.assertTrue(any("sleep 33" in t for t in self.saved_sessions()))

    def test_subagents_sleep_ends_with_the_interrupt(self):
        server = self.start_server({
            "parent": [tool_call("Task", {"description": "nap", "prompt": "sleep a while"}), text_answer("never")],
            "nap": [tool_call("bash", {"command": "sleep 32"}), text_answer("never")],
        })
        self.run_in_shell(f"printf 'go\\n' | {VEK} -p lmstudio -m m --pm bypass", "xterm-256color")
        self.interrupt_during(32, server, 2)
        self.assertEqual(self.exit_status(), 0, self.screen())
        self.assertTrue(self.saved_sessions())

    def hooked_home(self, seconds):
        hook = os.path.join(self.home, "slow-hook.sh")
        with open(hook, "w") as f:
            f.write(f"#!/bin/sh\ncat >/dev/null\nsleep {seconds}\n")
        os.chmod(hook, 0o755)
        os.makedirs(os.path.join(self.home, ".vek"), exist_ok=True)
        with open(os.path.join(self.home, ".vek", "hooks.toml"), "w") as f:
            f.write(f'[[hooks.PreToolUse]]\nhooks = [{{ type = "command", command = "{hook}" }}]\n')

    def test_one_press_ends_a_running_hook_and_the_turn(self):
        # In the dumb terminal's line loop and in the full-screen REPL.
        for term, seconds in (("dumb", 31), ("xterm-256color", 30)):
            with self.subTest(term=term):
                if term != "dumb":
                    self.tmux("kill-server", check=False)
                self.hooked_home(seconds)
                server = self.start_server({"parent": [tool_call("bash", {"command": "echo never-run"}),
                                                       text_answer("never")]})
                self.run_in_shell(f"{VEK} -p lmstudio -m m --pm bypass", term)
                time.sleep(0.8)
                self.type("go")
                self.keys("Enter")
                self.interrupt_during(seconds, server, 1)
                self.assertFalse(os.path.exists(self.status_file), self.screen())
                self.keys("C-c")
                time.sleep(0.2)
                self.keys("C-c")
                self.exit_status()
                os.unlink(self.status_file)
                server.close()

    def test_detached_helpers_end_with_the_call_and_the_program(self):
        # The call's own time-out ends what it left in a session of its own;
        # a background command's helpers end when the program leaves.
        server = self.start_server({"parent": [
            tool_call("bash", {"command": "bash -c 'setsid sleep 41 & sleep 5'", "timeout_secs": 1}),
            tool_call("bash", {"command": "bash -c 'setsid sleep 42 & sleep 60'", "background": True}),
            text_answer("done")]})
        # The full-screen REPL, since only it injects a background result.
        self.run_in_shell(f"{VEK} -p lmstudio -m m --pm bypass", "xterm-256color")
        time.sleep(0.8)
        self.type("go")
        self.keys("Enter")
        self.assertTrue(self.wait_until(lambda: len(server.arrivals) >= 2), self.screen())
        self.assertEqual(self.sleeps(41), [], "a detached sleep outlived its call's time-out")
        self.assertTrue(self.wait_until(lambda: self.sleeps(42)), self.screen())
        self.assertTrue(self.wait_until(lambda: len(server.arrivals) >= 3), self.screen())
        # The turn has ended (a line typed during it would wait for it).
        self.wait_for("Completed in")
        time.sleep(0.5)
        self.assertTrue(self.sleeps(42), "the background command's helper ended before its monitor")
        self.type("/exit")
        self.keys("Enter")
        self.exit_status()
        self.assertTrue(self.wait_until(lambda: not self.sleeps(42), timeout=1.0), "a helper outlived the program")


if __name__ == "__main__":
    unittest.main()
