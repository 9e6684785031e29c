"""The model catalog as the built programs see it: catalog files in
~/.vek/models, the models live local servers report, the image subagent's
choice of a model that can see images, the context window in `--json`
usage lines, and `vek serve`'s models.list.

The one-shot tests' scripted chat-completions server stands in for LM
Studio's server (127.0.0.1:1234); the built varnix-server stands in for the
local engine on a free port. Every run gets an empty home folder.
"""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from test_oneshot import USAGE, DONE, ScriptedServer, chunk, temp_dir, text_answer
from test_local_engine import free_port, model_folder

VEK = os.environ.get("VEK_BIN", "build/bin/vek")
VARNIX = os.environ.get("VARNIX_BIN", "build/bin/varnix-server")

LAB = """provider_name = "Lab"
factory_id = "lmstudio"

[[models]]
display_name = "Text Model"
model_id = "m"
ctx_window = 32768

[[models]]
display_name = "Eye"
model_id = "eye-1"
supports_images = true
ctx_window = 8192
"""

CLOUD = """provider_name: Cloud
factory_id: openai
key_vars: [CLOUD_TEST_KEY]
models:
  - display_name: Cloud One
    model_id: cloud-1
    supports_images: true
"""


def read_call(path):
    call = {"index": 0, "id": "call_0", "type": "function",
            "function": {"name": "read", "arguments": json.dumps({"path": path})}}
    return [chunk({"tool_calls": [call]}), chunk(finish="tool_calls", usage=USAGE), DONE]


def serve_models(server, served):
    """Makes the scripted server list `served` at GET /v1/models; the path
    of every GET is kept in `server.gets`."""
    body = json.dumps({"object": "list", "data": served}).encode()
    server.gets = []

    def do_GET(handler):
        server.gets.append(handler.path)
        handler.send("application/json", body if handler.path == "/v1/models" else b'{"status":"ready"}')
    server.httpd.RequestHandlerClass.do_GET = do_GET


