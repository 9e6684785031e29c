#!/usr/bin/python3
"""varnix-server on a hybrid model folder (gated delta-rule and gated full
attention layers): it loads and answers chat completions, a second prompt
with the same head reports the restored tokens in cached_tokens (with
VNXM_KV_REUSE) and answers as a cold server does, and a folder whose
linear-attention head sizes the kernels cannot serve is refused at load."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_varnix_server import NO_EOS, SOURCE, Server  # noqa: E402

MODEL_NAME = "hybrid_q4_g32_shared_heads"
SYSTEM = "You are a careful assistant who answers briefly. " * 6

_root = None


def model_root():
    """The tiny hybrid folders, built once per run."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix="varnix_hybrid_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_hybrid.py", _root],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(_root, MODEL_NAME, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
    return _root


def body(messages, **extra):
    b = {"messages": messages, "max_tokens": 8, "temperature": 0, "logit_bias": NO_EOS,
         "chat_template_kwargs": {"enable_thinking": False}}
    b.update(extra)
    return b


FIRST = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Say something."}]


class HybridServerTest(unittest.TestCase):
    def start(self, folder=None, env=None, runtime=None):
        # Cache files go to a private runtime folder of this test.
        if runtime is None:
            runtime = tempfile.mkdtemp(prefix="varnix_hybrid_rt_")
            os.chmod(runtime, 0o700)
            self.addCleanup(shutil.rmtree, runtime, True)
        full = {"XDG_RUNTIME_DIR": runtime}
        full.update(env or {})
        s = Server(["--model", folder or os.path.join(model_root(), MODEL_NAME)], env=full)
        self.addCleanup(s.stop)
        return s

    def chat(self, s, messages):
        status, _, reply = s.request("POST", "/v1/chat/completions", body(messages))
        self.assertEqual(status, 200, reply)
        doc = json.loads(reply)
        return doc["choices"][0]["message"]["content"], doc["usage"]

    def test_serves_chat_and_reuses_a_shared_prompt_head(self):
        self.check_reuse({})

    def test_batched_rows_reuse_a_shared_prompt_head(self):
        warm = self.check_reuse({"VNXM_MAX_BATCH": "4"})
        self.assertIn("from a stored prompt head, batched row", warm.stderr())

    def check_reuse(self, warm_env):
        """A cold server's answers, then a warm one's (env `warm_env` beside
        reuse): the same answers, and the second prompt restores the first
        one's head. Returns the warm server."""
        cold = self.start()
        cold.wait_state("ready")
        self.assertIn("  arch=Qwen3_5ForConditionalGeneration layers=4 hidden=64 quant=4bit\n", cold.stdout())
        status, _, cap = cold.request("GET", "/capability")
        self.assertEqual(json.loads(cap)["arch"], "Qwen3_5ForConditionalGeneration")
        answer, usage = self.chat(cold, FIRST)
        self.assertEqual(usage["completion_tokens"], 8)
        self.assertNotIn("prompt_tokens_details", usage)
        # The conversation goes on: the second prompt starts with the first.
        second = FIRST + [{"role": "assistant", "content": answer}, {"role": "user", "content": "And more?"}]
        want, _ = self.chat(cold, second)

        warm = self.start(env={"VNXM_KV_REUSE": "1", "VNXM_KV_BLOCK": "16", **warm_env})
        warm.wait_state("ready")
        text, first_usage = self.chat(warm, FIRST)
        self.assertEqual(text, answer)
        self.assertNotIn("prompt_tokens_details", first_usage)
        text, usage = self.chat(warm, second)
        self.assertEqual(text, want)
        cached = usage["prompt_tokens_details"]["cached_tokens"]
        # The first prompt's head in whole blocks: all of it but its last block's remainder.
        self.assertEqual(cached, (first_usage["prompt_tokens"] - 1) // 16 * 16)
        self.assertIn("kv reuse: %d of %d prompt tokens" % (cached, usage["prompt_tokens"]), warm.stderr())
        return warm

    def test_two_servers_keep_their_prompt_heads_apart(self):
        """Two servers of one user publish the same prompt heads: each keeps
        its snapshots in a folder of its own, so neither replaces nor removes
        the other's, and both restore the head on the next prompt."""
        runtime = tempfile.mkdtemp(prefix="varnix_hybrid_rt_")
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, True)
        env = {"VNXM_KV_REUSE": "1", "VNXM_KV_BLOCK": "16"}
        a, b = self.start(env=env, runtime=runtime), self.start(env=env, runtime=runtime)
        for s in (a, b):
            s.wait_state("ready")
        answers = [self.chat(s, FIRST)[0] for s in (a, b)]
        self.assertEqual(answers[0], answers[1])
        home = os.path.join(runtime, "varnix", "kv-tier", "vnxm-kv-reuse")
        held = sorted(d for d in os.listdir(home) if os.path.isdir(os.path.join(home, d)))
        self.assertEqual(held, ["slots-0", "slots-1"])
        for d in held:
            self.assertTrue(any(files for _, _, files in os.walk(os.path.join(home, d))), d)
        second = FIRST + [{"role": "assistant", "content": answers[0]}, {"role": "user", "content": "And more?"}]
        for s in (a, b):
            _, usage = self.chat(s, second)
            self.assertGreater(usage["prompt_tokens_details"]["cached_tokens"], 0)

    def test_malformed_block_size_is_reported_and_the_default_kept(self):
        s = self.start(env={"VNXM_KV_REUSE": "1", "VNXM_KV_BLOCK": "12abc"})
        s.wait_state("ready")
        self.chat(s, FIRST)
        self.assertIn("VNXM_KV_BLOCK must be a whole number of tokens", s.stderr())

    def test_head_sizes_the_kernels_cannot_serve_are_refused_at_load(self):
        cases = [("linear_key_head_dim", 48, "linear_key_head_dim 48 is not a positive multiple of 32"),
                 ("linear_num_key_heads", 3, "linear_num_value_heads 2 is not a multiple of linear_num_key_heads 3")]
        for key, value, words in cases:
            with self.subTest(key=key):
                folder = tempfile.mkdtemp(prefix="varnix_hybrid_bad_")
                self.addCleanup(shutil.rmtree, folder, True)
                shutil.copytree(os.path.join(model_root(), MODEL_NAME), folder, dirs_exist_ok=True)
                path = os.path.join(folder, "config.json")
                with open(path) as f:
                    cfg = json.load(f)
                cfg["text_config"][key] = value
                with open(path, "w") as f:
                    json.dump(cfg, f)
                s = self.start(folder)
                s.wait_state("error")
                self.assertIn(words, s.stderr())


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if _root:
            shutil.rmtree(_root, ignore_errors=True)
