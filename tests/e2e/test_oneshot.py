"""One turn from the command line, run as a user would.

A scripted OpenAI-compatible chat-completions server stands in for the
local LM Studio server (127.0.0.1:1234), answering each request with the
next scripted event stream. Every run gets an empty home folder and an
environment holding only PATH and HOME.
"""
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
LMSTUDIO_PORT = 1234


def chunk(delta=None, finish=None, usage=None):
    body = {"choices": [{"index": 0, "delta": delta or {}, "finish_reason": finish}]}
    if usage:
        body["usage"] = usage
    return "data: " + json.dumps(body) + "\n\n"


USAGE = {"prompt_tokens": 7, "completion_tokens": 2}
DONE = "data: [DONE]\n\n"


def text_answer(*pieces):
    return [chunk({"content": p}) for p in pieces] + [chunk(finish="stop", usage=USAGE), DONE]


def read_call(path):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": "read", "arguments": json.dumps({"path": path})}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


def temp_dir(test, kind):
    """A fresh folder (kind "home" or "work") removed when the test ends."""
    path = tempfile.mkdtemp(prefix=f"vek-e2e-{kind}-")
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


class ScriptedServer:
    """Answers each POST to /v1/chat/completions with the next script and
    reports itself ready on GET /health. On the LM Studio port by default;
    `port=0` takes a free port (see `self.port`)."""

    def __init__(self, scripts, port=LMSTUDIO_PORT):
        self.scripts = list(scripts)
        self.requests = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, ctype, body):
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                if self.path == "/health":
                    self.send("application/json", b'{"status":"ready"}')
                else:
                    self.send("application/json", b'{"data":[]}')

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.requests.append(json.loads(self.rfile.read(length)))
                script = outer.scripts.pop(0) if outer.scripts else text_answer("(no more scripts)")
                self.send("text/event-stream", "".join(script).encode())

        # The fixed port is the lock: only one scripted server holds it at a
        # time, so a run waits for another test's server to close.
        deadline = time.monotonic() + 120
        while True:
            try:
                self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
                break
            except OSError:
                if port == 0 or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class OneShot(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("a\n")

    def run_vek(self, scripts, *args, stdin=""):
        server = ScriptedServer(scripts)
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home}
            proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", *args], capture_output=True, text=True,
                                  env=env, cwd=self.work, input=stdin, timeout=60)
        finally:
            server.close()
        return proc, server.requests

    def json_lines(self, stdout):
        return [json.loads(line) for line in stdout.splitlines() if line.strip()]

    def test_text_turn_as_json_lines_and_line_mode(self):
        proc, requests = self.run_vek([text_answer("Hel", "lo")], "--json", "--prompt", "hi")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        lines = proc.stdout.splitlines()
        self.assertEqual(lines[0], '{"content":"model: m","type":"status"}')
        events = self.json_lines(proc.stdout)
        text = "".join(e.get("content", "") for e in events if e.get("type") == "text")
        self.assertEqual(text, "Hello")
        self.assertIn("usage", [e.get("type") for e in events])
        for line in lines:
            keys = list(json.loads(line).keys())
            self.assertEqual(keys, sorted(keys), line)
        self.assertEqual(requests[0]["messages"][-1]["content"], "hi")

        proc, _ = self.run_vek([text_answer("Hel", "lo")], "--prompt", "hi")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("Hello", proc.stdout)
        self.assertNotIn('"type"', proc.stdout)

    def test_read_tool_round(self):
        for mode in ("json", "line"):
            with self.subTest(mode=mode):
                args = ["--json"] if mode == "json" else []
                proc, requests = self.run_vek([read_call("a.txt"), text_answer("It holds a.")], *args,
                                              "--prompt", "read a.txt")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(len(requests), 2)
                tool_messages = [m for m in requests[1]["messages"] if m.get("role") == "tool"]
                self.assertEqual(len(tool_messages), 1, requests[1]["messages"])
                self.assertIn("     1\ta", tool_messages[0]["content"])
                self.assertIn("It holds a.", proc.stdout)
                if mode == "json":
                    kinds = [e["type"] for e in self.json_lines(proc.stdout)]
                    self.assertLess(kinds.index("tool_call"), kinds.index("tool_result"))
                    result = next(e for e in self.json_lines(proc.stdout) if e["type"] == "tool_result")
                    self.assertEqual(result["tool_name"], "read")
                    self.assertFalse(result["is_error"])
                    self.assertIn("     1\ta", result["tool_output"])
                else:
                    self.assertIn("\u23fa", proc.stdout)

    def test_session_file_is_written_and_reads_as_toml(self):
        proc, _ = self.run_vek([read_call("a.txt"), text_answer("done")], "--prompt", "read a.txt")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        folder = os.path.join(self.home, ".vek", "sessions")
        files = os.listdir(folder)
        self.assertEqual(len(files), 1)
        path = os.path.join(folder, files[0])
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path, "rb") as f:
            raw = f.read()
        self.assertTrue(raw.startswith(b"schema_version = 1\n"), raw[:80])
        doc = tomllib.loads(raw.decode())
        self.assertEqual(doc["id"] + ".toml", files[0])
        self.assertEqual(doc["provider"], "lmstudio")
        self.assertEqual(doc["model"], "m")
        roles = [m["role"] for m in doc["messages"]]
        self.assertEqual(roles, ["user", "assistant", "user", "assistant"])
        self.assertEqual(doc["messages"][1]["content"][0]["input"], {"path": "a.txt"})

        # The run's event log sits beside it under the same id.
        log_path = os.path.join(self.home, ".vek", "logs", doc["id"] + ".jsonl")
        with open(log_path) as f:
            lines = [line for line in f.read().splitlines() if line.strip()]
        records = [json.loads(line) for line in lines]
        self.assertEqual([r["seq"] for r in records], list(range(1, len(records) + 1)))
        for line, record in zip(lines, records):
            self.assertEqual(list(record.keys()), sorted(record.keys()), line)
        self.assertIn("tool_call", [r["kind"] for r in records])

    def test_run_auto(self):
        tasks = [
            ("plain", "task"),
            ("quotes, backslashes and line feeds", 'say "hi" \\ then\\n \\"x\\"\nsecond line "q"\n'),
            ("control characters", "tab\there \x01 bell"),
        ]
        for name, task in tasks:
            with self.subTest(name):
                proc, _ = self.run_vek([text_answer("finished")], "run", "--auto", task)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                events = self.json_lines(proc.stdout)
                self.assertEqual(events[0]["type"], "status")
                self.assertEqual(events[0]["status"], "run --auto: starting")
                self.assertIsNone(events[0]["tombstone"])
                last = events[-1]
                self.assertEqual(last["type"], "result")
                self.assertEqual(last["status"], "ok")
                stone = last["tombstone"]
                self.assertTrue(stone.startswith(os.path.join(self.home, ".vek", "runs", "")), stone)
                with open(stone, "rb") as f:
                    doc = tomllib.load(f)
                self.assertEqual(doc["run_id"], last["run_id"])
                self.assertEqual(doc["status"], "ok")
                self.assertEqual(doc["exit_code"], 0)
                self.assertEqual(doc["task"], task.split("\n")[0].replace('"', "'"))
                self.assertIn("finished", "".join(e.get("content", "") for e in events if e["type"] == "text"))

    def test_run_auto_task_from_stdin_and_missing_file(self):
        proc, _ = self.run_vek([text_answer("ok")], "run", "--auto", stdin="from stdin\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(self.json_lines(proc.stdout)[-1]["status"], "ok")

        proc, requests = self.run_vek([], "run", "--auto", "--task", "missing.md")
        self.assertEqual(proc.returncode, 1)
        self.assertNotIn("run --auto", proc.stdout)
        self.assertIn("--task missing.md", proc.stdout + proc.stderr)
        self.assertEqual(requests, [])

    def test_without_prompt_the_repl_is_not_available(self):
        proc, requests = self.run_vek([])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("the interactive REPL is not available yet in this build", proc.stdout + proc.stderr)
        self.assertEqual(requests, [])


if __name__ == "__main__":
    unittest.main()


class TerminalQuestion(unittest.TestCase):
    """A one-shot run on a terminal asks before writing outside the working
    folder, and a typed answer reaches the waiting question."""

    def test_typed_answer_reaches_the_question(self):
        import pty
        import select
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        target = os.path.join(home, "outside.txt")
        call = {"index": 0, "id": "call_1", "type": "function",
                "function": {"name": "write", "arguments": json.dumps({"path": target, "content": "x"})}}
        server = ScriptedServer([[chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE],
                                 text_answer("written")])
        self.addCleanup(server.close)
        master, slave = pty.openpty()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--prompt", "write it"],
                                stdin=slave, stdout=slave, stderr=slave, env=env, cwd=work)
        os.close(slave)
        seen = b""
        answered = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    data = os.read(master, 4096)
                except OSError:
                    break
                if not data:
                    break
                seen += data
            if not answered and b"[y/n/a(lways)]" in seen:
                os.write(master, b"y\n")
                answered = True
            if proc.poll() is not None:
                break
        proc.wait(timeout=10)
        os.close(master)
        self.assertTrue(answered, seen.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0, seen.decode(errors="replace"))
        with open(target) as f:
            self.assertEqual(f.read(), "x")


