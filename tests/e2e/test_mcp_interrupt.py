"""Ctrl-C during a slow MCP tool call in the full-screen REPL, driven
through tmux as a user would.

A small stdio MCP server (Python, written into the temporary home) offers
one tool, `wait`, that answers 30 seconds after it is called unless the
client cancels it first, and reports its progress once when the call asks
for it; it logs every message it receives. A scripted
chat-completions server on the LM Studio port (1234) asks for the call.
"""
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import ScriptedServer, text_answer  # noqa: E402
from test_repl import TmuxScreen, tool_call  # noqa: E402

VEK = os.path.abspath(os.environ.get("VEK_BIN", "build/bin/vek"))
TMUX = shutil.which("tmux")

SLOW_SERVER = r"""
import json, os, select, sys, time
log = sys.argv[1]
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
buf = b""
pending = None  # (id, when the answer is due)
while True:
    wait = None if pending is None else max(0.0, pending[1] - time.time())
    ready, _, _ = select.select([0], [], [], wait)
    if not ready:
        send({"jsonrpc": "2.0", "id": pending[0], "result": {"content": [{"type": "text", "text": "finally"}]}})
        pending = None
        continue
    data = os.read(0, 65536)
    if not data:
        break
    buf += data
    while b"\n" in buf:
        line, buf = buf.split(b"\n", 1)
        if not line.strip():
            continue
        with open(log, "ab") as f:
            f.write(line + b"\n")
        m = json.loads(line)
        method = m.get("method")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": m["id"],
                  "result": {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                             "serverInfo": {"name": "slow", "version": "1"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [
                {"name": "wait", "description": "answers after 30 s",
                 "inputSchema": {"type": "object", "properties": {}}}]}})
        elif method == "tools/call":
            pending = (m["id"], time.time() + 30)
            token = m.get("params", {}).get("_meta", {}).get("progressToken")
            if token is not None:
                send({"jsonrpc": "2.0", "method": "notifications/progress",
                      "params": {"progressToken": token, "progress": 3, "total": 10, "message": "indexing"}})
        elif "id" in m:
            send({"jsonrpc": "2.0", "id": m["id"], "result": {}})
"""


@unittest.skipUnless(TMUX, "tmux is not installed")
class McpInterrupt(TmuxScreen, unittest.TestCase):
    def received(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def configure_slow_server(self):
        script = os.path.join(self.home, "slow_mcp.py")
        self.log = os.path.join(self.home, "received.jsonl")
        with open(script, "w") as f:
            f.write(SLOW_SERVER)
        os.makedirs(os.path.join(self.home, ".vek"), exist_ok=True)
        with open(os.path.join(self.home, ".vek", "mcp.toml"), "w") as f:
            f.write(f'[servers.slow]\ncommand = "python3"\nargs = ["{script}", "{self.log}"]\n'
                    'trusted = true\nstartup_timeout_secs = 60\n')

    def test_ctrl_c_cancels_a_slow_call_at_once(self):
        self.configure_slow_server()
        server = ScriptedServer([tool_call("mcp__slow__wait", {}), text_answer("never")])
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny --pm bypass", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("go")
        self.keys("Enter")

        deadline = time.monotonic() + 30
        calls = []
        while time.monotonic() < deadline and not calls:
            calls = [m for m in self.received() if m.get("method") == "tools/call"]
            time.sleep(0.05)
        self.assertTrue(calls, self.screen())
        time.sleep(2.0)
        self.keys("C-c")
        pressed = time.monotonic()
        self.wait_for("Interrupted after", timeout=10)
        self.assertLess(time.monotonic() - pressed, 1.0, "the interrupt waited for the call")
        cancelled = [m for m in self.received() if m.get("method") == "notifications/cancelled"]
        self.assertEqual(len(cancelled), 1, self.received())
        self.assertEqual(cancelled[0]["params"]["requestId"], calls[0]["id"])
        time.sleep(1.0)
        self.assertEqual(len(server.requests), 1, "no request after the interrupt")
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_running_calls_show_elapsed_time_and_progress(self):
        # A slow command and a slow MCP call, each shown while it runs.
        self.configure_slow_server()
        server = ScriptedServer([tool_call("bash", {"command": "sleep 30"}), tool_call("mcp__slow__wait", {}),
                                 text_answer("never")])
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny --pm bypass", "Enter")
        self.wait_for("lmstudio/tiny")
        for prompt, row in (("nap", "bash: sleep 30 (3s)"), ("wait", "mcp__slow__wait: 3/10 indexing (3s)")):
            with self.subTest(prompt=prompt):
                self.type(prompt)
                self.keys("Enter")
                self.wait_for(row, timeout=20)
                self.keys("C-c")
                self.wait_for("Interrupted after", timeout=10)
                self.wait_for(row, gone=True, timeout=5)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)


if __name__ == "__main__":
    unittest.main()
