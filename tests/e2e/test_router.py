"""Subagents asking for the provider "auto" are placed on declared endpoints.

Two scripted endpoints on 127.0.0.1 are declared in the endpoints folder: one
the local engine's client reaches (provider mlx, on a free port), the other
the LM Studio stand-in on its fixed port 1234, which also answers the parent.
Each logs what it was asked, so the placement shows in which server got a
subagent's requests.
"""
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import LMSTUDIO_PORT, serve_http, temp_dir, text_answer
from test_subagents import first_user_text, git, tool_call

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


class Endpoint:
    """An OpenAI-compatible server serving `models`, with `instances` loaded
    model instances on its lanes document (None: that document is missing).
    Probe requests (not streamed) get fast usage counts; a streamed request
    is the parent's or a subagent's ("Task: <description>"), answered from
    `scripts` after `delay` seconds for a subagent."""

    def __init__(self, models, instances, scripts=None, delay=0.0, port=0):
        self.log = []  # (method, path, role, body)
        self.scripts = {k: list(v) for k, v in (scripts or {}).items()}
        self.lock = threading.Lock()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def send(self, status, ctype, body):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                with outer.lock:
                    outer.log.append(("GET", self.path, None, None))
                if self.path == "/health":
                    self.send(200, "application/json", b'{"status":"ready"}')
                elif self.path == "/v1/models":
                    # A steady answer time keeps the latency term of the
                    # placement score the same on both endpoints.
                    time.sleep(0.03)
                    body = {"object": "list", "data": [{"id": m, "object": "model"} for m in models]}
                    self.send(200, "application/json", json.dumps(body).encode())
                elif self.path == "/api/v1/models" and instances is not None:
                    body = {"data": [{"id": models[0], "state": "loaded", "loaded_instances": [{}] * instances}]}
                    self.send(200, "application/json", json.dumps(body).encode())
                else:
                    self.send(404, "text/plain", b"not found")

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                if not body.get("stream"):
                    with outer.lock:
                        outer.log.append(("POST", self.path, "probe", body))
                    answer = {"choices": [{"message": {"role": "assistant", "content": "1 2 3"}}],
                              "usage": {"prompt_tokens": 100000, "completion_tokens": 100000}}
                    self.send(200, "application/json", json.dumps(answer).encode())
                    return
                text = first_user_text(body)
                role = text[len("Task: "):].split("\n", 1)[0] if text.startswith("Task: ") else "parent"
                with outer.lock:
                    outer.log.append(("POST", self.path, role, body))
                    queue = outer.scripts.get(role, [])
                    script = queue.pop(0) if queue else text_answer(f"{role} finished")
                if role != "parent":
                    time.sleep(delay)
                self.send(200, "text/event-stream", "".join(script).encode())

        self.httpd = serve_http(port, Handler)
        self.port = self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def subagent_requests(self):
        with self.lock:
            return [(role, body) for method, _, role, body in self.log
                    if method == "POST" and role not in ("probe", "parent")]

    def paths(self, method):
        with self.lock:
            return [path for m, path, _, _ in self.log if m == method]

    def tool_results(self):
        with self.lock:
            last = [b for _, _, role, b in self.log if role == "parent"][-1]
        return [m["content"] for m in last["messages"] if m.get("role") == "tool"]


