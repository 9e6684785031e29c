#!/usr/bin/python3
"""The local engine end to end: `vek -p mlx` starts the built varnix-server
on demand, waits for it, answers through it and shares it with a second
vek process through the registry in ~/.vek.

Every run gets an empty home folder, a free port (VEK_MLX_PORT) and the
folder of the built varnix-server first on PATH. Every server a test
started is stopped at its end.
"""
import atexit
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import yaml

from test_oneshot import temp_dir, vek_alone
from ports import free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
VEK = os.environ.get("VEK_BIN", "build/bin/vek")
VARNIX = os.environ.get("VARNIX_BIN", "build/bin/varnix-server")
MODEL_NAME = "llama_f32_gqa_bias"
OTHER_MODEL_NAME = "llama_f32_tied_partial"

_fixture_dir = None


def model_folder():
    """A tiny random Llama model folder, built once per run."""
    global _fixture_dir
    if _fixture_dir is None:
        _fixture_dir = tempfile.mkdtemp(prefix="vek-local-model-")
        atexit.register(shutil.rmtree, _fixture_dir, ignore_errors=True)
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_llama.py", _fixture_dir],
                       check=True, stdout=subprocess.DEVNULL)
        for name in (MODEL_NAME, OTHER_MODEL_NAME):
            with open(os.path.join(_fixture_dir, name, "tokenizer_config.json"), "w") as f:
                json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
    return os.path.join(_fixture_dir, MODEL_NAME)


def other_model_folder():
    model_folder()
    return os.path.join(_fixture_dir, OTHER_MODEL_NAME)


def servers_on(port):
    """Process IDs of the varnix-server processes serving `port`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")[:-1]
            with open(f"/proc/{entry}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if state == "Z" or not argv or not argv[0].endswith(b"varnix-server"):
            continue
        if b"--port" in argv and argv[argv.index(b"--port") + 1:][:1] == [str(port).encode()]:
            found.append(int(entry))
    return found


def proc_stat(pid):
    """(ppid, process group, session) of a process."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[1]), int(fields[2]), int(fields[3])


