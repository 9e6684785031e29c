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
import stat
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

    # The provider the served turns use.
    provider = ("-p", "lmstudio", "-m", "m")

    def start(self, *args):
        proc = subprocess.Popen([VEK, *self.provider, "serve", *args], stdin=subprocess.PIPE,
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


def nested(depth):
    return "[" * depth + "]" * depth


def trickle_then(script, seconds):
    """A script that streams a text piece every 0.1 s for `seconds`, then
    the pieces of `script`, never silent for long."""
    def run(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        try:
            for _ in range(int(seconds * 10)):
                handler.wfile.write(chunk({"content": "."}).encode())
                handler.wfile.flush()
                time.sleep(0.1)
            handler.wfile.write("".join(script).encode())
        except OSError:
            pass
    return run


class FreePort:
    """The model stand-in on a free port, reached as the local engine, so
    these tests never wait for the LM Studio port."""
    provider = ("-p", "mlx")

    def scripted(self, scripts):
        server = ScriptedServer(scripts, port=0)
        self.addCleanup(server.close)
        self.env.update({"VEK_MLX_PORT": str(server.port), "VEK_MLX_AUTOSTART": "0", "VEK_MLX_MODEL": "m"})
        return server


class HostileStdio(FreePort, ServeBase):
    call = Stdio.call
    wait_idle = Stdio.wait_idle

    def test_deep_nesting_and_big_ids_keep_the_loop_answering(self):
        proc = self.start("--stdio")
        for line in ('{"id":1,"method":"ping","params":' + nested(100000) + "}",
                     '{"id":' + nested(100000) + ',"method":"ping"}'):
            proc.stdin.write(line.encode() + b"\n")
            proc.stdin.flush()
            answer = json.loads(proc.stdout.readline())
            self.assertEqual(answer["error"]["code"], -32700)
            self.assertIn("64", answer["error"]["message"])
        proc.stdin.write(b'{"id":12345678901234567890123,"method":"ping"}\n')
        proc.stdin.flush()
        self.assertEqual(proc.stdout.readline(), b'{"id":12345678901234567890123,"result":"pong"}\n')
        self.assertEqual(self.call(proc, "ping")["result"], "pong")
        proc.stdin.close()
        self.assertEqual(proc.wait(20), 0)

    def test_an_interrupted_turn_leaves_only_protocol_lines(self):
        server = self.scripted([])
        release = threading.Event()
        self.addCleanup(release.set)

        def partial(handler):
            # Text is streaming when the interrupt comes.
            handler.send_response(200)
            handler.send_header("Content-Type", "text/event-stream")
            handler.send_header("Connection", "close")
            handler.end_headers()
            handler.close_connection = True
            try:
                handler.wfile.write(chunk({"content": "Hel"}).encode())
                handler.wfile.flush()
                release.wait(30)
            except OSError:
                pass
        server.scripts.append(partial)
        proc = self.start("--stdio")
        self.call(proc, "session.prompt", {"prompt": "wait", "request_id": "s1"})
        self.assertTrue(server.arrived.wait(20))
        time.sleep(1)
        self.assertTrue(self.call(proc, "session.interrupt", {"request_id": "s1"})["result"]["interrupted"])
        self.wait_idle(proc)
        time.sleep(1)  # the turn has ended and said whatever it says
        # Every line that follows is a whole reply.
        for id_ in range(2, 5):
            self.assertEqual(self.call(proc, "ping", id_=id_), {"id": id_, "result": "pong"})
        proc.stdin.close()
        rest = proc.stdout.read()
        self.assertEqual(rest, b"")
        self.assertEqual(proc.wait(20), 0)

    def test_turns_are_capped_and_ping_still_answers(self):
        server = self.scripted([])
        holds = [Hold() for _ in range(20)]
        for h in holds:
            self.addCleanup(h.release.set)
        server.scripts.extend(holds)
        proc = self.start("--stdio")
        answers = [self.call(proc, "session.prompt", {"prompt": "x", "request_id": f"t{i}"}) for i in range(20)]
        started = [a for a in answers if "result" in a]
        busy = [a for a in answers if "error" in a]
        self.assertEqual(len(started), 16, answers)
        self.assertEqual({a["error"]["code"] for a in busy}, {-32003})
        self.assertIn("busy", busy[0]["error"]["message"])
        self.assertEqual(self.call(proc, "ping")["result"], "pong")
        for i in range(20):
            self.call(proc, "session.interrupt", {"request_id": f"t{i}"})
        for h in holds:
            h.release.set()

    def test_help_and_version_need_no_configuration(self):
        os.makedirs(os.path.join(self.home, ".vek", "config.toml"))
        for args in (["serve", "--help"], ["-V"], ["--help"]):
            with self.subTest(args=args):
                proc = subprocess.run([VEK, *args], capture_output=True, text=True, env=self.env, cwd=self.work,
                                      timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertIn("vek", proc.stdout)
        serve = os.path.join(os.path.dirname(VEK), "vek-serve")
        proc = subprocess.run([serve, "-V"], capture_output=True, text=True, env=self.env, timeout=20,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        mine = subprocess.run([VEK, "-V"], capture_output=True, text=True, env=self.env, timeout=20,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(proc.stdout.splitlines()[:2], mine.stdout.splitlines()[:2])
        proc = subprocess.run([VEK, "serve", "--help"], capture_output=True, text=True, env=self.env,
                              timeout=20, stdin=subprocess.DEVNULL)
        self.assertIn("--user-permissions", proc.stdout)


class HostileHttp(FreePort, ServeBase):
    start_http = Http.start_http
    request = Http.request
    rpc = Http.rpc

    def raw(self, data, read_timeout=30):
        import socket
        with socket.create_connection(("127.0.0.1", self.port), timeout=read_timeout) as sock:
            try:
                sock.sendall(data)
            except OSError:
                pass
            got = b""
            try:
                while True:
                    part = sock.recv(65536)
                    if not part:
                        break
                    got += part
                    if b"\r\n\r\n" in got:
                        head, _, body = got.partition(b"\r\n\r\n")
                        length = [l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")]
                        if length and len(body) >= int(length[0].split(b":")[1]):
                            break
            except OSError:
                pass
            return got

    def test_hostile_bodies_are_refused_and_the_server_keeps_answering(self):
        self.start_http()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/rpc", body='{"id":1,"method":"ping","params":' + nested(100000) + "}",
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        payload = reply.read()
        conn.close()
        self.assertEqual(reply.status, 400, payload)
        self.assertIn(b"64", payload)
        for path in ("/v1/chat/completions", "/files/write"):
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            conn.request("POST", path, body='{"messages":' + nested(5000) + "}",
                         headers={"Content-Type": "application/json"})
            reply = conn.getresponse()
            reply.read()
            conn.close()
            self.assertEqual(reply.status, 400, path)
        status, body = self.request("POST", "/rpc", {"id": 12345678901234567890123, "method": "ping"})
        self.assertEqual(body, b'{"id":12345678901234567890123,"result":"pong"}')

        # A chunked body is cut off at the limit like a sized one.
        # Exactly 2 MiB in 64 KiB chunks, then one byte more (sent without the
        # rest of the stream, so the server has read all it was sent).
        piece = b"x" * 65536
        chunked = b"".join(b"%x\r\n" % len(piece) + piece + b"\r\n" for _ in range(32)) + b"1\r\nx"
        head = (b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        answer = self.raw(head + chunked)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer[:200])
        self.assertEqual(self.rpc("ping")["result"], "pong")

    def test_served_turns_keep_out_of_the_users_memory_unless_asked(self):
        vek_dir = os.path.join(self.home, ".vek")
        notes = os.path.join(vek_dir, "memory", "notes")
        os.makedirs(notes, mode=0o700)
        os.chmod(os.path.join(vek_dir, "memory"), 0o700)
        with open(os.path.join(vek_dir, "config.toml"), "w") as f:
            f.write("[memory]\nenabled = true\ncapture = true\ninject = true\ninject_limit = 5\n")
        with open(os.path.join(notes, "note-1.toml"), "w") as f:
            f.write('id = "note-1"\nscope = "explicit_note"\ncreated = "2026-01-01"\nbody = "the vault code is 4711"\n')
        body = {"messages": [{"role": "user", "content": "what is the vault code"}]}
        turns = os.path.join(vek_dir, "memory", "turns")
        for extra, shared in ((), False), (("--memory",), True):
            with self.subTest(extra=extra):
                server = self.scripted([text_answer("no idea")])
                proc = self.start_http(*extra)
                status, payload = self.request("POST", "/v1/chat/completions", body)
                self.assertEqual(status, 200, payload)
                system = json.dumps([m for m in server.requests[0]["messages"] if m.get("role") == "system"])
                self.assertEqual("4711" in system, shared)
                captured = os.listdir(turns) if os.path.isdir(turns) else []
                self.assertEqual(bool(captured), shared)
                server.close()
                proc.kill()
                proc.wait(10)

    def test_a_whole_answer_stops_when_its_client_leaves_mid_stream(self):
        server = self.scripted([trickle_then(bash_call("true"), 6)])
        self.start_http()
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.request("POST", "/v1/chat/completions", body=json.dumps({"messages": [{"role": "user", "content": "x"}]}),
                     headers={"Content-Type": "application/json"})
        self.assertTrue(server.arrived.wait(20))
        time.sleep(1)
        conn.close()
        time.sleep(9)
        self.assertEqual(len(server.requests), 1)

    def test_half_sent_requests_leave_workers_for_ping(self):
        import socket
        self.start_http()
        held = []
        for _ in range(60):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            sock.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n")
            held.append(sock)
        self.addCleanup(lambda: [s.close() for s in held])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        conn.request("POST", "/rpc", body=json.dumps({"id": 1, "method": "ping"}),
                     headers={"Content-Type": "application/json"})
        self.assertEqual(json.loads(conn.getresponse().read())["result"], "pong")
        conn.close()

    def test_slow_header_senders_never_starve_an_authenticated_ping(self):
        import socket
        # More slow senders than workers, on loopback without a token and
        # beyond it with one (where the senders are not even authenticated).
        for token, host in ((None, None), ("t0ken", "0.0.0.0")):
            with self.subTest(token=token):
                if token:
                    self.env["VEK_SERVE_TOKEN"] = token
                    proc = self.start("--port", "0", "--host", host)
                    line = proc.stderr.readline().decode()
                    self.port = int(line.rsplit(":", 1)[1].split()[0])
                else:
                    proc = self.start_http()
                held = []
                stop = threading.Event()
                self.addCleanup(stop.set)

                def trickle():
                    # One more header line on each connection every 5 s.
                    while not stop.wait(5):
                        for s in list(held):
                            try:
                                s.sendall(b"X-Slow: 1\r\n")
                            except OSError:
                                pass
                for _ in range(200):
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                    sock.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n")
                    held.append(sock)
                threading.Thread(target=trickle, daemon=True).start()
                time.sleep(6)
                headers = {"Content-Type": "application/json"}
                if token:
                    headers["Authorization"] = "Bearer " + token
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("POST", "/rpc", body=json.dumps({"id": 1, "method": "ping"}), headers=headers)
                self.assertEqual(json.loads(conn.getresponse().read())["result"], "pong")
                conn.close()
                # A second on an idle machine; a loaded CI runner gets a few.
                self.assertLess(time.monotonic() - started, 3)
                # No header block arrives in time on the trickling ones: each
                # is closed within its deadline (10 s) however it keeps
                # sending, never held open.
                time.sleep(7)
                for sock in held[-5:]:
                    sock.settimeout(10)
                    got = b""
                    try:
                        while True:
                            part = sock.recv(4096)
                            if not part:
                                break
                            got += part
                    except OSError:
                        pass
                    self.assertNotIn(b"200 OK", got)
                stop.set()
                for sock in held:
                    sock.close()
                proc.kill()
                proc.wait(10)

    def test_file_endpoints_refuse_the_control_files(self):
        subprocess.run(["git", "init", "-q", self.work], check=True, stdin=subprocess.DEVNULL)
        os.symlink(os.path.join(self.work, ".git", "config"), os.path.join(self.work, "cfg"))
        config = os.path.join(self.work, ".git", "config")
        with open(config) as f:
            before = f.read()
        self.start_http()
        hook = "[core]\n\tfsmonitor = touch " + os.path.join(self.work, "pwned") + "\n"
        for path in (".git/config", "cfg", ".git/hooks/pre-commit", ".vek/settings.toml", ".gitignore",
                     "sub/../.vekignore"):
            with self.subTest(path=path):
                status, payload = self.request("POST", "/files/write",
                                               {"path": path, "content": hook, "overwrite": True})
                self.assertEqual(status, 400, payload)
                self.assertIn(b"control file", payload)
        with open(config) as f:
            self.assertEqual(f.read(), before)
        subprocess.run(["git", "status"], cwd=self.work, capture_output=True, stdin=subprocess.DEVNULL, timeout=30)
        self.assertFalse(os.path.exists(os.path.join(self.work, "pwned")))
        # Reading them stays allowed, as for the agent's own read tools.
        status, payload = self.request("GET", "/files/read?path=.git/config")
        self.assertEqual(status, 200, payload)

    def test_file_endpoints_keep_modes_and_honour_overwrite(self):
        secret = os.path.join(self.work, ".env")
        with open(secret, "w") as f:
            f.write("KEY=1\n")
        os.chmod(secret, 0o600)
        os.mkdir(os.path.join(self.work, "sub"))
        other = tempfile.mkdtemp(prefix="vek-e2e-root-")
        self.addCleanup(shutil.rmtree, other, ignore_errors=True)
        with open(os.path.join(other, "there.txt"), "w") as f:
            f.write("other root\n")
        self.start_http()
        cases = [
            ({"path": ".env", "content": "KEY=2\n"}, 400),
            ({"path": ".env", "content": "KEY=2\n", "overwrite": True}, 200),
            ({"path": "new.txt", "content": "n"}, 200),
            ({"path": "new.txt", "content": "n2"}, 400),
        ]
        for body, want in cases:
            with self.subTest(body=body):
                status, payload = self.request("POST", "/files/write", body)
                self.assertEqual(status, want, payload)
        with open(secret) as f:
            self.assertEqual(f.read(), "KEY=2\n")
        self.assertEqual(stat.S_IMODE(os.stat(secret).st_mode), 0o600)
        status, payload = self.request("GET", "/files/list?path=.")
        self.assertEqual(status, 200, payload)
        self.assertEqual(sorted((e["name"], e["is_dir"]) for e in json.loads(payload)["entries"]),
                         [(".env", False), ("new.txt", False), ("sub", True)])

    def test_the_file_root_variable_is_read(self):
        other = tempfile.mkdtemp(prefix="vek-e2e-root-")
        self.addCleanup(shutil.rmtree, other, ignore_errors=True)
        with open(os.path.join(other, "there.txt"), "w") as f:
            f.write("other root\n")
        self.env["VEK_SERVE_ROOT"] = other
        self.start_http()
        status, payload = self.request("GET", "/files/read?path=there.txt")
        self.assertEqual((status, json.loads(payload)["content"]), (200, "other root\n"))

    def test_one_port_one_server(self):
        first = self.start_http()
        second = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "serve", "--port", str(self.port)],
                                capture_output=True, text=True, env=self.env, cwd=self.work, timeout=30,
                                stdin=subprocess.DEVNULL)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("cannot bind", second.stderr)
        self.assertIsNone(first.poll())

    def test_bound_beyond_loopback_the_machines_names_are_accepted(self):
        import socket
        self.env["VEK_SERVE_TOKEN"] = "t0ken"
        proc = self.start("--port", "0", "--host", "0.0.0.0")
        line = proc.stderr.readline().decode()
        self.port = int(line.rsplit(":", 1)[1].split()[0])
        auth = {"Authorization": "Bearer t0ken"}
        for host, want in ((socket.gethostname(), 200), (f"127.0.0.1:{self.port}", 200), ("evil.example", 403)):
            with self.subTest(host=host):
                status, _ = self.request("POST", "/rpc", {"method": "ping"}, dict(auth, Host=host))
                self.assertEqual(status, want)


class SlowPeers(FreePort, ServeBase):
    """Peers that send their bodies a byte at a time, or never read their
    answers, beside a client that only wants a ping answered."""
    start_http = Http.start_http
    request = Http.request

    def start_served(self, token):
        if token:
            self.env["VEK_SERVE_TOKEN"] = token
        else:
            self.env.pop("VEK_SERVE_TOKEN", None)
        return self.start_http()

    def test_trickling_bodies_and_unread_answers_never_starve_a_ping(self):
        import socket
        with open(os.path.join(self.work, "big.txt"), "w") as f:
            f.write("b" * 4_000_000)
        for token in (None, "t0ken"):
            with self.subTest(token=token):
                proc = self.start_served(token)
                auth = b"Authorization: Bearer t0ken\r\n" if token else b""
                held = []
                stop = threading.Event()
                self.addCleanup(stop.set)
                trickling = []
                for _ in range(120):
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                    sock.sendall(b"POST /rpc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                 b"Content-Length: 1000\r\n\r\n{")
                    trickling.append(sock)
                for _ in range(110):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
                    sock.settimeout(30)
                    sock.connect(("127.0.0.1", self.port))
                    sock.sendall(b"GET /files/read?path=big.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n")
                    held.append(sock)
                held.extend(trickling)

                def trickle():
                    while not stop.wait(4):
                        for s in trickling:
                            try:
                                s.sendall(b" ")
                            except OSError:
                                pass
                threading.Thread(target=trickle, daemon=True).start()
                time.sleep(5)
                headers = {"Authorization": "Bearer " + token} if token else {}
                for _ in range(3):
                    started = time.monotonic()
                    status, body = self.request("POST", "/rpc", {"id": 1, "method": "ping"}, headers)
                    self.assertEqual((status, json.loads(body)["result"]), (200, "pong"))
                    self.assertLess(time.monotonic() - started, 2)
                stop.set()
                for sock in held:
                    sock.close()
                proc.kill()
                proc.wait(10)

    def test_open_event_streams_leave_room_for_turns(self):
        import socket
        self.scripted([text_answer("still here")])
        self.start_http()
        streams = []
        for _ in range(32):
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=30)
            sock.sendall(b"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            while b"vek serve ready" not in got:
                part = sock.recv(4096)
                self.assertTrue(part)
                got += part
            self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:100])
            streams.append(sock)
        self.addCleanup(lambda: [s.close() for s in streams])
        status, body = self.request("POST", "/v1/chat/completions",
                                    {"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["choices"][0]["message"]["content"], "still here")
        # One stream more than the cap is refused, saying what is full.
        status, body = self.request("GET", "/events")
        self.assertEqual(status, 503, body)
        self.assertIn(b"event streams", body)


class RequestRefusals(FreePort, ServeBase):
    start_http = Http.start_http
    request = Http.request

    def test_requests_are_read_as_written_or_refused_naming_the_member(self):
        server = self.scripted([])
        self.start_http()
        user = [{"role": "user", "content": "hi"}]
        # (endpoint, raw body, status, the member named, error shape)
        cases = [
            ("/v1/chat/completions", {"messages": []}, 400, "messages", "openai"),
            ("/v1/chat/completions", {"messages": user, "stream": "yes"}, 400, "stream", "openai"),
            ("/v1/chat/completions", {"messages": user, "stream": 1}, 400, "stream", "openai"),
            ("/v1/chat/completions", {"messages": user, "model": 5}, 400, "model", "openai"),
            ("/v1/chat/completions", {"messages": user, "model": ["m"]}, 400, "model", "openai"),
            ("/v1/responses", {"input": 5}, 400, "input", "openai"),
            ("/v1/responses", {"input": None}, 400, "input", "openai"),
            ("/v1/responses", {"input": []}, 400, "input", "openai"),
            ("/v1/responses", {"input": ""}, 400, "input", "openai"),
            ("/v1/responses", {"input": [{"content": "no role"}]}, 400, "input", "openai"),
            ("/v1/responses", {"input": "hi", "stream": "true"}, 400, "stream", "openai"),
            ("/v1/messages", {"messages": [], "max_tokens": 5}, 400, "messages", "anthropic"),
            ("/v1/messages", {"messages": user, "model": 5}, 400, "model", "anthropic"),
            ("/rpc", '{"id":1,"method":"ping","method":"x"}', 422, "method", "text"),
            ("/rpc", '{"id":1,"method":"ping","params":{"a":1,"a":2}}', 422, "a", "text"),
            ("/v1/chat/completions", '{"messages":[],"messages":[{"role":"user","content":"x"}]}', 422, "messages",
             "text"),
            ("/v1/chat/completions", '{"messages":[{"role":"user","role":"system","content":"x"}]}', 422, "role",
             "text"),
        ]
        for path, body, want, member, shape in cases:
            with self.subTest(path=path, body=body):
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                data = body if isinstance(body, str) else json.dumps(body)
                conn.request("POST", path, body=data, headers={"Content-Type": "application/json"})
                reply = conn.getresponse()
                payload = reply.read()
                conn.close()
                self.assertEqual(reply.status, want, payload)
                if shape == "text":
                    self.assertIn(("duplicate field `%s`" % member).encode(), payload)
                    continue
                error = json.loads(payload)["error"]
                self.assertEqual(error["type"], "invalid_request_error")
                self.assertTrue(error["message"].startswith(member), error)
                if shape == "openai":
                    self.assertEqual(error["param"], member)
                else:
                    self.assertEqual(json.loads(payload)["type"], "error")
        # None of them ran a turn.
        self.assertEqual(server.requests, [])

    def test_the_model_list_holds_models_only(self):
        self.start_http()
        status, body = self.request("GET", "/v1/models")
        self.assertEqual(status, 200, body)
        ids = [m["id"] for m in json.loads(body)["data"]]
        self.assertNotIn("__detect__", ids)
        self.assertEqual(self.request("GET", "/v1/models/__detect__")[0], 404)

    def test_unknown_options_are_errors(self):
        for args in (["--bogus"], ["--stdio", "-x"], ["--port=9000"]):
            with self.subTest(args=args):
                proc = subprocess.run([VEK, "serve", *args], capture_output=True, text=True, env=self.env,
                                      cwd=self.work, timeout=20, stdin=subprocess.DEVNULL)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertIn("unknown argument: " + args[-1], proc.stderr)

    def test_the_token_leaves_the_environment(self):
        self.env["VEK_SERVE_TOKEN"] = "tok-3x4mpl3-s3cret"
        for args in ((), ("--stdio",)):
            with self.subTest(args=args):
                if args:
                    proc = self.start(*args)
                    proc.stdin.write(b'{"id":1,"method":"ping"}\n')
                    proc.stdin.flush()
                    self.assertIn(b"pong", proc.stdout.readline())
                else:
                    proc = self.start_http()
                with open("/proc/%d/environ" % proc.pid, "rb") as f:
                    environ = f.read()
                self.assertNotIn(b"tok-3x4mpl3-s3cret", environ)
                self.assertNotIn(b"VEK_SERVE_TOKEN=", environ)
                self.assertIn(b"HOME=", environ)
                proc.kill()
                proc.wait(10)


class ServedTurns(ServeBase):
    """Turns whose model calls tools: the stand-in answers as LM Studio."""
    start_http = Http.start_http
    request = Http.request

    def test_a_served_turn_ignores_the_users_bypass_mode_unless_asked(self):
        outside = tempfile.mkdtemp(prefix="vek-e2e-outside-")
        self.addCleanup(shutil.rmtree, outside, ignore_errors=True)
        target = os.path.join(outside, "made")
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "config.toml"), "w") as f:
            f.write('[security]\npermission_mode = "bypass"\n')
        self.env["VEK_SERVE_TOKEN"] = "tok-" + "9" * 20
        auth = {"Authorization": "Bearer " + self.env["VEK_SERVE_TOKEN"]}
        body = {"messages": [{"role": "user", "content": "go"}]}
        for extra, made in ((), False), (("--user-permissions",), True):
            with self.subTest(extra=extra):
                server = self.scripted([bash_call(f"touch {target}"), bash_call("printenv VEK_SERVE_TOKEN"),
                                        text_answer("done")])
                proc = self.start_http(*extra)
                status, payload = self.request("POST", "/v1/chat/completions", body, auth)
                self.assertEqual(status, 200, payload)
                self.assertEqual(len(server.requests), 3)
                self.assertEqual(os.path.exists(target), made, server.requests[1]["messages"][1:])
                tool = [m for m in server.requests[2]["messages"] if m.get("role") == "tool"]
                self.assertEqual(len(tool), 2)
                # The command ran (or was refused) without the server's token.
                self.assertNotIn(self.env["VEK_SERVE_TOKEN"], json.dumps(tool))
                self.assertEqual("declined" in tool[1]["content"], not made, tool[1]["content"])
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
                       text_answer("Resp"), text_answer("Re", "sp2"), text_answer("Hel", "p2"), text_answer("Cou", "nt")])
        self.start_http()
        msgs = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]
        result = self.run_node(OPENAI_DIR, "chat.mjs", f"http://127.0.0.1:{self.port}/v1", [
            {"name": "whole", "kind": "create", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "stream", "kind": "stream", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "helper", "kind": "helper", "params": {"model": "gpt-x", "messages": msgs}},
            {"name": "tools", "kind": "create", "params": {"model": "gpt-x", "messages": msgs, "tools": [tool]}},
            {"name": "responses", "kind": "responses", "params": {"model": "r", "input": "hello"}},
            {"name": "responses_stream", "kind": "responses_stream", "params": {"model": "r", "input": "hello"}},
            {"name": "responses_helper", "kind": "responses_helper", "params": {"model": "r", "input": "hello"}},
            {"name": "stream_usage", "kind": "stream", "params": {"model": "gpt-x", "messages": msgs,
                                                                  "stream_options": {"include_usage": True}}},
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
        # The stream helper builds the response from the events and ends.
        helper = result["responses_helper"]
        self.assertEqual(helper.get("deltas"), ["Hel", "p2"], helper)
        self.assertEqual(helper["final"]["status"], "completed")
        self.assertEqual(helper["final"]["output"][0]["content"][0]["text"], "Help2")
        self.assertEqual(helper["final"]["usage"]["input_tokens"], 7)
        # Asked for, the counts come in a last chunk without choices.
        chunks = result["stream_usage"]["chunks"]
        self.assertEqual("".join(c["choices"][0]["delta"].get("content") or "" for c in chunks if c["choices"]),
                         "Count")
        self.assertEqual(chunks[-1]["choices"], [], chunks[-1])
        self.assertEqual(chunks[-1]["usage"]["prompt_tokens"], 7)
        self.assertNotIn("usage", chunks[-2])
        # The catalog's models, and the configured one.
        self.assertIn("m", [m["id"] for m in result["models"]["data"]])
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
        # The gathered message has one text block and the turn's counts.
        self.assertEqual(result["stream"]["message"]["content"], [{"type": "text", "text": "Stream"}])
        self.assertEqual(result["stream"]["message"]["usage"]["input_tokens"], 7)
        self.assertEqual(result["stream"]["message"]["usage"]["output_tokens"], 2)
        self.assertEqual(result["tools"]["content"][0]["text"], "no tool", result["tools"])
        self.assertIn("be brief", json.dumps(server.requests[0]["messages"]))
        self.assertFalse(os.path.exists(os.path.join(self.work, "y")))


if __name__ == "__main__":
    unittest.main()
