#!/usr/bin/python3
"""varnix-server driven by the official OpenAI Node client.

Two kinds of model: the random tiny Llama of make_llama.py, on which streamed
and whole greedy answers must agree, and the chain models of
make_chain_model.py, whose output is a fixed token chain chosen by the end of
the prompt (thinking on or off). The chains give known texts: a think block
followed by a line break in its own token, a character split across two
tokens and a stop text; a tool call; a JSON object; a call whose arguments
hold a broken character. Every step goes through the client (streams, the
streaming helper, structured output, embeddings, models) and the refusals
reach it as OpenAI-style errors; bodies the client cannot send go over raw
HTTP."""

import base64
import http.client
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import test_varnix_server as server_test

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(server_test.SOURCE, "tests", "fixtures", "openai-client")
NODE = shutil.which("node")

_chain_dir = None


def client_missing():
    """Why the client cannot run, or None when it can."""
    if not os.path.exists(os.path.join(CLIENT_DIR, "node_modules", "openai", "package.json")):
        return "the OpenAI Node client is not installed (run scripts/setup, which installs it with npm)"
    if NODE is None:
        return "node is not installed"
    return None


def chain_root():
    """Builds the chain model folders once per run."""
    global _chain_dir
    if _chain_dir is None:
        _chain_dir = tempfile.mkdtemp(prefix="varnix_chain_")
        subprocess.run(["/usr/bin/python3", os.path.join(server_test.SOURCE, "tests", "fixtures", "cached.py"),
                        "make_chain_model.py", _chain_dir],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=120)
    return _chain_dir


def chains_of(name):
    with open(os.path.join(chain_root(), name, "chains.json")) as f:
        record = json.load(f)
    for key in ("think", "no_think"):
        record[key] = bytes(record[key]).decode("utf-8", "replace")
    return record


def run_plan(port, steps):
    """Runs the steps through chat.mjs; returns its report by step name."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump([{"name": n, "kind": k, "params": p} for n, k, p in steps], f)
        plan = f.name
    try:
        r = subprocess.run([NODE, os.path.join(CLIENT_DIR, "chat.mjs"), "http://127.0.0.1:%d/v1" % port, plan],
                           cwd=CLIENT_DIR, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    finally:
        os.unlink(plan)
    lines = r.stdout.strip().splitlines()
    if not lines:
        raise AssertionError("client printed nothing (exit %d): %s" % (r.returncode, r.stderr))
    return json.loads(lines[-1])


def raw_post(port, path, body):
    """POSTs bytes as they are; returns the status and the raw reply bytes."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", path, body=body, headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def streamed(chunks):
    """What a reader of the raw chunks makes of a stream."""
    out = {"content": "", "reasoning": "", "finish_reason": None, "usage": None, "tool_calls": [], "logprobs": []}
    for chunk in chunks:
        if chunk.get("usage"):
            out["usage"] = chunk["usage"]
        for choice in chunk.get("choices") or []:
            delta = choice.get("delta") or {}
            out["content"] += delta.get("content") or ""
            out["reasoning"] += delta.get("reasoning_content") or ""
            out["tool_calls"] += delta.get("tool_calls") or []
            out["logprobs"] += (choice.get("logprobs") or {}).get("content") or []
            if choice.get("finish_reason"):
                out["finish_reason"] = choice["finish_reason"]
    return out


WEATHER = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Current weather in a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]},
    },
}
NO_THINK = {"chat_template_kwargs": {"enable_thinking": False}}


def chat(content="What is the weather in Paris?", **extra):
    body = {"model": "local", "messages": [{"role": "user", "content": content}]}
    body.update(extra)
    return body


