"""One turn from the command line, run as a user would.

A scripted OpenAI-compatible chat-completions server stands in for the
local LM Studio server (127.0.0.1:1234), answering each request with the
next scripted event stream. Every run gets an empty home folder and an
environment holding only PATH and HOME.
"""
import http.server
import json
import os
import re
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


def anthropic_text_stream(text, model):
    """The server-sent events of a streamed Anthropic messages answer holding `text`."""
    events = [
        ("message_start", {"type": "message_start", "message": {
            "id": "m1", "type": "message", "role": "assistant", "content": [], "model": model,
            "stop_reason": None, "usage": {"input_tokens": 3, "output_tokens": 0}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": text}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                           "usage": {"output_tokens": 2}}),
        ("message_stop", {"type": "message_stop"}),
    ]
    return "".join(f"event: {n}\ndata: {json.dumps(d)}\n\n" for n, d in events).encode()


def read_call(path):
    call = {"index": 0, "id": "call_1", "type": "function",
            "function": {"name": "read", "arguments": json.dumps({"path": path})}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


def temp_dir(test, kind):
    """A fresh folder (kind "home" or "work") removed when the test ends."""
    path = tempfile.mkdtemp(prefix=f"vek-e2e-{kind}-")
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def vek_alone(test, vek):
    """The program `vek` linked (or, across file systems, copied) into a
    fresh folder of its own, so that none of the programs built beside it
    is found there; removed when the test ends."""
    path = os.path.join(temp_dir(test, "bin"), "vek")
    try:
        os.link(os.path.realpath(vek), path)
    except OSError:
        shutil.copy2(vek, path)
    return path


def serve_http(port, handler):
    """A threading HTTP server on 127.0.0.1:`port` (0: a free port), serving
    on a thread of its own. A fixed port is the lock: only one server holds
    it at a time, so this waits (up to two minutes) for another test's
    server to close."""
    deadline = time.monotonic() + 120
    while True:
        try:
            httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
            break
        except OSError:
            if port == 0 or time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


class ScriptedServer:
    """Answers each POST to /v1/chat/completions with the next script and
    reports itself ready on GET /health. On the LM Studio port by default;
    `port=0` takes a free port (see `self.port`)."""

    def __init__(self, scripts, port=LMSTUDIO_PORT, fallback=None):
        self.scripts = list(scripts)
        self.fallback = fallback or text_answer("(no more scripts)")
        self.requests = []
        # Set by every request as it arrives.
        self.arrived = threading.Event()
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
                outer.arrived.set()
                script = outer.scripts.pop(0) if outer.scripts else outer.fallback
                if callable(script):
                    script(self)
                else:
                    self.send("text/event-stream", "".join(script).encode())

        self.httpd = serve_http(port, Handler)
        self.port = self.httpd.server_address[1]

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

        os.mkdir(os.path.join(self.work, "folder"))
        for task, why in (("missing.md", "No such file or directory"), ("folder", "Is a directory")):
            with self.subTest(task=task):
                proc, requests = self.run_vek([], "run", "--auto", "--task", task)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertNotIn("run --auto", proc.stdout)
                self.assertIn(f"--task {task}: {why}", proc.stdout + proc.stderr)
                self.assertEqual(requests, [])

    def test_without_prompt_piped_input_is_read_a_prompt_per_line(self):
        # No input: nothing is asked and the run ends successfully.
        proc, requests = self.run_vek([])
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertNotIn("not available", proc.stdout + proc.stderr)
        self.assertEqual(requests, [])
        proc, requests = self.run_vek([text_answer("piped answer")], stdin="hi\n")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn("piped answer", proc.stdout)
        self.assertEqual(len(requests), 1)


class LibrariesOnDemand(unittest.TestCase):
    """libcurl (and the thirty-odd libraries it brings) is loaded by the
    first request and libzip (with libcrypto) by the first bundle, not at
    start-up, and the C++ runtime and the two libm functions it needs are
    built in (no run loads libstdc++ or libm): the dynamic loader's own trace
    shows what each run loaded."""

    def run_traced(self, args, home, work):
        """The run and the names of the libraries it loaded."""
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "LD_DEBUG": "libs"}
        proc = subprocess.run([os.path.abspath(VEK), *args], capture_output=True, text=True, env=env,
                              cwd=work, stdin=subprocess.DEVNULL, timeout=60)
        return proc, re.findall(r"find library=(\S+)", proc.stderr)

    def test_only_a_request_that_needs_it_loads_libcurl(self):
        home, work = temp_dir(self, "home"), temp_dir(self, "work")
        for args in (["-V"], ["--bogus"]):
            with self.subTest(args=args):
                _, loaded = self.run_traced(args, home, work)
                self.assertIn("libc.so.6", loaded)  # the trace is on
                unwanted = ("libcurl", "libzip", "libcrypto", "libstdc++", "libm.")
                self.assertFalse([name for name in loaded if name.startswith(unwanted)], loaded)

        server = ScriptedServer([text_answer("Hello")])
        try:
            proc, loaded = self.run_traced(["-p", "lmstudio", "-m", "m", "--prompt", "hi"], home, work)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
        self.assertIn("Hello", proc.stdout)
        # A plain http:// request to a local server needs no libcurl either.
        self.assertFalse([name for name in loaded if name.startswith(unwanted)], loaded)


class TerminalQuestion(unittest.TestCase):
    """A one-shot run on a terminal asks before writing outside the working
    folder, and a typed answer reaches the waiting question."""

    def test_typed_answer_reaches_the_question(self):
        # In JSON mode standard output is a pipe that carries JSON lines
        # only; the question goes to the terminal beside it.
        for mode in ("line", "json"):
            with self.subTest(mode=mode):
                self.ask_and_answer(mode)

    def ask_and_answer(self, mode):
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
        json_args = ["--json"] if mode == "json" else []
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", *json_args, "--prompt", "write it"],
                                stdin=slave, stdout=subprocess.PIPE if mode == "json" else slave, stderr=slave,
                                env=env, cwd=work)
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
        if not answered and proc.poll() is None:
            proc.kill()  # the question never reached the terminal
        out = proc.stdout.read().decode() if mode == "json" else ""
        proc.wait(timeout=10)
        os.close(master)
        server.close()  # frees the fixed port for the next mode
        if mode == "json":
            proc.stdout.close()
        self.assertTrue(answered, seen.decode(errors="replace"))
        self.assertEqual(proc.returncode, 0, seen.decode(errors="replace"))
        with open(target) as f:
            self.assertEqual(f.read(), "x")
        for line in out.splitlines():
            self.assertIsInstance(json.loads(line), dict, line)
        self.assertNotIn("Allow", out)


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

        httpd = serve_http(LMSTUDIO_PORT, Slow)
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


# ---- Both wire dialects, for behaviour that must not depend on the provider ----

def a_event(name, data):
    return f"event: {name}\ndata: {json.dumps(data)}\n\n"


def a_start():
    return a_event("message_start", {"type": "message_start", "message": {"id": "m1", "usage": {"input_tokens": 7}}})


def a_text_block(*pieces):
    out = [a_event("content_block_start", {"type": "content_block_start", "index": 0,
                                           "content_block": {"type": "text", "text": ""}})]
    out += [a_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "text_delta", "text": p}}) for p in pieces]
    return out


