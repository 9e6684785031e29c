#!/usr/bin/python3
"""varnix-server prompt-prefix reuse end to end: a conversation's second turn
is served mostly from the cache, answers equal those of a cold start, a
reload drops every cached page, and raw-forward diagnostics store nothing."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_varnix_server import MODEL_NAME, NO_EOS, Server, fixture_root  # noqa: E402

SYSTEM = "You are a careful assistant. " * 24
OTHER_SYSTEM = "Completely different instructions follow here. " * 14
THIRD_SYSTEM = "Yet another set of rules, written out at length. " * 14


def body(messages, **extra):
    b = {"messages": messages, "max_tokens": 6, "temperature": 0, "logit_bias": NO_EOS,
         "chat_template_kwargs": {"enable_thinking": False}}
    b.update(extra)
    return b


class PrefixReuseTest(unittest.TestCase):
    def start(self, env=None):
        s = Server(["--model", os.path.join(fixture_root(), MODEL_NAME)], env=env)
        self.addCleanup(s.stop)
        s.wait_state("ready")
        return s

    def chat(self, s, messages, **extra):
        status, _, reply = s.request("POST", "/v1/chat/completions", body(messages, **extra))
        self.assertEqual(status, 200, reply)
        doc = json.loads(reply)
        return doc["choices"][0]["message"]["content"], doc["usage"]

    def metrics(self, s):
        return json.loads(s.request("GET", "/metrics")[2])["cache"]

    def test_second_turn_reuses_the_conversation_and_reload_drops_it(self):
        s = self.start({"VNXM_RELOAD": "1"})
        first = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Say something."}]
        answer, usage1 = self.chat(s, first)
        self.assertEqual(usage1["cache"]["prefill_tokens_skipped"], 0)

        # The next turn re-renders the answer and adds a question, without a
        # session id: everything up to the first new token comes from the cache.
        second = first + [{"role": "assistant", "content": answer}, {"role": "user", "content": "And more?"}]
        warm, usage2 = self.chat(s, second)
        skipped = usage2["cache"]["prefill_tokens_skipped"]
        self.assertGreaterEqual(skipped, 0.9 * usage1["prompt_tokens"])
        self.assertGreater(skipped, 0.8 * usage2["prompt_tokens"])
        totals = self.metrics(s)
        self.assertEqual(totals["prefill_tokens_skipped"], skipped)
        self.assertGreater(totals["hit_chunks"], 0)
        self.assertIn("kv reuse:", s.stderr())

        # The same request again reuses all but its last token.
        again, usage3 = self.chat(s, second)
        self.assertEqual((again, usage3["cache"]["prefill_tokens_skipped"]), (warm, usage2["prompt_tokens"] - 1))

        # A reload drops every page: the same request is then computed cold
        # and gives the same answer.
        status, _, reply = s.request("POST", "/api/v1/models/reload",
                                     {"model": os.path.join(fixture_root(), MODEL_NAME)})
        self.assertEqual(status, 200, reply)
        cold, usage4 = self.chat(s, second)
        self.assertEqual((cold, usage4["cache"]["prefill_tokens_skipped"]), (warm, 0))

    def test_raw_forward_requests_store_nothing(self):
        s = self.start({"VNXM_RAW": "3"})
        messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Hi."}]
        for _ in range(2):
            _, usage = self.chat(s, messages)
            self.assertEqual(usage["cache"]["prefill_tokens_skipped"], 0)
        self.assertNotIn("kv reuse:", s.stderr())

    def test_malformed_block_size_is_reported_and_the_default_used(self):
        for value in ("abc", "0"):
            with self.subTest(value=value):
                s = self.start({"VNXM_KV_BLOCK": value})
                messages = [{"role": "system", "content": SYSTEM}, {"role": "user", "content": "Hi."}]
                self.chat(s, messages)
                _, usage = self.chat(s, messages)
                self.assertGreater(usage["cache"]["prefill_tokens_skipped"], 0)
                self.assertIn("VNXM_KV_BLOCK must be a whole number", s.stderr())
                self.assertEqual(usage["cache"]["hit_chunks"], usage["cache"]["prefill_tokens_skipped"] // 256)


def slot_files(folder):
    if not os.path.isdir(folder):
        return []
    return [n for n in os.listdir(folder) if n.startswith("slot-")]


class DiskTierTest(unittest.TestCase):
    """The disk tier on a small resident budget (60 pages of 32 tokens, one
    prompt's worth, no host level), so that the next prompt moves a
    prompt's pages to the disk."""

    def setUp(self):
        self.tier = tempfile.mkdtemp(prefix="varnix_tier_")
        os.chmod(self.tier, 0o700)
        self.addCleanup(shutil.rmtree, self.tier, True)
        self.env = {"VNXM_KV_TIER": "1", "VNXM_KV_TIER_DIR": self.tier, "VNXM_KV_TIER_HOST_MB": "0",
                    "VNXM_KV_PAGES": "60", "VNXM_KV_BLOCK": "32"}

    def start(self, model=None, env=None):
        s = Server(["--model", model or os.path.join(fixture_root(), MODEL_NAME)], env=dict(self.env, **(env or {})))
        self.addCleanup(s.stop)
        s.wait_state("ready")
        return s

    def chat(self, s, text, system=SYSTEM):
        """The answer (its text and every token's log-probability, which a
        cache that changed anything would move) and the usage."""
        messages = [{"role": "system", "content": system}, {"role": "user", "content": text}]
        status, _, reply = s.request("POST", "/v1/chat/completions", body(messages, logprobs=True))
        self.assertEqual(status, 200, reply)
        doc = json.loads(reply)
        choice = doc["choices"][0]
        return (choice["message"]["content"], [e["logprob"] for e in choice["logprobs"]["content"]]), doc["usage"]

    def terminate(self, s):
        s.proc.terminate()
        self.assertEqual(s.proc.wait(timeout=30), -15)

    def test_two_servers_side_by_side_keep_their_pages(self):
        a, b = self.start(), self.start()
        for s in (a, b):
            self.chat(s, "First question.")
        for s in (a, b):
            self.chat(s, "Something else.", OTHER_SYSTEM)
        for s in (a, b):
            _, usage = self.chat(s, "First question.")
            # Served from this server's own disk pages, never another's.
            self.assertGreater(usage["cache"]["prefill_tokens_skipped"], usage["prompt_tokens"] // 2, usage)
            self.assertIn(usage["cache"]["tier"], ("disk", "mixed"), usage)
        for s in (a, b):
            self.assertNotIn("kv-health", s.stderr())
        folders = sorted(n for n in os.listdir(self.tier) if n.startswith("slots-") and not n.endswith(".lock"))
        self.assertEqual(folders, ["slots-0", "slots-1"])
        self.assertTrue(all(slot_files(os.path.join(self.tier, f)) for f in folders))
        # SIGTERM: the server's own slot files go with it; the other's stay.
        self.terminate(a)
        left = [len(slot_files(os.path.join(self.tier, f))) for f in folders]
        self.assertEqual(sorted(left)[0], 0, left)
        self.assertGreater(sorted(left)[1], 0, left)
        # A killed server leaves its files; the next one to start removes them.
        b.proc.kill()
        b.proc.wait()
        self.assertTrue(any(slot_files(os.path.join(self.tier, f)) for f in folders))
        c = self.start()
        self.chat(c, "Hello.")
        self.terminate(c)
        self.assertFalse(any(slot_files(os.path.join(self.tier, f)) for f in folders))

    def test_persisted_pages_never_outlive_their_weights(self):
        # float32, bfloat16 and 4-bit weights: after a restart the answer
        # from disk pages is the cold one, token for token.
        for model in (MODEL_NAME, "llama_bf16_gqa", "llama_q4_g64_bf16_tied"):
            with self.subTest(model=model):
                self.persisted_round(model)

    def persisted_round(self, model):
        tier = tempfile.mkdtemp(prefix="varnix_tier_")
        os.chmod(tier, 0o700)
        self.addCleanup(shutil.rmtree, tier, True)
        self.env["VNXM_KV_TIER_DIR"] = tier
        folder = tempfile.mkdtemp(prefix="varnix_weights_")
        self.addCleanup(shutil.rmtree, folder, True)
        source = os.path.join(fixture_root(), model)
        for name in os.listdir(source):
            shutil.copy(os.path.join(source, name), folder)
        shutil.copy(os.path.join(fixture_root(), MODEL_NAME, "tokenizer_config.json"), folder)
        persist = {"VNXM_KV_PERSIST": "1", "VNXM_KV_MODEL_ID": "tiny"}
        s = self.start(folder, persist)
        cold, _ = self.chat(s, "First question.")
        # Two other prompts move all of the first one's pages to the disk.
        self.chat(s, "Something else.", OTHER_SYSTEM)
        self.chat(s, "And a third thing.", THIRD_SYSTEM)
        self.terminate(s)
        # Kept for the next start of the same weights, and served from disk.
        s = self.start(folder, persist)
        warm, usage = self.chat(s, "First question.")
        self.assertEqual(warm, cold)
        self.assertGreater(usage["cache"]["prefill_tokens_skipped"], usage["prompt_tokens"] // 2, usage)
        self.terminate(s)
        # The same shapes with other values: every persisted page is a miss.
        path = os.path.join(folder, "model.safetensors")
        with open(path, "rb") as f:
            data = bytearray(f.read())
        n = int.from_bytes(data[:8], "little")
        for i in range(8 + n, len(data) - 3, 4):
            data[i + 1] ^= 0x01  # other values, the same shapes and size
        with open(path, "wb") as f:
            f.write(data)
        s = self.start(folder, persist)
        _, usage = self.chat(s, "First question.")
        self.assertEqual(usage["cache"]["prefill_tokens_skipped"], 0, usage)
        self.assertNotIn("kv reuse:", s.stderr())

    def test_no_disk_tier_when_its_size_is_zero(self):
        s = self.start(env={"VNXM_KV_TIER_DISK_MB": "0"})
        self.chat(s, "First question.")
        self.chat(s, "Something else.", OTHER_SYSTEM)
        self.assertEqual([n for n in os.listdir(self.tier)], [])
        self.assertNotIn("kv-health", s.stderr())


if __name__ == "__main__":
    unittest.main()
