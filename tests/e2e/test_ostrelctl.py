#!/usr/bin/python3
"""ostrelctl end to end on a temporary home folder: the Trash as trash-cli
sees it, the inference server as a supervised user service, databases and
catalog models installed by recording scripts, the status of the real vek
build, and the uninstall scan of fixture leftovers."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
from ports import free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
CTL = os.environ.get("OSTRELCTL_BIN", "")
VEK = os.environ.get("VEK_BIN", "")
VARNIX = os.environ.get("VARNIX_BIN", "")
MODEL_NAME = "llama_f32_gqa_bias"
LABEL = "dev.vek.varnix"

_models = None


def model_root():
    """The tiny model folders of the server tests, built once."""
    global _models
    if _models is None:
        _models = tempfile.mkdtemp(prefix="ostrelctl_models_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_llama.py", _models],
                       check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(_models, MODEL_NAME, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
    return _models


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


class Home:
    """A temporary home folder with the product's identity file."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ostrelctl_e2e_")
        self.home = os.path.join(self.root, "home")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.home)
        os.makedirs(self.tmp)
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "OSTREL_", "VEK_CRUCIBLE"))}
        self.env.update({"HOME": self.home, "TMPDIR": self.tmp, "OSTREL_SERVICE_MANAGER": "supervisor",
                         "PATH": "/usr/bin:/bin"})

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def identity(self, extra=""):
        write(self.path(".config", "ostrel", "identity.toml"),
              'name = "vek"\n'
              'display = "Vek"\n'
              'bundle_prefix = "dev.vek"\n'
              "binaries = ['~/.local/bin/vek']\n"
              "config_dirs = ['~/.vek']\n"
              "model_paths = [\n  '~/models/org/served', # the catalog's copy\n]\n"
              'identity_marker = "VEK-MARKER"\n'
              "sweep_names = ['vek']\n"
              "sweep_dirs = ['~/bin']\n"
              'defaults_path = "~/.vek/defaults.yaml"\n'
              f'launch_agent = "{LABEL}"\n' + extra)

    def ctl(self, *args, env=None, timeout=120):
        full = dict(self.env)
        full.update(env or {})
        return subprocess.run([CTL] + list(args), capture_output=True, text=True, env=full, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def trash_list(self):
        return subprocess.run(["/usr/bin/trash-list"], capture_output=True, text=True, env=self.env,
                              timeout=60).stdout

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class OstrelctlTest(unittest.TestCase):
    def setUp(self):
        self.h = Home()

    def tearDown(self):
        self.h.ctl("service", "stop", LABEL)
        self.h.cleanup()

    def test_trash_is_seen_by_trash_cli(self):
        victim = self.h.path("work", "notes.txt")
        write(victim, "x")
        folder = self.h.path("work", "a folder")
        write(os.path.join(folder, "f"), "y")
        link = self.h.path("work", "link")
        os.symlink(folder, link)
        r = self.h.ctl("trash", victim, link, self.h.path("work", "missing"))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("moved to Trash: " + victim, r.stdout)
        self.assertIn("missing: No such file or directory", r.stderr)
        listed = self.h.trash_list()
        self.assertIn(victim, listed)
        self.assertIn(link, listed)
        self.assertFalse(os.path.lexists(victim))
        self.assertTrue(os.path.isfile(os.path.join(folder, "f")), "the link's target must stay")

    def test_server_service_start_query_stop(self):
        port = free_port()
        model = os.path.join(model_root(), MODEL_NAME)
        log = os.path.join(self.h.root, "server.log")
        write(self.h.path(".config", "systemd", "user", LABEL + ".service"),
              "[Unit]\nDescription=varnix\n\n[Service]\n"
              f"ExecStart={VARNIX} --host 127.0.0.1 --port {port} --model {model}\n"
              f"StandardOutput=append:{log}\n")
        self.h.identity(f'server_port = "{port}"\n')
        self.assertEqual(self.h.ctl("service", "running").returncode, 1)
        self.assertEqual(self.h.ctl("service", "running", "a/b").returncode, 1)
        r = self.h.ctl("service", "start")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_ready(port)
        r = self.h.ctl("service", "running", LABEL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        status = self.h.ctl("status")
        self.assertRegex(status.stdout, r"backend:\s+running \(dev\.vek\.varnix, supervisor\)")
        self.assertRegex(status.stdout, r"model:\s+" + re.escape(model) + r" \(")
        r = self.h.ctl("service", "restart", LABEL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.wait_ready(port)
        r = self.h.ctl("service", "stop", LABEL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.h.ctl("service", "running", LABEL).returncode, 1)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        self.assertEqual(self.h.ctl("service", "stop", LABEL).returncode, 1)

    def wait_ready(self, port):
        for _ in range(600):
            try:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
                conn.request("GET", "/health")
                body = json.loads(conn.getresponse().read())
                conn.close()
                if body.get("status") == "ready":
                    return
            except (OSError, ValueError):
                pass
            time.sleep(0.1)
        self.fail("the server never became ready")

    def test_status_of_the_real_build(self):
        self.h.identity()
        os.makedirs(self.h.path(".local", "bin"))
        os.symlink(VEK, self.h.path(".local", "bin", "vek"))
        first = self.h.ctl("status")
        self.assertEqual(first.returncode, 0, first.stderr)
        report = subprocess.run([VEK, "--version"], capture_output=True, text=True, env=self.h.env).stdout
        version = report.splitlines()[0].split()[-1]
        commit = report.splitlines()[1].split(":")[-1].strip()[:8]
        self.assertRegex(first.stdout, r"installed: yes \(" + re.escape(self.h.path(".local", "bin", "vek")) + r"\)")
        self.assertRegex(first.stdout, r"version:\s+" + re.escape(version) + "\n")
        self.assertRegex(first.stdout, r"commit:\s+" + commit + "\n")
        self.assertRegex(first.stdout, r"backend:\s+not running")
        # `vek --version` loads no configuration; vek's first real start
        # writes its defaults file, and its provider shows then.
        subprocess.run([VEK, "--print-config"], capture_output=True, text=True, env=self.h.env)
        self.assertTrue(os.path.isfile(self.h.path(".vek", "defaults.yaml")))
        self.assertRegex(self.h.ctl("status").stdout, r"provider:\s+mlx\n")
        os.makedirs(self.h.path("models", "org", "served"))
        write(self.h.path("models", "org", "served", "weights"), "w" * 3000)
        self.assertRegex(self.h.ctl("status").stdout,
                         r"model:\s+" + re.escape(self.h.path("models", "org", "served")) + r" \(\d+ KB, from the catalog\)")

    def test_database_install_and_remove(self):
        self.h.identity()
        # The installed copy lies in the home: nothing outside the user's own
        # folders is ever moved to the Trash.
        dbs = self.h.path("dbs")
        write(os.path.join(self.h.root, "ship", "docs", "index.db"), "v2")
        write(os.path.join(dbs, "docs.toml"),
              'id = "docs"\nname = "Docs"\ndescription = "API docs"\n'
              f'source = "{self.h.root}/ship/docs"\ndest = "{dbs}/installed/docs"\n')
        write(os.path.join(dbs, "evil.toml"), f'id = "evil"\nsource = "{self.h.root}/ship/docs"\ndest = "~/.vek"\n')
        write(os.path.join(dbs, "installed", "docs", "index.db"), "v1")
        write(self.h.path(".vek", "keep"), "mine")
        env = {"OSTREL_DATABASES_DIR": dbs}
        listed = self.h.ctl("db", "list", env=env).stdout
        self.assertIn("docs\tDocs\tinstalled\t" + dbs + "/installed/docs", listed)
        r = self.h.ctl("db", "install", "docs", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Installing Docs\u2026\n\u2713 installed to " + dbs + "/installed/docs\n")
        with open(os.path.join(dbs, "installed", "docs", "index.db")) as f:
            self.assertEqual(f.read(), "v2")
        self.assertIn(dbs + "/installed/docs", self.h.trash_list())
        bad = self.h.ctl("db", "install", "evil", env=env)
        self.assertEqual(bad.returncode, 1)
        self.assertIn("outside the databases folder", bad.stderr)
        self.assertTrue(os.path.isfile(self.h.path(".vek", "keep")))
        r = self.h.ctl("db", "remove", "docs", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(dbs, "installed", "docs")))

    def test_model_and_cli_install_with_recording_scripts(self):
        self.h.identity()
        work = os.path.join(self.h.root, "src")
        project = os.path.join(work, "vek")
        record = os.path.join(self.h.root, "record")
        write(os.path.join(project, "build.command"), f'echo "build $PWD" >> {record}\necho built\n')
        im = os.path.join(work, "install-models")
        write(os.path.join(im, "catalog", "org", "tiny", "model.toml"),
              'release = "yes"\nname = "Tiny"\nrepo = "org/tiny-model"\nsize = "1 MB"\n')
        write(os.path.join(im, "catalog", "org", "draft", "model.toml"), 'release = "no"\nname = "Draft"\n')
        write(os.path.join(im, "install-one-model.command"),
              f'echo "install $1 $PWD" >> {record}\nmkdir -p ../Models/org/tiny-model\necho installed $1\n')
        env = {"OSTREL_PROJECT_DIR": project}
        listed = self.h.ctl("model", "list", env=env)
        self.assertEqual(listed.stdout, "org/tiny\tTiny\torg/tiny-model\t1 MB\n")
        r = self.h.ctl("model", "install", "org/tiny", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "installed org/tiny\n")
        self.assertIn("bundled", self.h.ctl("model", "list", env=env).stdout)
        r = self.h.ctl("install", "cli", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(record) as f:
            self.assertEqual(f.read(), f"install org/tiny {im}\nbuild {project}\n")

    def test_install_runs_the_projects_own_scripts(self):
        # A copy of this repository's install scripts over a stand-in for
        # scripts/build, so nothing of the repository is built here.
        fake = os.path.join(self.h.root, "fake")
        os.makedirs(fake)
        for name in ("BUILD_DIR", "PREFIX"):
            self.h.env.pop(name, None)
        for name in ("build.command", "install.command", "desktop/build.command", "varnix/build.command"):
            os.makedirs(os.path.dirname(os.path.join(fake, name)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, name), os.path.join(fake, name))
        record = os.path.join(self.h.root, "record")
        write(os.path.join(fake, "scripts", "build"),
              "#!/bin/bash\n"
              f'echo "build $*" >> {record}\n'
              'out="${BUILD_DIR:-$(dirname "$0")/../build}/bin"\n'
              "echo compiling\n"
              '[ -z "${FAIL:-}" ] || exit "$FAIL"\n'
              'mkdir -p "$out"\n'
              'for p in "$@"; do\n'
              '  [ "$p" = "${SKIP:-}" ] && continue\n'
              '  printf "#!/bin/sh\\necho %s\\n" "$p" > "$out/$p"\n'
              '  chmod 755 "$out/$p"\n'
              "done\n", 0o755)
        prefix = os.path.join(self.h.root, "prefix")
        built = os.path.join(self.h.root, "elsewhere")
        cli, desktop = ["vek", "vek-serve"], ["OstrelApp", "ostrelctl"]
        cases = [
            ("into the prefix", "cli", cli, {}, 0),
            ("from BUILD_DIR", "cli", cli, {"BUILD_DIR": built}, 0),
            ("a failed build installs nothing", "cli", cli, {"FAIL": "3"}, 3),
            ("a program that was not built", "cli", cli, {"SKIP": "vek-serve"}, 1),
            ("the desktop app", "desktop", desktop, {}, 0),
            ("the engine inside the project", "engine", ["varnix-server"], {}, 0),
        ]
        for what, target, programs, extra, code in cases:
            with self.subTest(what=what):
                for folder in (prefix, os.path.join(fake, "build"), built):
                    shutil.rmtree(folder, ignore_errors=True)
                env = dict({"OSTREL_PROJECT_DIR": fake, "PREFIX": prefix}, **extra)
                r = self.h.ctl("install", target, env=env)
                self.assertEqual(r.returncode, 0 if code == 0 else 1, r.stdout + r.stderr)
                self.assertIn("compiling\n", r.stdout)
                if code:
                    self.assertIn(f"\u2717 failed (exit {code})", r.stderr)
                    self.assertFalse(os.path.exists(os.path.join(prefix, "bin", "vek")))
                    continue
                self.assertEqual(sorted(os.listdir(os.path.join(prefix, "bin"))), sorted(programs))
                for program in programs:
                    installed = os.path.join(prefix, "bin", program)
                    self.assertIn(f"install: {installed}\n", r.stdout)
                    self.assertEqual(os.stat(installed).st_mode & 0o777, 0o755)
                    self.assertEqual(subprocess.run([installed], capture_output=True, text=True).stdout,
                                     program + "\n")
        with open(record) as f:
            self.assertEqual(f.read(), "build vek vek-serve\n" * (len(cases) - 2) + "build OstrelApp ostrelctl\n"
                             "build varnix-server\n")

    def test_the_repositorys_catalog_lists_and_installs_its_models(self):
        env = {"OSTREL_PROJECT_DIR": SOURCE}
        r = self.h.ctl("model", "list", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        slugs = [line.split("\t")[0] for line in r.stdout.splitlines()]
        self.assertEqual(sorted(slugs), ["demo/llama-f32", "demo/llama-q4", "demo/mistral-f32"])
        r = self.h.ctl("model", "install", "demo/llama-q4", env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        folder = self.h.path(".vek", "demo-model", "llama_q4_g32_f32")
        self.assertIn(f"installed demo/llama-q4 at {folder}\n", r.stdout)
        for name in ("config.json", "tokenizer.json", "tokenizer_config.json"):
            self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)

    def test_scan_lists_leftovers_grouped_by_size(self):
        no_identity = self.h.ctl("scan")
        self.assertEqual(no_identity.returncode, 1)
        self.assertIn("scan is off", no_identity.stderr)
        self.h.identity()
        write(self.h.path(".cache", "vek", "blob"), "c" * 300000)
        write(self.h.path(".cache", "vek.updates", "u"), "u" * 5000)
        write(self.h.path(".cache", "vekother", "x"), "not ours")
        write(self.h.path(".vek", "config.toml"), "x")
        write(self.h.path(".config", "systemd", "user", LABEL + ".service"), "[Service]\n")
        write(self.h.path(".local", "state", "vek", "log"), "l" * 20000)
        write(os.path.join(self.h.tmp, "vek.sock"), "")
        write(self.h.path("bin", "vek"), "#!/bin/sh\n# VEK-MARKER\n", 0o755)
        write(self.h.path("models", "org", "served", "w"), "w" * 900000)
        r = self.h.ctl("scan")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        headers = [l.split(" (")[0] for l in lines if not l.startswith("  ") and not l.startswith("total")]
        self.assertEqual(headers, ["Executables", "Configuration & Data", "Caches", "Containers", "Logs",
                                   "Launch Agents", "AI Model"])
        paths = [l.split()[-1] for l in lines if l.startswith("  ")]
        self.assertEqual(paths, [self.h.path("bin", "vek"), self.h.path(".vek"),
                                 self.h.path(".cache", "vek"), self.h.path(".cache", "vek.updates"),
                                 os.path.join(self.h.tmp, "vek.sock"), self.h.path(".local", "state", "vek"),
                                 self.h.path(".config", "systemd", "user", LABEL + ".service"),
                                 self.h.path("models", "org", "served")])
        self.assertIn("Caches (2 items, ", r.stdout)
        self.assertTrue(lines[-1].startswith("total: "))



def alive(pid):
    """The process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class HostileInputTest(unittest.TestCase):
    """Identity files, exports, labels and names that try to reach beyond
    the product's own files, and commands run in parallel."""

    SLEEPER = "dev.vek.sleeper"

    def setUp(self):
        self.h = Home()

    def tearDown(self):
        self.h.ctl("service", "stop", self.SLEEPER)
        self.h.cleanup()

    def sleeper_unit(self):
        pids = os.path.join(self.h.root, "pids")
        script = os.path.join(self.h.root, "serve.sh")
        write(script, f"#!/bin/sh\necho $$ >> {pids}\nexec sleep 300\n", 0o755)
        write(self.h.path(".config", "systemd", "user", self.SLEEPER + ".service"), f"[Service]\nExecStart={script}\n")
        return pids

    def live_pids(self, pids):
        if not os.path.exists(pids):
            return []
        with open(pids) as f:
            return [p for p in f.read().split() if alive(int(p))]

    def test_parallel_starts_leave_one_server_and_stop_leaves_none(self):
        pids = self.sleeper_unit()
        full = dict(self.h.env)
        starts = [subprocess.Popen([CTL, "service", "start", self.SLEEPER], env=full, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
        codes = [p.wait(timeout=120) for p in starts]
        for p in starts:
            p.stdout.close()
            p.stderr.close()
        self.assertEqual(codes.count(0), 1, codes)
        self.assertEqual(len(self.live_pids(pids)), 1)
        stops = [subprocess.Popen([CTL, "service", "stop", self.SLEEPER], env=full, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(3)]
        self.assertEqual(sorted(p.wait(timeout=120) for p in stops), [0, 1, 1])
        for _ in range(50):
            if not self.live_pids(pids):
                break
            time.sleep(0.1)
        self.assertEqual(self.live_pids(pids), [], "a server outlived the stop")

    def test_stop_ends_a_recorded_process_that_leads_no_group(self):
        child = subprocess.Popen(["/bin/sleep", "300"], stdin=subprocess.DEVNULL)
        try:
            with open(f"/proc/{child.pid}/stat") as f:
                start = f.read().rsplit(")", 1)[1].split()[19]
            state = self.h.path(".local", "state", "ostrel", "services")
            write(os.path.join(state, self.SLEEPER + ".pid"), f"{child.pid} {start}\n")
            r = self.h.ctl("service", "stop", self.SLEEPER)
            self.assertEqual(r.returncode, 0, r.stderr)
            child.wait(timeout=5)
            self.assertFalse(os.path.exists(os.path.join(state, self.SLEEPER + ".pid")))
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()

    def test_restore_of_a_crafted_export_makes_no_link_outside(self):
        root = os.path.join(self.h.root, "crucible")
        outside = os.path.join(self.h.root, "outside")
        os.makedirs(os.path.join(root, "site"))
        os.makedirs(os.path.join(root, "models", "m"))
        os.makedirs(outside)
        os.symlink(os.path.join(root, "models", "m"), os.path.join(root, "active"))
        evil = os.path.join(root, "site", "evil")
        write(os.path.join(root, "crucible.toml"),
              f'note = """\n"""\n[[link]]\nlink = "{evil}"\ntarget = "{outside}"\n')
        env = {"VEK_CRUCIBLE_ROOT": root, "VEK_CRUCIBLE_LOCAL": os.path.join(self.h.root, "none")}
        export = os.path.join(self.h.root, "topology.toml")
        r = self.h.ctl("crucible", "export", export, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        os.unlink(os.path.join(root, "active"))
        r = self.h.ctl("crucible", "restore", export, env=env)
        self.assertFalse(os.path.lexists(evil), "a link line of the configuration text was restored: " + r.stdout)
        self.assertEqual(os.readlink(os.path.join(root, "active")), os.path.join(root, "models", "m"))

    def test_words_that_are_not_arguments_run_nothing(self):
        self.h.identity()
        work = os.path.join(self.h.root, "src")
        project = os.path.join(work, "vek")
        os.makedirs(project)
        record = os.path.join(self.h.root, "record")
        im = os.path.join(work, "install-models")
        write(os.path.join(im, "catalog", "org", "tiny", "model.toml"), 'release = "yes"\nrepo = "org/tiny"\n')
        write(os.path.join(im, "install-one-model.command"), f'echo "install $1" >> {record}\n')
        env = {"OSTREL_PROJECT_DIR": project}
        write(self.h.path(".cache", "vek", "blob"), "c")
        for args in (["model", "install", "../../../etc"], ["model", "install", "--"], ["model", "install", "-x"],
                     ["model", "install", "org"], ["service", "start", "-M.x"], ["service", "stop", "--user"]):
            with self.subTest(args=args):
                r = self.h.ctl(*args, env=env)
                self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertFalse(os.path.exists(record), "the install script ran")
        help_text = self.h.ctl("scan", "--help")
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("Usage: ostrelctl", help_text.stdout)
        self.assertNotIn("total:", help_text.stdout)
        write(self.h.path("-x"), "dash")
        r = subprocess.run([CTL, "trash", "--", "-x"], capture_output=True, text=True, env=self.h.env,
                           cwd=self.h.home, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "moved to Trash: -x\n")
        if os.getuid() == 0:
            script = os.path.join(im, "install-one-model.command")
            os.chown(script, 65534, 65534)
            r = self.h.ctl("model", "install", "org/tiny", env=env)
            self.assertEqual(r.returncode, 1)
            self.assertIn("not owned by the current user", r.stderr)
            self.assertFalse(os.path.exists(record), "another user's script ran")

    def test_db_list_never_shows_a_refused_entry_as_installed(self):
        dbs = os.path.join(self.h.root, "dbs")
        write(os.path.join(dbs, "evil.toml"), f'id = "evil"\nname = "Evil"\nsource = "/nowhere"\ndest = "~/.vek"\n')
        write(self.h.path(".vek", "keep"), "mine")
        listed = self.h.ctl("db", "list", env={"OSTREL_DATABASES_DIR": dbs}).stdout
        self.assertRegex(listed, r"^evil\tEvil\trefused \(destination .* lies outside the databases folder .*\)\t")
        self.assertNotIn("\tinstalled\t", listed)

    def test_hostile_identities_offer_nothing_outside_and_the_trash_refuses(self):
        write(os.path.join(self.h.root, "outside", "keep"), "keep")
        names = {"vek.\x1b[2Jcleared": "vek.\\x1b[2Jcleared", "vek.two\nforged line": "vek.two\\nforged line"}
        for raw in names:
            write(self.h.path(".cache", raw, "f"), "x")
        if os.getuid() == 0:
            os.makedirs(os.path.join(self.h.tmp, "vek.otheruser"))
            os.chown(os.path.join(self.h.tmp, "vek.otheruser"), 65534, 65534)
        cases = [
            ('name = "../../../outside"\n', None),
            ('name = "vek"\nconfig_dirs = ["/", "~", "..", "~/..", "/etc"]\n', ["/", self.h.home, self.h.root, "/etc"]),
            ('name = "vek"\nmodel_locations = ["~/etc-link"]\nsweep_names = ["../outside"]\nsweep_dirs = ["~/bin"]\n'
             'identity_marker = "x"\n', ["/etc", self.h.path("etc-link")]),
        ]
        os.symlink("/etc", self.h.path("etc-link"))
        for identity, forbidden in cases:
            with self.subTest(identity=identity):
                write(self.h.path(".config", "ostrel", "identity.toml"), identity)
                r = self.h.ctl("scan", timeout=60)
                if forbidden is None:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("not a plain file name", r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                listed = [l.split(None, 2)[-1] for l in r.stdout.splitlines() if l.startswith("  ")]
                for bad in forbidden:
                    self.assertNotIn(bad, listed)
                self.assertIn("skipped: ", r.stderr)
                self.assertNotIn(os.path.join(self.h.tmp, "vek.otheruser"), listed)
                # Control characters are shown escaped, never raw.
                self.assertNotIn("\x1b", r.stdout)
                for shown in names.values():
                    self.assertIn(self.h.path(".cache", shown), listed)
        for protected in (self.h.home, self.h.root, self.h.path(".local", "share", "Trash")):
            os.makedirs(self.h.path(".local", "share", "Trash", "files"), exist_ok=True)
            r = self.h.ctl("trash", protected)
            self.assertEqual(r.returncode, 1, r.stdout)
            self.assertIn("refusing to move this path to the Trash", r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.h.root, "outside", "keep")))
        r = self.h.ctl("trash", self.h.path(".cache", "vek.two\nforged line"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "moved to Trash: " + self.h.path(".cache", "vek.two\\nforged line") + "\n")

    def test_trash_refuses_what_lies_in_system_folders_whoever_runs_it(self):
        # The test's own item in /var comes first, and the first failure
        # stops the test: a broken judge never reaches a real system file.
        own = tempfile.mkdtemp(prefix="ostrelctl_", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, own, True)
        write(os.path.join(own, "item"), "x")
        cases = [(os.path.join(own, "item"), "it lies inside the system folder /var"),
                 ("/usr/bin/x", "it lies inside the system folder /usr"),
                 ("/var/x", "it lies inside the system folder /var"),
                 ("/etc/hostname", "it lies inside the system folder /etc"),
                 ("/", "the root folder")]
        runners = [("as this user", [], self.h.env)]
        if os.getuid() == 0:
            # Also as an unprivileged user, with a home of its own.
            user_home = tempfile.mkdtemp(prefix="ostrelctl_user_")
            self.addCleanup(shutil.rmtree, user_home, True)
            os.chmod(user_home, 0o755)
            os.chown(user_home, 65534, 65534)
            env = dict(self.h.env, HOME=user_home, TMPDIR=user_home)
            runners.append(("as nobody", ["/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"],
                            env))
        for who, prefix, env in runners:
            for path, why in cases:
                r = subprocess.run(prefix + [CTL, "trash", path], capture_output=True, text=True, env=env,
                                   timeout=60, stdin=subprocess.DEVNULL)
                self.assertEqual(r.stdout, "", f"{who}: {path}")
                self.assertEqual(r.returncode, 1, f"{who}: {path}")
                self.assertEqual(r.stderr, f"\u2717 {path}: refusing to move this path to the Trash: {why}\n", who)
        self.assertTrue(os.path.isfile(os.path.join(own, "item")))
        self.assertTrue(os.path.isfile("/etc/hostname"))
        self.assertEqual(self.h.trash_list().strip(), "")

    def test_trash_refuses_items_in_the_shared_trees_and_outside_the_own_folders(self):
        # Items the test makes (and so owns) in each shared tree, and one
        # outside every own folder: none moves, whoever runs this.
        tag = "ostrelctl-e2e-%d" % os.getpid()
        cases = [(tree, "it lies inside the system folder " + tree)
                 for tree in ("/opt", "/srv", "/mnt", "/media", "/root")]
        cases += [("/home/other-" + tag, "it lies inside the system folder /home"),
                  ("/" + tag, "it lies outside the user's own folders")]
        tried = 0
        for folder, why in cases:
            made = not os.path.exists(folder)
            try:
                os.makedirs(folder, exist_ok=True)
                item = os.path.join(folder, tag + "-item")
                write(item, "x")
            except OSError:
                continue
            tried += 1
            try:
                r = self.h.ctl("trash", item)
                self.assertEqual((r.returncode, r.stdout), (1, ""), item)
                self.assertEqual(r.stderr, f"\u2717 {item}: refusing to move this path to the Trash: {why}\n")
                with open(item) as f:
                    self.assertEqual(f.read(), "x")
            finally:
                os.remove(item)
                if made:
                    os.rmdir(folder)
        if not tried:
            self.skipTest("no shared tree is writable here")
        self.assertEqual(self.h.trash_list().strip(), "")

    def test_scan_offers_a_linked_folder_as_a_link_and_what_lies_in_its_target(self):
        write(self.h.path("data", "models", "w"), "w" * 300000)
        write(self.h.path("data", "notes"), "n" * 3000)
        os.symlink(self.h.path("data"), self.h.path("cfglink"))
        write(self.h.path(".config", "ostrel", "identity.toml"),
              'name = "vek"\nconfig_dirs = ["~/cfglink"]\nmodel_paths = ["~/data/models"]\n')
        r = self.h.ctl("scan", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = [l.split(None, 2)[-1] for l in r.stdout.splitlines() if l.startswith("  ")]
        self.assertEqual(listed, [self.h.path("cfglink"), self.h.path("data", "models")], r.stdout)
        self.assertIn("AI Model (1 item, 303 KB)", r.stdout)
        # The link's row counts the link alone (a block at most), not the
        # 303 KB lying at its target.
        link_row = [l for l in r.stdout.splitlines() if l.endswith(" " + self.h.path("cfglink"))]
        self.assertEqual(len(link_row), 1, r.stdout)
        size, unit = link_row[0].split()[:2]
        self.assertEqual(unit, "KB", r.stdout)
        self.assertLessEqual(int(size), 4, r.stdout)
        r = self.h.ctl("trash", self.h.path("cfglink"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(self.h.path("data", "models", "w")))


if __name__ == "__main__":
    if not CTL or not VEK or not VARNIX:
        print("OSTRELCTL_BIN, VEK_BIN and VARNIX_BIN must name the built programs", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        if _models:
            shutil.rmtree(_models, ignore_errors=True)
