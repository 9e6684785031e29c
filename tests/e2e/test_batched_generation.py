#!/usr/bin/python3
"""varnix-server decoding several requests together, as a user meets it.

The official OpenAI Node client sends eight chat requests at once (whole and
streamed, greedy and seeded sampling, with log-probabilities, prompts and
answer lengths of their own) to a server that batches up to eight rows
(VNXM_MAX_BATCH=8), and the same requests to a server that decodes one at a
time (VNXM_NO_BATCH): every answer must be the serial one (text, tokens,
alternatives, finish reason, usage), its log-probabilities within float32
rounding (products over several rows may sum in another order than over
one), and the batching server's log must show rows sharing steps. The same
holds on a llama-family folder and on a hybrid one (gated delta-rule and
gated full-attention layers, whose rows keep recurrent states).

A request whose own decoding fails (a "required" tool call the model cannot
begin) answers with an error alone: the seven rows beside it still give
their serial answers. A streamed answer that ends in an error leaves the
client's connection usable for its next request."""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_openai_client as client_test  # noqa: E402
import test_hybrid_model as hybrid_test  # noqa: E402
import test_varnix_server as server_test  # noqa: E402

NO_EOS = {"10": -100, "257": -100}


def requests(model, extra):
    """Eight requests that differ in prompt, length, sampling and streaming."""
    out = []
    topics = ["hello there", "a much longer question about the weather in the hills this week",
              "hi", "tell me a story about a cat and a boat", "what is the time",
              "x" * 40, "two words", "the last one, with a seed"]
    for i, topic in enumerate(topics):
        body = {"model": model, "messages": [{"role": "user", "content": topic}],
                "max_tokens": 6 + 3 * i, "logit_bias": NO_EOS, "logprobs": True, "top_logprobs": 2,
                "stream": i % 2 == 1}
        body.update(extra)
        if i in (2, 7):
            body.update(temperature=1.3, top_p=0.95, seed=1000 + i)
        else:
            body["temperature"] = 0
        out.append(body)
    return out


def split_numbers(entries):
    """Log-probability entries without their numbers, and the numbers in order."""
    shapes, numbers = [], []
    for e in entries:
        shapes.append({"token": e["token"], "top": [t["token"] for t in e.get("top_logprobs", [])]})
        numbers.append(e["logprob"])
        numbers += [t["logprob"] for t in e.get("top_logprobs", [])]
    return shapes, numbers


def summary(answer):
    """What a user reads from an answer: text, log-probabilities, finish reason, usage."""
    if "error" in answer:
        return {"error": answer["error"]}
    if "chunks" not in answer:
        choice = answer["choices"][0]
        return {"content": choice["message"]["content"], "logprobs": choice["logprobs"]["content"],
                "finish": choice["finish_reason"], "completion_tokens": answer["usage"]["completion_tokens"],
                "prompt_tokens": answer["usage"]["prompt_tokens"]}
    content, logprobs, finish = "", [], None
    for chunk in answer["chunks"]:
        for choice in chunk.get("choices", []):
            content += choice["delta"].get("content") or ""
            logprobs += (choice.get("logprobs") or {}).get("content") or []
            finish = choice.get("finish_reason") or finish
    return {"content": content, "logprobs": logprobs, "finish": finish}


# The model folders tried: (label, folder maker, model name, extra request fields).
MODELS = [
    ("llama", lambda: os.path.join(server_test.fixture_root(), server_test.MODEL_NAME), server_test.MODEL_NAME, {}),
    ("hybrid", lambda: os.path.join(hybrid_test.model_root(), hybrid_test.MODEL_NAME), hybrid_test.MODEL_NAME,
     {"chat_template_kwargs": {"enable_thinking": False}}),
]


TOOL = {"type": "function", "function": {"name": "get_time", "description": "The time now",
                                         "parameters": {"type": "object", "properties": {}}}}
# "<" (byte 60) can never be drawn, so no tool call can begin.
NO_OPENER = dict(NO_EOS, **{"60": -100})


def failing_row(body):
    body.update(tool_choice="required", tools=[TOOL], logit_bias=NO_OPENER)
    return body


def tearDownModule():
    if hybrid_test._root:
        shutil.rmtree(hybrid_test._root, ignore_errors=True)


