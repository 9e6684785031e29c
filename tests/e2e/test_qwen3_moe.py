#!/usr/bin/python3
"""varnix-server on a Qwen3-MoE folder (routed experts in every layer),
driven by the official OpenAI Node client: the greedy answer is the torch
reference's, with the experts resident and streamed through a one-expert
cache; the RAM plan line is printed at load when asked for; the usage
history of streamed experts is written when the model is unloaded; a folder
whose expert count disagrees with its routers is refused at load; weight
streaming in mode "on" is refused with 400 and the layout's reason, with or
without a split folder for the model."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_openai_client as client_test  # noqa: E402
from test_varnix_server import SOURCE, Server  # noqa: E402

MODEL_NAME = "qwen3moe_q4_g32"
_root = None


def model_root():
    """The tiny Qwen3-MoE folders, built once per run."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix="varnix_qwen3moe_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_qwen3_moe.py", _root],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300)
    return _root


def reference():
    with open(os.path.join(model_root(), MODEL_NAME, "reference.json")) as f:
        return json.load(f)


def split_key(folder):
    """The name the server gives a model folder's split folder: the folder's
    name and an FNV-1a hash of its canonical path."""
    path = os.path.realpath(folder)
    name = re.sub(r"-+", "-", re.sub(r"[^A-Za-z0-9._-]", "-", os.path.basename(path))).strip("-")[:120] or "model"
    h = 14695981039346656037
    for ch in path.encode():
        h = ((h ^ ch) * 1099511628211) % (1 << 64)
    return "%s-%016x" % (name, h)


