"""`vek remote start|status|stop` with a stand-in relay script and with the
shipped one (scripts/remote-vek/relay.py)."""
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

import yaml

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))

STAND_IN = """import json, signal, sys, time
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
print("starting up", flush=True)
print(json.dumps({"type": "url", "data": "http://127.0.0.1:9/?token=t"}), flush=True)
print(json.dumps({"type": "lan_url", "data": "http://192.0.2.5:9/?token=t"}), flush=True)
print(json.dumps({"type": "status", "data": "ready"}), flush=True)
while True:
    time.sleep(1)
"""


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline") as f:
            return f.read()
    except OSError:
        return ""


class Remote(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-e2e-")
        self.runtime = tempfile.mkdtemp(prefix="vek-e2e-run-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.runtime, True)
        self.relay_dir = os.path.join(self.home, ".vek", "skills", "remote-vek")
        os.makedirs(self.relay_dir)
        self.state = os.path.join(self.runtime, "vek")
        self.addCleanup(self.run_vek, "remote", "stop")

    def env(self):
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        # The shipped relay needs Debian's python3 (python3-yaml).
        env["PATH"] = "/usr/bin:" + env.get("PATH", "")
        env.pop("VEK_DEV", None)
        return env

    def run_vek(self, *args):
        return subprocess.run([VEK, *args], capture_output=True, text=True, env=self.env(), timeout=60)

    def install(self, text):
        with open(os.path.join(self.relay_dir, "relay.py"), "w") as f:
            f.write(text)

    def pid(self):
        with open(os.path.join(self.state, "vek-remote.pid")) as f:
            return int(f.read())

    def test_start_status_stop_with_a_stand_in(self):
        r = self.run_vek("remote", "status")
        self.assertEqual((r.returncode, r.stdout), (0, "Vek Remote: not running.\n"))
        self.install(STAND_IN)
        r = self.run_vek("remote", "start")
        self.assertEqual(r.returncode, 0, r.stderr)
        pid = self.pid()
        self.assertEqual(r.stdout, f"Vek Remote starting (PID {pid})...\nstarting up\n"
                                   '{"type": "url", "data": "http://127.0.0.1:9/?token=t"}\n'
                                   '{"type": "lan_url", "data": "http://192.0.2.5:9/?token=t"}\n'
                                   '{"type": "status", "data": "ready"}\n'
                                   "LAN (same WiFi): http://192.0.2.5:9/?token=t\n"
                                   "Vek Remote is running. Stop with: vek remote stop\n")
        # The state lives in a private folder, each file 0600.
        self.assertEqual(stat.S_IMODE(os.lstat(self.state).st_mode), 0o700)
        for name in os.listdir(self.state):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.state, name)).st_mode), 0o600, name)
        r = self.run_vek("remote", "status")
        self.assertEqual(r.stdout, f"Vek Remote: running (PID {pid})\nURL: http://127.0.0.1:9/?token=t\n"
                                   "LAN: http://192.0.2.5:9/?token=t\n")
        r = self.run_vek("remote", "stop")
        self.assertEqual((r.returncode, r.stdout), (0, f"Vek Remote stopped (PID {pid}).\n"))
        self.assertEqual(command_line(pid), "")  # ended (or a zombie)
        self.assertEqual(os.listdir(self.state), [])
        r = self.run_vek("remote", "stop")
        self.assertIn("No Vek Remote running (no PID file at", r.stderr)

    def test_a_pid_file_naming_another_process_is_never_signalled(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        self.addCleanup(sleeper.wait)
        self.addCleanup(sleeper.kill)
        os.makedirs(self.state, mode=0o700)
        for text in (str(sleeper.pid), "1", "-1", "0", "abc"):
            with open(os.path.join(self.state, "vek-remote.pid"), "w") as f:
                f.write(text)
            r = self.run_vek("remote", "stop")
            self.assertEqual(r.returncode, 0)
            self.assertIn("cleaned up", r.stdout)
            self.assertIsNone(sleeper.poll(), text)
        with open(os.path.join(self.state, "vek-remote.pid"), "w") as f:
            f.write(str(sleeper.pid))
        r = self.run_vek("remote", "status")
        self.assertEqual(r.stdout, f"Vek Remote: PID {sleeper.pid} is no longer running (cleaned up).\n")
        # A start replaces only a relay of its own.
        with open(os.path.join(self.state, "vek-remote.pid"), "w") as f:
            f.write(str(sleeper.pid))
        self.install(STAND_IN)
        self.assertEqual(self.run_vek("remote", "start").returncode, 0)
        self.assertIsNone(sleeper.poll())

    def test_unknown_verb_and_a_folder_open_to_others(self):
        r = self.run_vek("remote", "restart")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "error: Unknown remote subcommand 'restart'. Use: start | stop | status\n")
        r = self.run_vek("remote", "start")
        self.assertEqual(r.stderr, "Error: remote-vek relay not found.\n")
        os.makedirs(self.state, mode=0o755)
        os.chmod(self.state, 0o755)
        self.install(STAND_IN)
        r = self.run_vek("remote", "start")
        self.assertIn("is not a private folder of this user", r.stderr)
        self.assertEqual(os.listdir(self.state), [])

    def test_the_shipped_relay_serves_a_token_protected_page(self):
        with open(os.path.join(SOURCE, "scripts", "remote-vek", "relay.py")) as f:
            self.install(f.read())
        r = self.run_vek("remote", "start")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Vek Remote is running.", r.stdout)
        url = self.run_vek("remote", "status").stdout.splitlines()[1][len("URL: "):]
        self.assertRegex(url, r"^http://127\.0\.0\.1:\d+/\?token=[\w-]+$")
        base, token = url.split("/?token=")
        with urllib.request.urlopen(url, timeout=10) as page:
            self.assertIn(b"Vek Remote", page.read())
        for wrong in (base + "/", base + "/?token=nope"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(wrong, timeout=10)
            self.assertEqual(refused.exception.code, 403)
        for text in ("first (from the phone)", "second \\ one"):
            req = urllib.request.Request(base + "/send?token=" + token, data=text.encode(), method="POST")
            with urllib.request.urlopen(req, timeout=10) as sent:
                self.assertEqual(sent.status, 200)
        path = os.path.join(self.home, ".cache", "remote-vek", "conversation.yaml")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        with open(path) as f:
            entries = yaml.safe_load(f)["entries"]
        self.assertEqual([(e["id"], e["role"], e["content"], e["source"], e["status"]) for e in entries],
                         [(1, "user", "first (from the phone)", "phone", "pending"),
                          (2, "user", "second \\ one", "phone", "pending")])
        # A file that does not parse is never replaced.
        with open(path, "w") as f:
            f.write("entries: [unclosed\n")
        req = urllib.request.Request(base + "/send?token=" + token, data=b"third", method="POST")
        with self.assertRaises(urllib.error.HTTPError) as refused:
            urllib.request.urlopen(req, timeout=10)
        self.assertEqual(refused.exception.code, 409)
        with open(path) as f:
            self.assertEqual(f.read(), "entries: [unclosed\n")


if __name__ == "__main__":
    unittest.main()