def a_end(reason):
    return [a_event("content_block_stop", {"type": "content_block_stop", "index": 0}),
            a_event("message_delta", {"type": "message_delta", "delta": {"stop_reason": reason},
                                      "usage": {"output_tokens": 2}}),
            a_event("message_stop", {"type": "message_stop"})]


class Dialect:
    """How one provider is chosen on the command line and what its scripted
    host sends."""

    def __init__(self, name, args, port, env, opening, text, tool_call):
        self.name, self.args, self.port, self.env = name, args, port, env
        self.opening = opening      # the first events of an answer that streams text
        self.text = text            # a whole text answer
        self.tool_call = tool_call  # a whole answer calling a tool: (name, arguments text)


# The local MLX server speaks chat completions on a port the environment
# names, so these runs need no fixed port.
OPENAI = Dialect(
    "mlx", ["-p", "mlx", "-m", "m"], 0, lambda port: {"VEK_MLX_PORT": str(port)},
    lambda piece: [chunk({"content": piece})],
    text_answer,
    lambda name, args: [chunk({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                               "function": {"name": name, "arguments": args}}]}),
                        chunk(finish="tool_calls", usage=USAGE), DONE])
ANTHROPIC = Dialect(
    "anthropic", ["-p", "anthropic", "-m", "claude-test"], 0,
    lambda port: {"ANTHROPIC_API_KEY": "k", "ANTHROPIC_BASE_URL": f"http://127.0.0.1:{port}"},
    lambda piece: [a_start()] + a_text_block(piece),
    lambda *pieces: [a_start()] + a_text_block(*pieces) + a_end("end_turn"),
    lambda name, args: [a_start(),
                        a_event("content_block_start", {"type": "content_block_start", "index": 0,
                                                        "content_block": {"type": "tool_use", "id": "t1",
                                                                          "name": name}}),
                        a_event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                        "delta": {"type": "input_json_delta",
                                                                  "partial_json": args}})] + a_end("tool_use"))
