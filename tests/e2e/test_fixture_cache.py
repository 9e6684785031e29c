#!/usr/bin/python3
"""tests/fixtures/cached.py, the per-machine cache of the fixture generators,
run on a stub generator: a copy of cached.py sits in a temporary folder beside
make_stub.py (which counts its runs in a file) and empty torch.py and
numpy.py, so the module check passes without loading either."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
CACHED = os.path.join(SOURCE, "tests", "fixtures", "cached.py")

# Writes ARGS into OUT/args.txt and OUT/sub/data.txt after counting its run; STUB_MODE=fail
# writes part of the folder then exits 3, STUB_MODE=slow waits a moment first.
STUB = r'''
import os, sys, time
with open(os.environ["STUB_COUNTER"], "a") as f:
    f.write("run\n")
out = sys.argv[-1]
os.makedirs(os.path.join(out, "sub"), exist_ok=True)
with open(os.path.join(out, "args.txt"), "w") as f:
    f.write(" ".join(sys.argv[1:-1]))
if os.environ.get("STUB_MODE") == "fail":
    sys.exit(3)
if os.environ.get("STUB_MODE") == "slow":
    time.sleep(1.5)
with open(os.path.join(out, "sub", "data.txt"), "w") as f:
    f.write("data")
'''


def tree(folder):
    """relative path -> file content, for every file under folder."""
    out = {}
    for base, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(base, name)
            with open(path) as f:
                out[os.path.relpath(path, folder)] = f.read()
    return out


class FixtureCache(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="vnxp-fixture-cache-test-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.src = os.path.join(self.tmp, "fixtures")
        os.mkdir(self.src)
        shutil.copy(CACHED, self.src)
        self.write(os.path.join(self.src, "make_stub.py"), STUB)
        for module in ("torch.py", "numpy.py"):
            self.write(os.path.join(self.src, module), "")
        self.root = os.path.join(self.tmp, "cache")
        self.counter = os.path.join(self.tmp, "counter")
        self.outs = 0

    @staticmethod
    def write(path, text):
        with open(path, "w") as f:
            f.write(text)

    def env(self, mode="", root=None):
        env = {k: v for k, v in os.environ.items() if k not in ("VNXP_FIXTURE_CACHE", "STUB_MODE")}
        env.update(STUB_COUNTER=self.counter, STUB_MODE=mode, VNXP_FIXTURE_CACHE=root or self.root)
        return env

    def out_dir(self):
        self.outs += 1
        return os.path.join(self.tmp, f"out{self.outs}")

    def start(self, out, *args, mode="", root=None, env=None):
        return subprocess.Popen([sys.executable, os.path.join(self.src, "cached.py"), "make_stub.py", out, *args],
                                env=env or self.env(mode, root), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)

    def run_cached(self, out, *args, mode="", root=None, env=None):
        p = self.start(out, *args, mode=mode, root=root, env=env)
        try:
            stdout, stderr = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                os.killpg(p.pid, 9)
                p.wait()
        return p.returncode, stderr

    def runs(self):
        if not os.path.exists(self.counter):
            return 0
        with open(self.counter) as f:
            return len(f.readlines())

    def entries(self, root=None):
        """The names in the cache root other than lock files."""
        return sorted(n for n in os.listdir(root or self.root) if not n.endswith(".lock"))

    def assert_made(self, out, args=""):
        self.assertEqual(tree(out), {"args.txt": args, os.path.join("sub", "data.txt"): "data"})

    def test_a_second_call_copies_the_kept_folder_without_running_the_generator(self):
        for _ in range(2):
            out = self.out_dir()
            self.assertEqual(self.run_cached(out, "--mtp", "x y")[0], 0)
            self.assert_made(out, "--mtp x y")
            self.assertEqual(self.runs(), 1)
        self.assertEqual(len(self.entries()), 1)
        self.assertEqual(stat.S_IMODE(os.lstat(self.root).st_mode) & 0o077, 0)
        # Other arguments, or a changed file among the generators, are another entry.
        self.assertEqual(self.run_cached(self.out_dir(), "--vision")[0], 0)
        self.assertEqual(self.runs(), 2)
        self.write(os.path.join(self.src, "helper.py"), "X = 1\n")
        out = self.out_dir()
        self.assertEqual(self.run_cached(out, "--mtp", "x y")[0], 0)
        self.assert_made(out, "--mtp x y")
        self.assertEqual(self.runs(), 3)
        self.assertEqual(len(self.entries()), 3)

    def test_without_the_variable_the_root_is_a_private_folder_in_the_temp_folder(self):
        env = self.env()
        del env["VNXP_FIXTURE_CACHE"]
        env["TMPDIR"] = self.tmp
        for _ in range(2):
            out = self.out_dir()
            self.assertEqual(self.run_cached(out, env=env)[0], 0)
            self.assert_made(out)
        self.assertEqual(self.runs(), 1)
        root = os.path.join(self.tmp, f"vnxp-fixtures-{os.geteuid()}")
        self.assertEqual(len(self.entries(root)), 1)
        self.assertEqual(stat.S_IMODE(os.lstat(root).st_mode) & 0o077, 0)

    def test_processes_that_miss_together_generate_once(self):
        outs = [self.out_dir() for _ in range(6)]
        procs = [self.start(out, mode="slow") for out in outs]
        try:
            for p in procs:
                p.communicate(timeout=60)
        finally:
            for p in procs:
                if p.poll() is None:
                    os.killpg(p.pid, 9)
                    p.wait()
        self.assertEqual([p.returncode for p in procs], [0] * 6)
        self.assertEqual(self.runs(), 1)
        for out in outs:
            self.assert_made(out)

    def test_a_failing_generator_leaves_no_entry_and_its_status_is_returned(self):
        status, stderr = self.run_cached(self.out_dir(), mode="fail")
        self.assertEqual(status, 3, stderr)
        self.assertEqual(self.entries(), [])
        out = self.out_dir()
        self.assertEqual(self.run_cached(out)[0], 0)
        self.assert_made(out)
        self.assertEqual(self.runs(), 2)

    def test_missing_torch_is_status_77_with_one_line_and_no_entry(self):
        self.write(os.path.join(self.src, "torch.py"), "raise ImportError('no torch here')\n")
        status, stderr = self.run_cached(self.out_dir())
        self.assertEqual(status, 77)
        self.assertEqual(len(stderr.strip().splitlines()), 1, stderr)
        self.assertIn("no torch here", stderr)
        self.assertEqual(self.runs(), 0)
        self.assertEqual(self.entries(), [])

    def test_a_root_others_could_change_is_not_used(self):
        mine = os.path.join(self.tmp, "mine")
        os.mkdir(mine, 0o700)
        link = os.path.join(self.tmp, "link")
        os.symlink(mine, link)
        group_writable = os.path.join(self.tmp, "group_writable")
        os.mkdir(group_writable)
        os.chmod(group_writable, 0o770)
        other_writable = os.path.join(self.tmp, "other_writable")
        os.mkdir(other_writable)
        os.chmod(other_writable, 0o702)
        plain_file = os.path.join(self.tmp, "plain_file")
        self.write(plain_file, "")
        if os.geteuid() == 0:
            foreign = os.path.join(self.tmp, "foreign")
            os.mkdir(foreign, 0o755)
            os.chown(foreign, 65534, 65534)
        else:
            foreign = "/"  # root's, with no write bits for others
        cases = [("link to a folder of mine", link, mine), ("group-writable", group_writable, group_writable),
                 ("other-writable", other_writable, other_writable), ("a file", plain_file, None),
                 ("someone else's", foreign, None)]
        for n, (label, root, watched) in enumerate(cases, start=1):
            with self.subTest(label):
                for _ in range(2):
                    out = self.out_dir()
                    status, stderr = self.run_cached(out, root=root)
                    self.assertEqual(status, 0, stderr)
                    self.assert_made(out)
                self.assertEqual(self.runs(), 2 * n, "generated each time")
                if watched:
                    self.assertEqual(os.listdir(watched), [])

    def test_writing_into_the_copy_leaves_the_kept_folder_alone(self):
        out = self.out_dir()
        self.assertEqual(self.run_cached(out)[0], 0)
        self.write(os.path.join(out, "sub", "data.txt"), "changed")
        self.write(os.path.join(out, "args.txt"), "changed")
        self.write(os.path.join(out, "extra.txt"), "new")
        out = self.out_dir()
        self.assertEqual(self.run_cached(out)[0], 0)
        self.assert_made(out)
        self.assertEqual(self.runs(), 1)

    def test_stale_entries_go_when_a_new_one_is_made(self):
        os.mkdir(self.root, 0o700)
        old, old_tmp, fresh = "a" * 64, "b" * 64 + ".tmp-12", "c" * 64
        for name in (old, old_tmp, fresh):
            os.mkdir(os.path.join(self.root, name))
        long_ago = time.time() - 10 * 24 * 3600
        for name in (old, old_tmp):
            os.utime(os.path.join(self.root, name), (long_ago, long_ago))
        self.assertEqual(self.run_cached(self.out_dir())[0], 0)
        self.assertEqual(len(self.entries()), 2)
        self.assertIn(fresh, self.entries())
        # A used entry is marked fresh, so it is kept.
        entry = next(n for n in self.entries() if n != fresh)
        os.utime(os.path.join(self.root, entry), (long_ago, long_ago))
        self.assertEqual(self.run_cached(self.out_dir())[0], 0)
        self.assertEqual(self.run_cached(self.out_dir(), "other")[0], 0)
        self.assertIn(entry, self.entries())
        self.assertEqual(self.runs(), 2)

    def test_bad_usage_is_status_2(self):
        for args in ([], ["make_stub.py"], ["make_stub.py", ""], ["../fixtures/make_stub.py", "o"],
                     ["make_missing.py", "o"], ["cached.py", "o"]):
            with self.subTest(args):
                p = subprocess.run([sys.executable, os.path.join(self.src, "cached.py"), *args], env=self.env(),
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60, cwd=self.tmp)
                self.assertEqual(p.returncode, 2)
        self.assertEqual(self.runs(), 0)


if __name__ == "__main__":
    unittest.main()
