"""Which interactive front end `vek` opens, and how it honours the terminal.

Piped input and TERM=dumb take the classic line loop; NO_COLOR keeps the
full-screen REPL free of colours; short screens still show the answer;
`/settings` subcommands print into the transcript. A scripted
chat-completions server on LM Studio's port of 127.0.0.1 stands in for the
model (port 1234, so these tests hold its lock).
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import ScriptedServer, temp_dir, text_answer  # noqa: E402
from test_repl import TMUX, VEK, TmuxScreen, slow_answer, turn_running  # noqa: E402


class PipedInput(unittest.TestCase):
    def test_each_piped_line_is_a_prompt(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        server = ScriptedServer([text_answer("first answer"), text_answer("second answer")])
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "xterm-256color"}
        run = subprocess.run([VEK, "-p", "lmstudio", "-m", "tiny"], input="hi\nagain\n", capture_output=True,
                             text=True, cwd=work, env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("first answer", run.stdout)
        self.assertIn("second answer", run.stdout)
        self.assertNotIn("not available", run.stdout + run.stderr)
        self.assertEqual(len(server.requests), 2)

    def test_no_color_leaves_no_colour_codes_in_piped_output(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        server = ScriptedServer([text_answer("plain answer")])
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "NO_COLOR": "1"}
        run = subprocess.run([VEK, "-p", "lmstudio", "-m", "tiny", "--prompt", "hi"], capture_output=True,
                             text=True, cwd=work, env=env, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("plain answer", run.stdout)
        self.assertIsNone(re.search(r"\x1b\[[0-9;:]*m", run.stdout + run.stderr), repr(run.stdout))


@unittest.skipUnless(TMUX, "tmux is not installed")
class TerminalKinds(TmuxScreen, unittest.TestCase):
    def alternate_on(self):
        return self.tmux("display-message", "-p", "-t", "main", "#{alternate_on}").stdout.strip() == "1"

    def test_dumb_terminal_gets_plain_lines(self):
        server = ScriptedServer([text_answer("dumb answer")])
        self.addCleanup(server.close)
        self.start_shell({"TERM": "dumb"})
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.type("hello")
        self.keys("Enter")
        self.wait_for("dumb answer")
        self.assertFalse(self.alternate_on())
        self.keys("C-d")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_no_color_full_screen_has_no_colours(self):
        server = ScriptedServer([text_answer("colourless answer")])
        self.addCleanup(server.close)
        self.start_shell({"NO_COLOR": "1"})
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")
        self.assertTrue(self.alternate_on())
        self.type("hello")
        self.keys("Enter")
        self.wait_for("colourless answer")
        # A command's error and the help, which the line loop prints in colour
        # when colours are on, land in the transcript without them too.
        self.type("/nonexist")
        self.keys("Enter")
        self.wait_for("unknown command: /nonexist")
        self.type("/help")
        self.keys("Enter")
        self.wait_for("Type / for the slash palette")
        styled = self.tmux("capture-pane", "-p", "-e", "-t", "main").stdout
        # Foreground and background colours: 30-37, 38;..., 40-47, 48;..., 90-97, 100-107.
        colours = [c for seq in re.findall(r"\x1b\[([0-9;:]*)m", styled) for c in seq.split(";")
                   if re.fullmatch(r"3[0-8]|4[0-8]|9[0-7]|10[0-7]", c)]
        self.assertEqual(colours, [], repr(styled[:400]))
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_paste_during_a_turn_is_queued_not_dropped(self):
        server = ScriptedServer([slow_answer(["one ", "two ", "three"], 0.7), text_answer("second answer")])
        self.addCleanup(server.close)
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("first")
        self.keys("Enter")
        self.wait_for(turn_running)
        # A bracketed paste while the answer streams, then Enter.
        self.tmux("set-buffer", "pasted words")
        self.tmux("paste-buffer", "-p", "-t", "main")
        self.wait_for("pasted words")
        # Enter right after a paste belongs to the paste (a newline); the
        # user's Enter comes a moment later.
        time.sleep(0.3)
        self.keys("Enter")
        self.wait_for("second answer", timeout=30)
        users = [m for m in server.requests[-1]["messages"] if m.get("role") == "user"]
        content = users[-1]["content"]
        if isinstance(content, list):
            content = "".join(p.get("text", "") for p in content)
        self.assertIn("pasted words", content)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_shift_enter_starts_a_new_line(self):
        server = ScriptedServer([text_answer("two lines seen")])
        self.addCleanup(server.close)
        self.start_shell()
        # tmux passes modified keys on once the program asks for them.
        self.tmux("set-option", "-g", "extended-keys", "on")
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")
        self.type("first line")
        self.keys("S-Enter")
        self.type("second line")
        self.keys("Enter")
        self.wait_for("two lines seen")
        users = [m for m in server.requests[-1]["messages"] if m.get("role") == "user"]
        content = users[-1]["content"]
        if isinstance(content, list):
            content = "".join(p.get("text", "") for p in content)
        self.assertEqual(content, "first line\nsecond line")
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_tips_are_shown_at_start_and_after_turns(self):
        server = ScriptedServer([text_answer("one"), text_answer("two"), text_answer("three")])
        self.addCleanup(server.close)
        tips = os.path.join(self.home, ".vek", "tips")
        os.makedirs(tips, exist_ok=True)
        with open(os.path.join(tips, "alpha.toml"), "w") as f:
            f.write('text = "Alpha tip text"\ncooldown_sessions = 0\n')
        with open(os.path.join(tips, "beta.toml"), "w") as f:
            f.write('text = "Beta tip text"\ncooldown_sessions = 0\n')
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        screen = self.wait_for("tip text")
        self.assertIn("Tip:", screen)
        for word in ("first", "second"):
            self.type(word)
            # A moment between the last letter and Enter, as a person leaves.
            time.sleep(0.2)
            self.keys("Enter")
            self.wait_for(word)
            time.sleep(0.5)
        # Past the cooldown of two turns, a tip follows a finished turn.
        self.wait_for(lambda s: s.count("tip text") >= 2)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_invalid_preferences_file_is_reported(self):
        server = ScriptedServer([])
        self.addCleanup(server.close)
        os.makedirs(os.path.join(self.home, ".vek"), exist_ok=True)
        with open(os.path.join(self.home, ".vek", "tui.toml"), "w") as f:
            f.write("[tui\nauto_scroll = \x1b]0;x\n")
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        screen = self.wait_for("is not valid TOML")
        self.assertIn("tui.toml", screen)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_short_screen_shows_the_answer_and_settings_print(self):
        server = ScriptedServer([text_answer("short screen answer")])
        self.addCleanup(server.close)
        self.start_shell()
        self.tmux("resize-window", "-t", "main", "-x", "80", "-y", "12")
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("/reasoning")
        self.type("hello")
        self.keys("Enter")
        self.wait_for("short screen answer")
        self.tmux("resize-window", "-t", "main", "-x", "110", "-y", "32")
        # A /settings subcommand prints into the transcript like any command.
        self.type("/settings files")
        self.keys("Enter")
        self.wait_for("Global overlay")
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)


if __name__ == "__main__":
    unittest.main()