class LocalEngine(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.port = free_port()
        self.addCleanup(self.stop_servers)
        self.env = {
            "PATH": os.path.dirname(os.path.abspath(VARNIX)) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "VEK_MLX_PORT": str(self.port),
            "VEK_MLX_MODEL": model_folder(),
            "VEK_MLX_MAX_TOKENS": "24",
        }
        # Greedy decoding: the answer depends only on the model and prompt.
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "sampling.toml"), "w") as f:
            f.write("[sampling]\ntemperature = 0.0\n")
        self.registry = os.path.join(self.home, ".vek", "mlx-server.yaml")
        self.vek = VEK

    def stop_servers(self):
        pids = servers_on(self.port)
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        # A killed server's threads take a moment to end, and its listening
        # socket stays open until the last one has; a vek started meanwhile
        # would find it up. Wait until the port refuses connections.
        deadline = time.monotonic() + 20
        while pids and time.monotonic() < deadline:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", self.port)) != 0:
                    break
            time.sleep(0.01)

    def start_vek(self, name, env=None, args=()):
        out = open(os.path.join(self.work, name + ".out"), "w+")
        err = open(os.path.join(self.work, name + ".err"), "w+")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        proc = subprocess.Popen([self.vek, "-p", "mlx", *args, "--json", "--prompt", "hi"], stdout=out, stderr=err,
                                stdin=subprocess.DEVNULL, cwd=self.work, env=dict(self.env, **(env or {})))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc, out, err

    def logging_server(self):
        """A `varnix-server` beside a vek of its own that logs each start, then
        runs the built server: the one beside vek wins over the built one,
        which stays first on PATH."""
        self.vek = vek_alone(self, VEK)
        log = os.path.join(self.work, "starts.log")
        script = os.path.join(os.path.dirname(self.vek), "varnix-server")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = --version ] || echo "$*" >> {log}\nexec {os.path.abspath(VARNIX)} "$@"\n')
        os.chmod(script, 0o755)
        return log

    def events(self, out):
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def server_argv(self):
        servers = servers_on(self.port)
        self.assertEqual(len(servers), 1, servers)
        with open(f"/proc/{servers[0]}/cmdline", "rb") as f:
            return [a.decode() for a in f.read().split(b"\0")[:-1]][1:]

    def health(self, host="127.0.0.1"):
        with socket.create_connection((host, self.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.0\r\nHost: localhost\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        return json.loads(answer.split(b"\r\n\r\n", 1)[1])

    def finish(self, proc, out, err, timeout=300):
        proc.wait(timeout=timeout)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read()

    def registry_pids(self):
        try:
            with open(self.registry) as f:
                return (yaml.safe_load(f) or {}).get("pids") or []
        except OSError:
            return []

    def test_starts_the_server_shares_it_and_answers(self):
        first = self.start_vek("first")
        # Once the first vek has recorded itself, the server is up and ready.
        deadline = time.monotonic() + 240
        while first[0].pid not in self.registry_pids():
            self.assertLess(time.monotonic(), deadline, "the first vek never registered")
            if first[0].poll() is not None:
                break
            time.sleep(0.05)
        # The first process is not reaped before the second one has
        # registered, so its ID still counts as a user of the server.
        second = self.start_vek("second")
        code2, out2, err2 = self.finish(*second)
        with open(self.registry) as f:
            state = yaml.safe_load(f)
        code1, out1, err1 = self.finish(*first)

        self.assertEqual(code1, 0, err1)
        self.assertEqual(code2, 0, err2)
        self.assertNotIn("provider error", err1 + err2)
        self.assertEqual(state["backend"], "var_nix")
        self.assertEqual(state["model"], model_folder())
        self.assertTrue(state["vek_started_server"])
        self.assertEqual(state["pids"], [first[0].pid, second[0].pid])

        # One server, detached into a session of its own, a child of
        # neither vek.
        servers = servers_on(self.port)
        self.assertEqual(len(servers), 1, servers)
        ppid, pgrp, session = proc_stat(servers[0])
        self.assertNotIn(ppid, (first[0].pid, second[0].pid))
        self.assertEqual(pgrp, session)
        self.assertNotEqual(session, os.getsid(0))
        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        self.assertIn(b'"status":"ready"', answer.replace(b" ", b""))

        # Both printed the model's answer (random weights: some text, all of
        # it inside a think block the model never closes), the same greedy
        # answer from the one server.
        answers = []
        for out in (out1, out2):
            events = [json.loads(line) for line in out.splitlines() if line.strip()]
            self.assertEqual(events[0], {"content": "model: " + model_folder(), "type": "status"})
            answers.append("".join(e["content"] for e in events if e.get("type") in ("text", "thinking")))
            usage = [e for e in events if e.get("type") == "usage"]
            self.assertTrue(usage and usage[-1]["tokens_out"] > 0, out)
        self.assertTrue(answers[0], out1)
        self.assertEqual(answers[0], answers[1])

    def test_an_agents_second_turn_is_served_from_the_cache(self):
        # Two turns of the line loop against the server vek starts: every
        # request after the first shares the long prefix (system prompt,
        # tool schemas, the conversation so far) with one before it, so the
        # server computes only its new tail.
        proc = subprocess.run([VEK, "-p", "mlx", "--json"], input="Say something.\nAnd more?\n/exit\n",
                              capture_output=True, text=True, cwd=self.work, env=self.env, timeout=300)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertNotIn("provider error", proc.stdout + proc.stderr)
        sessions = os.listdir(os.path.join(self.home, ".vek", "logs"))
        self.assertEqual(len(sessions), 1, sessions)
        with open(os.path.join(self.home, ".vek", "logs", sessions[0])) as f:
            events = [json.loads(line) for line in f if line.strip()]
        prompts = [e["tokens_in"] for e in events if e.get("kind") == "usage"]
        turns = [e for e in events if e.get("kind") == "done"]
        self.assertEqual(len(turns), 2, events)
        # The second turn's prompt is longer than the first's.
        self.assertGreater(prompts[-1], prompts[0])

        with socket.create_connection(("127.0.0.1", self.port), timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.0\r\n\r\n")
            answer = b""
            while chunk := s.recv(4096):
                answer += chunk
        cache = json.loads(answer.split(b"\r\n\r\n", 1)[1])["cache"]
        self.assertEqual(cache["requests"], len(prompts))
        # Only the first request starts cold; had the second turn's first
        # request been computed from scratch, the skipped tokens would fall
        # below 90 % of all the others' prompts.
        self.assertGreaterEqual(cache["prefill_tokens_skipped"], 0.9 * sum(prompts[1:]))
        self.assertLess(cache["prefill_tokens_skipped"], sum(prompts[1:]))

    def test_autostart_off_with_nothing_running(self):
        proc = self.start_vek("off", {"VEK_MLX_AUTOSTART": "0"})
        code, out, err = self.finish(*proc, timeout=60)
        self.assertEqual(code, 1, out + err)
        self.assertIn(f"var_nix server is not running at http://127.0.0.1:{self.port} and autostart is disabled. "
                      "Start it with `/server start` or set VEK_MLX_AUTOSTART=1.", err)
        self.assertEqual(servers_on(self.port), [])
        self.assertFalse(os.path.exists(self.registry))


    def test_a_failed_load_ends_the_wait_with_the_servers_reason(self):
        # A model folder without config.json: the server reports the failed
        # load at once, and vek stops the server it started.
        empty = temp_dir(self, "no-config")
        shutil.copy(os.path.join(model_folder(), "tokenizer.json"), empty)
        proc = self.start_vek("failed", {"VEK_MLX_MODEL": empty})
        code, out, err = self.finish(*proc, timeout=60)
        self.assertEqual(code, 1, out + err)
        self.assertIn(f"var_nix server at http://127.0.0.1:{self.port} could not load model `{empty}`: ", err)
        self.assertIn("config.json", err)
        self.assertNotIn("did not become ready", err)
        deadline = time.monotonic() + 10
        while servers_on(self.port) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(servers_on(self.port), [])
        self.assertFalse(os.path.exists(self.registry))

    def test_two_started_at_once_share_one_server(self):
        log = self.logging_server()
        runs = [self.start_vek(name) for name in ("a", "b")]
        for run in runs:
            code, out, err = self.finish(*run)
            self.assertEqual(code, 0, err)
        with open(log) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        self.assertEqual(len(servers_on(self.port)), 1)

    def test_the_asked_model_is_served_or_refused(self):
        for reload in (True, False):
            with self.subTest(reload=reload):
                self.stop_servers()
                env = {"VNXM_RELOAD": "1"} if reload else {"VNXM_RELOAD": ""}
                # `-m` wins over the configured model (VEK_MLX_MODEL).
                code, out, err = self.finish(*self.start_vek(f"other-{reload}", env, ["-m", other_model_folder()]))
                self.assertEqual(code, 0, err)
                self.assertEqual(self.events(out)[0], {"content": "model: " + other_model_folder(), "type": "status"})
                self.assertIn(other_model_folder(), self.server_argv())
                self.assertEqual(self.health()["model"], OTHER_MODEL_NAME)

                # The running server holds the other model: it is switched,
                # or vek says so and stops; it is never used silently.
                code, out, err = self.finish(*self.start_vek(f"back-{reload}", env))
                if reload:
                    self.assertEqual(code, 0, err)
                    self.assertEqual(self.health()["model"], MODEL_NAME)
                    # The random model's answer may stay inside its think block.
                    self.assertTrue([e for e in self.events(out) if e.get("type") in ("text", "thinking")], out)
                else:
                    self.assertEqual(code, 1, out + err)
                    self.assertIn(f"var_nix server at http://127.0.0.1:{self.port} serves `{OTHER_MODEL_NAME}`, "
                                  f"not `{model_folder()}`", err)
                    self.assertEqual(self.health()["model"], OTHER_MODEL_NAME)
                    self.assertFalse([e for e in self.events(out) if e.get("type") in ("text", "thinking")], out)

    def test_a_host_name_is_served_where_the_probe_looks(self):
        # The server listens on the host vek probes, on every address the
        # name resolves to that it can bind.
        code, out, err = self.finish(*self.start_vek("localhost", {"VEK_MLX_HOST": "localhost"}))
        self.assertEqual(code, 0, err)
        argv = self.server_argv()
        self.assertEqual(argv[argv.index("--host") + 1], "localhost")
        self.assertEqual(self.health("localhost")["status"], "ready")

    def test_ctrl_c_interrupts_the_wait_for_the_server(self):
        # Something holds the port and never answers: vek waits for it.
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        silent.bind(("127.0.0.1", self.port))
        silent.listen(16)
        self.addCleanup(silent.close)
        proc, out, err = self.start_vek("interrupted")
        time.sleep(2)
        self.assertIsNone(proc.poll(), "vek did not wait")
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc, out, err, timeout=15)
        self.assertEqual(code, 0, err)
        self.assertIn({"type": "interrupted"}, self.events(out))
        self.assertFalse(os.path.exists(self.registry))


if __name__ == "__main__":
    unittest.main()
