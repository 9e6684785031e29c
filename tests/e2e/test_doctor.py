"""`vek doctor` as a user runs it: a report row with a verdict and a reason for
every gate, then a closing status that agrees with the exit status, on a fresh
home folder and on a broken one, from inside a project of the user's own."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

VEK = os.environ.get("VEK_BIN", "build/bin/vek")

ROW = re.compile(r"^║ Gate (\S+)\s+(.+?)\s+(PASS|FAIL|WARN|SKIP)\s+\[[+x!-]\] ║$")
GATES = 17


def parse_report(stdout):
    """[(id, title, verdict, detail)] in report order. A detail may wrap to
    several rows inside the box; every row closes on its right border."""
    lines = stdout.splitlines()
    rows = []
    for i, line in enumerate(lines):
        m = ROW.match(line)
        if not m:
            continue
        parts = []
        for row in lines[i + 1:]:
            if not row.startswith("║" + " " * 9):
                break
            assert row.endswith(" ║") and len(row) == 80, row
            parts.append(row[10:-2].rstrip())
        assert parts, line
        detail = parts[0]
        for before, part in zip(parts, parts[1:]):
            # A row that fills its whole column was cut inside a word.
            detail += ("" if len(before) == 68 else " ") + part
        rows.append((m.group(1), m.group(2), m.group(3), detail.strip()))
    return rows


class Doctor(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="vek-doctor-home-")
        self.work = tempfile.mkdtemp(prefix="vek-doctor-work-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.addCleanup(shutil.rmtree, self.work, True)

    def doctor(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "LANG": "C"}
        ran = subprocess.run([VEK, "doctor"], capture_output=True, text=True, cwd=self.work, env=env, timeout=120)
        rows = parse_report(ran.stdout)
        self.assertEqual(len(rows), GATES, ran.stdout)
        for gate, title, verdict, detail in rows:
            self.assertTrue(detail, f"gate {gate} ({title}) gives no reason")
        failed = [r for r in rows if r[2] == "FAIL"]
        # The closing status says whether everything passed, and the exit
        # status agrees with it.
        if failed:
            self.assertEqual(ran.returncode, 1, ran.stdout)
            self.assertIn(f"\n{len(failed)} check(s) failed. Fix before claiming the build works.\n", ran.stderr)
        else:
            self.assertEqual(ran.returncode, 0, ran.stderr)
            counts = [sum(r[2] == v for r in rows) for v in ("PASS", "WARN", "SKIP")]
            self.assertTrue(ran.stdout.endswith(
                "\nNo check failed ({} passed, {} warned, {} skipped).\n".format(*counts)), ran.stdout)
            self.assertNotIn("check(s) failed", ran.stderr)
        return ran, {(r[0], r[1]): (r[2], r[3]) for r in rows}

    def test_fresh_home(self):
        ran, rows = self.doctor()
        self.assertEqual(rows[("5", "YAML config preferred (Gate 5)")],
                         ("PASS", "no config yet — will default to YAML on first save"))
        self.assertEqual(rows[("14", "TOML config present (Gate 14)")],
                         ("WARN", "~/.vek/config.toml missing — run /settings or save defaults"))
        verdict, detail = rows[("16", "~/.vek/ dirs present (Gate 16)")]
        self.assertEqual(verdict, "WARN")
        self.assertIn("missing: ~/.vek/models/, ~/.vek/providers/", detail)
        self.assertEqual(rows[("20", "Codex computer-use readiness (Gate 20)")],
                         ("SKIP", "no Codex computer-use install present"))
        self.assertEqual(rows[("19", "cua-driver readiness (Gate 19)")],
                         ("PASS", "cua backend not selected (backend=osascript) — driver not required"))
        verdict, detail = rows[("1", "Build + tests pass (Gate 1)")]
        self.assertEqual(verdict, "PASS", detail)
        self.assertIn(os.path.realpath(VEK), detail)
        # Nothing about a fresh home is a failure (the build gates judge the
        # program's own build, not the home folder).
        for (gate, title), (verdict, detail) in rows.items():
            if gate != "18":
                self.assertNotEqual(verdict, "FAIL", f"{title}: {detail}")

    def test_broken_home(self):
        vek = os.path.join(self.home, ".vek")
        # A configuration nobody can read (a folder where the file belongs),
        # another that does not parse, and a missing folder.
        os.makedirs(os.path.join(vek, "config.toml"))
        with open(os.path.join(vek, "config.yaml"), "w") as f:
            f.write("mlx:\n  token: SECRET-VALUE\n  port: [\n")
        for name in ("models", "providers", "instances", "exports"):
            os.makedirs(os.path.join(vek, name))
        ran, rows = self.doctor()
        self.assertEqual(ran.returncode, 1)
        verdict, detail = rows[("14", "TOML config present (Gate 14)")]
        self.assertEqual(verdict, "FAIL")
        self.assertIn(os.path.join(vek, "config.toml") + " present but unusable", detail)
        verdict, detail = rows[("5", "YAML config preferred (Gate 5)")]
        self.assertEqual(verdict, "FAIL")
        self.assertIn("failed to parse config", detail)
        self.assertNotIn("SECRET", ran.stdout + ran.stderr)
        self.assertEqual(rows[("16", "~/.vek/ dirs present (Gate 16)")],
                         ("WARN", "missing: ~/.vek/logs/ — run: mkdir -p ~/.vek/logs"))
        self.assertIn("warning: configuration not loaded", ran.stderr)

    def test_inside_a_foreign_repository(self):
        # A user's own project: its revision has nothing to do with this
        # program's, so the build gates must not look at it.
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.invalid"]
        subprocess.run(git + ["init", "-q"], cwd=self.work, check=True)
        subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "mine"], cwd=self.work, check=True)
        foreign = subprocess.run(["git", "rev-parse", "HEAD"], cwd=self.work, capture_output=True, text=True,
                                 check=True).stdout.strip()
        _, rows = self.doctor()
        for title in ("Binary matches source HEAD (Gate 18)", "No source newer than binary (Gate 18)"):
            verdict, detail = rows[("18", title)]
            self.assertNotIn(foreign[:7], detail)
            self.assertNotIn(self.work, detail)

if __name__ == "__main__":
    unittest.main()
