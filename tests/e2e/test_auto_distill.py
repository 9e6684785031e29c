"""Distillation after a turn in the full-screen REPL, as a user meets it:
memory on with a low threshold, a scripted chat-completions server on LM
Studio's port of 127.0.0.1 (1234) standing in for the model, keys typed
through tmux. A finished turn is condensed into a note; past the buffer the
distilled turns leave the conversation; failures trip the breaker, whose
line shows once; text waiting in the composer holds it back; a model that never answers the distillation does not keep
Ctrl-C from leaving."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import ScriptedServer, text_answer  # noqa: E402
from test_repl import TMUX, VEK, TmuxScreen  # noqa: E402

BREAKER = "! auto-distill disabled after 2 failures \u2014 run /distill manually to re-enable"


def user_texts(request):
    out = []
    for m in request["messages"]:
        if m.get("role") != "user":
            continue
        content = m["content"]
        if isinstance(content, list):
            content = "".join(p.get("text", "") for p in content)
        out.append(content)
    return out


@unittest.skipUnless(TMUX, "tmux is not installed")
class AutoDistill(TmuxScreen, unittest.TestCase):
    wait_timeout = 30.0

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.home, ".vek", "memory")
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "config.toml"), "w") as f:
            f.write("[memory]\nenabled = true\ncapture = true\ninject = false\n"
                    "distill_threshold = 1\ntruncate_buffer = 0\nmax_distill_failures = 2\n")

    def files(self, folder):
        path = os.path.join(self.root, folder)
        return sorted(os.listdir(path)) if os.path.isdir(path) else []

    def start(self, server):
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

    def prompt(self, text, requests_after, server):
        self.type(text)
        self.keys("Enter")
        self.wait_for(lambda s: len(server.requests) >= requests_after)

    def test_a_turn_is_distilled_and_past_the_buffer_cut(self):
        server = ScriptedServer([text_answer("Answer one."), text_answer("The user asked about herons."),
                                 text_answer("Answer two."), text_answer("Then about egrets."),
                                 text_answer("Answer three."), text_answer("And a third.")])
        self.start(server)
        self.prompt("first about herons", 2, server)
        self.wait_for(lambda s: len(self.files("notes")) == 1)
        # The distillation asks with the captured turn alone: no tools.
        self.assertIn("first about herons", user_texts(server.requests[1])[0])
        self.assertNotIn("tools", server.requests[1])
        self.prompt("second about egrets", 4, server)
        self.wait_for(lambda s: len(self.files("notes")) == 2)
        self.prompt("third", 5, server)
        self.wait_for("Answer three.")
        # The first turn was cut from the conversation, its place marked.
        texts = user_texts(server.requests[4])
        self.assertTrue(texts[0].startswith("[1 turn(s) compacted \u2192 memory]"), texts)
        self.assertTrue(texts[0].endswith("second about egrets"), texts)
        self.assertFalse(any("herons" in t for t in texts), texts)
        self.wait_for(lambda s: len(self.files("notes")) == 3)
        self.assertEqual(len(self.files("compactions")), 3)
        self.assertEqual(len(server.requests), 6)

    def test_failures_trip_the_breaker_once(self):
        server = ScriptedServer([text_answer("hi"), text_answer("  "), text_answer("hello"), text_answer(""),
                                 text_answer("third answer"), text_answer("fourth answer")])
        self.start(server)
        self.prompt("one", 2, server)
        self.wait_for("hi")
        self.prompt("two", 4, server)
        screen = self.wait_for(BREAKER)
        self.assertEqual(screen.count("auto-distill disabled"), 1, screen)
        # Off now: the next turns send no distillation request.
        self.prompt("three", 5, server)
        self.wait_for("third answer")
        self.prompt("four", 6, server)
        screen = self.wait_for("fourth answer")
        self.assertEqual(len(server.requests), 6)
        self.assertEqual(screen.count("auto-distill disabled"), 1, screen)
        self.assertEqual(self.files("notes"), [])

    def test_no_distillation_while_the_composer_holds_text(self):
        typed = threading.Event()

        def slow(handler):
            # The answer waits until the draft shows in the composer, so the
            # turn ends with text there however slowly the terminal runs.
            typed.wait(30)
            handler.send("text/event-stream", "".join(text_answer("answered")).encode())

        server = ScriptedServer([slow, text_answer("draft answer"), text_answer("Both turns.")])
        self.start(server)
        self.prompt("hello", 1, server)
        # Typed while the answer streams, not sent: it stays in the composer.
        self.type("draft")
        self.wait_for("draft")
        typed.set()
        self.wait_for("answered")
        self.keys("Enter")
        self.wait_for(lambda s: len(self.files("notes")) == 1)
        # The first turn ended with text in the composer: its distillation
        # waited, and the next one took both turns.
        self.assertEqual(user_texts(server.requests[1])[-1], "draft")
        self.assertEqual(len(server.requests), 3)
        prompt = user_texts(server.requests[2])[0]
        self.assertIn("hello", prompt)
        self.assertIn("draft", prompt)

    def test_ctrl_c_leaves_while_the_summary_is_awaited(self):
        release = threading.Event()
        self.addCleanup(release.set)

        def silent(handler):
            release.wait(60)

        server = ScriptedServer([text_answer("answered"), silent])
        self.start(server)
        self.prompt("hello", 2, server)
        self.wait_for("answered")
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
        self.assertEqual(self.files("notes"), [])


if __name__ == "__main__":
    unittest.main()
