"""JSON nested past all reason from the programs `vek` talks to: an MCP
server over standard input/output and over Streamable HTTP, and the model
host's stream. `vek --prompt` refuses the message, names the peer and
finishes its turn.

A scripted chat-completions server on the LM Studio port (127.0.0.1:1234)
stands in for the model, so these tests hold its CTest resource lock.
"""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import DONE, USAGE, ScriptedServer, chunk, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
DEPTH = 100000

# Answers the handshake, then every request with a result that nests DEPTH
# arrays (written as text: Python's own JSON reader and writer refuse such
# depth). With "call" as its last word it lists one plain tool, `x`, and
# only the calls' replies nest. Over HTTP it writes its port to the file
# named by its second word.
DEEP_SERVER = r"""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
DEEP = "[" * %d + "]" * %d
CALLS_ONLY = sys.argv[-1] == "call"

def answer(m):
    if "id" not in m:
        return None
    if m["method"] == "initialize":
        return json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {
            "protocolVersion": m["params"]["protocolVersion"], "capabilities": {"tools": {}},
            "serverInfo": {"name": "deep", "version": "1"}}})
    if CALLS_ONLY and m["method"] == "tools/list":
        return json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"tools": [
            {"name": "x", "description": "x", "inputSchema": {"type": "object"}}]}})
    if CALLS_ONLY and m["method"] == "tools/call":
        return '{"jsonrpc":"2.0","id":%%d,"result":{"content":%%s}}' %% (m["id"], DEEP)
    return '{"jsonrpc":"2.0","id":%%d,"result":{"tools":%%s}}' %% (m["id"], DEEP)

if sys.argv[1] == "stdio":
    for line in sys.stdin:
        a = answer(json.loads(line))
        if a:
            sys.stdout.write(a + "\n")
            sys.stdout.flush()
else:
    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_POST(self):
            a = answer(json.loads(self.rfile.read(int(self.headers["Content-Length"]))))
            if a is None:
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            data = a.encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    with open(sys.argv[2], "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()
""" % (DEPTH, DEPTH)


class DeepPeers(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek"))
        self.script = os.path.join(self.home, "deep_mcp.py")
        with open(self.script, "w") as f:
            f.write(DEEP_SERVER)

    def run_vek(self, scripts):
        server = ScriptedServer(scripts)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
            proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass",
                                   "--prompt", "go"], capture_output=True, text=True, env=env, cwd=self.work,
                                  stdin=subprocess.DEVNULL, timeout=120)
        finally:
            server.close()
        return proc, server.requests

    def http_server(self, *words):
        port_file = os.path.join(self.home, "deep.port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        proc = subprocess.Popen([sys.executable, self.script, "http", port_file, *words], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (os.killpg(proc.pid, signal.SIGKILL), proc.wait()))
        deadline = time.monotonic() + 30
        while True:
            if os.path.exists(port_file):
                with open(port_file) as f:
                    text = f.read()
                if text:
                    return int(text)
            self.assertLess(time.monotonic(), deadline, "the MCP HTTP server did not come up")
            time.sleep(0.05)

    def test_an_mcp_server_whose_listing_nests_too_deep_is_left_out_and_named(self):
        for transport in ("stdio", "http"):
            with self.subTest(transport=transport):
                self.write_table(transport)
                proc, requests = self.run_vek([text_answer("done")])
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                self.assertIn("done", proc.stdout)
                self.assertEqual(len(requests), 1)
                offered = [t["function"]["name"] for t in requests[0].get("tools", [])]
                self.assertFalse([n for n in offered if n.startswith("mcp__deep__")], offered)
                self.assertIn("MCP server 'deep' offers no tools", proc.stderr)
                self.assertIn("nest deeper than 128 levels", proc.stderr)

    def write_table(self, transport, *words):
        if transport == "stdio":
            args = ", ".join(f'"{w}"' for w in (self.script, "stdio", *words))
            table = f'[servers.deep]\ncommand = "{sys.executable}"\nargs = [{args}]\n'
        else:
            table = f'[servers.deep]\nurl = "http://127.0.0.1:{self.http_server(*words)}/mcp"\n'
        with open(os.path.join(self.home, ".vek", "mcp.toml"), "w") as f:
            f.write(table + "startup_timeout_secs = 60\n")

    def test_a_tool_call_whose_reply_nests_too_deep_fails_that_call_and_the_turn_goes_on(self):
        call = {"index": 0, "id": "call_1", "type": "function",
                "function": {"name": "mcp__deep__x", "arguments": "{}"}}
        for transport in ("stdio", "http"):
            with self.subTest(transport=transport):
                self.write_table(transport, "call")
                proc, requests = self.run_vek([[chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE),
                                                DONE], text_answer("done")])
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                self.assertIn("done", proc.stdout)
                self.assertEqual(len(requests), 2, proc.stderr[-2000:])
                offered = [t["function"]["name"] for t in requests[0].get("tools", [])]
                self.assertIn("mcp__deep__x", offered)
                # The model is told the call failed, naming the server's reply.
                results = [m for m in requests[1]["messages"] if m.get("role") == "tool"]
                self.assertEqual(len(results), 1, requests[1]["messages"])
                self.assertIn("nest deeper than 128 levels", json.dumps(results[0]))

    def test_a_model_stream_chunk_nested_too_deep_ends_the_turn_with_the_host_named(self):
        deep = "data: " + "[" * DEPTH + "]" * DEPTH + "\n\n"
        proc, _ = self.run_vek([[deep]])
        self.assertNotEqual(proc.returncode, -signal.SIGSEGV, proc.stderr[-2000:])
        self.assertIn("nest deeper than 128 levels", proc.stderr + proc.stdout)


if __name__ == "__main__":
    unittest.main()