# LM Studio's fixed port, for runs whose model must be offered the file
# tools (the local MLX default model is offered a smaller set).
LMSTUDIO = Dialect("lmstudio", ["-p", "lmstudio", "-m", "m"], LMSTUDIO_PORT, lambda port: {},
                   OPENAI.opening, OPENAI.text, OPENAI.tool_call)
DIALECTS = [OPENAI, ANTHROPIC]
TOOL_DIALECTS = [LMSTUDIO, ANTHROPIC]


def streaming(pieces, every=0.0, until=None):
    """A handler that sends the answer's head and `pieces` as they come, one
    every `every` seconds, then holds the answer open until `until` is set
    (or the client leaves)."""

    def handle(h):
        h.send_response(200)
        h.send_header("Content-Type", "text/event-stream")
        h.send_header("Transfer-Encoding", "chunked")
        h.end_headers()
        try:
            for piece in pieces:
                data = piece.encode()
                h.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                h.wfile.flush()
                if every:
                    time.sleep(every)
            if until is not None:
                until.wait(30)
        except OSError:
            pass
        h.close_connection = True

    return handle


def head_held(until):
    """A handler that sends nothing, not even the answer's head, until `until`."""

    def handle(h):
        until.wait(30)
        h.close_connection = True

    return handle


def status(code, body=b'{"error":{"message":"refused"}}'):
    def handle(h):
        h.send_response(code)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    return handle


class Run:
    """One `vek` process against a scripted host, with its own home and
    working folder."""

    # The runs of the current case; a new run ends them first, so the next
    # case of a table gets the fixed port even when an earlier one failed.
    _open = []

    def __init__(self, test, dialect, scripts, args, fallback=None, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                 stderr=subprocess.PIPE, hooks=None):
        while Run._open:
            Run._open.pop().close()
        Run._open.append(self)
        self.home = temp_dir(test, "home")
        self.work = temp_dir(test, "work")
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("a\n")
        if hooks:
            os.makedirs(os.path.join(self.home, ".vek"))
            with open(os.path.join(self.home, ".vek", "hooks.toml"), "w") as f:
                f.write("[[hooks.PreToolUse]]\nhooks = [{type = \"command\", command = %s}]\n" % json.dumps(hooks))
        self.server = ScriptedServer(scripts, port=dialect.port, fallback=fallback)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, **dialect.env(self.server.port)}
        self.proc = subprocess.Popen([VEK, *dialect.args, *args], stdin=stdin, stdout=stdout, stderr=stderr,
                                     env=env, cwd=self.work)
        test.addCleanup(self.close)

    def close(self):
        self.stop()
        if self.server:
            self.server.close()
            self.server_closed = self.server
            self.server = None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            if f and not f.closed:
                f.close()

    def read_until(self, needle, timeout=30):
        """Standard output up to the first `needle` (as it arrives, lines or not)."""
        import select
        seen = b""
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + timeout
        while needle.encode() not in seen:
            if time.monotonic() > deadline:
                raise AssertionError("no %r in time: %r" % (needle, seen))
            if select.select([fd], [], [], 0.1)[0]:
                data = os.read(fd, 65536)
                if not data:
                    raise AssertionError("vek ended before %r: %r" % (needle, seen))
                seen += data
        return seen

    def sessions(self):
        folder = os.path.join(self.home, ".vek", "sessions")
        out = []
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as f:
                out.append(tomllib.load(f))
        return out


