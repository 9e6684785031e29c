#!/usr/bin/python3
"""The tools offered to the local engine's model, seen from the wire.

A scripted server on a free port stands in for the local inference server
(provider "mlx"): it reports itself ready on /health and answers each chat
request with the next scripted event stream, recording the request. Every
run gets an empty home folder, so ~/.vek/tools.toml is the test's own.
"""
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import ScriptedServer, chunk, temp_dir, text_answer  # noqa: E402,F401 (chunk: for the notebook tests)

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
FAMILY_LINE = "Other capability families exist but their tools are not attached this turn"


def LocalServer(scripts):
    """The one-shot tests' scripted server on a free port."""
    return ScriptedServer(scripts, port=0)


def tool_names(request):
    return [t["function"]["name"] for t in request.get("tools", [])]


def system_text(request):
    first = request["messages"][0]
    return first["content"] if first["role"] == "system" else ""


class ToolOffer(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))

    def tools_toml(self, text):
        with open(os.path.join(self.home, ".vek", "tools.toml"), "w") as f:
            f.write(text)

    def run_vek(self, scripts, prompt="hello there", env=None):
        server = LocalServer(scripts)
        try:
            full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                        "VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "tiny"}
            full_env.update(env or {})
            proc = subprocess.run([VEK, "-p", "mlx", "--json", "--prompt", prompt], capture_output=True, text=True,
                                  env=full_env, cwd=self.work, timeout=60)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.events = [json.loads(line) for line in proc.stdout.splitlines() if line.strip()]
        return server.requests

    def test_tools_toml_changes_the_offered_list(self):
        cases = [
            # (tools.toml, VEK_TOOL_PROJECTION, check)
            (None, None, "projected"),
            ('[tools]\nlocal_providers = ["ollama"]\n', None, "everything"),
            ('[tools]\nlocal_providers = ["mlx"]\nmax_tool_tokens = 200\ncore = ["read"]\n'
             'priority = ["read", "grep"]\n', "off", "budget"),
        ]
        offered = {}
        for toml, mode, check in cases:
            with self.subTest(check=check):
                if toml is None:
                    path = os.path.join(self.home, ".vek", "tools.toml")
                    if os.path.exists(path):
                        os.remove(path)
                else:
                    self.tools_toml(toml)
                requests = self.run_vek([text_answer("hi")], env={"VEK_TOOL_PROJECTION": mode} if mode else None)
                self.assertEqual(len(requests), 1)
                names = tool_names(requests[0])
                offered[check] = names
                system = system_text(requests[0])
                if check == "projected":
                    for held in ("read", "bash", "grep", "web_fetch"):
                        self.assertNotIn(held, names)
                    self.assertIn(FAMILY_LINE, system)
                    self.assertIn("shell(bash)", system)
                elif check == "everything":
                    for tool in ("read", "bash", "grep", "web_fetch"):
                        self.assertIn(tool, names)
                    self.assertNotIn(FAMILY_LINE, system)
                else:
                    self.assertEqual(names[:2], ["read", "grep"])
                    self.assertNotIn(FAMILY_LINE, system)
                    grep = [t for t in requests[0]["tools"] if t["function"]["name"] == "grep"][0]
                    self.assertEqual(grep["function"]["parameters"], {"type": "object", "properties": {}})
        self.assertLess(len(offered["projected"]), len(offered["everything"]))
        self.assertLess(len(offered["budget"]), len(offered["everything"]))

    def test_family_reply_runs_the_round_again_with_the_family(self):
        requests = self.run_vek([text_answer("FAMILY:web"), text_answer("Here you are.")])
        self.assertEqual(len(requests), 2)
        first, second = tool_names(requests[0]), tool_names(requests[1])
        self.assertNotIn("web_fetch", first)
        self.assertIn("web(web_fetch,web_search)", system_text(requests[0]))
        self.assertIn("web_fetch", second)
        self.assertIn("web_search", second)
        self.assertNotIn("web(", system_text(requests[1]))
        self.assertEqual(requests[1]["messages"][1:], requests[0]["messages"][1:],
                         "the discarded reply is not part of the conversation")

    def test_a_dropped_reply_is_not_shown_twice(self):
        # A reply that asks for a held-back family (its tag, or a call of a
        # tool not offered) is dropped; what it showed is not shown again
        # when the wider round repeats it, and its calls are shown only
        # for the reply that runs them.
        def call(name, args, text=""):
            head = [chunk({"content": text})] if text else []
            delta = {"tool_calls": [{"index": 0, "id": "c1", "type": "function",
                                     "function": {"name": name, "arguments": json.dumps(args)}}]}
            return head + [chunk(delta), chunk(finish="tool_calls", usage={"prompt_tokens": 1, "completion_tokens": 1}),
                           "data: [DONE]\n\n"]
        fetch = ("web_fetch", {"url": "http://127.0.0.1:9/"}, "Let me fetch it.")
        cases = {
            "tag": ([text_answer("FAMILY:web"), text_answer("Here you are.")], "Here you are.", 0),
            "call of a tool not offered, repeated": ([call(*fetch), call(*fetch), text_answer(" Done.")],
                                                     "Let me fetch it. Done.", 1),
        }
        for name, (scripts, shown, calls) in cases.items():
            with self.subTest(name):
                requests = self.run_vek(scripts)
                self.assertEqual(len(requests), len(scripts))
                texts = "".join(e.get("content", "") for e in self.events if e.get("type") == "text")
                self.assertEqual(texts, shown, self.events)
                self.assertEqual(len([e for e in self.events if e.get("type") == "tool_call"]), calls, self.events)


if __name__ == "__main__":
    unittest.main()