class Catalog(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        os.makedirs(os.path.join(self.home, ".vek", "models"))
        # Nothing of another test's local engine: the engine's port is free.
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                    "VEK_MLX_PORT": str(free_port())}

    def catalog_file(self, name, text):
        with open(os.path.join(self.home, ".vek", "models", name), "w") as f:
            f.write(text)

    def models_list(self):
        """The models.list result of `vek serve --stdio`."""
        proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "serve", "--stdio"], capture_output=True,
                              env=self.env, cwd=self.work, timeout=60,
                              input=json.dumps({"id": 1, "method": "models.list", "params": None}).encode() + b"\n")
        answer = json.loads(proc.stdout.decode().splitlines()[0])
        return answer["result"]["models"]

    def one_shot(self, server, prompt, timeout):
        """Runs one `--json` turn of the lmstudio provider against `server`,
        closes it, and gives the turn's usage lines."""
        try:
            proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json", "--prompt", prompt],
                                  capture_output=True, text=True, env=self.env, cwd=self.work, timeout=timeout)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        usage = [e for e in map(json.loads, proc.stdout.splitlines()) if e["type"] == "usage"]
        self.assertTrue(usage, proc.stdout)
        return usage

    def test_image_read_by_a_text_model_goes_to_the_catalog_image_model(self):
        self.catalog_file("lab.toml", LAB)
        with open(os.path.join(self.work, "shot.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
        server = ScriptedServer([read_call("shot.png"), text_answer("A red square."), text_answer("ok")])
        usage = self.one_shot(server, "look", 120)
        requests = server.requests
        self.assertEqual([r["model"] for r in requests], ["m", "eye-1", "m"])
        self.assertIn("Please analyze this image file: shot.png", requests[1]["messages"][-1]["content"])
        results = [m["content"].removeprefix("[status=ok]\n") for m in requests[2]["messages"] if m.get("role") == "tool"]
        self.assertEqual(results, ["A red square."])
        for line in usage:
            self.assertEqual(line["context_window"], 32768, line)

    def test_a_turn_asks_the_live_servers_only_when_their_lists_decide_the_window(self):
        keyed = "provider_name = \"Keyed\"\nfactory_id = \"openai\"\nkey_vars = [\"KEYED_TEST_KEY\"]\n" \
                "[[models]]\ndisplay_name = \"Keyed M\"\nmodel_id = \"m\"\nctx_window = 16384\n"
        cases = [  # (catalog files, served models, asked, context window of the usage lines)
            ({}, [], False, None),
            ({}, [{"id": "m"}], False, None),
            ({"keyed.toml": keyed}, [{"id": "m-instruct"}], False, 16384),
            ({"lab.toml": LAB}, [], True, 32768),
            # A served model of the same core supersedes the keyless entry.
            ({"lab.toml": LAB}, [{"id": "m-instruct"}], True, None),
        ]
        for files, served, asked, window in cases:
            with self.subTest(files=list(files), served=served):
                shutil.rmtree(os.path.join(self.home, ".vek", "models"))
                os.makedirs(os.path.join(self.home, ".vek", "models"))
                for name, text in files.items():
                    self.catalog_file(name, text)
                server = ScriptedServer([text_answer("Hi")])
                serve_models(server, served)
                usage = self.one_shot(server, "hi", 60)
                self.assertEqual("/v1/models" in server.gets, asked, server.gets)
                self.assertEqual([line.get("context_window") for line in usage], [window] * len(usage))

    def test_models_list_merges_files_and_the_live_lm_studio_server(self):
        self.catalog_file("cloud.yaml", CLOUD)
        self.catalog_file("lab.toml", LAB)
        server = ScriptedServer([])
        serve_models(server, [{"id": "vision-7b-r2-base", "capabilities": {"vision": True}},
                              {"id": "eye-1-r1-base"}])
        try:
            models = self.models_list()
        finally:
            server.close()
        self.assertEqual([(m["provider"], m["model_id"]) for m in models],
                         [("", "__detect__"), ("Cloud", "cloud-1"), ("LM Studio", "eye-1"),
                          ("LM Studio", "vision-7b"), ("Lab", "m")])
        by_id = {m["model_id"]: m for m in models}
        self.assertFalse(by_id["cloud-1"]["available"])
        self.assertTrue(by_id["vision-7b"]["supports_images"] and by_id["vision-7b"]["local"])
        self.assertEqual(by_id["m"]["ctx_window"], 32768)
        self.assertEqual(sorted(by_id["m"]), ["available", "ctx_window", "display_name", "local", "model_id",
                                              "provider", "supports_images", "supports_reasoning", "supports_tools"])
        # The keyed entry is available once its key is exported.
        self.env["CLOUD_TEST_KEY"] = "k"
        server = ScriptedServer([])
        try:
            models = self.models_list()
        finally:
            server.close()
        self.assertTrue({m["model_id"]: m for m in models}["cloud-1"]["available"])

    def test_an_empty_catalog_lists_auto_route_and_detection(self):
        server = ScriptedServer([])
        try:
            models = self.models_list()
        finally:
            server.close()
        self.assertEqual([m["model_id"] for m in models], ["auto-route", "__detect__"])

    def test_vek_models_lists_the_catalog_and_live_models_without_their_escapes(self):
        self.catalog_file("cloud.yaml", CLOUD)
        self.catalog_file("lab.toml", LAB)
        server = ScriptedServer([])
        serve_models(server, [{"id": "live-7b"}, {"id": "\x1b]0;PWNED\x07\x1b[2J"}, {"id": "x" * 100}])
        try:
            proc = subprocess.run([VEK, "models"], capture_output=True, text=True, env=self.env, cwd=self.work,
                                  timeout=60, stdin=subprocess.DEVNULL)
        finally:
            server.close()
        self.assertEqual(proc.returncode, 0, proc.stderr)
        listed = proc.stdout.split("Catalog models", 1)[-1]
        for model_id in ("cloud-1", "eye-1", "live-7b", "m ", "x" * 100):
            self.assertIn("  " + model_id, listed, proc.stdout)
        self.assertNotIn("PWNED", proc.stdout)
        self.assertNotIn("\x1b]", proc.stdout)

    def test_detection_still_running_at_the_end_of_input_ends_cleanly(self):
        # Many quick tests: detection is busy reading the catalog while the
        # program ends.
        self.catalog_file("cloud.yaml", CLOUD + "".join(
            f"  - display_name: Cloud {i}\n    model_id: cloud-many-{i}\n" for i in range(300)))
        os.makedirs(os.path.join(self.home, ".vek", "providers"))

        def quick(handler):
            try:
                handler.send("application/json", b"{}")
            except OSError:
                pass
        host = ScriptedServer([], port=0, fallback=quick)
        self.addCleanup(host.close)
        with open(os.path.join(self.home, ".vek", "providers", "cloud.env"), "w") as f:
            f.write(f"BASE_URL=http://127.0.0.1:{host.port}\nCLOUD_TEST_KEY=k\n")
        for run in range(20):
            with self.subTest(run=run):
                proc = subprocess.run([VEK, "-p", "lmstudio", "-m", "m", "--json"], input="/detect\n",
                                      capture_output=True, text=True, env=self.env, cwd=self.work, timeout=60)
                self.assertEqual(proc.returncode, 0, proc.stderr[-2000:])
                self.assertIn("Detection running in background.", proc.stdout)

    def test_the_local_engine_itself_is_listed_under_mlx(self):
        port = int(self.env["VEK_MLX_PORT"])
        engine = subprocess.Popen([VARNIX, "--port", str(port), "--model", model_folder()],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                  start_new_session=True)
        self.addCleanup(lambda: (engine.kill(), engine.wait(10)))
        served = None
        deadline = time.monotonic() + 120
        while served is None:
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/models", timeout=5) as answer:
                    served = [m["id"] for m in json.load(answer)["data"]]
            except OSError:
                self.assertLess(time.monotonic(), deadline, "varnix-server did not come up")
                time.sleep(0.2)
        self.assertTrue(served)
        server = ScriptedServer([])
        try:
            models = self.models_list()
        finally:
            server.close()
        mlx = [m for m in models if m["provider"] == "MLX"]
        self.assertEqual(sorted(m["model_id"] for m in mlx), sorted(served))
        for m in mlx:
            self.assertTrue(m["local"] and m["available"] and m["supports_tools"])


if __name__ == "__main__":
    unittest.main()