def wait_for_file(path, timeout=20):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError(f"{path} never appeared")
        time.sleep(0.02)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie is gone for every purpose but its table entry.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class CtrlC(unittest.TestCase):
    """Ctrl-C interrupts the turn at every moment of it, on every provider;
    a second Ctrl-C ends the children and leaves with status 130."""

    def test_first_ctrl_c_interrupts_the_turn_at_every_moment(self):
        import signal
        release = threading.Event()
        self.addCleanup(release.set)
        moments = []
        for dialect in DIALECTS:
            moments += [
                # (dialect, label, scripts, hooks, wait before the signal)
                (dialect, "while the answer streams", [streaming(dialect.opening("first"), until=release)], None,
                 lambda run: run.read_until('"first"')),
                (dialect, "while the answer's head is awaited", [head_held(release)], None,
                 lambda run: run.server.arrived.wait(20)),
                (dialect, "while a retry waits", [status(503)] * 4, None,
                 lambda run: (run.server.arrived.wait(20), time.sleep(0.15))),
            ]
        for dialect in TOOL_DIALECTS:
            moments.append((dialect, "during the tool round", [dialect.tool_call("read", json.dumps({"path": "a.txt"}))],
                            "sh -c 'touch hook-started; sleep 1.5'",
                            lambda run: wait_for_file(os.path.join(run.work, "hook-started"))))
        if True:
            for dialect, label, scripts, hooks, before in moments:
                with self.subTest(provider=dialect.name, moment=label):
                    run = Run(self, dialect, scripts, ["--json", "--prompt", "hi"], fallback=dialect.text("late"),
                              hooks=hooks)
                    before(run)
                    sent = time.monotonic()
                    run.proc.send_signal(signal.SIGINT)
                    out, err = run.proc.communicate(timeout=20)
                    release.set()
                    elapsed = time.monotonic() - sent
                    events = [json.loads(line) for line in out.decode().splitlines() if line.strip()]
                    types = [e["type"] for e in events]
                    self.assertEqual(run.proc.returncode, 0, err.decode())
                    self.assertEqual(types[-1], "interrupted", (types, err.decode()))
                    self.assertNotIn("late", out.decode())
                    self.assertLess(len(run.server.requests), 4 if "retry" in label else 2)
                    self.assertLess(elapsed, 5 if hooks else 2)
                    self.assertEqual(len(run.sessions()), 1)
                    release.clear()

    def test_second_ctrl_c_ends_children_and_saves_the_session(self):
        import signal
        for dialect in TOOL_DIALECTS:
            for mode in (["--json", "--prompt", "hi"], ["run", "--auto", "hi"]):
                with self.subTest(provider=dialect.name, mode=mode[0]):
                    run = Run(self, dialect, [dialect.tool_call("read", json.dumps({"path": "a.txt"}))], mode,
                              hooks="sh -c 'echo $$ > hook.pid; exec sleep 30'")
                    pid_file = os.path.join(run.work, "hook.pid")
                    wait_for_file(pid_file)
                    time.sleep(0.1)
                    with open(pid_file) as f:
                        pid = int(f.read().strip() or 0)
                    self.assertTrue(pid and alive(pid))
                    run.proc.send_signal(signal.SIGINT)
                    time.sleep(0.2)
                    if run.proc.poll() is None:
                        run.proc.send_signal(signal.SIGINT)
                    out, err = run.proc.communicate(timeout=10)
                    # The first press already ends the hook and the turn, so
                    # the program may have left before the second one (0);
                    # a second press that finds it running ends it with 130.
                    self.assertIn(run.proc.returncode, (0, 130), err.decode())
                    deadline = time.monotonic() + 5
                    while alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(alive(pid), "the hook's process outlived vek")
                    sessions = run.sessions()
                    self.assertEqual(len(sessions), 1)
                    self.assertEqual(sessions[0]["messages"][0]["role"], "user")
                    self.assertEqual(len(run.server.requests), 1)
                    if mode[0] == "run":
                        stones = os.listdir(os.path.join(run.home, ".vek", "runs"))
                        self.assertEqual(len(stones), 1)
                        if run.proc.returncode == 130:
                            with open(os.path.join(run.home, ".vek", "runs", stones[0]), "rb") as f:
                                self.assertEqual(tomllib.load(f)["status"], "error")


