"""`vek serve` driven as other programs drive it: the envelope over
standard input/output and over HTTP with its event stream, and the /v1
endpoints through the official OpenAI and Anthropic Node clients.

A scripted OpenAI-compatible server stands in for the local LM Studio
server (127.0.0.1:1234); every run gets an empty home folder."""
import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from test_oneshot import ScriptedServer, chunk, text_answer, USAGE, DONE

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
NODE = shutil.which("node")
OPENAI_DIR = os.path.join(SOURCE, "tests", "fixtures", "openai-client")
ANTHROPIC_DIR = os.path.join(SOURCE, "tests", "fixtures", "anthropic-client")


def bash_call(command):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": "bash", "arguments": json.dumps({"command": command})}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


class Hold:
    """A script that answers only once released: a turn that stays busy."""

    def __init__(self, answer=None):
        self.release = threading.Event()
        self.answer = answer or text_answer("late")

    def __call__(self, handler):
        self.release.wait(30)
        try:
            handler.send("text/event-stream", "".join(self.answer).encode())
        except OSError:
            pass


class ServeBase(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-e2e-home-")
        self.work = tempfile.mkdtemp(prefix="vek-e2e-work-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}

    def scripted(self, scripts):
        server = ScriptedServer(scripts)
        self.addCleanup(server.close)
        return server

    def start(self, *args):
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "serve", *args], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, cwd=self.work,
                                start_new_session=True)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(10)
            for f in (proc.stdin, proc.stdout, proc.stderr):
                f.close()
        self.addCleanup(stop)
        return proc


class Stdio(ServeBase):
    def call(self, proc, method, params=None, id_=1):
        line = json.dumps({"id": id_, "method": method, "params": params})
        proc.stdin.write(line.encode() + b"\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    def wait_idle(self, proc):
        deadline = time.monotonic() + 30
        while self.call(proc, "session.state")["result"]["active_turns"]:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.05)

    def test_session_turn_with_refused_tool_and_interrupt(self):
        target = os.path.join(self.work, "made")
        server = self.scripted([bash_call(f"touch {target}"), text_answer("not allowed")])
        proc = self.start("--stdio")
        init = self.call(proc, "initialize", id_="a")
        self.assertEqual(init["id"], "a")
        self.assertEqual(init["result"]["protocol"], "vek-native-1")
        self.assertIn("session.prompt", self.call(proc, "methods.list")["result"]["methods"])

        started = self.call(proc, "session.prompt", {"prompt": "make a file", "request_id": "r1"})
        self.assertEqual(started["result"], {"request_id": "r1", "status": "started"})
        self.wait_idle(proc)
        # The permission gate refused the command: nothing was made and the
        # model heard the refusal.
        self.assertFalse(os.path.exists(target))
        self.assertEqual(len(server.requests), 2)
        tool = [m for m in server.requests[1]["messages"] if m.get("role") == "tool"]
        self.assertEqual(len(tool), 1, server.requests[1]["messages"])
        self.assertEqual(server.requests[0]["messages"][-1]["content"], "make a file")

        # A busy turn: a second prompt with its id is refused, an interrupt ends it.
        hold = Hold()
        self.addCleanup(hold.release.set)
        server.scripts.append(hold)
        server.arrived.clear()
        self.call(proc, "session.prompt", {"prompt": "wait", "request_id": "slow"})
        self.assertTrue(server.arrived.wait(20))
        dup = self.call(proc, "session.prompt", {"prompt": "again", "request_id": "slow"})
        self.assertEqual(dup["error"]["code"], -32602)
        self.assertEqual(self.call(proc, "session.state")["result"]["active_turns"], 1)
        self.assertEqual(self.call(proc, "session.interrupt", {"request_id": "slow"})["result"],
                         {"interrupted": True})
        self.assertEqual(self.call(proc, "session.state")["result"]["active_turns"], 0)
        again = self.call(proc, "session.interrupt", {"request_id": "slow"})["result"]
        self.assertFalse(again["interrupted"])

        proc.stdin.close()
        self.assertEqual(proc.wait(20), 0)

    def test_files_confined_to_project(self):
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("inside\n")
        os.symlink("/etc/passwd", os.path.join(self.work, "out"))
        os.symlink("/etc", os.path.join(self.work, "etc"))
        os.mkfifo(os.path.join(self.work, "fifo"))
        proc = self.start("--stdio")
        self.assertEqual(self.call(proc, "files.read", {"path": "a.txt"})["result"]["content"], "inside\n")
        for path in ("../../etc/passwd", "/etc/passwd", "out", "etc/passwd", "fifo", "/dev/zero", "."):
            with self.subTest(path=path):
                answer = self.call(proc, "files.read", {"path": path})
                self.assertEqual(answer["error"]["code"], -32602, answer)
                self.assertNotIn("root:", json.dumps(answer))
        listed = self.call(proc, "files.list", {"dir": "."})["result"]["entries"]
        self.assertIn("a.txt", listed)
        self.assertEqual(self.call(proc, "files.list", {"dir": "etc"})["error"]["code"], -32602)


