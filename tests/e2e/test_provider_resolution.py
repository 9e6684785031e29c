"""How `vek` picks its model provider at start-up, run as a user would.

Every run gets an empty home folder and an environment holding only PATH and
HOME. A stand-in `curl` first on PATH answers for the local Ollama server, so
no test depends on what runs on this machine.
"""
import os
import subprocess
import tempfile
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")

YELLOW = "\x1b[33m{}\x1b[0m\n"
NO_KEY = (
    "error: No API key found. Set one of:\n"
    "  ANTHROPIC_API_KEY, OPENROUTER_API_KEY, OPENAI_API_KEY, GROQ_API_KEY\n"
    "  Or use: vek -p ollama (for local models)\n"
    "  Or use: vek -p codex (reads from ~/.codex/auth.json)\n"
)
NOT_YET = "error: the interactive agent is not available yet in this build\n"
OLLAMA_DOWN = "#!/bin/sh\necho 'curl: (7) Failed to connect' >&2\nexit 7\n"
OLLAMA_QWEN = "#!/bin/sh\necho '{\"models\":[{\"name\":\"qwen:7b\"},{\"name\":\"llama3:8b\"}]}'\n"


def unavailable(name):
    return YELLOW.format(f"Provider '{name}' unavailable, falling back to auto-detect...")


class ProviderResolution(unittest.TestCase):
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
        full_env = {"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        full_env.update(env or {})
        return subprocess.run([VEK, *args], capture_output=True, text=True, env=full_env, timeout=60)

    def test_resolution(self):
        cases = [
            # name, args, files, env, curl, expected standard error
            ("named provider without a key falls back and finds nothing",
             ["-p", "groq", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, unavailable("groq") + NO_KEY),
            ("a key in a shell start-up file is enough",
             ["-p", "groq", "--prompt", "hi"], {".bashrc": 'export GROQ_API_KEY="k"\n'}, {}, OLLAMA_DOWN, NOT_YET),
            ("a key from the environment",
             ["-p", "groq", "--prompt", "hi"], {}, {"GROQ_API_KEY": "k"}, OLLAMA_DOWN, NOT_YET),
            ("the provider environment file fills in the key",
             ["-p", "groq", "--prompt", "hi"], {".vek/vek.env": "export GROQ_API_KEY=k\n"}, {}, OLLAMA_DOWN,
             NOT_YET),
            ("an unregistered name",
             ["-p", "nosuch", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, unavailable("nosuch") + NO_KEY),
            ("auto goes straight to auto-detection",
             ["-p", "auto", "--prompt", "hi"], {}, {}, OLLAMA_DOWN, NO_KEY),
            ("a keyed provider is not auto-detected without a model",
             ["-p", "auto", "--prompt", "hi"], {}, {"ANTHROPIC_API_KEY": "k"}, OLLAMA_DOWN, NO_KEY),
            ("a running local Ollama is auto-detected",
             ["-p", "auto", "--prompt", "hi"], {}, {}, OLLAMA_QWEN, NOT_YET),
            ("a custom host without a key is cleared",
             ["-p", "anthropic", "--prompt", "hi"], {}, {"ANTHROPIC_BASE_URL": "https://llm.example.test"},
             OLLAMA_DOWN,
             YELLOW.format("API key not set for custom provider. Clearing env, running auto-detect...")
             + unavailable("anthropic") + NO_KEY),
            ("a missing Ollama model",
             ["-p", "ollama", "-m", "mistral", "--prompt", "hi"], {}, {}, OLLAMA_QWEN,
             YELLOW.format("Ollama model 'mistral' unavailable ('mistral' not in ollama list), running auto-route...")
             + NOT_YET),
            ("Ollama not running",
             ["-p", "ollama", "-m", "mistral", "--prompt", "hi"], {}, {}, OLLAMA_DOWN,
             YELLOW.format("Ollama model 'mistral' unavailable (Ollama not running), running auto-route...")
             + NOT_YET),
            ("an untagged Ollama model is found by its tag",
             ["-p", "ollama", "-m", "llama3", "--prompt", "hi"], {}, {}, OLLAMA_QWEN, NOT_YET),
            ("auto-route without a cached environment",
             ["--auto-route", "-p", "groq", "--prompt", "hi"], {}, {"GROQ_API_KEY": "k"}, OLLAMA_DOWN,
             YELLOW.format("auto-route unavailable: auto-route: no cached Vek env found at ~/.vek/vek.env or "
                           "legacy path") + YELLOW.format("Falling back to auto-detect...") + NO_KEY),
        ]
        for name, args, files, env, curl, want in cases:
            with self.subTest(name):
                r = self.run_vek(*args, files=files, env=env, curl=curl)
                self.assertEqual(r.stderr, want)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    unittest.main()