class ClosedOutput(unittest.TestCase):
    """A reader that goes away ends the turn; SIGPIPE never kills vek."""

    def test_closed_standard_output(self):
        for dialect in DIALECTS:
            for mode in (["--json", "--prompt", "hi"], ["run", "--auto", "hi"], ["--prompt", "hi"]):
                with self.subTest(provider=dialect.name, mode=" ".join(mode[:2])):
                    pieces = dialect.opening("first") + dialect.opening("more")[-1:] * 400
                    run = Run(self, dialect, [streaming(pieces, every=0.02)], mode)
                    run.read_until("first")
                    run.proc.stdout.close()
                    err = run.proc.stderr.read().decode()
                    run.proc.wait(timeout=20)
                    self.assertEqual(run.proc.returncode, 1, err)
                    self.assertIn("standard output", err)
                    sessions = run.sessions()
                    self.assertEqual(len(sessions), 1)
                    self.assertEqual(sessions[0]["messages"][0]["role"], "user")
                    if mode[0] == "run":
                        runs = os.path.join(run.home, ".vek", "runs")
                        stones = os.listdir(runs)
                        self.assertEqual(len(stones), 1)
                        with open(os.path.join(runs, stones[0]), "rb") as f:
                            doc = tomllib.load(f)
                        self.assertEqual((doc["status"], doc["exit_code"]), ("error", 1))


class OutputStreams(unittest.TestCase):
    """What reaches standard output in each mode."""

    def test_failed_json_turn_ends_with_error_and_done(self):
        for dialect in DIALECTS:
            for code in (401, 400):
                with self.subTest(provider=dialect.name, status=code):
                    run = Run(self, dialect, [status(code)], ["--json", "--prompt", "hi"])
                    out, err = run.proc.communicate(timeout=20)
                    self.assertEqual(run.proc.returncode, 1, err.decode())
                    events = [json.loads(line) for line in out.decode().splitlines()]
                    self.assertEqual([e["type"] for e in events[-2:]], ["error", "done"], out.decode())
                    self.assertIn(str(code), events[-2]["content"])
                    self.assertEqual(len(run.server.requests), 1)

    def test_line_mode_into_a_pipe_draws_no_spinner(self):
        for dialect in DIALECTS:
            with self.subTest(provider=dialect.name):
                run = Run(self, dialect, [streaming(dialect.text("Hel", "lo"), every=0.06)], ["--prompt", "hi"])
                out, err = run.proc.communicate(timeout=20)
                self.assertEqual(run.proc.returncode, 0, err.decode())
                text = out.decode()
                self.assertIn("Hello", text)
                for spinner in ("\x1b[1G\x1b[2K", "Waiting…", "Decoding…"):
                    self.assertNotIn(spinner, text)

    def test_tool_input_that_is_not_an_object(self):
        cases = [("array", "[1,2]"), ("string", '"x"'), ("not JSON", "{bad"), ("number", "7")]
        for dialect in TOOL_DIALECTS:
            for label, args in cases:
                with self.subTest(provider=dialect.name, input=label):
                    run = Run(self, dialect, [dialect.tool_call("read", args), dialect.text("ok")],
                              ["--json", "--prompt", "hi"])
                    out, err = run.proc.communicate(timeout=20)
                    self.assertEqual(run.proc.returncode, 0, err.decode())
                    self.assertEqual(len(run.server.requests), 2, out.decode())
                    result = next(json.loads(l) for l in out.decode().splitlines() if '"tool_result"' in l)
                    self.assertTrue(result["is_error"])
                    # The Anthropic client reads arguments that are not JSON
                    # as an empty object, which the tool itself refuses.
                    readable = "missing 'path'" if dialect is ANTHROPIC and label == "not JSON" else "must be a JSON object"
                    self.assertIn(readable, result["tool_output"])
                    messages = run.server.requests[1]["messages"]
                    if dialect is not ANTHROPIC:
                        call = next(m for m in messages if m.get("tool_calls"))["tool_calls"][0]
                        self.assertIsInstance(json.loads(call["function"]["arguments"]), dict)
                        back = next(m for m in messages if m.get("role") == "tool")["content"]
                    else:
                        blocks = [b for m in messages if isinstance(m["content"], list) for b in m["content"]]
                        use = next(b for b in blocks if b["type"] == "tool_use")
                        self.assertIsInstance(use["input"], dict)
                        back = json.dumps(next(b for b in blocks if b["type"] == "tool_result"))
                    self.assertIn(readable, back)


if __name__ == "__main__":
    unittest.main()
