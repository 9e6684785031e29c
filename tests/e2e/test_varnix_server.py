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
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "make_llama.py"), _fixture_dir],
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

    def __init__(self, args, env=None):
        self.port = free_port()
        self.dir = tempfile.mkdtemp(prefix="varnix_run_")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        full_env = dict(os.environ)
        full_env.update(env or {})
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([BIN] + args + ["--port", str(self.port)], stdout=out, stderr=err,
                                         env=full_env)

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
        for _ in range(600):
            if self.proc.poll() is not None:
                raise AssertionError("server exited: " + self.stderr())
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return
            except OSError:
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
                                            "model_type": "llama", "context": 256, "quant_bits": 0, "tools": True})
        status, _, body = s.request("GET", "/v0/survey")
        self.assertEqual(json.loads(body)["device"], "apple-metal")
        status, _, body = s.request("GET", "/v1/models")
        self.assertEqual((status, json.loads(body)),
                         (200, {"object": "list", "data": [{"id": MODEL_NAME, "object": "model"}]}))
        status, _, body = s.request("GET", "/api/v1/models")
        self.assertEqual(json.loads(body)["loaded_instances"], [{"id": MODEL_NAME, "state": "loaded", "generation": 1}])

    def test_failed_load_is_reported(self):
        broken = tempfile.mkdtemp(prefix="varnix_broken_")
        self.addCleanup(shutil.rmtree, broken, True)
        s = self.start(model=broken)
        s.wait_state("error")
        self.assertIn("[worker] initial load FAILED: ", s.stderr())
        status, _, body = s.request("GET", "/v1/models")
        reply = json.loads(body)
        self.assertEqual((status, reply["error"], reply["state"]), (503, "model not loaded", "error"))
        self.assertTrue(reply["reason"])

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
                    self.assertTrue(json.loads(reply)["error"])


if __name__ == "__main__":
    if not BIN or not os.path.exists(BIN):
        print("VARNIX_BIN is not set to the built server", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        if _fixture_dir:
            shutil.rmtree(_fixture_dir, ignore_errors=True)
