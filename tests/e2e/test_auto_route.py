"""Provider auto-route and the switch profiles, run as a user would.

The full-screen REPL runs on the auto-route provider in tmux: the routing
rules of ~/.vek/routing.toml pick the model per prompt, and a provider that
answers 429 is replaced by the one the ranking tool (a stand-in Python
package in the temporary home) chooses next. The one-shot commands `vek
switch`, `vek auto-route` and `vek models` run against a stand-in Ollama on
its port. Every run gets an empty home folder; nothing leaves 127.0.0.1.
"""
import http.server
import json
import os
import shutil
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import anthropic_text_stream, temp_dir  # noqa: E402
from test_provider_resolution import StandInOllama  # noqa: E402
from test_repl import TmuxScreen  # noqa: E402

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
TMUX = shutil.which("tmux")
# Debian's interpreter, whatever version manager the developer's PATH holds.
PATH = "/usr/bin:/bin"


class FakeAnthropic:
    """A messages endpoint that answers `text`, or 429 for the models in
    `limited`; it records the model, key and last prompt of each request."""

    def __init__(self, text, limited=()):
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                last = body["messages"][-1]["content"]
                if isinstance(last, list):
                    last = "".join(p.get("text", "") for p in last)
                outer.requests.append({"model": body["model"], "key": self.headers.get("x-api-key"), "prompt": last})
                if body["model"] in limited:
                    data = json.dumps({"type": "error", "error": {"type": "rate_limit_error",
                                                                  "message": "slow down"}}).encode()
                    self.send_response(429)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                    return
                data = anthropic_text_stream(text, body["model"])
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def install_ranking_tool(home, env_file, provider_id):
    """A stand-in for the ranking tool: each run records its arguments,
    writes `env_file` as the environment cache and reports `provider_id`;
    marks of limited providers are recorded too."""
    pkg = os.path.join(home, ".claude", "skills", "lanefind", "lanefind")
    for sub in ("", "commands", os.path.join("commands", "auto_route")):
        write(os.path.join(pkg, sub, "__init__.py"), "")
    write(os.path.join(pkg, "__main__.py"),
          "import os, sys\n"
          "home = os.environ['HOME']\n"
          "with open(os.path.join(home, 'tool-runs'), 'a') as f:\n"
          "    f.write(' '.join(sys.argv[1:]) + '\\n')\n"
          "with open(os.path.join(home, '.vek', 'vek.env'), 'w') as f:\n"
          f"    f.write({env_file!r})\n"
          f"print('ranked 2 providers')\nprint('\\u2713 Switched vek to {provider_id}')\n")
    write(os.path.join(pkg, "commands", "auto_route", "reset_state.py"),
          "import os\n"
          "def mark_limited(provider):\n"
          "    with open(os.path.join(os.environ['HOME'], 'tool-marks'), 'a') as f:\n"
          "        f.write(provider + '\\n')\n")


@unittest.skipUnless(TMUX, "tmux is not installed")
class RoutedRepl(TmuxScreen, unittest.TestCase):
    wait_timeout = 20.0

    def type_line(self, text):
        self.type(text)
        self.keys("Enter")

    def test_rules_pick_the_model_and_a_limited_provider_hands_over(self):
        # Provider A has no quota for the big model; provider B takes over.
        a = FakeAnthropic("answer from A", limited={"big-m"})
        b = FakeAnthropic("answer from B")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        # A's key sits in the token variable, B's in the key variable: the
        # token must not outlive the file that set it.
        write(os.path.join(self.home, ".vek", "vek.env"),
              f'export ANTHROPIC_BASE_URL="{a.url}"\nexport ANTHROPIC_AUTH_TOKEN="key-a"\n'
              'export ANTHROPIC_MODEL="a-default"\n')
        write(os.path.join(self.home, ".vek", "routing.toml"),
              '[[rules]]\nmatch_any = ["Easy"]\ncomplexity = "low"\nprovider = "fast"\nmodel = "small-m"\n'
              '[[rules]]\nmatch_any = ["hard", "easy"]\nprovider = "strong"\nmodel = "big-m"\n')
        install_ranking_tool(self.home, f'ANTHROPIC_BASE_URL="{b.url}"\nANTHROPIC_API_KEY=key-b\n'
                                        'ANTHROPIC_MODEL="b-model"\n', "provider-b")
        self.start_shell({"PATH": PATH})
        self.tmux("send-keys", "-t", "main", f"{VEK} -p auto-route", "Enter")
        self.wait_for("a-default")

        self.type_line("an EASY question")
        self.wait_for("answer from A")
        self.assertEqual(a.requests, [{"model": "small-m", "key": "key-a", "prompt": "an EASY question"}])

        self.type_line("a hard question")
        self.wait_for("answer from B")
        self.assertEqual(a.requests[1], {"model": "big-m", "key": "key-a", "prompt": "a hard question"})
        self.assertEqual(b.requests, [{"model": "b-model", "key": "key-b", "prompt": "a hard question"}])
        self.assertEqual(read(os.path.join(self.home, "tool-runs")), "auto-route vek --next\n")
        self.assertEqual(read(os.path.join(self.home, "tool-marks")), "a-default\n")
        self.wait_for("auto-route: switched to provider-b")

        self.type_line("/why-model")
        screen = self.wait_for("strong")
        self.assertIn("big-m", screen)
        self.assertIn("a hard question", screen)


