"""What the full-screen REPL shows and how it keeps up, driven through tmux.

The scripted chat-completions server stands in for LM Studio on
127.0.0.1:1234; every run gets an empty home folder.
"""
import os
import statistics
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import DONE, USAGE, ScriptedServer, chunk, text_answer  # noqa: E402
from test_repl import TMUX, VEK, TmuxScreen, turn_running  # noqa: E402


def long_line_answer(length, piece=100000):
    """One answer line of `length` characters (words of a few letters),
    streamed in pieces, ending in a marker that shows when it has all come."""
    words = ("lorem ipsum dolor sit amet " * (length // 27 + 1))[: length - len(" LONGEND")] + " LONGEND"

    def script(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        try:
            for i in range(0, len(words), piece):
                handler.wfile.write(chunk({"content": words[i:i + piece]}).encode())
            handler.wfile.write((chunk(finish="stop", usage=USAGE) + DONE).encode())
            handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
    return script


def streamed_long_line(length, deltas, delay, progress=None):
    """One answer line of `length` characters (words) streamed in `deltas`
    pieces, `delay` seconds apart, ending in a marker; `progress`, a list,
    gets the number of pieces sent so far as its first item."""
    words = ("lorem ipsum dolor sit amet " * (length // 27 + 1))[: length - len(" LONGEND")] + " LONGEND"
    piece = -(-len(words) // deltas)

    def script(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        try:
            for n, i in enumerate(range(0, len(words), piece)):
                handler.wfile.write(chunk({"content": words[i:i + piece]}).encode())
                handler.wfile.flush()
                if progress is not None:
                    progress[0] = n + 1
                time.sleep(delay)
            handler.wfile.write((chunk(finish="stop", usage=USAGE) + DONE).encode())
            handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
    return script


def composer_text(screen):
    """What the composer's last line holds (after its prompt mark)."""
    text = None
    for line in screen.splitlines():
        if line.startswith("\u258e ") or line.startswith("\u276f "):
            text = line[2:].rstrip()
    return text


@unittest.skipUnless(TMUX, "tmux is not installed")
class ReplScreen(TmuxScreen, unittest.TestCase):
    wait_timeout = 60.0

    def start_vek(self):
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

    def leave(self):
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def key_to_screen(self, target, key, shown):
        """Milliseconds from sending `key` (a read of its own) until the
        pane `target` satisfies `shown`."""
        start = time.perf_counter()
        self.tmux("send-keys", "-t", target, "-l", key)
        while not shown(self.tmux("capture-pane", "-p", "-t", target).stdout):
            if time.perf_counter() - start > 10:
                self.fail(f"{key!r} never showed in {target}")
        return (time.perf_counter() - start) * 1000

    def test_one_long_answer_line_keeps_keys_fast_and_enter_starts_a_turn(self):
        server = ScriptedServer([long_line_answer(1000000), text_answer("second answer here"),
                                 text_answer("third answer here")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("go")
        self.keys("Enter")
        self.wait_for(lambda s: "LONGEND" in s and not turn_running(s), timeout=120)

        # Each key of "hello" in a read of its own, beside tmux's round trip
        # to `cat` in a raw terminal of the same server, taken in turns so
        # both see the same load. The bound is the benchmark's, twice tmux's
        # round trip: for the keys' median against the round trips' median,
        # and for every key against the slowest round trip.
        self.tmux("new-window", "-d", "-t", "main", "-n", "echo", "stty raw -echo; cat")
        time.sleep(0.5)
        baseline, latencies = [], []
        for i, ch in enumerate("hello"):
            for k in range(3):
                n = 3 * i + k + 1
                baseline.append(self.key_to_screen("main:echo", "x",
                                                   lambda s, n=n: s.replace("\n", "").count("x") >= n))
            typed = "hello"[:i + 1]
            latencies.append(self.key_to_screen("main", ch, lambda s, t=typed: composer_text(s) == t))
        figures = f"key to screen {[round(x) for x in latencies]} ms, tmux to cat {[round(x) for x in baseline]} ms"
        self.assertLessEqual(statistics.median(latencies), 2 * statistics.median(baseline), figures)
        self.assertLessEqual(max(latencies), 2 * max(baseline), figures)
        self.keys("Enter")
        self.wait_for("second answer here", timeout=60)
        self.assertEqual(len(server.requests), 2)
        users = [m for m in server.requests[1]["messages"] if m.get("role") == "user"]
        self.assertEqual(users[-1]["content"], "hello")
        self.wait_for(lambda s: not turn_running(s))

        # The text in one read and Enter in another, 0.3 s later: the text
        # is a paste that ended long before the Enter, which sends it.
        self.keys("-l", "run tool")
        time.sleep(0.3)
        self.keys("Enter")
        self.wait_for("third answer here", timeout=60)
        users = [m for m in server.requests[2]["messages"] if m.get("role") == "user"]
        self.assertEqual(users[-1]["content"], "run tool")
        self.leave()

    def test_keys_stay_fast_while_a_long_line_streams(self):
        # 1,000,000 characters of one line in 2,000 deltas: each key, in a
        # read of its own while the line grows, against tmux's round trip
        # to `cat` in a raw terminal of the same server, taken in turns.
        # The bound is twice the round trip, for the medians and for the
        # slowest of each.
        progress = [0]
        server = ScriptedServer([streamed_long_line(1000000, 2000, 0.004, progress)])
        self.addCleanup(server.close)
        self.start_vek()
        self.tmux("new-window", "-d", "-t", "main", "-n", "echo", "stty raw -echo; cat")
        time.sleep(0.5)
        self.type("go")
        self.keys("Enter")
        self.wait_for(lambda s: "lorem ipsum" in s, timeout=60)
        baseline, latencies, sent_at = [], [], []
        typed, echoed = "", 0
        while progress[0] < 1900 and len(latencies) < 400:
            for _ in range(2):
                echoed += 1
                baseline.append(self.key_to_screen("main:echo", "x",
                                                   lambda s, n=echoed: s.replace("\n", "").count("x") >= n))
            ch = "abcdefghij"[len(typed) % 10]
            typed += ch
            sent_at.append(progress[0])
            latencies.append(self.key_to_screen("main", ch, lambda s, t=typed: composer_text(s) == t))
            if len(typed) >= 8:
                for _ in typed:
                    self.keys("BSpace")
                self.wait_for(lambda s: not composer_text(s), timeout=10)
                typed = ""
        self.wait_for(lambda s: "LONGEND" in s and not turn_running(s), timeout=120)
        figures = (f"key to screen {[round(x) for x in latencies]} ms at deltas {sent_at}, "
                   f"tmux to cat {[round(x) for x in baseline]} ms")
        self.assertGreaterEqual(len(latencies), 10, figures)
        self.assertGreater(max(sent_at), 1000, figures)  # keys while the line was long
        self.assertLessEqual(statistics.median(latencies), 2 * statistics.median(baseline), figures)
        self.assertLessEqual(max(latencies), 2 * max(baseline), figures)
        self.leave()

    def test_resize_while_scrolled_up_keeps_the_place(self):
        # Scrolled up by PageUp, the window narrowed to 60 columns and
        # widened again: the words at the top of the view stay in view.
        import re
        lines = [" ".join(f"w{i}_{k}" for k in range(25)) for i in range(300)]
        server = ScriptedServer([text_answer("\n".join(lines) + "\nANSWER END")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("go")
        self.keys("Enter")
        self.wait_for(lambda s: "ANSWER END" in s and not turn_running(s), timeout=60)
        self.keys("PPage")
        self.keys("PPage")
        screen = self.wait_for(lambda s: "ANSWER END" not in s and re.search(r"w\d+_\d+", s))
        top = re.search(r"w\d+_\d+", screen).group(0)
        for width in (60, 110):
            self.tmux("resize-window", "-t", "main", "-x", str(width))
            time.sleep(1.0)  # the REPL's frame at the new width, not tmux's cut of the old one
            shown = self.wait_for(lambda s, w=width: max(len(line) for line in s.splitlines()) <= w and
                                  re.search(r"w\d+_\d+", s))
            tokens = re.findall(r"w\d+_\d+", shown)
            self.assertIn(top, tokens[:60], f"{top} at {width} columns:\n{shown}")
        self.leave()

    def test_an_emoji_sequence_is_drawn_whole(self):
        # A family emoji (three pictographs joined by ZWJ) is one glyph: the
        # pane holds the sequence unbroken, the text right behind it.
        family = "\U0001F468\u200d\U0001F469\u200d\U0001F467"
        server = ScriptedServer([text_answer(f"family {family} here")])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("go")
        self.keys("Enter")
        screen = self.wait_for(lambda s: "here" in s and not turn_running(s), timeout=30)
        self.assertIn(f"family {family} here", screen)
        self.leave()

    def test_settings_show_a_direction_override_by_its_code(self):
        os.makedirs(os.path.join(self.work, ".vek"))
        with open(os.path.join(self.work, ".vek", "config.toml"), "w") as f:
            f.write('[identity]\nname = "Bob\u202eRTL"\n')
        server = ScriptedServer([])
        self.addCleanup(server.close)
        self.start_vek()
        self.type("/settings")
        self.keys("Enter")
        screen = self.wait_for("Bob<U+202E>RTL", timeout=15)
        self.assertNotIn("\u202e", screen)
        self.keys("Escape")
        time.sleep(0.5)
        self.leave()


if __name__ == "__main__":
    unittest.main()
