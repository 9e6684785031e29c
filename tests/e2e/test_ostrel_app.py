#!/usr/bin/python3
"""The desktop window end to end under a private virtual X server: the
program is driven through its test driver (OSTREL_APP_CONTROL=stdin), which
reports the named widgets on screen and clicks them. The inference server
runs as a supervised user service; the Trash is checked with trash-cli."""

import json
import os
import select
import shutil
import subprocess
import sys
import time
import unittest

import test_ostrelctl
from test_ostrelctl import LABEL, MODEL_NAME, Home, free_port, model_root, write

APP = os.environ.get("OSTREL_APP_BIN", "")
CTL = os.environ.get("OSTRELCTL_BIN", "")
VARNIX = os.environ.get("VARNIX_BIN", "")


class Window:
    """The program under xvfb-run, spoken to one command a line."""

    def __init__(self, home, pane):
        env = dict(home.env)
        env.update({"OSTREL_PANE": pane, "OSTREL_APP_CONTROL": "stdin", "QT_QPA_PLATFORM": "xcb"})
        self.proc = subprocess.Popen(["/usr/bin/xvfb-run", "-a", APP], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, start_new_session=True)

    def ask(self, line, timeout=30):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            raise AssertionError(f"no answer to {line!r}")
        answer = self.proc.stdout.readline().decode()
        if not answer:
            raise AssertionError("the window closed")
        return answer.strip()

    def state(self):
        return json.loads(self.ask("state", timeout=120))

    def widgets(self, name):
        return [w for w in self.state()["widgets"] if w["name"] == name]

    def click(self, name, key=""):
        return self.ask(f"click {name} {key}".strip())

    def wait(self, check, what, timeout=180):
        end = time.time() + timeout
        last = None
        while time.time() < end:
            last = self.state()
            if check(last):
                return last
            time.sleep(0.2)
        raise AssertionError(f"never saw {what}; last state: {json.dumps(last)[:2000]}")

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        self.proc.stdout.close()


def named(state, name):
    return [w for w in state["widgets"] if w["name"] == name]


def text_of(state, name):
    found = named(state, name)
    return found[0]["text"] if found else None


