#!/usr/bin/python3
"""varnix-server end to end: start-up, status and model routes, request
guard, and chat completions on a tiny Llama model folder."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN = os.environ.get("VARNIX_BIN", "")
MODEL_NAME = "llama_f32_gqa_bias"

_fixture_dir = None


def fixture_root():
    """Builds the tiny model folders once per run."""
    global _fixture_dir
    if _fixture_dir is None:
        _fixture_dir = tempfile.mkdtemp(prefix="varnix_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_llama.py", _fixture_dir],
                       check=True, stdout=subprocess.DEVNULL)
        folder = os.path.join(_fixture_dir, MODEL_NAME)
        with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
    return _fixture_dir


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One varnix-server process with its output collected in files."""

    def __init__(self, args, env=None, port=None):
        self.args = args
        self.fixed_port = port
        self.port = port or free_port()
        self.dir = tempfile.mkdtemp(prefix="varnix_run_")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self.full_env = dict(os.environ)
        self.full_env.update(env or {})
        self.launch()

    def launch(self):
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            port_args = [] if self.fixed_port else ["--port", str(self.port)]
            self.proc = subprocess.Popen([BIN] + self.args + port_args, stdout=out, stderr=err, env=self.full_env)

    def owns_port(self):
        """Whether this process holds the listening socket of its port: a
        free port picked here may be taken by another test's server before
        this one binds it, and that server must not be mistaken for ours."""
        inodes = set()
        with open("/proc/net/tcp") as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == self.port:
                    inodes.add(fields[9])
        try:
            fds = os.listdir(f"/proc/{self.proc.pid}/fd")
        except OSError:
            return False
        for fd in fds:
            try:
                link = os.readlink(f"/proc/{self.proc.pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:[") and link[8:-1] in inodes:
                return True
        return False

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            hdrs = {}
            if body is not None:
                hdrs["Content-Type"] = "application/json"
            hdrs.update(headers or {})
            data = body if isinstance(body, (bytes, str)) or body is None else json.dumps(body)
            conn.request(method, path, body=data, headers=hdrs)
            resp = conn.getresponse()
            return resp.status, resp.getheader("Content-Type", ""), resp.read().decode("utf-8")
        finally:
            conn.close()

    def wait_listening(self):
        relaunched = 0
        for _ in range(600):
            if self.proc.poll() is not None:
                # Another process took the port picked for this server
                # between the pick and the bind: pick again.
                if not self.fixed_port and relaunched < 3 and "failed to bind" in self.stderr():
                    relaunched += 1
                    self.port = free_port()
                    self.launch()
                    continue
                raise AssertionError("server exited: " + self.stderr())
            if self.owns_port():
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise AssertionError("server never listened")

    def wait_state(self, wanted):
        self.wait_listening()
        for _ in range(1200):
            status, _, body = self.request("GET", "/health")
            if json.loads(body)["status"] == wanted:
                return
            time.sleep(0.05)
        raise AssertionError("never reached " + wanted)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def run_cli(args):
    return subprocess.run([BIN] + args, capture_output=True, text=True, timeout=30)


