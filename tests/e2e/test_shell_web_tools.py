"""The shell, search and web tools, called by a scripted model through
`vek --json` as a user would run it.

The scripted chat-completions server of the one-shot tests, on a free
port, stands in for the local engine. Web pages come from a second local
server; the shipped program refuses them (they are on 127.0.0.1), and the
test build `vek-test-seams` reaches them under public-looking names that a
test resolver maps to that server.
"""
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

from test_oneshot import ScriptedServer, temp_dir, text_answer
from test_tool_pipeline import tool_calls

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
VEK_SEAMS = os.environ.get("VEK_SEAMS_BIN", "build/bin/vek-test-seams")
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


class PageServer:
    """Serves /page (HTML), /hop (a redirect to the same host under another
    name) and /to-private (a redirect to 127.0.0.1 by address)."""

    def __init__(self):
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                if self.path == "/page":
                    body = b"<html><script>evil()</script><p>Hello &amp; welcome</p></html>"
                    self.send_response(200)
                    self.send_header("Content-Type", "text/html")
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                elif self.path == "/to-private":
                    self.send_response(302)
                    self.send_header("Location", f"http://www.site.test:{outer.port}/page")
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                else:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ShellWebTools(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek", "tools"))
        # Every tool is offered to the local model.
        self.write_home("tools.toml", "[tools]\nlocal_providers = []\n")

    def write_home(self, name, text):
        path = os.path.join(self.home, ".vek", name)
        with open(path, "w") as f:
            f.write(text)

    def run_vek(self, scripts, binary=VEK, extra_env=None, cwd=None):
        server = ScriptedServer(scripts, port=0)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_MLX_PORT": str(server.port),
                   "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny", **(extra_env or {})}
            proc = subprocess.run([binary, "-p", "mlx", "--json", "--pm", "bypass", "--prompt", "go"],
                                  capture_output=True, text=True, env=env, cwd=cwd or self.work, timeout=120)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        # The chat-completions wire puts the result's status on a first line.
        return [(m["tool_call_id"], m["content"].split("\n", 1)[1] if m["content"].startswith("[status=") else m["content"])
                for m in server.requests[-1]["messages"] if m.get("role") == "tool"]

    def test_bash_runs_each_call_and_ends_the_group_on_time_out(self):
        append = ("bash", {"command": "sh -c 'echo run >> runs.txt'"})
        results = self.run_vek([tool_calls(append, append), text_answer("ok")])
        self.assertEqual(len(results), 2)
        with open(os.path.join(self.work, "runs.txt")) as f:
            self.assertEqual(f.read(), "run\nrun\n")

        marker = "31.4159"
        results = self.run_vek([tool_calls(("bash", {"command": f"sleep {marker}", "timeout_secs": 1})),
                                text_answer("ok")])
        self.assertIn("timed out after 1s", results[0][1])
        # Nothing of the command is left running (the signal may take a
        # moment to land on a loaded host).
        left = "?"
        for _ in range(50):
            left = subprocess.run(["pgrep", "-f", f"sleep {marker}"], capture_output=True, text=True).stdout.strip()
            if not left:
                break
            time.sleep(0.1)
        self.assertEqual(left, "")

    def test_deny_rules_hold_for_every_spelling(self):
        self.write_home("sandbox.toml", "[[deny]]\npattern = 'rm *'\n")
        spellings = ["echo x\nrm -rf victim", "r\\m -rf victim", '"rm" -rf victim', "/bin/rm -rf victim",
                     "bash -c 'rm -rf victim'", "env X=1 rm -rf victim"]
        os.makedirs(os.path.join(self.work, "victim"))
        results = self.run_vek([tool_calls(*[("bash", {"command": c}) for c in spellings]), text_answer("ok")])
        self.assertEqual(len(results), len(spellings))
        for (_, text), command in zip(results, spellings):
            self.assertIn("sandbox deny: matches 'rm *'", text, command)
        self.assertTrue(os.path.isdir(os.path.join(self.work, "victim")))

    def test_grep_finds_what_rg_finds_in_this_repository(self):
        if not shutil.which("rg"):
            self.skipTest("rg is not installed")
        pattern = "ToolRegistrar [a-z_]+_registrar"
        want = subprocess.run(["rg", "-l", "-e", pattern, "vek/src"], capture_output=True, text=True,
                              cwd=SOURCE).stdout.split()
        self.assertTrue(want)
        results = self.run_vek([tool_calls(("grep", {"pattern": pattern, "glob": "vek/src/**",
                                                     "output_mode": "files_with_matches"})),
                                text_answer("ok")], cwd=SOURCE)
        got = [os.path.relpath(p, SOURCE) for p in results[0][1].splitlines()]
        self.assertEqual(sorted(got), sorted(want))

    def test_web_fetch_is_kept_off_private_addresses(self):
        pages = PageServer()
        self.addCleanup(pages.close)
        self.write_home("tools/webfetch.toml", "hosts = ['127.0.0.1', 'site.test', 'www.site.test']\n")
        local = f"http://127.0.0.1:{pages.port}/page"
        results = self.run_vek([tool_calls(("web_fetch", {"url": local})), text_answer("ok")])
        self.assertIn(f"egress blocked: '127.0.0.1' resolves to non-public IP 127.0.0.1", results[0][1])

        # Through the test resolver the same page is reached as a public name;
        # a redirect to a name that resolves to a private address is refused.
        env = {"VEK_TEST_RESOLVE": "site.test=127.0.0.1", "VEK_TEST_RESOLVE_PLAIN": "www.site.test=127.0.0.1"}
        results = self.run_vek([tool_calls(("web_fetch", {"url": f"http://site.test:{pages.port}/page"}),
                                           ("web_fetch", {"url": f"http://site.test:{pages.port}/to-private"})),
                                text_answer("ok")], binary=VEK_SEAMS, extra_env=env)
        self.assertIn("Hello & welcome", results[0][1])
        self.assertNotIn("evil", results[0][1])
        self.assertIn("egress blocked: 'www.site.test' resolves to non-public IP 127.0.0.1", results[1][1])


if __name__ == "__main__":
    unittest.main()
