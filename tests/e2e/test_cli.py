"""The vek command line as a user runs it: help, version, errors, exit statuses."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")


def run(*args, home=None):
    env = dict(os.environ)
    env["HOME"] = home or tempfile.mkdtemp(prefix="vek-e2e-")
    env.pop("VEK_DEV", None)
    return subprocess.run([VEK, *args], capture_output=True, text=True, env=env, timeout=60)


class CommandLine(unittest.TestCase):
    def test_version(self):
        for args in (["-V"], ["--version"], ["version"]):
            r = run(*args)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr, "")
            lines = r.stdout.splitlines()
            self.assertEqual(lines[0], "vek 0.1.0")
            self.assertRegex(lines[1], r"^  commit : [0-9a-f]{40}$")
            self.assertRegex(lines[2], r"^  built  : \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_help(self):
        r = run("-h")
        self.assertEqual(r.returncode, 0)
        self.assertTrue(r.stdout.startswith("Vek Code (native foundation)\n\nUsage:\n  vek [options] [prompt]\n"))
        self.assertTrue(r.stdout.endswith("  -h, --help            Show this help text\n\n"))
        # Help wins over version and over subcommands.
        self.assertEqual(run("-V", "--help").stdout, r.stdout)
        self.assertEqual(run("--help", "crucible").stdout, r.stdout)

    def test_dev_banner(self):
        env = dict(os.environ, VEK_DEV="1", HOME=tempfile.mkdtemp())
        r = subprocess.run([VEK, "-h"], capture_output=True, text=True, env=env)
        # Into a pipe: the banner without its colour.
        self.assertTrue(r.stdout.startswith("Vek Code [DEV] (native foundation)\n"), r.stdout[:80])

    def test_unknown_argument_before_any_config_is_read(self):
        home = tempfile.mkdtemp()
        r = run("--bogus", home=home)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "error: unknown argument: --bogus\n")
        self.assertEqual(r.stdout, "")
        self.assertEqual(os.listdir(home), [])

    def test_missing_value(self):
        r = run("-m")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "error: missing value for -m\n")


class StartupCost(unittest.TestCase):
    """Commands that need no background work start no thread."""

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed: thread start-up not checked")
    def test_version_and_bad_flag_start_no_thread(self):
        for args in (["-V"], ["--bogus"]):
            env = dict(os.environ, HOME=tempfile.mkdtemp(prefix="vek-e2e-"))
            r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=clone,clone3", VEK, *args],
                               capture_output=True, text=True, env=env, timeout=60)
            self.assertNotRegex(r.stderr, r"clone3?\(", args)


if __name__ == "__main__":
    unittest.main()