class Qwen3MoeServerTest(unittest.TestCase):
    def start(self, folder=None, env=None):
        runtime = tempfile.mkdtemp(prefix="varnix_qwen3moe_rt_")
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, True)
        full = {"XDG_RUNTIME_DIR": runtime}
        full.update(env or {})
        s = Server(["--model", folder or os.path.join(model_root(), MODEL_NAME)], env=full)
        self.addCleanup(s.stop)
        return s

    def answer_bytes(self, s):
        """The greedy answer's token bytes as the OpenAI client reports them."""
        ref = reference()
        # The fixture's chat template puts "<s>" before the messages' texts:
        # this chat is the reference's prompt.
        prompt = bytes(ref["prompt"][1:]).decode("ascii")
        steps = [("answer", "create", {"model": "local", "messages": [{"role": "user", "content": prompt}],
                                       "max_tokens": len(ref["greedy"]), "temperature": 0, "logprobs": True})]
        got = client_test.run_plan(s.port, steps)["answer"]
        self.assertNotIn("error", got)
        return [b for item in got["choices"][0]["logprobs"]["content"] for b in item["bytes"]]

    def test_resident_and_streamed_answers_are_the_references(self):
        why = client_test.client_missing()
        if why:
            self.skipTest(why)
        want = reference()["greedy"]
        self.assertTrue(all(t < 256 for t in want), "the reference answer holds a special token")
        cases = [("resident", {}),
                 ("streamed, one expert per layer", {"VNXM_MOE_STREAM": "1", "VNXM_MOE_ECAP": "1"}),
                 ("streamed on the pool", {"VNXM_MOE_STREAM": "1", "VNXM_MOE_ECAP": "2", "VNXM_MOE_PIPE": "1",
                                           "VNXM_MOE_PIPE_WORKERS": "3"})]
        for what, env in cases:
            with self.subTest(what):
                s = self.start(env=env)
                s.wait_state("ready")
                self.assertEqual(self.answer_bytes(s), want)

    def test_ram_plan_line_at_load(self):
        cases = [({"VNXM_RAM_AUTOTUNE": "1", "VNXM_RAM_BUDGET_GB": "32"},
                  "[RAM 12.06] budget 32.0 GB (100% of 32.0 GB avail) | resident "),
                 ({}, None)]
        for env, line in cases:
            with self.subTest(env=env):
                s = self.start(env=env)
                s.wait_state("ready")
                err = s.stderr()
                if line is None:
                    self.assertNotIn("[RAM 12.06]", err)
                    continue
                self.assertIn(line, err)
                plan = [x for x in err.splitlines() if x.startswith("[RAM 12.06]")]
                self.assertEqual(len(plan), 1, err)
                self.assertIn(" x 2 layers -> ecap 8->8 kept | kv-host-tier ", plan[0])

    def test_usage_history_is_saved_on_unload(self):
        folder = tempfile.mkdtemp(prefix="varnix_qwen3moe_usage_")
        self.addCleanup(shutil.rmtree, folder, True)
        usage = os.path.join(folder, "usage.txt")
        s = self.start(env={"VNXM_MOE_STREAM": "1", "VNXM_MOE_USAGE": usage, "VNXM_RELOAD": "1"})
        s.wait_state("ready")
        status, _, _ = s.request("POST", "/v1/chat/completions",
                                 {"messages": [{"role": "user", "content": "Hello, w"}], "max_tokens": 4,
                                  "temperature": 0})
        self.assertEqual(status, 200)
        self.assertFalse(os.path.exists(usage))
        status, _, body = s.request("POST", "/api/v1/models/unload", {})
        self.assertEqual(status, 200, body)
        with open(usage) as f:
            rows = [tuple(int(x) for x in line.split()) for line in f]
        self.assertTrue(rows)
        # Every layer routed each token to two experts.
        self.assertEqual(sum(r[2] for r in rows) % (2 * 2), 0)
        self.assertEqual({r[0] for r in rows}, {0, 1})
        self.assertTrue(all(0 <= r[1] < 8 for r in rows))

    def test_usage_history_of_another_model_is_cut_to_this_one(self):
        """Rows naming layers or experts the model lacks are dropped with a warning; the rest pin."""
        folder = tempfile.mkdtemp(prefix="varnix_qwen3moe_usage_")
        self.addCleanup(shutil.rmtree, folder, True)
        usage = os.path.join(folder, "usage.txt")
        with open(usage, "w") as f:
            f.write("0 3 90000\n1 5 80000\n7 1 99999\n1 200 99999\n-1 2 99999\n")
        s = self.start(env={"VNXM_MOE_STREAM": "1", "VNXM_MOE_USAGE": usage, "VNXM_MOE_MIN_HISTORY": "10",
                            "VNXM_MOE_FULL_CONF": "10", "VNXM_MOE_PIN_BUDGET": "16"})
        s.wait_state("ready")
        status, _, body = s.request("POST", "/v1/chat/completions",
                                    {"messages": [{"role": "user", "content": "Hello, w"}], "max_tokens": 4,
                                     "temperature": 0})
        self.assertEqual(status, 200, body)
        err = s.stderr()
        self.assertNotIn("FAILED", err)
        self.assertIn("[varnix] usage history: dropped 3 records of layers or experts this model lacks "
                      "(2 layers, 8 experts)", err)
        self.assertIn("[varnix] pinned 2 experts from the usage history", err)

    def test_weight_streaming_on_is_refused_as_the_requests_fault(self):
        """Mode "on" for a family that cannot stream: 400 with the reason, whether or not a split folder is
        there; auto answers from resident weights."""
        body = {"messages": [{"role": "user", "content": "Hello, w"}], "max_tokens": 2, "temperature": 0}
        for with_split in (False, True):
            root = tempfile.mkdtemp(prefix="varnix_qwen3moe_splits_")
            self.addCleanup(shutil.rmtree, root, True)
            if with_split:
                split = os.path.join(root, "vnxm-split-" + split_key(os.path.join(model_root(), MODEL_NAME)))
                os.makedirs(os.path.join(split, "layers"), mode=0o700)
                with open(os.path.join(split, "embed.safetensors"), "wb") as f:
                    f.write(b"\x08\x00\x00\x00\x00\x00\x00\x00{}      ")
            s = self.start(env={"VNXM_SPLIT_DIR": root, "VNXM_ARCH_PACKS_DIR": ""})
            s.wait_state("ready")
            for stream in (False, True):
                with self.subTest(with_split=with_split, stream=stream):
                    status, _, reply = s.request("POST", "/v1/chat/completions",
                                                 dict(body, stream=stream, weight_stream={"mode": "on"}))
                    self.assertEqual(status, 400, reply)
                    err = json.loads(reply)["error"]
                    self.assertTrue(err["message"].startswith(
                        "weight-streaming unsupported: architecture 'Qwen3MoeForCausalLM'"), err)
                    self.assertEqual(err["param"], "weight_stream")
            status, _, reply = s.request("POST", "/v1/chat/completions", dict(body, weight_stream={"mode": "auto"}))
            self.assertEqual(status, 200, reply)
            if with_split:
                # The folder looked at is the model's; made by hand, it records
                # no source weights, so auto stays resident.
                self.assertIn("split folder refused: %s records no source weights" % split, s.stderr())

    def test_expert_count_disagreeing_with_the_routers_is_refused(self):
        folder = tempfile.mkdtemp(prefix="varnix_qwen3moe_bad_")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(os.path.join(model_root(), MODEL_NAME), folder, dirs_exist_ok=True)
        path = os.path.join(folder, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        cfg["num_experts"] = 6
        with open(path, "w") as f:
            json.dump(cfg, f)
        s = self.start(folder)
        s.wait_state("error")
        self.assertIn("config.json has num_experts 6 but the router of layer 0 scores 8 experts", s.stderr())


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if _root:
            shutil.rmtree(_root, ignore_errors=True)