class ClientCase(unittest.TestCase):
    """One server on one model, with the client's report of a plan of steps."""

    model = None
    env = None
    steps = []

    @classmethod
    def setUpClass(cls):
        cls.server = server_test.Server(["--model", cls.model_path()], cls.env)
        cls.addClassCleanup(cls.server.stop)
        cls.server.wait_state("ready")
        cls.report = run_plan(cls.server.port, cls.steps)

    @classmethod
    def model_path(cls):
        return os.path.join(chain_root(), cls.model)

    def step(self, name):
        result = self.report.get(name)
        self.assertIsNotNone(result, self.report)
        self.assertNotIn("error", result, "%s\nserver stderr:\n%s" % (result, self.server.stderr()[-2000:]))
        return result

    def refused(self, name, status):
        result = self.report.get(name)
        self.assertIn("error", result, result)
        self.assertEqual(result["error"]["status"], status, result)
        return result["error"]


@unittest.skipIf(client_missing(), client_missing())
class RandomModelTest(ClientCase):
    """Streamed and whole greedy answers of a random model agree."""

    GREEDY = chat("hello there", max_tokens=24, temperature=0, seed=7, logit_bias={"10": -100, "257": -100},
                  **NO_THINK)
    steps = [
        ("stream", "stream", dict(GREEDY, stream_options={"include_usage": True})),
        ("whole", "create", GREEDY),
    ]

    @classmethod
    def model_path(cls):
        return os.path.join(server_test.fixture_root(), server_test.MODEL_NAME)

    def test_streamed_and_whole_greedy_answers_agree(self):
        s = streamed(self.step("stream")["chunks"])
        whole = self.step("whole")
        choice = whole["choices"][0]
        # End-of-text is biased away, so both run to max_tokens.
        self.assertTrue(s["content"])
        self.assertEqual(choice["message"]["content"], s["content"])
        self.assertEqual((choice["message"]["role"], choice["index"]), ("assistant", 0))
        self.assertEqual(s["reasoning"], "")
        for usage, finish in ((s["usage"], s["finish_reason"]), (whole["usage"], choice["finish_reason"])):
            self.assertEqual(finish, "length")
            self.assertEqual(usage["completion_tokens"], 24)
            self.assertEqual(usage["total_tokens"], usage["prompt_tokens"] + 24)
        self.assertEqual(whole["usage"]["prompt_tokens"], s["usage"]["prompt_tokens"])


