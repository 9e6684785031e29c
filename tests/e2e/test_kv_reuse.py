#!/usr/bin/python3
"""varnix-server prompt-prefix reuse end to end: a conversation's second turn
is served mostly from the cache, answers equal those of a cold start, a
reload drops every cached page, and raw-forward diagnostics store nothing."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_varnix_server import MODEL_NAME, NO_EOS, Server, fixture_root  # noqa: E402

SYSTEM = "You are a careful assistant. " * 24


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


if __name__ == "__main__":
    unittest.main()
