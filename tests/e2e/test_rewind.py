"""Checkpoints and /rewind as a user meets them: the classic loop fed through
a pipe, a scripted model on LM Studio's fixed port (1234) whose turns write
files, and real git keeping the checkpoints. Three edit turns make three
checkpoints; after a local change, /rewind to the first puts the tree back
exactly, and a later checkpoint can still be restored afterwards. A second
case swaps a folder for a link out of the project, changes a private
file's mode and keeps a repository nested in the project: snapshots go on,
the list names the nested repository, and the restore brings the folder
and the file's 0600 mode back without touching what the link pointed at."""

import os
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))

from test_classic import write_call
from test_oneshot import LMSTUDIO_PORT, ScriptedServer, temp_dir, text_answer

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def tree(folder):
    out = {}
    for root, dirs, files in os.walk(folder):
        dirs[:] = [d for d in dirs if d != ".git"]
        for f in files:
            path = os.path.join(root, f)
            with open(path, encoding="utf-8") as fh:
                out[os.path.relpath(path, folder)] = fh.read()
    return out


def wait_for(cond, what, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            if cond():
                return
        except FileNotFoundError:
            pass  # a file went between listing and reading it: a restore is under way
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Rewind(unittest.TestCase):
    def test_three_edits_then_rewind_to_the_first_and_forward_again(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        subprocess.run(["git", "init", "-q", work], check=True)
        # Checkpoints are off unless the configuration turns them on.
        os.makedirs(os.path.join(home, ".vek"))
        with open(os.path.join(home, ".vek", "config.toml"), "w", encoding="utf-8") as f:
            f.write("[checkpoint]\nenabled = true\n")
        with open(os.path.join(work, "base.txt"), "w", encoding="utf-8") as f:
            f.write("base\n")
        edits = [("a.txt", "one\n"), ("a.txt", "two\n"), ("b.txt", "three\n")]
        scripts = []
        for i, (name, content) in enumerate(edits):
            scripts += [write_call(os.path.join(work, name), content), text_answer(f"edit {i} done")]
        server = ScriptedServer(scripts, port=LMSTUDIO_PORT)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "dumb"}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=work)
        self.addCleanup(proc.kill)

        def send(line):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()

        for i in range(3):
            send(f"make edit {i}")
        wait_for(lambda: len(server.requests) == 6 and tree(work).get("b.txt") == "three\n", "three edit turns")
        after_edits = tree(work)
        self.assertEqual(after_edits, {"base.txt": "base\n", "a.txt": "two\n", "b.txt": "three\n"})

        # A local change the checkpoints never saw.
        with open(os.path.join(work, "base.txt"), "w", encoding="utf-8") as f:
            f.write("local\n")
        with open(os.path.join(work, "c.txt"), "w", encoding="utf-8") as f:
            f.write("new\n")

        # A declined question changes nothing.
        send("/rewind 1")
        send("no")
        send("/rewind 1")
        send("y")
        try:
            wait_for(lambda: tree(work) == {"base.txt": "base\n"}, "the tree of the first checkpoint", 10)
        except AssertionError:
            proc.stdin.close()
            print(proc.stdout.read()[-3000:], proc.stderr.read()[-2000:], tree(work))
            raise
        # The later checkpoints are still there.
        send("/rewind 3")
        send("Y")
        wait_for(lambda: tree(work) == {"base.txt": "base\n", "a.txt": "two\n"}, "the tree of the third checkpoint")
        send("/rewind")
        send("/exit")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Restore cancelled.", out)
        self.assertIn("Restored to checkpoint #1.", out)
        self.assertIn("Restored to checkpoint #3.", out)
        self.assertIn("Checkpoints:", out)
        for n in (1, 2, 3):
            self.assertIn(f"#{n}  ", out)

    def test_large_file_left_out_and_fifo_made_later_removed(self):
        # A file over the configured bound is never read into a snapshot and
        # the list says so; a fifo made after the checkpoint goes with the
        # rewind like any file made after it.
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        subprocess.run(["git", "init", "-q", work], check=True)
        os.makedirs(os.path.join(home, ".vek"))
        with open(os.path.join(home, ".vek", "config.toml"), "w", encoding="utf-8") as f:
            f.write("[checkpoint]\nenabled = true\nmax_file_mb = 1\n")
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.write(b"x" * (2 << 20))
        with open(os.path.join(work, "base.txt"), "w", encoding="utf-8") as f:
            f.write("base\n")
        scripts = [write_call(os.path.join(work, "a.txt"), "a\n"), text_answer("done")]
        server = ScriptedServer(scripts, port=LMSTUDIO_PORT)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "dumb"}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=work)
        self.addCleanup(proc.kill)

        def send(line):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()

        send("write it")
        wait_for(lambda: len(server.requests) == 2 and os.path.exists(os.path.join(work, "a.txt")), "the turn")
        fifo = os.path.join(work, "pipe")
        os.mkfifo(fifo)
        send("/rewind")
        send("/rewind 1")
        send("y")
        try:
            wait_for(lambda: not os.path.exists(os.path.join(work, "a.txt")) and not os.path.exists(fifo),
                     "the tree of the checkpoint", 10)
        except AssertionError:
            proc.stdin.close()
            print(proc.stdout.read()[-3000:], proc.stderr.read()[-2000:])
            raise
        send("/exit")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("Not covered: big.bin is larger than 1 MB; /rewind does not restore it.", out)
        self.assertEqual(os.path.getsize(os.path.join(work, "big.bin")), 2 << 20)
        repo = os.path.join(home, ".vek", "checkpoints")
        (session,) = os.listdir(repo)
        listed = subprocess.run(["git", "--git-dir", os.path.join(repo, session), "ls-tree", "-r", "--name-only",
                                 "HEAD"], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("big.bin", listed)

    def test_folder_swapped_for_link_private_mode_and_nested_repository(self):
        home = temp_dir(self, "home")
        work = temp_dir(self, "work")
        outside = temp_dir(self, "outside")
        with open(os.path.join(outside, "f.txt"), "w", encoding="utf-8") as f:
            f.write("outside\n")
        subprocess.run(["git", "init", "-q", work], check=True)
        os.makedirs(os.path.join(home, ".vek"))
        with open(os.path.join(home, ".vek", "config.toml"), "w", encoding="utf-8") as f:
            f.write("[checkpoint]\nenabled = true\n")
        os.makedirs(os.path.join(work, "d"))
        with open(os.path.join(work, "d", "f.txt"), "w", encoding="utf-8") as f:
            f.write("in d\n")
        private = os.path.join(work, "private.txt")
        with open(private, "w", encoding="utf-8") as f:
            f.write("secret\n")
        os.chmod(private, 0o600)
        # A repository of its own inside the project, with no commit yet.
        subprocess.run(["git", "init", "-q", os.path.join(work, "nested")], check=True)
        with open(os.path.join(work, "nested", "n.txt"), "w", encoding="utf-8") as f:
            f.write("nested\n")

        scripts = [write_call(os.path.join(work, "a.txt"), "a\n"), text_answer("first done"),
                   write_call(os.path.join(work, "b.txt"), "b\n"), text_answer("second done")]
        server = ScriptedServer(scripts, port=LMSTUDIO_PORT)
        self.addCleanup(server.close)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "dumb"}
        proc = subprocess.Popen([VEK, "-p", "lmstudio", "-m", "m", "--json", "--permission-mode", "bypass"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=work)
        self.addCleanup(proc.kill)

        def send(line):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()

        send("first edit")
        wait_for(lambda: len(server.requests) == 2 and os.path.exists(os.path.join(work, "a.txt")), "the first turn")
        # The folder becomes a link out of the project; the private file
        # changes and is opened to everyone.
        subprocess.run(["rm", "-rf", os.path.join(work, "d")], check=True)
        os.symlink(outside, os.path.join(work, "d"))
        with open(private, "w", encoding="utf-8") as f:
            f.write("changed\n")
        os.chmod(private, 0o644)
        send("second edit")
        wait_for(lambda: len(server.requests) == 4 and os.path.exists(os.path.join(work, "b.txt")), "the second turn")
        send("/rewind")
        send("/rewind 1")
        send("y")
        try:
            wait_for(lambda: os.path.isdir(os.path.join(work, "d")) and not os.path.islink(os.path.join(work, "d"))
                     and not os.path.exists(os.path.join(work, "b.txt")), "the tree of the first checkpoint", 10)
        except AssertionError:
            proc.stdin.close()
            print(proc.stdout.read()[-3000:], proc.stderr.read()[-2000:])
            raise
        send("/exit")
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("failed", out + err)
        self.assertIn("Not covered: nested/ is a repository of its own", out)
        self.assertIn("Restored to checkpoint #1.", out)
        with open(os.path.join(work, "d", "f.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "in d\n")
        with open(private, encoding="utf-8") as f:
            self.assertEqual(f.read(), "secret\n")
        self.assertEqual(stat.S_IMODE(os.lstat(private).st_mode), 0o600)
        with open(os.path.join(outside, "f.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "outside\n")
        self.assertEqual(sorted(os.listdir(outside)), ["f.txt"])
        with open(os.path.join(work, "nested", "n.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "nested\n")
        # The shadow repositories are the user's alone.
        checkpoints = os.path.join(home, ".vek", "checkpoints")
        self.assertEqual(stat.S_IMODE(os.stat(checkpoints).st_mode), 0o700)
        for name in os.listdir(checkpoints):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(checkpoints, name)).st_mode), 0o700)


if __name__ == "__main__":
    unittest.main()
