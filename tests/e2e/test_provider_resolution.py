"""How `vek` picks its model provider at start-up, run as a user would.

Every run gets an empty home folder and an environment holding only PATH,
HOME and HTTPS_PROXY. A stand-in Ollama on its port (11434 of the loopback
address) answers for the local Ollama server where a case wants one, so no
test depends on what runs on this machine; vek asks it through its own HTTP
client, never through an outside `curl` (a `curl` first on PATH records any
call). The proxy is a local socket that records where a hosted provider's
client wanted to go and refuses the tunnel, so no request leaves the machine.
"""
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")

YELLOW = "{}\n"
# With no key, auto-detection reaches the local engine, which cannot start
# here: no `varnix-server` beside the copy of vek that runs, nor on PATH.
LOCAL_DOWN = (
    "error: provider error: MLX backend unavailable: `varnix-server` is neither beside vek (in {bin}) nor on "
    "PATH.\nBuild or install it and retry, or set `mlx.backend: mlx_lm`/`lmstudio` (via `/server backend`) to use "
    "another local server.\n"
)
OLLAMA_DOWN = None
OLLAMA_QWEN = ["qwen:7b", "llama3:8b"]
OLLAMA_PORT = 11434
# A `curl` that only records that it ran.
CURL = "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/curl.log\"\nexit 7\n"


