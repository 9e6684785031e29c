"""The phone relay from the full-screen REPL: `/remote-vek` starts the shipped
relay (scripts/remote-vek/relay.py), a prompt sent to its page runs as a
turn and the answer is mirrored into the conversation file. The scripted
model listens on LM Studio's port 1234."""
import os
import shutil
import socket
import stat
import sys
import time
import unittest
import urllib.request

import yaml

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import ScriptedServer, temp_dir, text_answer  # noqa: E402
from test_repl import TMUX, VEK, TmuxScreen, turn_running  # noqa: E402

SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))


@unittest.skipUnless(TMUX, "tmux is not installed")
class RemoteFromTheRepl(TmuxScreen, unittest.TestCase):
    wait_timeout = 30.0

    def conversation(self):
        with open(os.path.join(self.home, ".cache", "remote-vek", "conversation.yaml")) as f:
            return [(e["id"], e["role"], e["content"], e["source"], e["status"])
                    for e in yaml.safe_load(f)["entries"]]

    def test_phone_prompt_is_delivered_answered_and_mirrored(self):
        runtime = temp_dir(self, "run")
        server = ScriptedServer([text_answer("Answer ", "for the phone"), text_answer("Answer typed")])
        self.addCleanup(server.close)
        relay_dir = os.path.join(self.home, ".vek", "skills", "remote-vek")
        os.makedirs(relay_dir)
        shutil.copy(os.path.join(SOURCE, "scripts", "remote-vek", "relay.py"), relay_dir)
        # The relay needs Debian's python3 (python3-yaml).
        env = {"XDG_RUNTIME_DIR": runtime, "PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")}
        self.addCleanup(self.stop_relay, env)
        self.start_shell(env)
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

        self.type("/remote-vek")
        self.keys("Enter")
        screen = self.wait_for("Remote Vek [default]: http://127.0.0.1:")
        self.wait_for("Remote Vek active")
        with open(os.path.join(runtime, "vek", "vek-remote.url")) as f:
            url = f.read().strip()
        self.assertIn(url[:40], screen.replace("\n", ""))
        base, token = url.split("/?token=")

        req = urllib.request.Request(f"{base}/send?token={token}", data=b"hello from the phone", method="POST")
        with urllib.request.urlopen(req, timeout=10) as sent:
            self.assertEqual(sent.status, 200)
        self.wait_for("Answer for the phone")
        self.wait_for(lambda s: not turn_running(s))
        users = [m for m in server.requests[0]["messages"] if m.get("role") == "user"]
        self.assertIn("hello from the phone", str(users[-1]["content"]))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.conversation()[-1][4] != "done":
            time.sleep(0.1)
        self.assertEqual(self.conversation(), [
            (1, "user", "hello from the phone", "phone", "delivered"),
            (2, "assistant", "Answer for the phone", "repl", "done"),
        ])

        # A prompt typed at the keyboard shows on the phone too.
        self.type("typed here")
        self.keys("Enter")
        self.wait_for("Answer typed")
        self.wait_for(lambda s: not turn_running(s))
        time.sleep(0.3)
        self.assertEqual(self.conversation()[2:], [
            (3, "user", "typed here", "repl", "done"),
            (4, "assistant", "Answer typed", "repl", "done"),
        ])
        self.keys("C-c")
        self.keys("C-c")

    def test_relay_takes_the_chosen_port_and_ends_with_the_session(self):
        runtime = temp_dir(self, "run")
        server = ScriptedServer([])
        self.addCleanup(server.close)
        relay_dir = os.path.join(self.home, ".vek", "skills", "remote-vek")
        os.makedirs(relay_dir)
        shutil.copy(os.path.join(SOURCE, "scripts", "remote-vek", "relay.py"), relay_dir)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        env = {"XDG_RUNTIME_DIR": runtime, "PATH": "/usr/bin:/bin:" + os.environ.get("PATH", ""),
               "VEK_REMOTE_PORT": str(port)}
        self.addCleanup(self.stop_relay, env)
        self.start_shell(env)
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("/remote-vek")
        self.keys("Enter")
        self.wait_for(f"Remote Vek [default]: http://127.0.0.1:{port}/")
        self.wait_for("It stops when this session ends")
        socket.create_connection(("127.0.0.1", port), timeout=5).close()

        self.type("/exit")
        self.keys("Enter")
        screen = self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=15)
        self.assertIn("Vek Remote stopped (PID", screen)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertFalse(os.path.exists(os.path.join(runtime, "vek", "vek-remote.pid")))

    def test_orchestrator_clients_get_answers_and_pane_commands(self):
        runtime = temp_dir(self, "run")
        server = ScriptedServer([text_answer("Plan ready\n", "quadrel: {version: 1, action: pane.start, "
                                                          "target: top_left, provider: zsh}")])
        self.addCleanup(server.close)
        self.start_shell({"XDG_RUNTIME_DIR": runtime})
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("/orch")
        self.keys("Enter")
        self.wait_for("Orchestrator server started at")
        path = os.path.join(runtime, "vek", "vek_orch.sock")
        self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o600)
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.connect(path)
        client.settimeout(20)
        reader = client.makefile("r", encoding="utf-8")
        client.sendall(b"quadrel_event: connected\nhello from the pane\x1b[2J\n")
        self.wait_for("[orchestrator client] hello from the pane[2J")

        self.type("make a plan")
        self.keys("Enter")
        self.wait_for("Plan ready")
        # The model's text never reads as a command.
        self.assertEqual(reader.readline(), "Plan ready\n")
        self.assertEqual(reader.readline(),
                         "\\quadrel: {version: 1, action: pane.start, target: top_left, provider: zsh}\n")
        self.wait_for(lambda s: not turn_running(s))
        self.type("/orch pane bottom_right vek")
        self.keys("Enter")
        self.wait_for("Quadrel command queued: orch-")
        line = reader.readline()
        self.assertRegex(line, r"^quadrel: \{version: 1, command_id: orch-\d+, action: pane\.start, "
                               r"target: bottom_right, provider: vek\}\n$")
        self.type("/orch status")
        self.keys("Enter")
        self.wait_for("Orchestrator ACTIVE \u2014 1 client(s) at")
        self.keys("C-c")
        self.keys("C-c")

    def stop_relay(self, env):
        import subprocess
        subprocess.run([VEK, "remote", "stop"], env=dict(os.environ, HOME=self.home, **env),
                       capture_output=True, timeout=30)


if __name__ == "__main__":
    unittest.main()