@unittest.skipIf(client_test.client_missing(), client_test.client_missing() or "")
class BatchedAnswersTest(unittest.TestCase):
    def answers(self, folder, name, extra, env):
        server = server_test.Server(["--model", folder], env=env)
        try:
            server.wait_state("ready")
            report = client_test.run_plan(server.port, [("all", "parallel", {"requests": requests(name, extra)})])
            return [summary(a) for a in report["all"]["answers"]], server.stderr()
        finally:
            server.stop()

    def test_a_row_failing_its_tool_choice_leaves_the_other_rows(self):
        label, folder_of, name, extra = MODELS[0]
        failing = 4
        runs = {}
        for mode, env in (("serial", {"VNXM_NO_BATCH": "1"}), ("batched", {"VNXM_MAX_BATCH": "8"})):
            reqs = requests(name, extra)
            failing_row(reqs[failing])
            server = server_test.Server(["--model", folder_of()], env=env)
            try:
                server.wait_state("ready")
                report = client_test.run_plan(server.port, [("all", "parallel", {"requests": reqs})])
                runs[mode] = ([summary(a) for a in report["all"]["answers"]], server.stderr())
            finally:
                server.stop()
        (serial, _), (batched, log) = runs["serial"], runs["batched"]
        self.assertNotIn("row(s) retired", log)
        for i, (b, s) in enumerate(zip(batched, serial)):
            with self.subTest(request=i):
                if i == failing:
                    self.assertIn("error", b)
                    self.assertIn("tool_choice", b["error"]["message"])
                    continue
                self.assertNotIn("error", b)
                b_shapes, _ = split_numbers(b.pop("logprobs", []))
                s_shapes, _ = split_numbers(s.pop("logprobs"))
                self.assertEqual(b, s)
                self.assertEqual(b_shapes, s_shapes)

    def test_connection_serves_on_after_a_stream_ends_in_an_error(self):
        label, folder_of, name, extra = MODELS[0]
        for env in ({"VNXM_NO_BATCH": "1"}, {"VNXM_MAX_BATCH": "8"}):
            with self.subTest(env=env):
                server = server_test.Server(["--model", folder_of()], env=env)
                try:
                    server.wait_state("ready")
                    fail = failing_row(requests(name, extra)[0])
                    fine = requests(name, extra)[0]
                    report = client_test.run_plan(server.port, [("fail", "stream", fail), ("next", "create", fine)])
                finally:
                    server.stop()
                finishes = [c["choices"][0].get("finish_reason") for c in report["fail"]["chunks"] if c["choices"]]
                self.assertEqual(finishes[-1], "error")
                self.assertNotIn("error", report["next"], report["next"])
                self.assertTrue(report["next"]["choices"][0]["message"]["content"])

    def test_eight_requests_at_once_answer_as_they_do_one_by_one(self):
        for label, folder_of, name, extra in MODELS:
            with self.subTest(model=label):
                self.check_model(folder_of(), name, extra)

    def check_model(self, folder, name, extra):
        serial, serial_log = self.answers(folder, name, extra, {"VNXM_NO_BATCH": "1"})
        batched, batched_log = self.answers(folder, name, extra, {"VNXM_MAX_BATCH": "8"})
        self.assertIn("batching DISABLED", serial_log)
        self.assertNotIn("[varnix] batch:", serial_log)
        for i, (b, s) in enumerate(zip(batched, serial)):
            with self.subTest(request=i):
                self.assertNotIn("error", s)
                self.assertTrue(s["content"])
                self.assertEqual(len(s["logprobs"]), 6 + 3 * i)
                b_shapes, b_numbers = split_numbers(b.pop("logprobs", []))
                s_shapes, s_numbers = split_numbers(s.pop("logprobs"))
                self.assertEqual(b, s)
                self.assertEqual(b_shapes, s_shapes)
                self.assertEqual(len(b_numbers), len(s_numbers))
                for x, y in zip(b_numbers, s_numbers):
                    self.assertAlmostEqual(x, y, delta=1e-4)
        # Rows shared the decode's steps.
        active = [int(n) for n in re.findall(r"\[varnix\] batch: \+\d+ admitted -> (\d+) active", batched_log)]
        self.assertTrue(active, batched_log[-2000:])
        self.assertGreaterEqual(max(active), 2, batched_log[-2000:])
        self.assertNotIn("FAILED", batched_log)


if __name__ == "__main__":
    unittest.main()