class OstrelAppTest(unittest.TestCase):
    def setUp(self):
        self.h = Home()
        self.window = None

    def tearDown(self):
        if self.window:
            self.window.close()
        self.h.ctl("service", "stop", LABEL)
        self.h.cleanup()

    def test_services_pane_starts_the_server_through_the_supervisor(self):
        port = free_port()
        model = os.path.join(model_root(), MODEL_NAME)
        write(self.h.path(".config", "systemd", "user", LABEL + ".service"),
              "[Unit]\nDescription=varnix\n\n[Service]\n"
              f"ExecStart={VARNIX} --host 127.0.0.1 --port {port} --model {model}\n"
              f"StandardOutput=append:{os.path.join(self.h.root, 'server.log')}\n")
        self.h.identity(f'server_port = "{port}"\n')
        self.window = Window(self.h, "services")
        first = self.window.wait(lambda s: s["pane"] == "services" and text_of(s, "stat.varnix") == "stopped"
                                 and named(s, "serviceStart") and named(s, "serviceStart")[0]["enabled"],
                                 "the services pane with a stopped server")
        self.assertEqual(first["title"], "Vek Manager")
        self.assertFalse(named(first, "serviceStop")[0]["enabled"])
        self.assertEqual(self.window.click("serviceStart"), "ok")
        running = self.window.wait(lambda s: text_of(s, "stat.varnix") == f"running  :{port}",
                                   "the row turn running", timeout=240)
        self.assertTrue(named(running, "stat.varnix")[0]["good"])
        self.assertEqual(self.h.ctl("service", "running", LABEL).returncode, 0)
        self.window.wait(lambda s: named(s, "serviceStop") and named(s, "serviceStop")[0]["enabled"],
                         "Stop enabled")
        self.assertEqual(self.window.click("serviceStop"), "ok")
        self.window.wait(lambda s: text_of(s, "stat.varnix") == "stopped", "the row turn stopped", timeout=120)
        self.assertEqual(self.h.ctl("service", "running", LABEL).returncode, 1)

    def leftovers(self):
        write(self.h.path(".cache", "vek", "blob"), "c" * 30000)
        write(self.h.path(".local", "state", "vek", "log"), "l" * 2000)
        write(self.h.path("bin", "vek"), "#!/bin/sh\n# VEK-MARKER\n", 0o755)
        return self.h.path(".cache", "vek"), self.h.path(".local", "state", "vek"), self.h.path("bin", "vek")

    def test_two_ticked_components_go_to_the_trash_after_confirmation(self):
        self.h.identity()
        cache, logs, binary = self.leftovers()
        self.window = Window(self.h, "components")
        rows = lambda s: {w["key"] for w in named(s, "itemRow")}
        found = self.window.wait(lambda s: {cache, logs, binary} <= rows(s), "the leftovers listed")
        self.assertFalse(named(found, "totalsTrash")[0]["enabled"])
        self.assertEqual(self.window.click("itemRow", cache), "ok")
        self.assertEqual(self.window.click("itemRow", logs), "ok")
        ticked = self.window.wait(lambda s: text_of(s, "totalsText").startswith("2 items"), "two items ticked")
        self.assertTrue(named(ticked, "totalsTrash")[0]["enabled"])
        self.assertEqual(self.window.click("totalsTrash"), "ok")
        # Nothing moves before the question is answered.
        asked = self.window.wait(lambda s: named(s, "confirmAccept"), "the confirmation")
        self.assertTrue(os.path.exists(cache) and os.path.exists(logs))
        self.assertIn("Trash", text_of(asked, "confirmDialog") or json.dumps(named(asked, "confirmAccept")))
        self.assertEqual(self.window.click("confirmAccept"), "ok")
        after = self.window.wait(lambda s: not ({cache, logs} & rows(s)) and binary in rows(s),
                                 "the two rows gone and the third kept")
        self.assertTrue(text_of(after, "totalsText").startswith("Select items"))
        listed = self.h.trash_list()
        self.assertIn(cache, listed)
        self.assertIn(logs, listed)
        self.assertNotIn(binary, listed)
        self.assertFalse(os.path.exists(cache))
        self.assertTrue(os.path.exists(binary))

    def test_install_shows_the_projects_scripts_as_they_run_and_the_model_pane_lists_the_catalog(self):
        self.h.identity()
        # The repository's own install scripts over a stand-in for
        # scripts/build that waits for the test between two lines.
        fake = os.path.join(self.h.root, "fake")
        os.makedirs(fake)
        for name in ("build.command", "install.command"):
            shutil.copy(os.path.join(test_ostrelctl.SOURCE, name), os.path.join(fake, name))
        gate = os.path.join(self.h.root, "gate")
        write(os.path.join(fake, "scripts", "build"),
              "#!/bin/bash\n"
              'out="$(dirname "$0")/../build/bin"\n'
              "echo compiling 1/2\n"
              f"for i in $(seq 600); do [ -e {gate} ] && break; sleep 0.1; done\n"
              "echo compiling 2/2\n"
              'mkdir -p "$out"\n'
              'for p in vek vek-serve; do printf "#!/bin/sh\\necho %s\\n" "$p" > "$out/$p"; chmod 755 "$out/$p"; done\n',
              0o755)
        prefix = os.path.join(self.h.root, "prefix")
        self.h.env.pop("BUILD_DIR", None)
        self.h.env.update({"OSTREL_PROJECT_DIR": fake, "PREFIX": prefix})
        self.window = Window(self.h, "install")
        self.window.wait(lambda s: named(s, "installCli") and named(s, "installCli")[0]["enabled"], "CLI only enabled")
        self.assertEqual(self.window.click("installCli"), "ok")
        console = lambda s: text_of(s, "consoleText") or ""
        # The first line is on screen while the script still runs.
        running = self.window.wait(lambda s: "compiling 1/2" in console(s), "the first line while it runs")
        self.assertTrue(named(running, "installCancel"))
        self.assertNotIn("compiling 2/2", console(running))
        write(gate, "")
        done = self.window.wait(lambda s: "\u2713 installed." in console(s), "the install finished")
        for program in ("vek", "vek-serve"):
            self.assertIn("install: " + os.path.join(prefix, "bin", program), console(done))
            self.assertTrue(os.access(os.path.join(prefix, "bin", program), os.X_OK))
        self.window.close()
        # The Model pane reads this repository's catalog.
        self.h.env["OSTREL_PROJECT_DIR"] = test_ostrelctl.SOURCE
        self.window = Window(self.h, "model")
        listed = self.window.wait(lambda s: len(named(s, "catalogRow")) == 3, "the catalog's three entries")
        self.assertEqual(sorted(w["key"] for w in named(listed, "catalogRow")),
                         ["demo/llama-f32", "demo/llama-q4", "demo/mistral-f32"])

    def test_install_everything_on_a_fresh_home_then_the_services_pane_runs_the_engine(self):
        # This repository's own scripts, catalog and demo-model maker as the
        # source project, over a stand-in for scripts/build that takes the
        # programs these tests run (already built) instead of compiling: the
        # shared build folder is never touched while other tests use it.
        port = free_port()
        log = os.path.join(self.h.root, "engine.log")
        self.h.identity(f'server_port = "{port}"\nserver_log = "{log}"\n')
        source = test_ostrelctl.SOURCE
        project = os.path.join(self.h.root, "project")
        for name in ("build.command", "install.command", "varnix/build.command", "desktop/build.command",
                     "scripts/demo-model"):
            os.makedirs(os.path.dirname(os.path.join(project, name)), exist_ok=True)
            shutil.copy(os.path.join(source, name), os.path.join(project, name))
        shutil.copytree(os.path.join(source, "install-models"), os.path.join(project, "install-models"))
        os.makedirs(os.path.join(project, "tests"))
        os.symlink(os.path.join(source, "tests", "fixtures"), os.path.join(project, "tests", "fixtures"))
        built = os.path.dirname(os.path.abspath(CTL))
        write(os.path.join(project, "scripts", "build"),
              "#!/bin/bash\nset -euo pipefail\n"
              'out="${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/build}/bin"\nmkdir -p "$out"\n'
              f'for t in "$@"; do echo "built $t"; cp "{built}/$t" "$out/$t"; done\n', 0o755)
        self.h.env.pop("PREFIX", None)
        self.h.env.pop("BUILD_DIR", None)
        self.h.env["OSTREL_PROJECT_DIR"] = project
        defaults = self.h.path(".vek", "defaults.yaml")
        self.assertFalse(os.path.exists(defaults))
        self.window = Window(self.h, "install")
        self.window.wait(lambda s: named(s, "installEverything") and named(s, "installEverything")[0]["enabled"],
                         "Install Everything enabled")
        self.assertEqual(self.window.click("installEverything"), "ok")
        console = lambda s: text_of(s, "consoleText") or ""
        done = self.window.wait(lambda s: "service started" in console(s) or "\u2717" in console(s)
                                or "stopping" in console(s), "the sequence ended", timeout=1200)
        text = console(done)
        self.assertNotIn("\u2717", text)
        for step in ("1/5  Installing the CLI", "2/5  Installing the model", "3/5  Installing the local engine",
                     "4/5  Installing the desktop app", "5/5  Starting the service"):
            self.assertIn(step, text)
        self.assertEqual(text.count("\u2713 ok."), 4, text)
        self.assertIn("\u2713 service started.", text)
        # The defaults now name the catalog's first model, and the engine's
        # unit serves it.
        with open(defaults) as f:
            self.assertIn('model: "' + self.h.path(".vek", "demo-model") + "/", f.read())
        unit = self.h.path(".config", "systemd", "user", LABEL + ".service")
        with open(unit) as f:
            self.assertIn("--port %d --model " % port, f.read())
        self.window.close()
        self.window = Window(self.h, "services")
        running = self.window.wait(lambda s: text_of(s, "stat.varnix") == f"running  :{port}", "the engine running",
                                   timeout=240)
        self.assertTrue(named(running, "stat.varnix")[0]["good"])
        self.window.wait(lambda s: named(s, "serviceStop") and named(s, "serviceStop")[0]["enabled"], "Stop enabled")
        self.assertEqual(self.window.click("serviceStop"), "ok")
        self.window.wait(lambda s: text_of(s, "stat.varnix") == "stopped", "the engine stopped", timeout=120)
        self.window.wait(lambda s: named(s, "serviceStart") and named(s, "serviceStart")[0]["enabled"], "Start enabled")
        self.assertEqual(self.window.click("serviceStart"), "ok")
        self.window.wait(lambda s: text_of(s, "stat.varnix") == f"running  :{port}", "the engine running again",
                         timeout=240)
        self.assertEqual(self.window.click("serviceStop"), "ok")
        self.window.wait(lambda s: text_of(s, "stat.varnix") == "stopped", "the engine stopped again", timeout=120)

    def test_without_an_identity_file_nothing_is_scanned(self):
        self.leftovers()
        self.window = Window(self.h, "components")
        state = self.window.wait(lambda s: s["pane"] == "components" and named(s, "centerNoteText"),
                                 "the components note")
        time.sleep(1)
        state = self.window.state()
        self.assertEqual(named(state, "itemRow"), [])
        self.assertEqual(state["title"], "Code Manager")
        self.assertFalse(named(state, "totalsSelectAll")[0]["enabled"])


if __name__ == "__main__":
    if not APP or not CTL or not VARNIX or not shutil.which("xvfb-run"):
        print("OSTREL_APP_BIN, OSTRELCTL_BIN and VARNIX_BIN must name the built programs, and xvfb-run must be "
              "installed", file=sys.stderr)
        sys.exit(1)
    try:
        unittest.main()
    finally:
        if test_ostrelctl._models:
            shutil.rmtree(test_ostrelctl._models, ignore_errors=True)