class Http(ServeBase):
    def start_http(self, *args):
        proc = self.start("--port", "0", *args)
        line = proc.stderr.readline().decode()
        self.assertIn("vek serve listening on http://127.0.0.1:", line)
        self.port = int(line.split("127.0.0.1:")[1].split()[0])
        return proc

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        data = json.dumps(body).encode() if body is not None else None
        hdrs = {"Content-Type": "application/json"} if data is not None else {}
        hdrs.update(headers or {})
        conn.request(method, path, body=data, headers=hdrs)
        reply = conn.getresponse()
        payload = reply.read()
        conn.close()
        return reply.status, payload

    def rpc(self, method, params=None):
        status, body = self.request("POST", "/rpc", {"id": 1, "method": method, "params": params})
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def events(self):
        """The /events frames as they come, on a queue."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        conn.request("GET", "/events")
        reply = conn.getresponse()
        self.assertEqual(reply.status, 200)
        frames = queue.Queue()

        def read():
            try:
                while True:
                    line = reply.fp.readline()
                    if not line:
                        return
                    if line.startswith(b"data: "):
                        frames.put(line[6:].decode().strip())
            except (OSError, ValueError, AttributeError):
                pass
        threading.Thread(target=read, daemon=True).start()
        self.addCleanup(conn.close)
        self.assertEqual(frames.get(timeout=10), "vek serve ready")
        return frames

    def records_until(self, frames, request_id, last):
        got = []
        while True:
            record = json.loads(frames.get(timeout=30))
            if record["request_id"] == request_id:
                got.append(record)
                if record["type"] in last:
                    return got

    def test_streamed_turn_interrupt_and_refusals(self):
        target = os.path.join(self.work, "made")
        server = self.scripted([bash_call(f"touch {target}"), text_answer("Hel", "lo")])
        self.start_http()
        frames = self.events()
        self.assertEqual(self.rpc("session.prompt", {"prompt": "go", "request_id": "h1"})["result"]["status"],
                         "started")
        records = self.records_until(frames, "h1", ("done", "error"))
        self.assertEqual(records[-1], {"data": {}, "request_id": "h1", "type": "done"})
        text = "".join(r["data"]["text"] for r in records if r["type"] == "delta")
        self.assertEqual(text, "Hello")
        self.assertIn("usage", [r["type"] for r in records])
        self.assertFalse(os.path.exists(target))

        hold = Hold()
        self.addCleanup(hold.release.set)
        server.scripts.append(hold)
        self.rpc("session.prompt", {"prompt": "wait", "request_id": "h2"})
        self.assertTrue(self.rpc("session.interrupt", {"request_id": "h2"})["result"]["interrupted"])
        records = self.records_until(frames, "h2", ("interrupted",))
        self.assertEqual(records[-1]["data"], {"code": -32001})

        # Refusals carry an error status and body.
        cases = [
            ("foreign origin", "POST", "/rpc", {"method": "ping"}, {"Origin": "http://evil.example"}, 403),
            ("null origin", "POST", "/rpc", {"method": "ping"}, {"Origin": "null"}, 403),
            ("look-alike origin", "POST", "/rpc", {"method": "ping"}, {"Origin": "http://127.0.0.1.evil.example"}, 403),
            ("rebound host", "GET", "/v1/models", None, {"Host": "evil.example:80"}, 403),
            ("no method", "POST", "/rpc", {"id": 1}, {}, 422),
            ("unknown path", "GET", "/nothing", None, {}, 404),
            ("wrong method", "GET", "/rpc", None, {}, 405),
            ("chat without messages", "POST", "/v1/chat/completions", {"model": "x"}, {}, 422),
            ("unknown model", "GET", "/v1/models/nope", None, {}, 404),
            ("embeddings without input", "POST", "/v1/embeddings", {"model": "e"}, {}, 400),
            ("file outside", "GET", "/files/read?path=../../etc/passwd", None, {}, 400),
        ]
        for name, method, path, body, headers, want in cases:
            with self.subTest(name):
                status, payload = self.request(method, path, body, headers)
                self.assertEqual(status, want, payload)
                self.assertTrue(payload, name)
                self.assertNotIn(b"root:", payload)
        status, _ = self.request("POST", "/rpc", {"method": "ping"}, {"Origin": f"http://localhost:{self.port}"})
        self.assertEqual(status, 200)

    def test_token_required_when_set(self):
        self.env["VEK_SERVE_TOKEN"] = "s3cret"
        self.start_http()
        self.assertEqual(self.request("POST", "/rpc", {"method": "ping"})[0], 401)
        self.assertEqual(self.request("POST", "/rpc", {"method": "ping"}, {"Authorization": "Bearer no"})[0], 401)
        status, body = self.request("POST", "/rpc", {"method": "ping"}, {"Authorization": "Bearer s3cret"})
        self.assertEqual((status, json.loads(body)["result"]), (200, "pong"))

    def test_client_gone_stops_turn(self):
        for stream in (True, False):
            with self.subTest(stream=stream):
                # Were the turn still running, the held answer's tool call
                # would bring a second model request.
                hold = Hold(bash_call("true"))
                self.addCleanup(hold.release.set)
                server = self.scripted([hold])
                proc = self.start_http()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                body = {"messages": [{"role": "user", "content": "x"}], "stream": stream}
                conn.request("POST", "/v1/chat/completions", body=json.dumps(body),
                             headers={"Content-Type": "application/json"})
                if stream:
                    self.assertEqual(conn.getresponse().status, 200)
                self.assertTrue(server.arrived.wait(20))
                conn.close()
                time.sleep(3)
                hold.release.set()
                time.sleep(2)
                self.assertEqual(len(server.requests), 1)
                server.close()
                proc.kill()
                proc.wait(10)


def node_missing(folder, package):
    if NODE is None:
        return "node is not installed"
    if not os.path.exists(os.path.join(folder, "node_modules", package, "package.json")):
        return f"{package} is not installed (run scripts/setup)"
    return None


class Clients(Http):
    def run_node(self, folder, script, base, plan):
        plan_file = os.path.join(self.home, "plan.json")
        with open(plan_file, "w") as f:
            json.dump(plan, f)
        proc = subprocess.run([NODE, os.path.join(folder, script), base, plan_file], capture_output=True,
                              text=True, timeout=120, stdin=subprocess.DEVNULL, env=self.env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return json.loads(proc.stdout)

    @unittest.skipIf(node_missing(OPENAI_DIR, "openai"), node_missing(OPENAI_DIR, "openai"))
    def test_openai_client(self):
        embed_server = ScriptedServer([], port=0)
        self.addCleanup(embed_server.close)
        vector = {"data": [{"embedding": [0.5, 0.25], "index": 0, "object": "embedding"}], "model": "e",
                  "object": "list", "usage": {"prompt_tokens": 1, "total_tokens": 1}}
        embed_server.scripts.append(lambda h: h.send("application/json", json.dumps(vector).encode()))
        self.env["VEK_MLX_PORT"] = str(embed_server.port)
        tool = {"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}
        self.scripted([text_answer("Who", "le"), text_answer("Str", "eam"), text_answer("Hel", "per"),
                       bash_call("touch x"), text_answer("refused"),
                       text_answer("Resp"), text_answer("Re", "sp2")])
        self.start_http()
        msgs = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]
        result = self.run_node(OPENAI_DIR, "chat.mjs", f"http://127.0.0.1:{self.port}/v1", [
            {"name": "whole", "kind": "create", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "stream", "kind": "stream", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "helper", "kind": "helper", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "tools", "kind": "create", "params": {"model": "gpt-x", "messages": msgs, "tools": [tool]}},
            {"name": "responses", "kind": "responses", "params": {"model": "r", "input": "hello"}},
            {"name": "responses_stream", "kind": "responses_stream", "params": {"model": "r", "input": "hello"}},
            {"name": "models", "kind": "models"},
            {"name": "embed", "kind": "embed", "params": {"model": "e", "input": "text", "encoding_format": "float"}},
        ])
        self.assertEqual(result["whole"]["choices"][0]["message"]["content"], "Whole", result)
        self.assertEqual(result["whole"]["model"], "gpt-x")
        self.assertEqual(result["whole"]["usage"]["prompt_tokens"], 7)
        chunks = result["stream"]["chunks"]
        self.assertEqual("".join(c["choices"][0]["delta"].get("content") or "" for c in chunks), "Stream")
        self.assertEqual(chunks[-1]["choices"][0]["finish_reason"], "stop")
        self.assertEqual(result["helper"]["deltas"], ["Hel", "per"], result["helper"])
        self.assertEqual(result["helper"]["completion"]["choices"][0]["message"]["content"], "Helper")
        self.assertEqual(result["tools"]["choices"][0]["message"]["content"], "refused", result["tools"])
        self.assertEqual(result["responses"]["output_text"], "Resp", result["responses"])
        deltas = [e["delta"] for e in result["responses_stream"]["events"] if "delta" in e]
        self.assertEqual(deltas, ["Re", "sp2"], result["responses_stream"])
        self.assertEqual([m["id"] for m in result["models"]["data"]], ["m"])
        self.assertEqual(result["embed"]["data"][0]["embedding"], [0.5, 0.25], result["embed"])
        self.assertFalse(os.path.exists(os.path.join(self.work, "x")))

    @unittest.skipIf(node_missing(ANTHROPIC_DIR, "@anthropic-ai/sdk"), node_missing(ANTHROPIC_DIR, "@anthropic-ai/sdk"))
    def test_anthropic_client(self):
        server = self.scripted([text_answer("Who", "le"), text_answer("Str", "eam"),
                                bash_call("touch y"), text_answer("no tool")])
        self.start_http()
        tool = {"name": "f", "description": "d", "input_schema": {"type": "object"}}
        msgs = [{"role": "user", "content": [{"type": "text", "text": "hi"}]}]
        result = self.run_node(ANTHROPIC_DIR, "messages.mjs", f"http://127.0.0.1:{self.port}", [
            {"name": "whole", "kind": "create", "params": {"model": "c", "max_tokens": 64, "messages": msgs,
                                                           "system": "be brief"}},
            {"name": "stream", "kind": "stream", "params": {"model": "c", "max_tokens": 64, "messages": msgs}},
            {"name": "tools", "kind": "create", "params": {"model": "c", "max_tokens": 64, "messages": msgs,
                                                           "tools": [tool]}},
        ])
        self.assertEqual(result["whole"]["content"][0]["text"], "Whole", result)
        self.assertEqual(result["whole"]["stop_reason"], "end_turn")
        self.assertEqual(result["stream"]["deltas"], ["Str", "eam"], result["stream"])
        self.assertEqual(result["stream"]["message"]["content"][0]["text"], "Stream")
        self.assertEqual(result["tools"]["content"][0]["text"], "no tool", result["tools"])
        self.assertIn("be brief", json.dumps(server.requests[0]["messages"]))
        self.assertFalse(os.path.exists(os.path.join(self.work, "y")))


if __name__ == "__main__":
    unittest.main()
