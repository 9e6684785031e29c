"""How `vek` picks its model provider at start-up, run as a user would.

Every run gets an empty home folder and an environment holding only PATH,
HOME and HTTPS_PROXY. A stand-in `curl` first on PATH answers for the local
Ollama server, so no test depends on what runs on this machine. The proxy is
a local socket that records where a hosted provider's client wanted to go and
refuses the tunnel, so no request leaves the machine.
"""
import os
import socket
import subprocess
import tempfile
import threading
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")

YELLOW = "\x1b[33m{}\x1b[0m\n"
# With no key, auto-detection reaches the local engine, which cannot start
# here: no `varnix-server` on PATH.
LOCAL_DOWN = (
    "error: provider error: MLX backend unavailable: `varnix-server` is not on PATH.\n"
    "Install it (requires Apple Silicon) and retry, or set `mlx.backend: mlx_lm`/`lmstudio` (via "
    "`/server backend`) to use another local server.\n"
)
OLLAMA_DOWN = "#!/bin/sh\necho 'curl: (7) Failed to connect' >&2\nexit 7\n"
OLLAMA_QWEN = "#!/bin/sh\necho '{\"models\":[{\"name\":\"qwen:7b\"},{\"name\":\"llama3:8b\"}]}'\n"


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

    def run_vek(self, *args, files=None, env=None, curl=OLLAMA_DOWN):
        home = tempfile.mkdtemp(prefix="vek-e2e-home-")
        for rel, text in (files or {}).items():
            path = os.path.join(home, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        bin_dir = tempfile.mkdtemp(prefix="vek-e2e-bin-")
        with open(os.path.join(bin_dir, "curl"), "w") as f:
            f.write(curl)
        os.chmod(os.path.join(bin_dir, "curl"), 0o755)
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
        return subprocess.run([VEK, *args], capture_output=True, text=True, env=full_env, timeout=60)

    def test_resolution(self):
        cases = [
            # name, args, files, env, curl, expected standard error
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
        for name, args, files, env, curl, want in cases:
            with self.subTest(name):
                seen = len(self.proxy.requests)
                r = self.run_vek(*args, files=files, env=env, curl=curl)
                self.assertEqual(r.returncode, 1, r.stderr)
                if isinstance(want, str):
                    self.assertEqual(r.stderr, want)
                    self.assertEqual(r.stdout, "")
                    continue
                warnings, provider = want
                self.assertTrue(r.stderr.startswith(warnings), r.stderr)
                rest = r.stderr[len(warnings):]
                self.assertNotIn("No API key found", rest)
                self.assertNotIn("unavailable", rest)
                self.assertTrue(rest.startswith("error: "), rest)
                if provider == "groq":
                    self.assertIn("CONNECT api.groq.com:443 HTTP/1.1", self.proxy.requests[seen:])

if __name__ == "__main__":
    unittest.main()