@unittest.skipIf(client_missing(), client_missing())
class ChainToolsTest(ClientCase):
    """Thinking on: "Let me think.</think>" + "\\n\\n" + "Café au lait! STOP after"
    ("é" in two tokens). Thinking off: a call of get_weather."""

    model = "chain_tools"
    env = {"VNXM_EMBEDDINGS": "1"}
    TOOLS = chat(tools=[WEATHER], **NO_THINK)
    steps = [
        ("think_create", "create", chat()),
        ("think_stream", "stream", chat(stream_options={"include_usage": True})),
        ("think_helper", "helper", chat()),
        ("stop_create", "create", chat(stop=["STOP"])),
        ("stop_stream", "stream", chat(stop=["STOP"])),
        ("cut_stream", "stream", chat(max_tokens=3)),
        ("limit_new", "create", chat(max_completion_tokens=3)),
        ("limit_both", "create", chat(max_completion_tokens=2, max_tokens=9)),
        ("logprobs_create", "create", chat(logprobs=True, top_logprobs=2)),
        ("logprobs_stream", "stream", chat(logprobs=True, top_logprobs=2)),
        ("tool_create", "create", TOOLS),
        ("tool_stream", "stream", TOOLS),
        ("tool_helper", "helper", TOOLS),
        ("tool_json_object", "create", dict(TOOLS, response_format={"type": "json_object"}, temperature=0,
                                             max_tokens=16)),
        ("date", "create", chat("2020-12")),
        ("sum_helper", "helper", chat("12+30")),
        ("embed_default", "embed", {"model": "chain_tools", "input": [[104, 105], [260]]}),
        ("embed_float", "embed", {"model": "chain_tools", "input": "hello", "encoding_format": "float",
                                  "dimensions": 8}),
        ("models", "models", {}),
        ("retrieve", "retrieve", {"id": "chain_tools"}),
        ("retrieve_unknown", "retrieve", {"id": "gpt-4o"}),
        ("n_two", "create", chat(n=2)),
        ("max_tokens_text", "create", chat(max_tokens="5")),
        ("stream_number", "create", chat(stream_options={"include_usage": "yes"})),
        ("messages_text", "create", {"model": "local", "messages": "hi"}),
        ("embed_format", "embed", {"model": "chain_tools", "input": "hi", "encoding_format": "hex"}),
        ("prompt_too_long", "create", chat("weather " * 9000)),
    ]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.chains = chains_of(cls.model)

    def answer(self):
        return self.chains["think"].split("</think>\n\n")[1]

    def test_think_block_streamed_once(self):
        complete = self.step("think_create")
        message = complete["choices"][0]["message"]
        self.assertEqual(message["content"], self.answer())
        self.assertEqual(complete["choices"][0]["finish_reason"], "stop")
        self.assertGreater(complete["usage"]["completion_tokens_details"]["reasoning_tokens"], 0)
        chunks = self.step("think_stream")["chunks"]
        s = streamed(chunks)
        self.assertEqual(s["reasoning"], "Let me think.")
        # The line breaks after "</think>" arrived in a token of their own.
        self.assertEqual(s["content"], self.answer())
        self.assertEqual((s["finish_reason"], s["usage"]["completion_tokens"]), ("stop", 14))
        self.assertEqual(s["usage"]["completion_tokens_details"], complete["usage"]["completion_tokens_details"])

    def test_stream_chunks_name_role_and_index(self):
        chunks = self.step("think_stream")["chunks"]
        self.assertEqual(chunks[0]["choices"][0]["delta"]["role"], "assistant")
        for chunk in chunks:
            for choice in chunk["choices"]:
                self.assertEqual(choice["index"], 0, chunk)
        # Strict clients need every chunk and answer to say what it is.
        self.assertTrue(chunks[0]["id"].startswith("chatcmpl-"), chunks[0])
        for chunk in chunks:
            self.assertEqual((chunk["id"], chunk["object"], chunk["model"]),
                             (chunks[0]["id"], "chat.completion.chunk", "chain_tools"), chunk)
            self.assertIsInstance(chunk["created"], int)
        whole = self.step("think_create")
        self.assertEqual((whole["object"], whole["model"]), ("chat.completion", "chain_tools"))
        self.assertTrue(whole["id"].startswith("chatcmpl-"))
        self.assertNotEqual(whole["id"], chunks[0]["id"])
        self.assertLess(abs(whole["created"] - chunks[0]["created"]), 600)
        # "é" came in two tokens; no chunk carries half of it.
        self.assertNotIn("\ufffd", streamed(chunks)["content"])

    def test_streaming_helper(self):
        cases = [
            ("think_helper", self.answer(), "stop"),
            ("sum_helper", "42", "stop"),  # the arithmetic shortcut's stream
        ]
        for name, content, finish in cases:
            with self.subTest(step=name):
                result = self.step(name)
                choice = result["completion"]["choices"][0]
                self.assertEqual((choice["index"], choice["message"]["role"]), (0, "assistant"))
                self.assertEqual(choice["message"]["content"], content)
                self.assertEqual(choice["finish_reason"], finish)
                self.assertEqual("".join(result["deltas"]), content)
        call = self.step("tool_helper")["completion"]["choices"][0]
        self.assertEqual(call["finish_reason"], "tool_calls")
        self.assertEqual([(c["type"], c["function"]["name"], json.loads(c["function"]["arguments"]))
                          for c in call["message"]["tool_calls"]], [("function", "get_weather", {"city": "Paris"})])

    def test_stop_text(self):
        complete = self.step("stop_create")
        s = streamed(self.step("stop_stream")["chunks"])
        self.assertEqual(complete["choices"][0]["message"]["content"], "Café au lait!")
        self.assertEqual(s["content"], "Café au lait!")
        self.assertEqual((complete["choices"][0]["finish_reason"], s["finish_reason"]), ("stop", "stop"))
        self.assertEqual(complete["usage"]["completion_tokens"], 13)

    def test_think_block_cut_by_the_limit(self):
        s = streamed(self.step("cut_stream")["chunks"])
        self.assertEqual((s["reasoning"], s["content"], s["finish_reason"]), ("Let me think", "", "length"))

    def test_token_limits(self):
        for name, tokens in (("limit_new", 3), ("limit_both", 2)):
            with self.subTest(step=name):
                reply = self.step(name)
                self.assertEqual(reply["usage"]["completion_tokens"], tokens)
                self.assertEqual(reply["choices"][0]["finish_reason"], "length")

    def test_logprobs(self):
        complete = self.step("logprobs_create")["choices"][0]["logprobs"]["content"]
        s = streamed(self.step("logprobs_stream")["chunks"])["logprobs"]
        self.assertEqual(len(complete), 14)
        self.assertEqual(bytes(b for e in complete for b in e["bytes"]).decode(), self.chains["think"])
        for e in complete:
            self.assertEqual(len(e["top_logprobs"]), 2)
            self.assertGreater(e["logprob"], -0.01)
        # The stream carries the entries of the text it sent.
        self.assertEqual([e["bytes"] for e in s], [e["bytes"] for e in complete])

    def test_tool_call(self):
        complete = self.step("tool_create")["choices"][0]
        self.assertEqual(complete["finish_reason"], "tool_calls")
        self.assertFalse(complete["message"]["content"])
        calls = complete["message"]["tool_calls"]
        self.assertEqual([(c["type"], c["function"]["name"], json.loads(c["function"]["arguments"]))
                          for c in calls], [("function", "get_weather", {"city": "Paris"})])
        s = streamed(self.step("tool_stream")["chunks"])
        self.assertEqual((s["content"], s["finish_reason"]), ("", "tool_calls"))
        self.assertEqual([(c["index"], c["function"]["name"], c["function"]["arguments"])
                          for c in s["tool_calls"]],
                         [(0, "get_weather", calls[0]["function"]["arguments"])])
        # Tool results are matched to calls by id across the conversation:
        # no two answers give a call the same id.
        ids = [calls[0]["id"], s["tool_calls"][0]["id"],
               self.step("tool_helper")["completion"]["choices"][0]["message"]["tool_calls"][0]["id"]]
        self.assertTrue(all(i.startswith("call_") and len(i) > 12 for i in ids), ids)
        self.assertEqual(len(set(ids)), 3, ids)
        # Asked for JSON, the text is the answer: no call is read from it.
        # The JSON grammar refuses the model's call text; greedy, the model
        # then writes only whitespace (a JSON prefix) until the limit.
        plain = self.step("tool_json_object")["choices"][0]
        self.assertEqual(plain["finish_reason"], "length")
        self.assertNotIn("tool_calls", plain["message"])
        self.assertEqual(plain["message"]["content"].strip(), "")

    def test_dates_go_to_the_model(self):
        # Not computed, and the model is not told to answer with a number.
        self.assertEqual(self.step("date")["choices"][0]["message"]["content"], self.answer())

    def test_embeddings(self):
        hidden = self.chains["hidden_size"]
        data = self.step("embed_default")["data"]
        self.assertEqual([d["index"] for d in data], [0, 1])
        # Text ending in an ordinary byte uses dimension 0; the think start
        # token has a dimension of its own. Both come back at unit length.
        self.assertEqual(data[0]["embedding"], [1.0] + [0.0] * (hidden - 1))
        self.assertEqual(len(data[1]["embedding"]), hidden)
        self.assertEqual(sorted(data[1]["embedding"])[-1], 1.0)
        self.assertEqual(data[1]["embedding"][0], 0.0)
        cut = self.step("embed_float")["data"][0]["embedding"]
        self.assertEqual(cut, [1.0] + [0.0] * 7)

    def test_models(self):
        self.assertEqual([m["id"] for m in self.step("models")["data"]], ["chain_tools"])
        self.assertEqual(self.step("retrieve"), {"id": "chain_tools", "object": "model"})
        err = self.refused("retrieve_unknown", 404)
        self.assertEqual(err["code"], "model_not_found")
        self.assertIn("gpt-4o", err["message"])

    def test_refusals_reach_the_client(self):
        cases = [
            ("n_two", "n: only one choice per request is supported"),
            ("max_tokens_text", "invalid type for 'max_tokens': expected a number, got a string"),
            ("stream_number", "invalid type for 'include_usage': expected a boolean, got a string"),
            ("messages_text", "invalid type for 'messages': expected an array, got a string"),
            ("embed_format", 'encoding_format: must be "float" or "base64"'),
            ("prompt_too_long", "the prompt is "),
        ]
        for name, message in cases:
            with self.subTest(step=name):
                err = self.refused(name, 400)
                self.assertEqual(err["type"], "invalid_request_error")
                self.assertTrue(err["message"].startswith("400 " + message), err["message"])

    def test_bodies_the_client_cannot_send(self):
        cases = [
            (b"", "the request body is empty; expected a JSON object"),
            (b"{", "the request body is not valid JSON (json: expected key string at offset 1)"),
            (b"[]", "the request body must be a JSON object"),
            (b'{"messages":[{"role":"user","content":"hi"}],"max_tokens":1e999}',
             "the request body is not valid JSON (bad number)"),
        ]
        for body, message in cases:
            for path in ("/v1/chat/completions", "/v1/embeddings"):
                with self.subTest(body=body, path=path):
                    status, reply = raw_post(self.server.port, path, body)
                    self.assertEqual(status, 400, reply)
                    self.assertEqual(json.loads(reply)["error"]["message"], message)

    def test_embeddings_base64_bytes(self):
        # The raw reply: little-endian 32-bit floats.
        status, reply = raw_post(self.server.port, "/v1/embeddings",
                                 json.dumps({"input": "hi", "encoding_format": "base64"}).encode())
        self.assertEqual(status, 200, reply)
        raw = base64.b64decode(json.loads(reply)["data"][0]["embedding"], validate=True)
        values = struct.unpack("<%df" % (len(raw) // 4), raw)
        self.assertEqual(values, (1.0,) + (0.0,) * (self.chains["hidden_size"] - 1))


# Qwen3's chat template as its authors published it (the assistant turn
# reads its content as text), shortened to what a tool round uses.
QWEN3_TEMPLATE = (
    "{%- if tools %}{{- '<|im_start|>system\\n# Tools\\n<tools>' }}{%- for tool in tools %}"
    "{{- '\\n' }}{{- tool | tojson }}{%- endfor %}{{- '\\n</tools><|im_end|>\\n' }}{%- endif %}"
    "{%- for message in messages %}"
    "{%- if message.role == 'user' or message.role == 'system' %}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>' + '\\n' }}"
    "{%- elif message.role == 'assistant' %}"
    "{%- set content = message.content %}{%- set reasoning_content = '' %}"
    "{%- if message.reasoning_content is defined and message.reasoning_content is not none %}"
    "{%- set reasoning_content = message.reasoning_content %}"
    "{%- else %}{%- if '</think>' in message.content %}"
    "{%- set content = message.content.split('</think>')[-1].lstrip('\\n') %}{%- endif %}{%- endif %}"
    "{{- '<|im_start|>' + message.role + '\\n' + content }}"
    "{%- if message.tool_calls %}{%- for tool_call in message.tool_calls %}"
    "{%- if tool_call.function %}{%- set tool_call = tool_call.function %}{%- endif %}"
    "{{- '\\n<tool_call>\\n{\"name\": \"' }}{{- tool_call.name }}{{- '\", \"arguments\": ' }}"
    "{%- if tool_call.arguments is string %}{{- tool_call.arguments }}{%- else %}{{- tool_call.arguments | tojson }}"
    "{%- endif %}{{- '}\\n</tool_call>' }}{%- endfor %}{%- endif %}{{- '<|im_end|>\\n' }}"
    "{%- elif message.role == 'tool' %}"
    "{{- '<|im_start|>user\\n<tool_response>\\n' + message.content + '\\n</tool_response><|im_end|>\\n' }}"
    "{%- endif %}{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined and enable_thinking is false %}{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}"
    "{%- endif %}")


@unittest.skipIf(client_missing(), client_missing())
class QwenToolRoundTest(ClientCase):
    """The tool round an OpenAI client sends back: the assistant turn that
    called the tool has "content": null, then the tool's result. On Qwen3's
    own template it renders and is answered; a template refusal is the
    request's fault (400), never the server's."""

    model = "chain_tools"
    CALL = {"id": "call_abc", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}}
    ROUND = [{"role": "user", "content": "What is the weather in Paris?"},
             {"role": "assistant", "content": None, "tool_calls": [CALL]},
             {"role": "tool", "tool_call_id": "call_abc", "content": "sunny, 21 C"}]
    steps = [
        ("round_create", "create", {"model": "local", "messages": ROUND, "tools": [WEATHER], "max_tokens": 4}),
        ("round_stream", "stream", {"model": "local", "messages": ROUND, "tools": [WEATHER], "max_tokens": 4}),
        # The template adds a user's content to text: null is refused.
        ("bad_content", "create", {"model": "local", "max_tokens": 4,
                                   "messages": [{"role": "user", "content": None}]}),
    ]

    @classmethod
    def model_path(cls):
        folder = tempfile.mkdtemp(prefix="varnix_qwen_")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        source = os.path.join(chain_root(), cls.model)
        for name in os.listdir(source):
            shutil.copy(os.path.join(source, name), folder)
        config_path = os.path.join(folder, "tokenizer_config.json")
        with open(config_path) as f:
            config = json.load(f)
        config["chat_template"] = QWEN3_TEMPLATE
        with open(config_path, "w") as f:
            json.dump(config, f)
        return folder

    def test_tool_round_with_null_content(self):
        for name in ("round_create", "round_stream"):
            with self.subTest(step=name):
                self.step(name)
        self.assertNotIn("NoneType", self.server.stderr())

    def test_template_refusal_is_a_client_error(self):
        err = self.refused("bad_content", 400)
        self.assertEqual(err["type"], "invalid_request_error")
        self.assertIn("chat template", err["message"])


@unittest.skipIf(client_missing(), client_missing())
class ChainJsonTest(ClientCase):
    """Thinking off: a JSON object. Thinking on: a call whose arguments hold a
    lone UTF-8 lead byte."""

    model = "chain_json"
    SCHEMA = {"type": "json_schema", "json_schema": {"name": "weather", "strict": True, "schema": {
        "type": "object", "properties": {"city": {"type": "string"}, "celsius": {"type": "number"}},
        "required": ["city", "celsius"], "additionalProperties": False}}}
    steps = [
        ("parse", "parse", chat(response_format=SCHEMA, **NO_THINK)),
        ("json_object", "create", chat(response_format={"type": "json_object"}, **NO_THINK)),
        ("broken_create", "create", chat(tools=[WEATHER])),
        ("broken_stream", "stream", chat(tools=[WEATHER])),
    ]

    def test_structured_output(self):
        choice = self.step("parse")["choices"][0]
        self.assertEqual(choice["message"]["parsed"], {"city": "Paris", "celsius": 21})
        content = self.step("json_object")["choices"][0]["message"]["content"]
        self.assertEqual(json.loads(content), {"city": "Paris", "celsius": 21})

    def test_broken_character_in_call_arguments(self):
        want = json.dumps({"city": "Par\ufffdis"}, separators=(",", ":"), ensure_ascii=False)
        complete = self.step("broken_create")["choices"][0]
        self.assertEqual(complete["message"]["tool_calls"][0]["function"]["arguments"], want)
        s = streamed(self.step("broken_stream")["chunks"])
        self.assertEqual(s["tool_calls"][0]["function"]["arguments"], want)
        # The whole reply is valid UTF-8 (a client that does not replace
        # broken bytes itself must not choke on it).
        status, reply = raw_post(self.server.port, "/v1/chat/completions",
                                 json.dumps(chat(tools=[WEATHER])).encode())
        self.assertEqual(status, 200)
        reply.decode("utf-8")


if __name__ == "__main__":
    if not server_test.BIN or not os.path.exists(server_test.BIN):
        print("VARNIX_BIN is not set to the built server", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        for folder in (server_test._fixture_dir, _chain_dir):
            if folder:
                shutil.rmtree(folder, ignore_errors=True)