class CommandLineTest(unittest.TestCase):
    def test_refusals(self):
        usage = "Usage: varnix-server [--host HOST] [--port PORT] [--model MODEL] [--config PATH]\n"
        cases = [
            (["--version"], "Unknown argument: --version\n"),
            (["--help"], "Unknown argument: --help\n"),
            (["--model"], "Unknown argument: --model\n"),
            ([], "Error: --model is required\n"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                r = run_cli(args)
                self.assertEqual(r.returncode, 1)
                self.assertTrue(r.stderr.startswith(first + usage), r.stderr)
                self.assertEqual(r.stdout, "")

    def test_ports_and_hosts(self):
        model = os.path.join(fixture_root(), MODEL_NAME)
        for port, message in [("70000", "--port: 70000 is outside the ports 1 to 65535"),
                              ("0", "--port: 0 is outside the ports 1 to 65535"),
                              ("abc", "--port: 'abc' is not a port number (1 to 65535)")]:
            with self.subTest(port=port):
                r = run_cli(["--model", model, "--port", port])
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "varnix-server: " + message + "\n")
                self.assertEqual(r.stdout, "")
        # An address of the documentation range, never this machine's: the
        # warning comes before the bind, which then fails.
        r = run_cli(["--model", model, "--host", "192.0.2.1", "--port", str(free_port())])
        self.assertEqual(r.returncode, 1)
        self.assertIn("warning: --host 192.0.2.1 listens beyond this machine", r.stderr)
        self.assertIn("failed to bind 192.0.2.1", r.stderr)


NOT_LOADED = {"error": {"message": "model not loaded", "type": "server_error", "param": None,
                        "code": "model_not_loaded"}}


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.stop()

    def start(self, model=None, extra=None, env=None):
        model = model or os.path.join(fixture_root(), MODEL_NAME)
        s = Server(["--model", model] + (extra or []), env)
        self.servers.append(s)
        return s

    def test_banner_load_and_status_routes(self):
        s = self.start()
        s.wait_state("ready")
        out = s.stdout()
        for line in ["varnix-server\n", "  model:   ", "  host:    127.0.0.1\n", "  port:    %d\n" % s.port,
                     "  ANE:     unavailable, Metal GPU fallback\n", "  Listening...\n",
                     "varnix-server binding 127.0.0.1:%d (model loading in background)\n" % s.port,
                     "Loading config from ", "  arch=LlamaForCausalLM layers=2 hidden=64 quant=0bit\n",
                     "Loading weights...", " tensors loaded\n", "Loading tokenizer...", "  eos_id=257 eos_token=</s>\n",
                     "  tokenizer validated: max_id=257 < vocab_rows=258\n", "  generation_prompt: ",
                     "Warming up Metal kernels...\n", "  done.\n"]:
            self.assertIn(line, out)
        status, ctype, body = s.request("GET", "/health")
        self.assertEqual((status, ctype), (200, "application/json"))
        self.assertEqual(json.loads(body), {"status": "ready", "model": MODEL_NAME})
        status, _, body = s.request("GET", "/metrics")
        m = json.loads(body)
        self.assertEqual((status, m["queue_depth"], m["active"], m["capacity"], m["slots_free"]), (200, 0, 0, 1, 1))
        self.assertIn("cache", m)
        self.assertIn("draft", m)
        status, _, body = s.request("GET", "/capability")
        self.assertEqual(json.loads(body), {"model": MODEL_NAME, "state": "ready", "arch": "LlamaForCausalLM",
                                            "model_type": "llama", "context": 32768, "quant_bits": 0, "tools": True})
        status, _, body = s.request("GET", "/v0/survey")
        self.assertEqual(json.loads(body)["device"], "cpu")
        status, _, body = s.request("GET", "/v1/models")
        self.assertEqual((status, json.loads(body)),
                         (200, {"object": "list", "data": [{"id": MODEL_NAME, "object": "model"}]}))
        status, _, body = s.request("GET", "/api/v1/models")
        self.assertEqual(json.loads(body)["loaded_instances"], [{"id": MODEL_NAME, "state": "loaded", "generation": 1}])

    def test_config_file_fills_in_model_and_port(self):
        port = free_port()
        folder = tempfile.mkdtemp(prefix="varnix_cfg_")
        self.addCleanup(shutil.rmtree, folder, True)
        cfg = os.path.join(folder, "server.conf")
        model = os.path.join(fixture_root(), MODEL_NAME)
        with open(cfg, "w") as f:
            f.write("# local engine\n[server]\nport = %d # inline comment\nmodel = \"%s\"\n" % (port, model))
        # No --port: the file's port replaces the built-in default.
        s = Server(["--config", cfg], port=port)
        self.servers.append(s)
        s.wait_state("ready")
        self.assertIn("  port:    %d\n" % port, s.stdout())
        self.assertIn("  model:   %s\n" % model, s.stdout())

    def test_failed_load_is_reported(self):
        broken = tempfile.mkdtemp(prefix="varnix_broken_")
        self.addCleanup(shutil.rmtree, broken, True)
        s = self.start(model=broken)
        s.wait_state("error")
        self.assertIn("[worker] initial load FAILED: ", s.stderr())
        status, _, body = s.request("GET", "/v1/models")
        reply = json.loads(body)
        self.assertEqual((status, reply["error"]["message"], reply["state"]), (503, "model not loaded", "error"))
        self.assertTrue(reply["reason"])
        status, _, body = s.request("POST", "/v1/chat/completions",
                                    {"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual((status, json.loads(body)), (503, dict(NOT_LOADED, state="error")))

    def with_template(self, template):
        """A copy of the tiny model whose tokenizer_config.json carries `template`."""
        folder = tempfile.mkdtemp(prefix="varnix_template_")
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(fixture_root(), MODEL_NAME)
        for name in os.listdir(source):
            shutil.copy(os.path.join(source, name), folder)
        with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>", "chat_template": template}, f)
        return folder

    def test_model_template_renders_prompts_or_stops_the_load(self):
        s = self.start(model=self.with_template("{% for m in messages %}{% include 'turn.jinja' %}{% endfor %}"))
        s.wait_state("error")
        self.assertIn("initial load FAILED: chat template uses the 'include' statement", s.stderr())

        s = self.start(model=self.with_template(
            "{{ bos_token }}{% for m in messages %}{% if m.role == 'boom' %}{{ raise_exception('roles must alternate') }}"
            "{% endif %}<{{ m.role }}>{{ m.content }}{{ eos_token }}{% endfor %}<assistant>"))
        s.wait_state("ready")
        self.assertIn("  chat_template: the model's own\n", s.stdout())
        counts = []
        for text in ["   x", "x"]:
            status, _, body = s.request("POST", "/v1/chat/completions",
                                        chat_body(messages=[{"role": "user", "content": text}], max_tokens=1))
            self.assertEqual(status, 200, body)
            counts.append(json.loads(body)["usage"]["prompt_tokens"])
        self.assertGreater(counts[0], counts[1])  # the leading spaces reach the model
        status, _, body = s.request("POST", "/v1/chat/completions",
                                    chat_body(messages=[{"role": "boom", "content": "x"}], max_tokens=1))
        self.assertNotEqual(status, 200)
        # The template refused what the request sent: the client's error.
        self.assertEqual(status, 400, body)
        self.assertIn("roles must alternate", json.loads(body)["error"]["message"])

    def test_template_that_cannot_render_stops_the_load(self):
        s = self.start(model=self.with_template(
            "{{ bos_token }}\n{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}"
            "{% for m in messages %}{{ m.content }}"
            "{% endfor %}"))
        s.wait_state("error")
        self.assertIn("initial load FAILED: chat template cannot render a conversation of one user message: "
                      "template rendering took too many steps (at line 2, in the for statement)", s.stderr())

    def test_templates_that_grow_a_long_message_stay_small(self):
        """Filters and operators that would build a value the square of a
        100,000-character message long are refused before building it; a
        template that only doubles its lines answers."""
        long_text = ("word " * 20000)[:-1] + "\n"
        cases = [
            ("replace at every character", "{{ m.content | replace('', m.content) }}", "too large"),
            ("replace each letter by the message", "{{ m.content.replace('o', m.content) }}", "too large"),
            ("join by the message", "{{ m.content | list | join(m.content) }}", "too large"),
            ("the message joining its letters", "{{ m.content.join(m.content | list) }}", "too large"),
            ("the message as tojson's separator",
             "{{ (m.content | list) | tojson(separators=(m.content, ':')) }}", "too large"),
            ("the message as tojson's indent", "{{ [m.content | list] | tojson(indent=m.content) }}", "too large"),
            ("doubled line breaks", "{{ m.content | replace('\\n', '\\n\\n') | length }}", None),
        ]
        for name, turn, refusal in cases:
            with self.subTest(name):
                s = self.start(model=self.with_template(
                    "{{ bos_token }}{% for m in messages %}<{{ m.role }}>" + turn + "{% endfor %}<assistant>"))
                s.wait_state("ready")
                status, _, body = s.request("POST", "/v1/chat/completions", chat_body(
                    messages=[{"role": "user", "content": long_text}], max_tokens=1))
                with open("/proc/%d/status" % s.proc.pid) as f:
                    peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
                s.stop()
                if refusal:
                    self.assertEqual(status, 400, body)
                    error = json.loads(body)["error"]
                    self.assertIn("the model's chat template refused the messages", error["message"])
                    self.assertIn(refusal, error["message"])
                else:
                    self.assertEqual(status, 200, body)
                self.assertLess(peak_kb, 100 << 10, "peak memory %d KiB" % peak_kb)

    def test_large_requests_are_refused_before_their_work(self):
        """Bodies near the size limit are refused before they are tokenized
        or while the memory that requests hold is spent, never by taking the
        machine's memory; an embeddings input far beyond the context is
        refused at once."""
        s = self.start(env={"VNXM_EMBEDDINGS": "1"})
        s.wait_state("ready")
        big = json.dumps(chat_body(messages=[{"role": "user", "content": "x" * (31 << 20)}], max_tokens=1))
        results = []

        def send():
            started = time.monotonic()
            status, _, body = s.request("POST", "/v1/chat/completions", big)
            results.append((status, body, time.monotonic() - started))

        threads = [threading.Thread(target=send) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for status, body, took in results:
            self.assertIn(status, (400, 503), body[:300])
            self.assertLess(took, 20, body[:300])
        self.assertTrue(any("so at least" in json.loads(body)["error"]["message"] for _, body, _ in results),
                        [b[:200] for _, b, _ in results])
        with open("/proc/%d/status" % s.proc.pid) as f:
            peak_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        self.assertLess(peak_kb, 500 << 10, "peak memory %d KiB" % peak_kb)

        started = time.monotonic()
        status, _, body = s.request("POST", "/v1/embeddings", {"input": "a " * 1000000})
        self.assertEqual(status, 400, body)
        self.assertLess(time.monotonic() - started, 5)
        error = json.loads(body)["error"]
        self.assertIn("item 1 is at least", error["message"])
        self.assertEqual(error["param"], "input")
        started = time.monotonic()
        status, _, body = s.request("POST", "/v1/embeddings", {"input": [7] * 1000000})
        self.assertEqual(status, 400, body)
        self.assertLess(time.monotonic() - started, 5)
        status, _, body = s.request("POST", "/v1/embeddings", {"input": [7] * 100000})
        self.assertEqual(status, 400, body)
        self.assertIn("item 1 is 100000 tokens, but the model's context holds", json.loads(body)["error"]["message"])
        status, _, body = s.request("POST", "/v1/embeddings", {"input": "hello"})
        self.assertEqual(status, 200, body)

    def test_requests_while_the_model_loads(self):
        # A config.json that is a pipe holds the load until someone writes it.
        folder = tempfile.mkdtemp(prefix="varnix_slow_")
        self.addCleanup(shutil.rmtree, folder, True)
        os.mkfifo(os.path.join(folder, "config.json"))
        s = self.start(model=folder, env={"VNXM_RELOAD": "1", "VNXM_EMBEDDINGS": "1"})
        s.wait_listening()
        chat = {"messages": [{"role": "user", "content": "hi"}]}
        cases = [
            ("GET", "/health", None, 200, {"status": "loading", "model": ""}),
            ("GET", "/capability", None, 200, {"model": "", "state": "loading", "tools": True}),
            ("GET", "/v1/models", None, 503, dict(NOT_LOADED, state="loading")),
            ("POST", "/v1/chat/completions", chat, 503, dict(NOT_LOADED, state="loading")),
            ("POST", "/v1/embeddings", {"input": "x"}, 503, dict(NOT_LOADED, state="loading")),
            ("POST", "/api/v1/models/reload", {"model": folder}, 409,
             {"reloaded": False, "state": "loading", "generation": 0,
              "error": "model is still loading; reload refused"}),
        ]
        for method, path, body, want, reply in cases:
            with self.subTest(path=path):
                status, _, text = s.request(method, path, body)
                self.assertEqual((status, json.loads(text)), (want, reply))
        m = json.loads(s.request("GET", "/metrics")[2])
        self.assertEqual((m["queue_depth"], m["active"], m["capacity"], m["slots_free"]), (0, 0, 1, 1))

    def test_foreign_pages_and_bodies_are_refused(self):
        s = self.start()
        s.wait_state("ready")
        chat = {"messages": [{"role": "user", "content": "hi"}], "max_tokens": 2}
        cases = [
            ("GET", "/health", None, {"Host": "evil.example:%d" % s.port}, 403),
            ("GET", "/v1/models", None, {"Origin": "https://evil.example"}, 403),
            ("POST", "/v1/chat/completions", chat, {"Origin": "null"}, 403),
            ("POST", "/v1/chat/completions", json.dumps(chat), {"Content-Type": "text/plain"}, 415),
            ("POST", "/v1/chat/completions", "a=b", {"Content-Type": "application/x-www-form-urlencoded"}, 415),
            ("GET", "/health", None, {"Host": "localhost:%d" % s.port, "Origin": "http://localhost:3000"}, 200),
        ]
        for method, path, body, headers, want in cases:
            with self.subTest(path=path, headers=headers):
                status, _, reply = s.request(method, path, body, headers)
                self.assertEqual(status, want, reply)
                if want != 200:
                    # Refusals of the request guard come in the OpenAI error shape too.
                    error = json.loads(reply)["error"]
                    self.assertTrue(error["message"], reply)
                    self.assertEqual(error["type"], "invalid_request_error")

    def test_reload_unload_and_embeddings(self):
        other = os.path.join(fixture_root(), "llama_f32_tied_partial")
        shutil.copy(os.path.join(fixture_root(), MODEL_NAME, "tokenizer_config.json"), other)
        s = self.start(env={"VNXM_RELOAD": "1", "VNXM_EMBEDDINGS": "1"})
        s.wait_state("ready")
        cases = [
            ("/v1/embeddings", {"input": [1, 2, 3]}, 200, None),
            ("/v1/embeddings", {"input": [[1], [258]]}, 400,
             "input: token id 258 is out of range; the model's vocabulary has ids 0 to 257"),
            ("/v1/embeddings", {"input": [-1]}, 400,
             "input: token id -1 is out of range; the model's vocabulary has ids 0 to 257"),
            ("/v1/embeddings", {"encoding_format": "hex"}, 400, 'encoding_format: must be "float" or "base64"'),
            ("/api/v1/models/reload", {}, 400, "missing required field: model"),
            ("/api/v1/models/reload", {"model": other}, 200, ""),
            ("/api/v1/models/unload", {}, 200, ""),
            ("/v1/embeddings", {"input": "x"}, 503, None),
            ("/api/v1/models/reload", {"model": "/nonexistent/folder"}, 500, None),
            ("/api/v1/models/reload", {"model": other}, 200, ""),
        ]
        for path, body, want, error in cases:
            with self.subTest(path=path, body=body):
                status, _, reply = s.request("POST", path, body)
                self.assertEqual(status, want, reply)
                if error is not None:
                    err = json.loads(reply)["error"]
                    # Client mistakes come in the OpenAI shape, with a message.
                    self.assertEqual(err["message"] if isinstance(err, dict) else err, error)
        status, _, body = s.request("GET", "/api/v1/models")
        self.assertEqual(json.loads(body)["loaded_instances"],
                         [{"id": "llama_f32_tied_partial", "state": "loaded", "generation": 3}])
        self.assertEqual(json.loads(s.request("GET", "/health")[2])["model"], "llama_f32_tied_partial")

    def test_second_server_on_the_same_port_fails(self):
        first = self.start()
        first.wait_state("ready")
        model = os.path.join(fixture_root(), MODEL_NAME)
        second = Server(["--model", model, "--port", str(first.port)], port=first.port)
        self.servers.append(second)
        try:
            rc = second.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            rc = None
        self.assertEqual(rc, 1, second.stderr())
        self.assertIn("failed to bind 127.0.0.1:%d" % first.port, second.stderr())
        self.assertEqual(first.request("GET", "/health")[0], 200)

    def test_slow_clients_do_not_starve_status(self):
        s = self.start()
        s.wait_state("ready")
        stop = threading.Event()
        socks = []
        for _ in range(48):
            sock = socket.create_connection(("127.0.0.1", s.port))
            sock.sendall(b"GET /health HTTP/1.1\r\nX-Slow: ")
            socks.append(sock)

        def trickle():
            while not stop.wait(1.0):
                for sock in socks:
                    try:
                        sock.sendall(b"a")
                    except OSError:
                        pass

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(0.5)
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=4)
            conn.request("GET", "/health")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            stop.set()
            t.join()
            for sock in socks:
                sock.close()

    def test_more_slow_clients_than_threads(self):
        # 300 connections trickle a header byte each second, more than the
        # HTTP pool has threads (256); /health still answers within a second
        # and a request that never arrives whole loses its connection.
        s = self.start()
        s.wait_state("ready")
        stop = threading.Event()
        socks = []
        for _ in range(300):
            sock = socket.create_connection(("127.0.0.1", s.port))
            sock.sendall(b"GET /health HTTP/1.1\r\nX-Slow: ")
            socks.append(sock)
            # Paced, so that the server accepts every one of them (a burst
            # overflows the listen queue and most never reach it).
            time.sleep(0.005)

        def trickle():
            while not stop.wait(1.0):
                for sock in socks:
                    try:
                        sock.sendall(b"a")
                    except OSError:
                        pass

        t = threading.Thread(target=trickle)
        t.start()
        try:
            time.sleep(1.5)
            for _ in range(3):
                started = time.monotonic()
                conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=5)
                conn.request("GET", "/health")
                self.assertEqual(conn.getresponse().status, 200)
                conn.close()
                self.assertLess(time.monotonic() - started, 1.0)
            # The oldest trickling connection is ended by the server (with a
            # refusal at most), never answered.
            socks[0].settimeout(30)
            got = b""
            try:
                while True:
                    part = socks[0].recv(4096)
                    if not part:
                        break
                    got += part
            except ConnectionResetError:
                pass
            self.assertNotIn(b" 200 ", got)
        finally:
            stop.set()
            t.join()
            for sock in socks:
                sock.close()

    def test_first_run_demo_folder_answers_in_content(self):
        # The folder scripts/run makes on a fresh home: no chat template and
        # no think tokens. Its answer is visible content, streamed or whole,
        # never all reasoning.
        home = tempfile.mkdtemp(prefix="varnix_home_")
        self.addCleanup(shutil.rmtree, home, True)
        made = subprocess.run([os.path.join(SOURCE, "scripts", "demo-model")], capture_output=True, text=True,
                              env=dict(os.environ, HOME=home), timeout=300, stdin=subprocess.DEVNULL)
        self.assertEqual(made.returncode, 0, made.stderr)
        s = self.start(model=made.stdout.strip())
        s.wait_state("ready")
        ask = {"messages": [{"role": "user", "content": "Say hello."}], "max_tokens": 16, "temperature": 0,
               "logit_bias": NO_EOS}
        status, _, text = s.request("POST", "/v1/chat/completions", ask)
        self.assertEqual(status, 200, text)
        whole = json.loads(text)
        self.assertTrue(whole["choices"][0]["message"]["content"].strip(), text)
        self.assertNotIn("reasoning_content", whole["choices"][0]["message"])
        self.assertNotIn("completion_tokens_details", whole["usage"])
        status, _, text = s.request("POST", "/v1/chat/completions", dict(ask, stream=True))
        deltas = [json.loads(e)["choices"][0]["delta"] for e in sse_events(text)[:-1] if json.loads(e)["choices"]]
        self.assertFalse(any(d.get("reasoning_content") for d in deltas), deltas)
        self.assertEqual("".join(d.get("content", "") for d in deltas), whole["choices"][0]["message"]["content"])

    def model_copy(self):
        folder = tempfile.mkdtemp(prefix="varnix_copy_")
        self.addCleanup(shutil.rmtree, folder, True)
        src = os.path.join(fixture_root(), MODEL_NAME)
        for name in os.listdir(src):
            shutil.copy(os.path.join(src, name), folder)
        return folder

    def test_damaged_weight_files_are_refused(self):
        def rewrite_header(path, change):
            with open(path, "rb") as f:
                data = f.read()
            n = int.from_bytes(data[:8], "little")
            header = change(json.loads(data[8:8 + n]))
            text = json.dumps(header, separators=(",", ":")).encode()
            text += b" " * ((8 - len(text) % 8) % 8)
            with open(path, "wb") as f:
                f.write(len(text).to_bytes(8, "little") + text + data[8 + n:])

        def shared_bytes(header):
            first = next(k for k in sorted(header) if k != "__metadata__")
            header["zz"] = dict(header[first])
            return header

        def truncate(path):
            with open(path, "r+b") as f:
                f.truncate(os.path.getsize(path) // 2)

        cases = [
            ("header shared bytes", lambda p: rewrite_header(p, shared_bytes), "share data bytes"),
            ("truncated file", truncate, "outside the data region"),
        ]
        for name, damage, words in cases:
            with self.subTest(name):
                folder = self.model_copy()
                damage(os.path.join(folder, "model.safetensors"))
                s = self.start(model=folder)
                s.wait_state("error")
                self.assertIn(words, s.stderr())
                self.assertEqual(s.request("GET", "/health")[0], 200)

    def test_weights_truncated_while_loaded(self):
        folder = self.model_copy()
        s = self.start(model=folder)
        s.wait_state("ready")
        with open(os.path.join(folder, "model.safetensors"), "r+b") as f:
            f.truncate(4096)
        # The status says so before any answer has failed.
        for path, key in (("/health", "status"), ("/capability", "state")):
            status, _, body = s.request("GET", path)
            reply = json.loads(body)
            self.assertEqual((status, reply[key]), (200, "error"), body)
            self.assertIn("truncated or became unreadable", reply["error"])
        status, _, body = s.request("POST", "/v1/chat/completions", chat_body(max_tokens=4))
        self.assertEqual(status, 500, body)
        self.assertIn("truncated or became unreadable", json.loads(body)["error"]["message"])
        self.assertEqual(json.loads(body)["error"]["type"], "server_error")
        self.assertIsNone(s.proc.poll())
        self.assertEqual(s.request("GET", "/health")[0], 200)

    def test_limits(self):
        # A short context, so that prompts reach it quickly; byte tokens make
        # the prompt a little longer than its text.
        folder = self.model_copy()
        config_path = os.path.join(folder, "config.json")
        with open(config_path) as f:
            config = json.load(f)
        config["max_position_embeddings"] = 256
        with open(config_path, "w") as f:
            json.dump(config, f)
        s = self.start(model=folder)
        s.wait_state("ready")
        long_text = {"messages": [{"role": "user", "content": "x" * 300}], "max_tokens": 3}
        status, _, text = s.request("POST", "/v1/chat/completions", long_text)
        self.assertEqual(status, 400, text)
        error = json.loads(text)["error"]["message"]
        self.assertRegex(error, r"prompt is \d+ tokens")
        self.assertIn("context holds 256 tokens", error)
        self.assertEqual(json.loads(text)["error"]["param"], "messages")

        # max_tokens beyond the room the prompt leaves stops at the context's end.
        status, _, text = s.request(
            "POST", "/v1/chat/completions",
            chat_body(messages=[{"role": "user", "content": "y" * 180}], max_tokens=100))
        self.assertEqual(status, 200, text)
        usage = json.loads(text)["usage"]
        self.assertEqual(usage["prompt_tokens"] + usage["completion_tokens"], 256)
        self.assertEqual(json.loads(text)["choices"][0]["finish_reason"], "length")

        heads = [
            (b"Content-Length: 1000000000\r\n", 413, "larger than the server accepts"),
            (b"Transfer-Encoding: chunked\r\n", 411, "Content-Length"),
        ]
        for head, want, words in heads:
            with self.subTest(head=head):
                with socket.create_connection(("127.0.0.1", s.port), timeout=30) as sock:
                    sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                 b"Content-Type: application/json\r\n" + head + b"\r\n")
                    reply = b""
                    while b"}" not in reply:
                        part = sock.recv(4096)
                        if not part:
                            break
                        reply += part
                status_line, _, rest = reply.partition(b"\r\n")
                self.assertEqual(int(status_line.split()[1]), want, reply)
                self.assertIn(words, json.loads(rest.partition(b"\r\n\r\n")[2])["error"]["message"])


# The tiny model ends on byte 10 and on </s>; a bias keeps it talking.
NO_EOS = {"10": -100, "257": -100}


def chat_body(**extra):
    body = {"messages": [{"role": "user", "content": "hello there"}], "max_tokens": 24, "logit_bias": NO_EOS,
            "chat_template_kwargs": {"enable_thinking": False}}
    body.update(extra)
    return body


def sse_events(text):
    """The payloads of the "data: " lines of an event stream, in order."""
    events = []
    for block in text.split("\n\n"):
        if block.startswith("data: "):
            events.append(block[6:])
    return events


class ChatTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server(["--model", os.path.join(fixture_root(), MODEL_NAME)])
        cls.server.wait_state("ready")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_streamed_answer(self):
        status, ctype, text = self.server.request(
            "POST", "/v1/chat/completions", chat_body(stream=True, stream_options={"include_usage": True}))
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/event-stream"), ctype)
        events = sse_events(text)
        self.assertEqual(events[-1], "[DONE]")
        chunks = [json.loads(e) for e in events[:-1]]
        content = "".join(c["choices"][0]["delta"].get("content", "") for c in chunks if c["choices"])
        finishes = [c["choices"][0]["finish_reason"] for c in chunks if c["choices"]]
        self.assertTrue(content)
        self.assertEqual(finishes[-1], "length")
        self.assertTrue(all(f is None for f in finishes[:-1]))
        usage = chunks[-1]["usage"]
        self.assertEqual((chunks[-1]["choices"], usage["completion_tokens"]), ([], 24))
        self.assertGreater(usage["prompt_tokens"], 0)

        # The same request answered whole gives the same greedy text.
        status, ctype, body = self.server.request("POST", "/v1/chat/completions", chat_body(temperature=0))
        self.assertEqual((status, ctype), (200, "application/json"))
        status, _, text = self.server.request("POST", "/v1/chat/completions", chat_body(temperature=0, stream=True))
        streamed = "".join(json.loads(e)["choices"][0]["delta"].get("content", "")
                           for e in sse_events(text)[:-1] if json.loads(e)["choices"])
        whole = json.loads(body)
        self.assertEqual(whole["choices"][0]["message"]["content"], streamed)
        self.assertEqual(whole["choices"][0]["finish_reason"], "length")
        self.assertEqual(whole["usage"]["completion_tokens"], 24)

    def test_arithmetic_and_errors(self):
        cases = [
            (chat_body(messages=[{"role": "user", "content": "12+30"}]), 200, "42"),
            (chat_body(messages=[{"role": "user", "content": "12+30"}], stream=True), 200, "42"),
            ("{not json", 400, None),
            ('{"messages": "x", "logit_bias": {"abc": 1}}', 400, None),
            ("[" * 1000000, 400, None),
        ]
        for body, want, answer in cases:
            with self.subTest(body=body[:60] if isinstance(body, str) else body):
                status, _, text = self.server.request("POST", "/v1/chat/completions", body)
                self.assertEqual(status, want, text)
                if answer is None:
                    self.assertTrue(json.loads(text)["error"]["message"])
                elif text.startswith("data: "):
                    events = sse_events(text)
                    self.assertEqual("".join(json.loads(e)["choices"][0]["delta"].get("content", "")
                                             for e in events[:-1]), answer)
                    self.assertEqual(events[-1], "[DONE]")
                else:
                    self.assertEqual(json.loads(text)["choices"][0]["message"]["content"], answer)
        # A client's mistake is answered, not logged as a server failure.
        self.assertNotIn("[chat] ", self.server.stderr())

    def test_requests_no_answer_can_come_from_are_refused(self):
        tools = [{"type": "function", "function": {"name": "get_time", "parameters": {"type": "object"}}}]
        hi = [{"role": "user", "content": "hi"}]
        cases = [
            ({}, "messages", "'messages' is missing"),
            ({"messages": []}, "messages", "'messages' is empty: send at least one message"),
            ({"messages": hi, "tool_choice": "any"}, "tool_choice", "'tool_choice' must be \"none\", \"auto\""),
            ({"messages": hi, "tool_choice": "required"}, "tool_choice", "declares no function to call"),
            ({"messages": hi, "tools": tools, "tool_choice": {"type": "function", "function": {"name": "get_date"}}},
             "tool_choice", "names the function 'get_date', which 'tools' does not declare"),
            ({"messages": hi, "top_k": 1.5}, "top_k", "'top_k' must be a whole number of at least 0; got 1.5"),
        ]
        for body, param, words in cases:
            with self.subTest(body=body):
                status, ctype, text = self.server.request("POST", "/v1/chat/completions", body)
                self.assertEqual((status, ctype), (400, "application/json"), text)
                error = json.loads(text)["error"]
                self.assertEqual((error["param"], error["type"]), (param, "invalid_request_error"))
                self.assertIn(words, error["message"])
                self.assertNotIn("NoneType", error["message"])

    def test_http_layer_refusals_carry_the_error_shape(self):
        host = b"Host: 127.0.0.1\r\n"
        post = b"POST /v1/chat/completions HTTP/1.1\r\n" + host + b"Content-Type: application/json\r\n"
        body = json.dumps(chat_body(max_tokens=1)).encode()
        cases = [
            ("unknown path", b"GET /v1/nothing HTTP/1.1\r\n" + host + b"\r\n", 404, "no such route"),
            ("no Content-Length", post + b"Connection: close\r\n\r\n" + body, 411, "needs a Content-Length header"),
            ("no Content-Length, kept alive", post + b"\r\n" + body, 411, "needs a Content-Length header"),
            ("a space before a header's colon",
             post + b"Content-Length : 2\r\nContent-Length: %d\r\n\r\n" % len(body) + body, 400, "header name"),
            ("a tab in a header name", post + b"Content-Length\t: %d\r\n\r\n" % len(body) + body, 400,
             "header name"),
            ("a 3 MB header", b"GET /health HTTP/1.1\r\n" + host + b"X-Big: " + b"a" * (3 << 20) + b"\r\n\r\n",
             400, "could not be read as HTTP"),
            ("two Content-Length headers",
             post + b"Content-Length: %d\r\nContent-Length: 2\r\n\r\n" % len(body) + body, 400,
             "more than one Content-Length header"),
            ("a request that never ends", b"GET /health HTTP/1.1\r\n" + host, 400, "did not arrive in time"),
        ]
        for name, request, want, words in cases:
            with self.subTest(name):
                started = time.monotonic()
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as sock:
                    try:
                        sock.sendall(request)
                    except OSError:
                        pass  # refused before it was all sent
                    reply = b""
                    while True:
                        head, _, rest = reply.partition(b"\r\n\r\n")
                        length = [int(line.split(b":")[1]) for line in head.split(b"\r\n")
                                  if line.lower().startswith(b"content-length:")]
                        if length and len(rest) >= length[0]:
                            break
                        part = sock.recv(65536)
                        if not part:
                            break
                        reply += part
                took = time.monotonic() - started
                status_line, _, rest = reply.partition(b"\r\n")
                self.assertEqual(int(status_line.split()[1]), want, reply[:300])
                self.assertIn(b"Content-Type: application/json", rest)
                head = rest.partition(b"\r\n\r\n")[0].lower()
                self.assertLessEqual(head.count(b"connection: close"), 1, head)
                if name != "a request that never ends":
                    self.assertLess(took, 3, "answered after %.1f s" % took)
                error = json.loads(rest.partition(b"\r\n\r\n")[2])["error"]
                self.assertEqual(error["type"], "invalid_request_error")
                self.assertIn(words, error["message"])

    def test_blank_padding_is_bounded(self):
        # A model that likes tabs best in JSON mode (then "{", "}" and the
        # end): before the bound, its whole answer was tabs up to the limit.
        status, _, text = self.server.request("POST", "/v1/chat/completions", chat_body(
            max_tokens=200, temperature=0, response_format={"type": "json_object"},
            logit_bias={"10": -100, "9": 100, "123": 50, "125": 40, "257": 30}))
        self.assertEqual(status, 200, text)
        content = json.loads(text)["choices"][0]["message"]["content"]
        json.loads(content)  # one whole value, its blank runs bounded
        self.assertNotIn("\t" * 33, content)
        self.assertEqual(json.loads(text)["choices"][0]["finish_reason"], "stop")

    def test_numbers_out_of_range_are_refused(self):
        cases = [
            ("temperature", -1), ("temperature", 3), ("top_p", -1), ("top_k", -1), ("min_p", 1e308),
            ("repetition_penalty", 0), ("repetition_penalty", -1), ("presence_penalty", 1e308),
            ("frequency_penalty", -1e308), ("max_tokens", -1), ("max_tokens", 0), ("top_logprobs", 21),
        ]
        for field, value in cases:
            with self.subTest(field=field, value=value):
                status, _, text = self.server.request("POST", "/v1/chat/completions", chat_body(**{field: value}))
                self.assertEqual(status, 400, text)
                error = json.loads(text)["error"]
                self.assertEqual((error["param"], error["type"]), (field, "invalid_request_error"))
                self.assertIn(field, error["message"])
        # A number below the normal range is valid JSON and a valid temperature.
        raw = json.dumps(chat_body(max_tokens=2)).replace('"max_tokens": 2', '"max_tokens": 2, "temperature": 1e-320')
        status, _, text = self.server.request("POST", "/v1/chat/completions", raw)
        self.assertEqual(status, 200, text)

    def test_stop_texts_inside_and_across_tokens(self):
        # Letters and spaces are pushed up, so the answer is plain text.
        letters = dict(NO_EOS, **{str(i): 30 for i in list(range(97, 123)) + [32]})

        def chat_body(**extra):
            return globals()["chat_body"](logit_bias=letters, **extra)

        status, _, body = self.server.request("POST", "/v1/chat/completions", chat_body(temperature=0))
        self.assertEqual(status, 200, body)
        full = json.loads(body)["choices"][0]["message"]["content"]
        self.assertGreater(len(full), 12, full)
        # Stops cut from the answer's own text, wherever its tokens end.
        stops = [full[5:7], full[6:11], full[len(full) // 2:len(full) // 2 + 3]]
        for stop in stops:
            with self.subTest(stop=stop):
                want = full[:full.find(stop)].strip()
                status, _, whole = self.server.request("POST", "/v1/chat/completions",
                                                       chat_body(temperature=0, stop=[stop]))
                self.assertEqual(json.loads(whole)["choices"][0]["message"]["content"], want)
                self.assertEqual(json.loads(whole)["choices"][0]["finish_reason"], "stop")
                status, _, text = self.server.request("POST", "/v1/chat/completions",
                                                      chat_body(temperature=0, stop=[stop], stream=True))
                streamed = "".join(json.loads(e)["choices"][0]["delta"].get("content", "")
                                   for e in sse_events(text)[:-1] if json.loads(e)["choices"])
                self.assertEqual(streamed, want)
        # An empty stop asks for nothing.
        status, _, body = self.server.request("POST", "/v1/chat/completions", chat_body(temperature=0, stop=[""]))
        self.assertEqual(json.loads(body)["choices"][0]["message"]["content"], full)

    def test_answers_say_what_they_are(self):
        ids = set()
        for stream in (False, True):
            status, _, text = self.server.request("POST", "/v1/chat/completions",
                                                  chat_body(max_tokens=3, stream=stream))
            self.assertEqual(status, 200, text)
            docs = [json.loads(e) for e in sse_events(text)[:-1]] if stream else [json.loads(text)]
            for doc in docs:
                self.assertEqual(doc["object"], "chat.completion.chunk" if stream else "chat.completion")
                self.assertEqual((doc["id"], doc["model"]), (docs[0]["id"], MODEL_NAME))
                self.assertIsInstance(doc["created"], int)
            ids.add(docs[0]["id"])
        self.assertEqual(len(ids), 2)

    def test_vocabulary_without_think_tokens_answers_in_content(self):
        # The tiny model has no think tokens and no template: its answer is
        # content, never all reasoning, streamed or whole.
        body = {"messages": [{"role": "user", "content": "hello there"}], "max_tokens": 12, "temperature": 0,
                "logit_bias": NO_EOS}
        status, _, text = self.server.request("POST", "/v1/chat/completions", body)
        whole = json.loads(text)
        self.assertTrue(whole["choices"][0]["message"]["content"], text)
        self.assertNotIn("completion_tokens_details", whole["usage"])
        status, _, text = self.server.request("POST", "/v1/chat/completions", dict(body, stream=True))
        deltas = [json.loads(e)["choices"][0]["delta"] for e in sse_events(text)[:-1] if json.loads(e)["choices"]]
        self.assertEqual("".join(d.get("reasoning_content", "") for d in deltas), "")
        self.assertEqual("".join(d.get("content", "") for d in deltas), whole["choices"][0]["message"]["content"])

    def test_logit_bias_applies_from_the_first_token(self):
        for stream in (False, True):
            with self.subTest(stream=stream):
                bias = dict(NO_EOS, **{"65": 100})
                status, _, text = self.server.request("POST", "/v1/chat/completions",
                                                      chat_body(max_tokens=3, logit_bias=bias, stream=stream))
                self.assertEqual(status, 200, text)
                if stream:
                    content = "".join(json.loads(e)["choices"][0]["delta"].get("content", "")
                                      for e in sse_events(text)[:-1] if json.loads(e)["choices"])
                else:
                    content = json.loads(text)["choices"][0]["message"]["content"]
                self.assertEqual(content, "AAA")

    def test_special_tokens_in_user_text_stay_text(self):
        # "</s>" is one added token when the server writes it, four bytes when a user does.
        counts = []
        for text in ["ab</s>", "abcdef"]:
            status, _, body = self.server.request(
                "POST", "/v1/chat/completions",
                chat_body(messages=[{"role": "user", "content": text}], max_tokens=1))
            self.assertEqual(status, 200, body)
            counts.append(json.loads(body)["usage"]["prompt_tokens"])
        self.assertEqual(counts[0], counts[1])

    def abandoned_request(self, body, reset):
        """Sends a chat request and closes the connection at once (with a
        reset when `reset`, so the server's next write fails); waits until
        the server reports the abort and gives the tokens its engine decoded
        for that request."""
        before = self.server.stderr().count("[varnix] client disconnected")
        with socket.create_connection(("127.0.0.1", self.server.port)) as sock:
            sock.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Content-Type: application/json\r\nContent-Length: " + str(len(body)).encode() +
                         b"\r\n\r\n" + body)
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        for _ in range(600):
            if self.server.stderr().count("[varnix] client disconnected") > before:
                break
            time.sleep(0.05)
        err = self.server.stderr()
        self.assertEqual(err.count("[varnix] client disconnected \u2014 generation aborted"), before + 1)
        # The engine's decode line of that request counts the tokens it made.
        tail = err[max(0, err.rfind("[varnix] client disconnected") - 400):]
        decoded = [int(line.split()[2]) for line in tail.splitlines() if line.startswith("[varnix] decode:")]
        self.assertTrue(decoded, tail)
        return decoded[-1]

    def test_disconnected_client_stops_generation(self):
        # How many tokens pass before the reset depends on when this client
        # gets the processor to close its socket, which a loaded machine can
        # delay by tens of milliseconds; a server that noticed the reset only
        # through a failed write would decode about 80 every time, so the best
        # of three tries must stay under 40.
        body = json.dumps(chat_body(stream=True, max_tokens=150)).encode()
        counts = []
        for _ in range(3):
            counts.append(self.abandoned_request(body, reset=True))
            if counts[-1] < 40:
                break
        self.assertLess(min(counts), 40, counts)
        # The server goes on serving.
        status, _, _ = self.server.request("GET", "/health")
        self.assertEqual(status, 200)

    def test_disconnected_client_stops_complete_answer(self):
        body = json.dumps(chat_body(max_tokens=150)).encode()
        self.assertLess(self.abandoned_request(body, reset=False), 150)


if __name__ == "__main__":
    if not BIN or not os.path.exists(BIN):
        print("VARNIX_BIN is not set to the built server", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        if _fixture_dir:
            shutil.rmtree(_fixture_dir, ignore_errors=True)