class StandInOllama:
    """Lists `models` on /api/tags and refuses every chat, on Ollama's port."""

    def __init__(self, models):
        body = json.dumps({"models": [{"name": m} for m in models]}).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, data):
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self.answer(200 if self.path == "/api/tags" else 404, body if self.path == "/api/tags" else b"{}")

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.answer(500, b'{"error":"stand-in refuses"}')

        deadline = time.monotonic() + 30
        while True:
            try:
                self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", OLLAMA_PORT), Handler)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise unittest.SkipTest(f"port {OLLAMA_PORT} stays in use")
                time.sleep(0.2)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class RefusingProxy:
    """Accepts connections, records each request line, answers 403."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def unavailable(name):
    return YELLOW.format(f"Provider '{name}' unavailable, falling back to auto-detect...")


class ProviderResolution(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = RefusingProxy()

    def run_vek(self, *args, files=None, env=None, ollama=OLLAMA_DOWN, server=None, timeout=60):
        if ollama is not None:
            stand_in = StandInOllama(ollama)
        home = tempfile.mkdtemp(prefix="vek-e2e-home-")
        for rel, text in (files or {}).items():
            path = os.path.join(home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        bin_dir = tempfile.mkdtemp(prefix="vek-e2e-bin-")
        self.curl_log = os.path.join(bin_dir, "curl.log")
        with open(os.path.join(bin_dir, "curl"), "w") as f:
            f.write(CURL)
        os.chmod(os.path.join(bin_dir, "curl"), 0o755)
        # A copy of vek in a folder of its own, so what lies beside it is the
        # test's: the build's own varnix-server would sit beside the original.
        # A server beside it goes in a folder that is not on PATH.
        exe_dir = tempfile.mkdtemp(prefix="vek-e2e-exe-") if server is not None else bin_dir
        self.addCleanup(shutil.rmtree, exe_dir, True)
        self.bin_dir = exe_dir
        vek_copy = os.path.join(exe_dir, "vek")
        shutil.copy2(VEK, vek_copy)
        if server is not None:
            with open(os.path.join(exe_dir, "varnix-server"), "w") as f:
                f.write(server)
            os.chmod(os.path.join(exe_dir, "varnix-server"), 0o755)
        path = [d for d in os.environ.get("PATH", "/usr/bin:/bin").split(os.pathsep)
                if not os.path.exists(os.path.join(d, "varnix-server"))]
        full_env = {
            # A closed port, so a local server left running elsewhere is never used.
            "VEK_MLX_PORT": "1",
            "PATH": os.pathsep.join([bin_dir, *path]),
            "HOME": home,
            "HTTPS_PROXY": f"http://127.0.0.1:{self.proxy.port}",
        }
        full_env.update(env or {})
        try:
            return subprocess.run([vek_copy, *args], capture_output=True, text=True, env=full_env, timeout=timeout)
        finally:
            if ollama is not None:
                stand_in.close()

    def test_resolution(self):
        cases = [
            # name, args, files, env, Ollama's models (None: not running), expected standard error
            ("named provider without a key falls back and finds nothing",
             ["-p", "groq", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, unavailable("groq") + LOCAL_DOWN),
            ("a key in a shell start-up file is enough",
             ["-p", "groq", "--prompt", "hi"], {".bashrc": 'export GROQ_API_KEY="k"\n'}, {}, OLLAMA_DOWN,
             ("", "groq")),
            ("a key from the environment",
             ["-p", "groq", "--prompt", "hi"], {}, {"GROQ_API_KEY": "k"}, OLLAMA_DOWN, ("", "groq")),
            ("the provider environment file fills in the key",
             ["-p", "groq", "--prompt", "hi"], {".vek/vek.env": "export GROQ_API_KEY=k\n"}, {}, OLLAMA_DOWN,
             ("", "groq")),
            ("an unregistered name",
             ["-p", "nosuch", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, unavailable("nosuch") + LOCAL_DOWN),
            ("auto goes straight to auto-detection",
             ["-p", "auto", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, LOCAL_DOWN),
            ("a keyed provider is not auto-detected without a model",
             ["-p", "auto", "--prompt", "hi"], {}, {"ANTHROPIC_API_KEY": "k"}, OLLAMA_DOWN, LOCAL_DOWN),
            ("the local engine comes before a running Ollama in auto-detection",
             ["-p", "auto", "--prompt", "hi"], {}, {}, OLLAMA_QWEN, LOCAL_DOWN),
            ("a custom host without a key is cleared",
             ["-p", "anthropic", "--prompt", "hi"], {}, {"ANTHROPIC_BASE_URL": "https://llm.example.test"},
             OLLAMA_DOWN,
             YELLOW.format("API key not set for custom provider. Clearing env, running auto-detect...")
             + unavailable("anthropic") + LOCAL_DOWN),
            ("a missing Ollama model",
             ["-p", "ollama", "-m", "mistral", "--prompt", "hi"], {}, {}, OLLAMA_QWEN,
             (YELLOW.format("Ollama model 'mistral' unavailable ('mistral' not in ollama list), running "
                            "auto-route..."), "ollama")),
            ("Ollama not running",
             ["-p", "ollama", "-m", "mistral", "--prompt", "hi"], {}, {}, OLLAMA_DOWN,
             (YELLOW.format("Ollama model 'mistral' unavailable (Ollama not running), running auto-route..."),
              "ollama")),
            ("an untagged Ollama model is found by its tag",
             ["-p", "ollama", "-m", "llama3", "--prompt", "hi"], {}, {}, OLLAMA_QWEN, ("", "ollama")),
            ("auto-route without a cached environment",
             ["--auto-route", "-p", "groq", "--prompt", "hi"], {}, {"GROQ_API_KEY": "k"}, OLLAMA_DOWN,
             YELLOW.format("auto-route unavailable: auto-route: no cached Vek env found at ~/.vek/vek.env or "
                           "legacy path") + YELLOW.format("Falling back to auto-detect...") + LOCAL_DOWN),
        ]
        # want: the exact standard error of a failed resolution, or
        # (warnings, provider) for a provider that resolves.
        for name, args, files, env, ollama, want in cases:
            with self.subTest(name):
                seen = len(self.proxy.requests)
                r = self.run_vek(*args, files=files, env=env, ollama=ollama)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertFalse(os.path.exists(self.curl_log), "vek ran curl")
                if isinstance(want, str):
                    self.assertEqual(r.stderr, want.replace("{bin}", self.bin_dir))
                    # The local engine is made ready on the answer's own
                    # task, so at most the waiting spinner was shown.
                    self.assertEqual(re.sub(r"\x1b\[[0-9;]*[A-Za-z]|[^ ]* Waiting…", "", r.stdout), "")
                    continue
                warnings, provider = want
                self.assertTrue(r.stderr.startswith(warnings), r.stderr)
                rest = r.stderr[len(warnings):]
                self.assertNotIn("No API key found", rest)
                self.assertNotIn("unavailable", rest)
                self.assertTrue(rest.startswith("error: "), rest)
                if provider == "groq":
                    self.assertIn("CONNECT api.groq.com:443 HTTP/1.1", self.proxy.requests[seen:])
    def test_the_server_beside_vek_is_the_one_started(self):
        # Not on PATH, but beside the running program: that one is started.
        log = tempfile.mktemp(prefix="vek-e2e-server-log-")
        self.addCleanup(lambda: os.path.exists(log) and os.unlink(log))
        script = f"#!/bin/sh\necho \"$*\" >> {log}\n[ \"$1\" = --version ] && exit 0\nexit 3\n"
        # vek then waits for the server to answer, which this one never does.
        try:
            r = self.run_vek("-p", "auto", "--prompt", "hi", server=script, timeout=8)
            self.assertNotIn("is neither beside vek", r.stderr)
        except subprocess.TimeoutExpired:
            pass
        with open(log) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[0], "--version")
        self.assertTrue(any(c.startswith("--model ") for c in calls), calls)


if __name__ == "__main__":
    unittest.main()
