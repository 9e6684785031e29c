#!/usr/bin/python3
"""Constrained and speculative decoding through the official OpenAI Node client.

The chain models of make_chain_model.py would answer a fixed text whatever is
asked (a call of get_weather, a JSON object, a think block and prose); the
server's samplers must bend that text to the request: `tool_choice` "none"
keeps the call out, a forced function refuses another function's name,
"required" ends with a call or an error (never a plain "stop"), and a JSON
response format gives a JSON prefix that is "stop" only when complete. On the
random tiny Llama (bfloat16), a greedy answer is the same with prompt look-up drafting
and without it (VNXM_NO_NGRAM), and /metrics reports the draft governor."""

import json
import os
import re
import sys
import unittest

import test_openai_client as oc
import test_varnix_server as server_test

WEATHER = oc.WEATHER
TIME = {
    "type": "function",
    "function": {"name": "get_time", "description": "Current time in a city",
                 "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}},
}
NO_THINK = oc.NO_THINK
chat = oc.chat
streamed = oc.streamed


def json_prefix(text):
    """(valid, complete) of a text as a prefix of one JSON value, by trying
    completions of it with Python's parser."""
    try:
        json.loads(text)
        return True, True
    except ValueError:
        pass
    # Incomplete: some completion must parse (the text is a proper prefix).
    closers = "".join(
        "}" if c == "{" else "]" for c in _open_containers(text))
    for tail in ['"', '"' + closers, closers, "0" + closers, '":0' + closers, ":0" + closers,
                 '0"' + closers, "rue" + closers, "alse" + closers, "ull" + closers, "ue" + closers,
                 "e" + closers, "se" + closers, "l" + closers, "ll" + closers, "lse" + closers, '"":0' + closers,
                 '0":0' + closers, "1" + closers, '\\""' + closers, 'n"' + closers]:
        try:
            json.loads(text + tail)
            return True, False
        except ValueError:
            continue
    return text.strip() == "", False


def _open_containers(text):
    stack, in_string, escape = [], False, False
    for c in text:
        if in_string:
            if escape:
                escape = False
            elif c == "\\":
                escape = True
            elif c == '"':
                in_string = False
        elif c == '"':
            in_string = True
        elif c in "{[":
            stack.append(c)
        elif c in "}]" and stack:
            stack.pop()
    return list(reversed(stack))


class JsonPrefixHelperTest(unittest.TestCase):
    """The test's own judge of JSON prefixes."""

    def test_blank_padding(self):
        for text, want in [("{}", False), ('{"a": "' + " " * 32 + '"}', False), ('{"a": "' + " " * 33, True),
                           ('{"a": "' + "\\n" * 33, True), ('{"a": "' + "\\u00a0" * 33, True),
                           ('{"a": "' + "\u3000" * 33, True), ("\t" * 32 + '"' + " " * 479, True),
                           ('{"a": "' + (" " * 32 + "x") * 5 + '"}', False)]:
            with self.subTest(text=text[:20]):
                self.assertEqual(blank_padded(text), want)

    def test_table(self):
        for text, want in [("", (True, False)), ('{"a": tr', (True, False)), ('{"a": 1}', (True, True)),
                           ("3", (True, True)), ("x", (False, False)), ('{"a": 1}x', (False, False)),
                           ("[1, ", (True, False)), ('{"', (True, False)), ("<tool_call>", (False, False))]:
            with self.subTest(text=text):
                self.assertEqual(json_prefix(text), want)


# A blank character as a JSON answer may write it: white space, a
# zero-width character, or an escape of either.
_BLANK = r"(?:[\s\u180e\u200b-\u200d\u2060\ufeff]|\\[nrtf]|\\u(?:0020|00[aA]0|0085|1680|180[eE]|200[0-9a-dA-D]|202[89fF]|205[fF]|2060|3000|[fF][eE][fF][fF]|000[9a-dA-D]))"


def blank_padded(text):
    """Whether a text holds a run of more than 32 blanks anywhere, inside
    strings too: a model padding its answer until its token limit."""
    return re.search(_BLANK + "{33,}", text) is not None


def finished_json(test, content, finish):
    """A JSON answer: always a JSON prefix, "stop" only when complete, and
    never padded with blanks."""
    valid, complete = json_prefix(content)
    test.assertTrue(valid, content)
    test.assertFalse(blank_padded(content), repr(content))
    if finish == "stop":
        test.assertTrue(complete, content)


@unittest.skipIf(oc.client_missing(), oc.client_missing())
class ToolChoiceOnCallingModelTest(oc.ClientCase):
    """chain_tools, thinking off, would call get_weather; thinking on, it
    would reason and answer prose without a call."""

    model = "chain_tools"
    # Greedy: after a refusal the model's other tokens tie, and the lowest id wins.
    TOOLS = chat(tools=[WEATHER, TIME], max_tokens=24, temperature=0, **NO_THINK)
    steps = [
        ("none_create", "create", dict(TOOLS, tool_choice="none")),
        ("none_stream", "stream", dict(TOOLS, tool_choice="none")),
        ("none_logprobs", "create", dict(TOOLS, tool_choice="none", logprobs=True)),
        ("auto_create", "create", TOOLS),
        ("forced_other", "create", dict(TOOLS, tool_choice={"type": "function", "function": {"name": "get_time"}})),
        ("forced_same", "create", dict(TOOLS, tool_choice={"type": "function", "function": {"name": "get_weather"}})),
        ("forced_other_long", "create", dict(TOOLS, max_tokens=512,
                                             tool_choice={"type": "function", "function": {"name": "get_time"}})),
        ("json_object_long", "create", dict(TOOLS, max_tokens=512, response_format={"type": "json_object"})),
        ("required_prose", "create", chat(tools=[WEATHER], tool_choice="required", max_tokens=40, temperature=0)),
        ("json_object", "create", dict(TOOLS, response_format={"type": "json_object"})),
        ("json_object_stream", "stream", dict(TOOLS, response_format={"type": "json_object"})),
        # Last: a stream that fails leaves its connection unusable for the
        # client's next request.
        ("required_prose_stream", "stream", chat(tools=[WEATHER], tool_choice="required", max_tokens=40, temperature=0)),
    ]

    def test_none_keeps_the_call_out(self):
        # The model's own answer is a call (auto reads it as one).
        self.assertEqual(self.step("auto_create")["choices"][0]["finish_reason"], "tool_calls")
        whole = self.step("none_create")["choices"][0]
        self.assertEqual(whole["finish_reason"], "stop")
        self.assertNotIn("tool_calls", whole["message"])
        self.assertNotIn("<tool_call>", whole["message"]["content"] or "")
        s = streamed(self.step("none_stream")["chunks"])
        self.assertEqual((s["tool_calls"], s["finish_reason"]), ([], "stop"))
        self.assertNotIn("<tool_call>", s["content"])
        # The front end hides a call from a "none" answer; the tokens show
        # whether the model was kept from writing one.
        entries = self.step("none_logprobs")["choices"][0]["logprobs"]["content"]
        written = bytes(b for e in entries for b in e["bytes"])
        self.assertTrue(entries)
        self.assertNotIn(b"<tool_call>", written)

    def test_forced_function(self):
        # The forced call is made, or the answer is an error: never another
        # function's call, nor a finished answer without the call.
        result = self.report["forced_other"]
        if "error" in result:
            self.assertEqual(result["error"]["status"], 500, result)
            self.assertIn("tool call that tool_choice demands", result["error"]["message"])
        else:
            other = result["choices"][0]
            names = [c["function"]["name"] for c in other["message"].get("tool_calls") or []]
            self.assertEqual(names, ["get_time"])
            self.assertEqual(other["finish_reason"], "tool_calls")
        same = self.step("forced_same")["choices"][0]
        self.assertEqual(same["finish_reason"], "tool_calls")
        self.assertEqual([c["function"]["name"] for c in same["message"]["tool_calls"]], ["get_weather"])

    def test_forced_call_with_room_ends_as_a_call_or_an_error(self):
        result = self.report["forced_other_long"]
        if "error" in result:
            self.assertEqual(result["error"]["status"], 500, result)
            self.assertIn("tool call that tool_choice demands", result["error"]["message"])
        else:
            choice = result["choices"][0]
            self.assertEqual(choice["finish_reason"], "tool_calls", choice)
            self.assertEqual([c["function"]["name"] for c in choice["message"]["tool_calls"]], ["get_time"])
            self.assertFalse(blank_padded(json.dumps(choice["message"])), choice)
        result = self.report["json_object_long"]
        if "error" not in result:
            whole = result["choices"][0]
            finished_json(self, whole["message"]["content"], whole["finish_reason"])

    def test_required_on_a_model_that_would_not_call(self):
        result = self.report["required_prose"]
        if "error" in result:
            self.assertEqual(result["error"]["status"], 500, result)
            self.assertIn("could not continue within tool_choice", result["error"]["message"])
        else:
            choice = result["choices"][0]
            self.assertEqual(choice["finish_reason"], "tool_calls", choice)
        chunks = self.report["required_prose_stream"]
        if "error" not in chunks:
            s = streamed(chunks["chunks"])
            self.assertIn(s["finish_reason"], ("error", "tool_calls"), s)

    def test_json_mode_refuses_the_call(self):
        whole = self.step("json_object")["choices"][0]
        self.assertNotIn("tool_calls", whole["message"])
        finished_json(self, whole["message"]["content"], whole["finish_reason"])
        s = streamed(self.step("json_object_stream")["chunks"])
        self.assertEqual(s["tool_calls"], [])
        finished_json(self, s["content"], s["finish_reason"])
        self.assertEqual(s["content"], whole["message"]["content"])


@unittest.skipIf(oc.client_missing(), oc.client_missing())
class RequiredOnJsonModelTest(oc.ClientCase):
    """chain_json, thinking off, answers a JSON object and never a call."""

    model = "chain_json"
    steps = [
        ("required", "create", chat(tools=[WEATHER], tool_choice="required", max_tokens=40, temperature=0, **NO_THINK)),
        ("json_schema", "create", chat(response_format=oc.ChainJsonTest.SCHEMA, **NO_THINK)),
    ]

    def test_required_never_ends_as_a_plain_stop(self):
        result = self.report["required"]
        if "error" in result:
            self.assertEqual(result["error"]["status"], 500, result)
            self.assertIn("could not continue within tool_choice", result["error"]["message"])
        else:
            self.assertEqual(result["choices"][0]["finish_reason"], "tool_calls", result)

    def test_json_schema_answer_is_complete_json(self):
        choice = self.step("json_schema")["choices"][0]
        self.assertEqual(choice["finish_reason"], "stop")
        self.assertEqual(json.loads(choice["message"]["content"]), {"city": "Paris", "celsius": 21})


PROMPT = "one two three four five six seven eight one two three four five six seven eight one two three"


@unittest.skipIf(oc.client_missing(), oc.client_missing())
class RandomModelSpeculationTest(unittest.TestCase):
    """A random tiny Llama in bfloat16: greedy answers with and without
    prompt look-up agree; a JSON-mode answer is a JSON prefix."""

    GREEDY = chat(PROMPT, max_tokens=48, temperature=0, **NO_THINK)
    STEPS = [
        ("whole", "create", GREEDY),
        ("stream", "stream", GREEDY),
        ("json", "create", dict(GREEDY, response_format={"type": "json_object"})),
    ]

    @classmethod
    def setUpClass(cls):
        # bfloat16 weights: float32 models never draft (their several-row
        # products round unlike one-row ones).
        model = os.path.join(server_test.fixture_root(), "llama_bf16_gqa")
        with open(os.path.join(model, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
        cls.reports, cls.metrics = {}, {}
        for name, env in (("drafting", {}), ("plain", {"VNXM_NO_NGRAM": ""})):
            server = server_test.Server(["--model", model], env)
            cls.addClassCleanup(server.stop)
            server.wait_state("ready")
            cls.reports[name] = oc.run_plan(server.port, cls.STEPS)
            status, _, body = server.request("GET", "/metrics")
            cls.metrics[name] = (status, json.loads(body), server.stderr())

    def step(self, server, name):
        result = self.reports[server][name]
        self.assertNotIn("error", result, result)
        return result

    def test_greedy_answer_is_the_same_with_drafting(self):
        plain = self.step("plain", "whole")["choices"][0]["message"]["content"]
        self.assertTrue(plain)
        self.assertEqual(self.step("drafting", "whole")["choices"][0]["message"]["content"], plain)
        self.assertEqual(streamed(self.step("drafting", "stream")["chunks"])["content"], plain)
        self.assertEqual(streamed(self.step("plain", "stream")["chunks"])["content"], plain)

    def test_metrics_report_the_draft_governor(self):
        for name in ("drafting", "plain"):
            status, metrics, _ = self.metrics[name]
            self.assertEqual(status, 200)
            draft = metrics["draft"]
            self.assertEqual(draft["enabled"], True)
            for source, stats in draft["sources"].items():
                self.assertEqual(list(stats), ["proposed", "accepted", "disabled"], source)
                self.assertLessEqual(stats["accepted"], stats["proposed"])
        # Look-up off: nothing was proposed; on, drafts were verified.
        self.assertNotIn("ngram", self.metrics["plain"][1]["draft"]["sources"])
        self.assertGreater(self.metrics["drafting"][1]["draft"]["sources"]["ngram"]["proposed"], 0)
        self.assertIn("[ngram: ", self.metrics["drafting"][2])

    def test_json_mode_answer_is_a_json_prefix(self):
        for name in ("drafting", "plain"):
            result = self.reports[name]["json"]
            if "error" in result:
                # A random model's 64 likeliest tokens may all break the
                # grammar: an error, never an answer that looks finished.
                self.assertEqual(result["error"]["status"], 500, result)
                self.assertIn("could not continue within the JSON grammar", result["error"]["message"])
                continue
            choice = result["choices"][0]
            finished_json(self, choice["message"]["content"], choice["finish_reason"])


if __name__ == "__main__":
    if not server_test.BIN or not os.path.exists(server_test.BIN):
        print("VARNIX_BIN is not set to the built server", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        for folder in (server_test._fixture_dir, oc._chain_dir):
            if folder:
                import shutil
                shutil.rmtree(folder, ignore_errors=True)
