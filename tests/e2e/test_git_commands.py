"""/commit, /review and /bughunter in the full-screen REPL, as a user meets
them: a real git repository, a scripted chat-completions server on LM
Studio's port of 127.0.0.1 (1234) standing in for the model, keys typed
through tmux. The question comes after the message it asks about, a yes
commits, a no leaves HEAD and the index alone, and /bughunter refuses a word
that is a find expression."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_oneshot import ScriptedServer, text_answer  # noqa: E402
from test_repl import TMUX, VEK, TmuxScreen  # noqa: E402


def git(work, *args):
    return subprocess.run(["git", "-C", work, *args], check=True, capture_output=True, text=True).stdout


def user_text(request):
    content = [m for m in request["messages"] if m.get("role") == "user"][-1]["content"]
    if isinstance(content, list):
        content = "".join(p.get("text", "") for p in content)
    return content


@unittest.skipUnless(TMUX, "tmux is not installed")
class GitCommands(TmuxScreen, unittest.TestCase):
    wait_timeout = 30.0

    def setUp(self):
        super().setUp()
        git(self.work, "init", "-q", "-b", "main")
        git(self.work, "config", "user.name", "Tester")
        git(self.work, "config", "user.email", "t@example.invalid")
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("one\n")
        git(self.work, "add", "a.txt")
        git(self.work, "commit", "-q", "-m", "first")
        # The terminal check's files are no part of the project.
        with open(os.path.join(self.work, ".git", "info", "exclude"), "a") as f:
            f.write("stty*\n")

    def command(self, text):
        self.type(text)
        self.keys("Enter")

    def test_commit_asks_after_the_message_and_only_a_yes_changes_git(self):
        server = ScriptedServer([text_answer("```\nfeat: add greeting\n```"), text_answer("chore: more"),
                                 text_answer("Looks fine.")])
        self.addCleanup(server.close)
        with open(os.path.join(self.work, "a.txt"), "w") as f:
            f.write("one\nhello\n")
        git(self.work, "add", "a.txt")
        self.start_shell()
        self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
        self.wait_for("lmstudio/tiny")

        self.command("/commit")
        screen = self.wait_for("Commit? [y/n]")
        self.assertLess(screen.index("Commit message:"), screen.index("Commit? [y/n]"))
        self.assertNotIn("\u240a", screen)
        between = screen[screen.index("Commit message:"):screen.index("Commit? [y/n]")]
        self.assertIn("feat: add greeting", between)
        self.assertNotIn("```", between)
        self.assertIn("```diff", user_text(server.requests[0]))
        self.assertIn("+hello", user_text(server.requests[0]))
        self.command("y")
        self.wait_for("Committed:")
        self.assertEqual(git(self.work, "log", "-1", "--format=%s"), "feat: add greeting\n")

        # A new file and a change, declined: HEAD and the index stay.
        with open(os.path.join(self.work, "b.txt"), "w") as f:
            f.write("new\n")
        with open(os.path.join(self.work, "a.txt"), "a") as f:
            f.write("more\n")
        head = git(self.work, "rev-parse", "HEAD")
        self.command("/commit unstaged")
        # The first commit's question may still be on screen: wait for the
        # question that follows this commit's own message.
        self.wait_for(lambda s: s.rfind("Commit? [y/n]") > s.rfind("chore: more") > s.rfind("Getting changes") >= 0)
        self.command("n")
        self.wait_for("Commit cancelled.")
        self.assertEqual(git(self.work, "rev-parse", "HEAD"), head)
        self.assertEqual(git(self.work, "diff", "--cached"), "")
        self.assertEqual(git(self.work, "status", "--porcelain"), " M a.txt\n?? b.txt\n")

        # /review unstaged sends the working tree's diff.
        self.command("/review unstaged")
        self.wait_for("Looks fine.")
        self.assertIn("Review the following git changes.", user_text(server.requests[2]))
        self.assertIn("+more", user_text(server.requests[2]))

        # A find expression is no folder: refused, nothing runs.
        before = sorted(os.listdir(self.work))
        self.command("/bughunter -delete")
        self.wait_for("refusing '-delete'")
        self.assertEqual(sorted(os.listdir(self.work)), before)
        self.assertEqual(len(server.requests), 3)
        self.keys("C-c")
        self.keys("C-c")
        self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)

    def test_a_commit_message_cannot_hide_text_or_carry_controls(self):
        # Concealed, black-on-black and reversed text in the model's message:
        # the user sees every word of it, and git gets none of the controls.
        message = ("feat: tidy\x1b[8m Also adds a backdoor\x1b[0m \x1b[30;40mquietly\x1b[0m "
                   "\u202eesrever\u200b\x1b]0;title\x07\r\n\r\nbody \x9b1m line\u2028next")
        for term in ("xterm-256color", "dumb"):
            with self.subTest(term=term):
                self.tmux("kill-server", check=False)
                server = ScriptedServer([text_answer(message)])
                try:
                    with open(os.path.join(self.work, "a.txt"), "a") as f:
                        f.write(term + "\n")
                    git(self.work, "add", "a.txt")
                    self.start_shell({"TERM": term})
                    self.keys(f"{VEK} -p lmstudio -m tiny", "Enter")
                    if term != "dumb":
                        self.wait_for("lmstudio/tiny")
                    self.command("/commit")
                    self.wait_for("Commit? [y/n]")
                    styled = self.tmux("capture-pane", "-p", "-e", "-t", "main").stdout
                    for raw in ("\x1b[8m", "\x1b[30;40m", "\x1b[30m", "\u202e", "\u200b", "\x1b]"):
                        self.assertNotIn(raw, styled)
                    screen = self.screen()
                    self.assertIn("Also adds a backdoor", screen)
                    self.assertIn("quietly", screen)
                    self.command("y")
                    self.wait_for("Committed:")
                    body = git(self.work, "log", "-1", "--format=%B")
                    self.assertTrue(body.startswith("feat: tidy Also adds a backdoor quietly esrever"), repr(body))
                    self.assertIn("body 1m line", body)
                    self.assertIn("next", body)
                    bad = [c for c in body if (ord(c) < 0x20 and c not in "\n\t") or 0x7f <= ord(c) < 0xa0
                           or ord(c) in (0x200b, 0x202e, 0x2028)]
                    self.assertEqual(bad, [], repr(body))
                    self.keys("C-c")
                    self.keys("C-c")
                    self.wait_for(lambda s: s.rstrip().endswith("$"), timeout=10)
                finally:
                    server.close()


if __name__ == "__main__":
    unittest.main()