class SigintInterrupt(unittest.TestCase):
    """Ctrl-C while an answer streams ends the round with an interrupted line."""

    def test_sigint_mid_stream_prints_interrupted(self):
        import signal
        home = temp_dir(self, "home")
        release = threading.Event()

        class Slow(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()

                def send(text):
                    data = text.encode()
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                    self.wfile.flush()

                send(chunk({"content": "first"}))
                release.wait(30)  # never finishes before the interrupt
                try:
                    send(chunk(finish="stop", usage=USAGE) + DONE)
                    self.wfile.write(b"0\r\n\r\n")
                except OSError:
                    pass

        deadline = time.monotonic() + 120
        while True:
            try:
                httpd = http.server.ThreadingHTTPServer(("127.0.0.1", LMSTUDIO_PORT), Slow)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        self.addCleanup(release.set)

        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--prompt", "hi"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                env=env, text=True)
        lines = []
        while True:
            line = proc.stdout.readline()
            self.assertTrue(line, "vek ended before streaming")
            lines.append(line)
            if '"first"' in line:
                break
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        rest, err = proc.communicate(timeout=10)
        elapsed = time.monotonic() - sent
        events = [json.loads(l) for l in (lines + rest.splitlines()) if l.strip()]
        types = [e["type"] for e in events]
        self.assertIn("interrupted", types, err)
        self.assertLess(types.index("text"), types.index("interrupted"))
        print(f"interrupt seen after {elapsed * 1000:.0f} ms", file=sys.stderr)