class SwitchCommands(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.env_file = os.path.join(self.home, ".vek", "vek.env")

    def vek(self, *args, **env):
        full = {"PATH": PATH, "HOME": self.home}
        full.update(env)
        return subprocess.run([VEK, *args], capture_output=True, text=True, env=full, timeout=60)

    def test_switch_replaces_the_file_atomically_for_the_user_alone(self):
        write(self.env_file, "ANTHROPIC_API_KEY=old\n")
        os.chmod(self.env_file, 0o644)
        os.link(self.env_file, os.path.join(self.home, "old-name"))
        run = self.vek("switch", "kimi", "sk-test")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, "Switched vek to kimi \u00b7 kimi-k2-0905-preview\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o600)
        self.assertIn('export ANTHROPIC_AUTH_TOKEN="sk-test"\n', read(self.env_file))
        # The old file was replaced, not rewritten: its other name keeps it.
        self.assertEqual(read(os.path.join(self.home, "old-name")), "ANTHROPIC_API_KEY=old\n")
        # No temporary file is left beside it.
        self.assertEqual(sorted(f for f in os.listdir(os.path.dirname(self.env_file)) if "vek.env" in f),
                         ["vek.env"])

    def test_a_switch_that_does_not_happen_exits_1(self):
        # name, arguments, variables left out, exit status, what standard error holds
        cases = [
            ("a bare switch", ["switch"], (), 1, "Usage: vek switch <provider>"),
            ("an unknown profile", ["switch", "nosuch"], (), 1, "Unknown provider 'nosuch'."),
            ("no home folder to write to", ["switch", "kimi", "k"], ("HOME",), 1, "Error: HOME env var not set"),
            ("auto-route finds no provider", ["auto-route", "online"], (), 1, "No working provider found."),
            ("a switch that happens", ["switch", "kimi", "k"], (), 0, ""),
        ]
        for name, args, unset, status, err in cases:
            with self.subTest(name):
                env = {"PATH": PATH, "HOME": self.home}
                for var in unset:
                    del env[var]
                run = subprocess.run([VEK, *args], capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(run.returncode, status, run.stderr)
                if err:
                    self.assertIn(err, run.stderr)
                else:
                    self.assertEqual(run.stderr, "")

    def test_refusals_exit_with_status_one(self):
        write(self.env_file, "ANTHROPIC_API_KEY=keep\n")
        no_home = {"PATH": PATH}
        cases = [
            ("unknown provider", ["switch", "nosuch"], None, "Unknown provider 'nosuch'."),
            ("no provider named", ["switch"], None, "Usage: vek switch <provider>"),
            ("no home folder", ["switch", "kimi", "k"], no_home, "Error:"),
            ("nothing works", ["auto-route", "online"], None, "No working provider found."),
        ]
        for name, args, env, said in cases:
            with self.subTest(name):
                if env is None:
                    run = self.vek(*args)
                else:
                    run = subprocess.run([VEK, *args], capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(said, run.stderr)
        self.assertEqual(read(self.env_file), "ANTHROPIC_API_KEY=keep\n")

    def test_models_and_auto_route_probe_the_local_ollama(self):
        ollama = StandInOllama(["qwen2.5-coder:7b", "gemma4:latest"])
        self.addCleanup(ollama.close)
        run = self.vek("models", GROQ_API_KEY="g")
        self.assertEqual(run.returncode, 0)
        lines = run.stdout.splitlines()
        self.assertEqual(lines[0], "\u2500\u2500 Cloud Providers (keyless via Ollama) \u2500\u2500")
        self.assertIn("  ollama_offline                 \u2713 qwen2.5-coder:7b (Ollama Offline)",
                      lines)
        self.assertIn("  groq                           \u2713 llama-3.3-70b-versatile  (Groq)", lines)
        self.assertIn("  kimi                           ? kimi-k2-0905-preview     (Kimi (Moonshot))",
                      lines)
        self.assertIn("\u2500\u2500 Auto-Route \u2500\u2500", lines)

        # A dry run names the choice and leaves the file alone.
        write(self.env_file, "ANTHROPIC_API_KEY=keep\n")
        run = self.vek("auto-route", "free", "--dry-run")
        self.assertIn("testing ollama_cloud \u2026 OK", run.stdout)
        self.assertIn("--dry-run: would switch to ollama_cloud", run.stdout)
        self.assertEqual(read(self.env_file), "ANTHROPIC_API_KEY=keep\n")

        # gemma4:latest satisfies the cloud profile's gemma4 by its prefix.
        run = self.vek("auto-route", "free")
        self.assertIn("Switched vek to ollama_cloud \u00b7 gemma4:cloud", run.stdout)
        self.assertIn('export ANTHROPIC_MODEL="gemma4"\n', read(self.env_file))
        self.assertEqual(stat.S_IMODE(os.stat(self.env_file).st_mode), 0o600)

        # "next" moves past it; the offline model is installed as well.
        run = self.vek("auto-route", "free", "next")
        self.assertIn("skip ollama_cloud", run.stdout)
        self.assertIn("Switched vek to ollama_offline", run.stdout)


if __name__ == "__main__":
    unittest.main()
