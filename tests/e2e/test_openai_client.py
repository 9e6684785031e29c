#!/usr/bin/python3
"""varnix-server driven by the official OpenAI Node client: streamed and whole
greedy answers agree, and a request offering a tool is understood by the
client."""

import json
import os
import shutil
import subprocess
import sys
import unittest

import test_varnix_server as server_test

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT_DIR = os.path.join(server_test.SOURCE, "tests", "fixtures", "openai-client")
NODE = shutil.which("node")


def client_missing():
    """Why the client cannot run, or None when it can."""
    if not os.path.exists(os.path.join(CLIENT_DIR, "node_modules", "openai", "package.json")):
        return "the OpenAI Node client is not installed (run scripts/setup, which installs it with npm)"
    if NODE is None:
        return "node is not installed"
    return None


def run_client(port, mode):
    """Runs chat.mjs against the server; returns its JSON report and stderr."""
    env = dict(os.environ, VARNIX_MODEL=server_test.MODEL_NAME)
    r = subprocess.run([NODE, os.path.join(CLIENT_DIR, "chat.mjs"), "http://127.0.0.1:%d/v1" % port, mode],
                       cwd=CLIENT_DIR, env=env, capture_output=True, text=True, timeout=300)
    lines = r.stdout.strip().splitlines()
    if not lines:
        raise AssertionError("client printed nothing (exit %d): %s" % (r.returncode, r.stderr))
    return json.loads(lines[-1]), r.stderr


@unittest.skipIf(client_missing(), client_missing())
class OpenAIClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server_test.Server(["--model", os.path.join(server_test.fixture_root(), server_test.MODEL_NAME)])
        cls.server.wait_state("ready")
        cls.report, cls.client_err = run_client(cls.server.port, "all")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def step(self, name):
        result = self.report.get(name)
        self.assertIsNotNone(result, self.report)
        self.assertNotIn("error", result, "%s\nclient stderr:\n%s\nserver stderr:\n%s"
                         % (result, self.client_err, self.server.stderr()[-2000:]))
        return result

    def check_usage(self, usage, completion):
        self.assertIsNotNone(usage)
        self.assertGreater(usage["prompt_tokens"], 0)
        self.assertEqual(usage["completion_tokens"], completion)
        self.assertEqual(usage["total_tokens"], usage["prompt_tokens"] + usage["completion_tokens"])

    def test_streamed_and_whole_greedy_answers_agree(self):
        streamed = self.step("stream")
        whole = self.step("whole")
        # End-of-text is biased away, so both run to max_tokens.
        self.assertTrue(streamed["text"])
        self.assertGreater(streamed["chunks"], 1)
        self.assertEqual(whole["text"], streamed["text"])
        self.assertEqual((whole["reasoning"], streamed["reasoning"]), ("", ""))
        self.assertEqual(whole["role"], "assistant")
        for name, result in [("stream", streamed), ("whole", whole)]:
            with self.subTest(step=name):
                self.assertEqual(result["finish_reason"], "length")
                self.check_usage(result["usage"], 24)
        self.assertEqual(whole["usage"]["prompt_tokens"], streamed["usage"]["prompt_tokens"])

    def test_request_with_a_tool(self):
        tools = self.step("tools")
        self.assertTrue(tools["finish_reason"])
        if tools["tool_calls"]:
            # A call the model made reaches the client as a structured call.
            self.assertTrue(tools["tool_calls_parsed"], tools)
            self.assertEqual(tools["finish_reason"], "tool_calls")
            self.assertEqual({c["name"] for c in tools["tool_calls"]}, {"get_weather"})
        else:
            # No call: the answer is plain text.
            self.assertFalse(tools["tool_calls_parsed"])
            self.assertTrue(tools["text"])
            self.assertIn(tools["finish_reason"], ("stop", "length"))
        self.assertIsNotNone(tools["usage"])
        self.assertGreater(tools["usage"]["prompt_tokens"], 0)
        self.assertGreater(tools["usage"]["completion_tokens"], 0)


if __name__ == "__main__":
    if not server_test.BIN or not os.path.exists(server_test.BIN):
        print("VARNIX_BIN is not set to the built server", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        if server_test._fixture_dir:
            shutil.rmtree(server_test._fixture_dir, ignore_errors=True)