def declare(folder, name, **keys):
    os.makedirs(folder, exist_ok=True)
    lines = ["[declared]"] + [f"{k} = {json.dumps(v)}" for k, v in keys.items()]
    with open(os.path.join(folder, name), "w") as f:
        f.write("\n".join(lines) + "\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Router(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.endpoints = os.path.join(self.home, "endpoints")
        os.makedirs(os.path.join(self.home, ".vek"))
        git(self.work, "init", "-q", "-b", "main")
        with open(os.path.join(self.work, "readme.txt"), "w") as f:
            f.write("hello\n")
        git(self.work, "add", "readme.txt")
        git(self.work, "commit", "-q", "-m", "first")

    def run_vek(self, gpu_port, prompt):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "VEK_PROVIDER": "auto",
               "VEK_ENDPOINTS_DIR": self.endpoints, "VEK_MLX_PORT": str(gpu_port), "VEK_MLX_AUTOSTART": "0"}
        return subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass",
                               "--prompt", prompt], capture_output=True, text=True, env=env, cwd=self.work,
                              timeout=120)

    def test_auto_subagents_spread_over_the_declared_endpoints(self):
        tasks = [{"description": f"part {i}", "prompt": f"do part {i}"} for i in range(3)]
        # Two lanes and no cost against one lane at 1.5 per million tokens:
        # the first two subagents fit the two lanes, the third would wait
        # there (-0.5) and goes to the dearer endpoint (-0.45) instead.
        gpu = Endpoint(["model-a"], 2, delay=1.5)
        studio = Endpoint(["model-b"], None, delay=1.5, port=LMSTUDIO_PORT,
                          scripts={"parent": [tool_call("Multitask", {"phases": [tasks]}), text_answer("all done")]})
        declare(self.endpoints, "gpu.toml", id="gpu", url=f"http://127.0.0.1:{gpu.port}/v1", adapter="metal",
                provider="mlx", tags=["worker"])
        declare(self.endpoints, "studio.toml", id="studio", url=f"http://127.0.0.1:{LMSTUDIO_PORT}/v1/",
                adapter="metal", provider="lmstudio", tags=["worker"], cost_per_mtok=1.5)
        declare(self.endpoints, "planner.toml", id="planner", url=f"http://127.0.0.1:{gpu.port}/v1",
                adapter="metal", provider="mlx", tags=["planner"])
        try:
            proc = self.run_vek(gpu.port, "fan out")
        finally:
            gpu.close()
            studio.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)

        on_gpu = gpu.subagent_requests()
        on_studio = studio.subagent_requests()
        self.assertEqual(len(on_gpu), 2, proc.stderr)
        self.assertEqual(len(on_studio), 1, proc.stderr)
        self.assertEqual(sorted(r for r, _ in on_gpu + on_studio), ["part 0", "part 1", "part 2"])
        self.assertEqual({b["model"] for _, b in on_gpu}, {"model-a"}, "the endpoint's first model")
        self.assertEqual({b["model"] for _, b in on_studio}, {"model-b"})

        placed = [line for line in proc.stderr.splitlines() if line.startswith("router: part ")]
        self.assertEqual(len(placed), 3, proc.stderr)
        self.assertEqual(sum(" -> gpu [Throughput] model model-a" in line for line in placed), 2, placed)
        self.assertEqual(sum(" -> studio [Illusion] model model-b" in line for line in placed), 1, placed)
        for role, _ in on_studio:
            self.assertIn(f"router: {role}#{role[-1]} -> studio [Illusion] model model-b", placed)

        # Each endpoint was probed once, its lanes asked at the server's root.
        for server in (gpu, studio):
            self.assertIn("/api/v1/models", server.paths("GET"))
            self.assertNotIn("/v1/api/v1/models", server.paths("GET"))
        self.assertEqual(gpu.paths("GET").count("/api/v1/models"), 2, "gpu and planner, once each")

        [result] = studio.tool_results()
        for i in range(3):
            self.assertIn(f'<subagent_result index="{i + 1}" status="success">\npart {i} finished', result)

    def test_with_no_eligible_endpoint_the_subagents_fail_and_say_why(self):
        dead = free_port()
        declare(self.endpoints, "dead.toml", id="dead", url=f"http://127.0.0.1:{dead}/v1", adapter="metal",
                provider="mlx", tags=["worker"])
        declare(self.endpoints, "odd.toml", id="odd", url="http://127.0.0.1:9/v1", adapter="cuda",
                provider="mlx", tags=["worker"])
        with open(os.path.join(self.endpoints, "broken.toml"), "w") as f:
            f.write("[declared]\nid = \"broken\"\n")
        tasks = [{"description": f"part {i}", "prompt": f"do part {i}"} for i in range(2)]
        studio = Endpoint(["m"], None, port=LMSTUDIO_PORT,
                          scripts={"parent": [tool_call("Multitask", {"phases": [tasks]}), text_answer("noted")]})
        try:
            proc = self.run_vek(dead, "fan out")
        finally:
            studio.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(studio.subagent_requests(), [])
        self.assertIn(f"router: probe dead failed: provider error: router/metal: http://127.0.0.1:{dead}/v1/models: ",
                      proc.stderr)
        self.assertIn("router: no adapter 'cuda' for odd", proc.stderr)
        self.assertIn(f"router: skipping {os.path.join(self.endpoints, 'broken.toml')}: ", proc.stderr)
        self.assertEqual(proc.stderr.count("router: probe dead failed"), 1, "probed once per process")
        [result] = studio.tool_results()
        self.assertTrue(result.startswith("[status=error]"), result)
        for i in range(2):
            self.assertIn(f'<subagent_result index="{i + 1}" status="error">\n'
                          "router: no eligible endpoint for need (pool empty or all gated out)", result)


if __name__ == "__main__":
    unittest.main()
