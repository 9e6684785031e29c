#!/usr/bin/python3
"""Weight streaming as a new user tries it: vnxm-tool split writes the tiny
Llama folder's split folder, vnxm-tool compress its .qz shards; chat
requests that ask for streaming log the STAGED line, prefill from the split
and answer as the resident forward does (the compressed ones answer; their
logits are held to the codec's tolerance by the unit tests); a damaged
shard fails that request and the server answers the next one; a folder of
another family is refused. vnxm-tool gguf lists a GGUF file as the python
writer of tests/fixtures says it holds it."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_varnix_server import SOURCE, Server, fixture_root  # noqa: E402
from test_draft_head import read_safetensors  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
from make_llama import write_safetensors  # noqa: E402

TOOL = os.path.join(os.path.dirname(os.environ.get("VARNIX_BIN", "")), "vnxm-tool")
MODEL_NAME = "llama_bf16_gqa"
PROMPTS = ["Tell me a story about the sea.", "What do whales eat?", "Name three colours.", "Describe a forest.",
           "Why is the sky blue?", "Write a line of verse."]


def tool(*args, env=None):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run([TOOL] + list(args), capture_output=True, text=True, env=full, timeout=120)


class WeightStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="varnix_wstream_")
        cls.model = os.path.join(cls.root, MODEL_NAME)
        shutil.copytree(os.path.join(fixture_root(), MODEL_NAME), cls.model)
        with open(os.path.join(cls.model, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
        cls.env = {"VNXM_SPLIT_DIR": os.path.join(cls.root, "splits"), "VNXM_ARCH_PACKS_DIR": "",
                   "VNXM_WEIGHT_STREAM": "off"}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def ask(self, server, prompt, weight_stream=None, stream=False):
        body = {"messages": [{"role": "user", "content": prompt}], "max_tokens": 12, "temperature": 0}
        if weight_stream is not None:
            body["weight_stream"] = weight_stream
        if stream:
            body["stream"] = True
        status, _, reply = server.request("POST", "/v1/chat/completions", body)
        if stream or status != 200:
            return status, reply
        return status, json.loads(reply)["choices"][0]["message"]["content"]

    def resident_answers(self):
        s = Server(["--model", self.model], env=self.env)
        self.addCleanup(s.stop)
        s.wait_state("ready")
        return {p: self.ask(s, p)[1] for p in PROMPTS}

    def test_split_compress_and_streamed_answers(self):
        want = self.resident_answers()
        done = tool("split", self.model, env=self.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        split = done.stdout.strip().splitlines()[-1]
        self.assertTrue(split.startswith(os.path.join(self.root, "splits", "vnxm-split-" + MODEL_NAME + "-")), split)
        self.assertTrue(os.path.isfile(os.path.join(split, "layer.1.safetensors.done")))
        for fmt in ("int8", "nf4"):
            done = tool("compress", self.model, "--format", fmt, env=self.env)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("compressed: ", done.stdout)
            self.assertTrue(os.path.isfile(os.path.join(split, "layer.0.%s.qz" % fmt)))

        s = Server(["--model", self.model], env=self.env)
        self.addCleanup(s.stop)
        s.wait_state("ready")
        cases = [("on", {"mode": "on"}, "tier=ssd", True),
                 ("ram with prefetch", {"mode": "on", "tier": "ram", "prefetch": True}, "prefetch=1 budget=0 tier=ram",
                  True),
                 ("auto over a zero budget", {"mode": "auto"}, "mode=auto", True),
                 ("int8", {"mode": "on", "compress": "int8"}, "compress=int8", False),
                 ("nf4 turns prefetch off", {"mode": "on", "compress": "nf4", "prefetch": True},
                  "prefetch=0 budget=0 tier=ssd resident_embed=1 compress=nf4", False)]
        for (label, ws, staged, exact), prompt in zip(cases, PROMPTS):
            with self.subTest(label):
                before = s.stderr().count("[weight-stream] prefill streamed")
                status, answer = self.ask(s, prompt, ws)
                self.assertEqual(status, 200, answer)
                log = s.stderr()
                self.assertIn("[weight-stream] STAGED mode=", log)
                self.assertIn(staged, log)
                self.assertIn("split=" + split, log)
                self.assertEqual(log.count("[weight-stream] prefill streamed"), before + 1, log[-2000:])
                if exact:
                    self.assertEqual(answer, want[prompt])
                else:
                    self.assertTrue(answer)
        with self.subTest("streamed answer as events"):
            status, events = self.ask(s, PROMPTS[0], {"mode": "on"}, stream=True)
            self.assertEqual(status, 200)
            self.assertIn("data: [DONE]", events)
        with self.subTest("off and no member stay resident"):
            before = s.stderr().count("STAGED")
            for ws in ({"mode": "off"}, None):
                status, answer = self.ask(s, PROMPTS[5], ws)
                self.assertEqual((status, answer), (200, want[PROMPTS[5]]))
            self.assertEqual(s.stderr().count("STAGED"), before)

        with self.subTest("a damaged shard fails that request only"):
            shard = os.path.join(split, "layer.1.safetensors")
            with open(shard, "r+b") as f:
                f.write(b"\xff" * 16)
            status, reply = self.ask(s, PROMPTS[4], {"mode": "on"})
            self.assertEqual(status, 500, reply)
            self.assertIn("error", json.loads(reply))
            status, answer = self.ask(s, PROMPTS[4])
            self.assertEqual((status, answer), (200, want[PROMPTS[4]]))

    def test_stale_split_is_never_streamed_from(self):
        folder = os.path.join(self.root, "replaced")
        shutil.copytree(self.model, folder)
        done = tool("split", folder, env=self.env)
        self.assertEqual(done.returncode, 0, done.stderr)
        split = done.stdout.strip().splitlines()[-1]
        # Other weights of the same names and shapes: the final norm scaled,
        # written beside and renamed over the old file.
        weights = os.path.join(folder, "model.safetensors")
        tensors = read_safetensors(weights)
        dtype, shape, data = tensors["model.norm.weight"]
        values = np.frombuffer(data, dtype="<u2").astype(np.uint32) << 16
        scaled = (values.view(np.float32) * np.float32(3.0)).view(np.uint32) >> 16
        tensors["model.norm.weight"] = (dtype, shape, scaled.astype("<u2").tobytes())
        write_safetensors(weights + ".new", tensors)
        os.rename(weights + ".new", weights)

        s = Server(["--model", folder], env=self.env)
        self.addCleanup(s.stop)
        s.wait_state("ready")
        want = {p: self.ask(s, p)[1] for p in PROMPTS[:2]}
        with self.subTest("mode on is refused"):
            status, reply = self.ask(s, PROMPTS[0], {"mode": "on"})
            self.assertNotEqual(status, 200, reply)
            self.assertIn("was made from other weights", s.stderr() + reply)
        with self.subTest("auto answers from the weights it serves"):
            status, answer = self.ask(s, PROMPTS[1], {"mode": "auto"})
            self.assertEqual((status, answer), (200, want[PROMPTS[1]]))
            self.assertIn("split folder refused: ", s.stderr())
            self.assertNotIn("[weight-stream] prefill streamed", s.stderr())
        with self.subTest("compress refuses the stale split"):
            done = tool("compress", folder, "--format", "int8", env=self.env)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("split folder refused: ", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(split, "layer.0.int8.qz")))
        with self.subTest("a second split rebuilds it"):
            done = tool("split", folder, env=self.env)
            self.assertEqual(done.returncode, 0, done.stderr)
            status, answer = self.ask(s, PROMPTS[0], {"mode": "on"})
            self.assertEqual((status, answer), (200, want[PROMPTS[0]]))
            self.assertIn("[weight-stream] prefill streamed", s.stderr())

    def test_split_refuses_folders_others_can_write(self):
        open_root = os.path.join(self.root, "open")
        os.makedirs(open_root)
        os.chmod(open_root, 0o777)
        for label, split_dir in (("root open to everyone", open_root),
                                 ("under a folder open to everyone", os.path.join(open_root, "inner"))):
            with self.subTest(label):
                done = tool("split", self.model, env=dict(self.env, VNXM_SPLIT_DIR=split_dir))
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("split folder refused: ", done.stderr)
                self.assertIn("is writable by other users", done.stderr)
                self.assertEqual([n for n in os.listdir(open_root) if n.startswith("vnxm-split-")], [])
        with self.subTest("compress into a split folder open to everyone"):
            folder = os.path.join(self.root, "opened")
            shutil.copytree(self.model, folder)
            done = tool("split", folder, env=self.env)
            self.assertEqual(done.returncode, 0, done.stderr)
            split = done.stdout.strip().splitlines()[-1]
            os.chmod(split, 0o777)
            done = tool("compress", folder, "--format", "int8", env=self.env)
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("split folder refused: ", done.stderr)
            self.assertIn("is writable by other users", done.stderr)
            self.assertFalse(os.path.exists(os.path.join(split, "layer.0.int8.qz")))

    def test_other_families_are_refused(self):
        folder = os.path.join(self.root, "moe")
        shutil.copytree(self.model, folder)
        with open(os.path.join(folder, "config.json")) as f:
            config = json.load(f)
        config["architectures"] = ["Qwen3MoeForCausalLM"]
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(config, f)
        done = tool("split", folder, env=self.env)
        self.assertEqual(done.returncode, 1)
        self.assertIn("vnxm-tool: architecture 'Qwen3MoeForCausalLM' is not a Llama/Mistral-family model",
                      done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "splits")) and
                         any(n.startswith("vnxm-split-moe") for n in os.listdir(os.path.join(self.root, "splits"))))

    def test_gguf_listing(self):
        writer = os.path.join(SOURCE, "tests", "fixtures", "make_gguf.py")
        for alignment in ("32", "128"):
            with self.subTest(alignment=alignment):
                path = os.path.join(self.root, "m%s.gguf" % alignment)
                want = subprocess.run(["/usr/bin/python3", writer, path, alignment], check=True, capture_output=True,
                                      text=True).stdout
                done = tool("gguf", path)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, want)
                self.assertEqual(len(want.splitlines()), 5)
        with open(path, "rb") as f:
            blob = f.read()
        cut = os.path.join(self.root, "cut.gguf")
        for size in (3, 40, len(blob) - 1):
            with self.subTest(cut=size):
                with open(cut, "wb") as f:
                    f.write(blob[:size])
                done = tool("gguf", cut)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith("vnxm-tool: gguf: "), done.stderr)
                self.assertEqual(done.stdout, "")

    def test_tool_failures(self):
        for args in (["split"], ["compress", self.model], ["compress", self.model, "--format", "q3"],
                     ["split", os.path.join(self.root, "missing")]):
            with self.subTest(" ".join(args[:1] + args[2:])):
                done = tool(*args, env=self.env)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertTrue(done.stderr.startswith("vnxm-tool: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
