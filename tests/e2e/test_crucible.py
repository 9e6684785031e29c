#!/usr/bin/python3
"""`vek crucible` end to end, as a new user would try it: a fresh home per
test, the tiny fixture models, a stand-in model hub on a loopback port
(tests/fixtures/hub_standin.py, reached through VEK_MODEL_HUB_URL), the
built varnix-server on a free port, and the built vnxm-lora / vnxm-fuse.
A notify-send first on PATH records the desktop notifications.
"""
import json
import os
import shutil
import signal
import subprocess
import time
import unittest

import yaml

from test_local_engine import OTHER_MODEL_NAME, free_port, model_folder, other_model_folder, servers_on
from test_oneshot import temp_dir

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
VEK = os.path.abspath(os.environ.get("VEK_BIN", "build/bin/vek"))
VARNIX = os.path.abspath(os.environ.get("VARNIX_BIN", "build/bin/varnix-server"))
HUB = os.path.join(SOURCE, "tests", "fixtures", "hub_standin.py")
TRAINER = os.path.join(SOURCE, "tests", "e2e", "crucible_trainer_standin.py")

UNKNOWN = ("Unknown crucible subcommand '{}'. Use: status | update | tune | test | export | auto-tune | resume | "
           "promote | rollback\n")


def read_text(path):
    with open(path) as f:
        return f.read()


class Crucible(unittest.TestCase):
    def setUp(self):
        self.home = temp_dir(self, "home")
        self.work = temp_dir(self, "work")
        self.port = free_port()
        self.addCleanup(self.stop_servers)
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        self.notes = os.path.join(self.work, "notes.log")
        with open(os.path.join(bin_dir, "notify-send"), "w") as f:
            f.write(f'#!/bin/sh\nshift 2\nprintf "%s | %s\\n" "$1" "$2" >> {self.notes}\n')
        os.chmod(os.path.join(bin_dir, "notify-send"), 0o755)
        self.env = {
            "PATH": os.pathsep.join([bin_dir, os.path.dirname(VARNIX), os.path.dirname(VEK), "/usr/bin", "/bin"]),
            "HOME": self.home,
            "VEK_MLX_PORT": str(self.port),
            "VEK_MLX_MAX_TOKENS": "8",
            # The server switches models in place when a promotion asks it to.
            "VNXM_RELOAD": "1",
            "VEK_CRUCIBLE_PREFER_EXTERNAL": "0",
        }
        os.makedirs(os.path.join(self.home, ".vek"))
        with open(os.path.join(self.home, ".vek", "sampling.toml"), "w") as f:
            f.write("[sampling]\ntemperature = 0.0\n")
        self.root = os.path.join(self.home, ".vek", "crucible")
        self.test_lane = os.path.join(self.root, "2_test")
        self.final = os.path.join(self.root, "3_final")
        self.cache = os.path.join(self.home, ".vek", "active-cache")

    def stop_servers(self):
        for pid in servers_on(self.port):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def vek(self, *args, env=None, timeout=600, stdin=subprocess.DEVNULL):
        return subprocess.run([VEK, *args], cwd=self.work, env=dict(self.env, **(env or {})), stdin=stdin,
                              capture_output=True, text=True, timeout=timeout)

    def crucible(self, *args, **kw):
        return self.vek("crucible", *args, **kw)

    def ok(self, *args, **kw):
        r = self.crucible(*args, **kw)
        self.assertEqual(r.returncode, 0, f"{args}: {r.stdout}\n{r.stderr}")
        return r

    def candidate(self, name, source):
        dest = os.path.join(self.test_lane, name)
        shutil.rmtree(dest, ignore_errors=True)
        shutil.copytree(source, dest)
        return dest

    def toml(self):
        import tomllib
        with open(os.path.join(self.root, "crucible.toml"), "rb") as f:
            return tomllib.load(f)

    def served_model(self):
        """The model folder name the running server reports."""
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/health", timeout=5) as r:
            return json.load(r).get("model")

    def start_hub(self):
        root = os.path.join(self.work, "hub")
        os.makedirs(root)
        port_file = os.path.join(self.work, "hub.port")
        self.hub_log = os.path.join(self.work, "hub.log")
        proc = subprocess.Popen(["/usr/bin/python3", HUB, root, port_file, self.hub_log], stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file):
            self.assertLess(time.monotonic(), deadline, "the stand-in hub did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.env["VEK_MODEL_HUB_URL"] = f"http://127.0.0.1:{f.read()}"
        return root

    def hub_requests(self):
        with open(self.hub_log) as f:
            return [json.loads(line) for line in f]

    def start_server(self, model):
        """A varnix-server of the test's own on the test's port, able to switch models."""
        env = dict(self.env, VNXM_RELOAD="1")
        proc = subprocess.Popen([VARNIX, "--model", model, "--host", "127.0.0.1", "--port", str(self.port)],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 120
        while True:
            try:
                if self.served_model() == os.path.basename(model):
                    return proc
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the server did not come up")
            time.sleep(0.2)

    def listed_models(self):
        import urllib.request
        with urllib.request.urlopen(f"http://127.0.0.1:{self.port}/v1/models", timeout=5) as r:
            return [m["id"] for m in json.load(r)["data"]]

    # ------------------------------------------------------------------ tests

    def test_status_usage_and_unknown_verbs(self):
        r = self.ok()
        self.assertEqual(r.stdout, "\n".join([
            "Crucible status",
            f"  root:         {self.root}",
            f"  config:       {self.root}/crucible.toml",
            "  enabled:      no",
            "  active_model: (unset)",
            "  lanes:",
            f"    1_base:  {self.root}/1_base",
            f"    2_test:  {self.root}/2_test",
            f"    3_final: {self.root}/3_final",
            "  final slots: (none)",
            "  candidates:  (none under 2_test/)",
            ""]))
        for verb in ("Status", "frob"):
            r = self.crucible(verb)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", UNKNOWN.format(verb)))
        usages = {
            "update": "Usage: vek crucible update <hf-org/repo>",
            "tune": "Usage: vek crucible tune <model-path> [data-dir] [iters]",
            "test": "Usage: vek crucible test <candidate>",
            "auto-tune": "Usage: vek crucible auto-tune <model-path> [data-dir] [iters]",
            "promote": "Usage: vek crucible promote <candidate>",
            "rollback": "Usage: vek crucible rollback <name>",
        }
        for verb, usage in usages.items():
            r = self.crucible(verb)
            self.assertEqual((r.returncode, r.stderr), (1, usage + "\n"), verb)

    def test_update_resumes_and_refuses(self):
        hub = self.start_hub()
        repo = os.path.join(hub, "org", "tiny")
        shutil.copytree(model_folder(), repo)
        weights = os.path.join(repo, "model.safetensors")
        size = os.path.getsize(weights)
        with open(os.path.join(repo, "README.md"), "w") as f:
            f.write("not downloaded")
        target = os.path.join(self.test_lane, "tiny")

        # A body cut halfway fails and leaves only the .part file.
        with open(os.path.join(repo, "_cut.json"), "w") as f:
            json.dump({"file": "model.safetensors", "after": size // 2, "times": 1}, f)
        r = self.crucible("update", "org/tiny")
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(target, "model.safetensors")))
        self.assertEqual(os.path.getsize(os.path.join(target, "model.safetensors.part")), size // 2)

        # The next run resumes it with a Range request, and checks it whole.
        r = self.ok("update", "org/tiny")
        self.assertIn("crucible update: done", r.stderr)
        ranges = [q["range"] for q in self.hub_requests() if q["path"].endswith("/model.safetensors")]
        self.assertEqual(ranges[-1], f"bytes={size // 2}-")
        with open(os.path.join(target, "model.safetensors"), "rb") as a, open(weights, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(sorted(os.listdir(target)), ["config.json", "model.safetensors", "reference.json",
                                                      "tokenizer.json", "tokenizer_config.json"])
        notes = read_text(self.notes)
        self.assertIn("Crucible — update complete | org/tiny: 5 files in 2_test", notes)

        # A listed sha256 that the bytes do not match: refused, nothing kept.
        listing = {"siblings": [{"rfilename": "model.safetensors",
                                 "lfs": {"size": size, "sha256": "0" * 64}}]}
        bad = os.path.join(hub, "org", "badsha")
        shutil.copytree(model_folder(), bad)
        with open(os.path.join(bad, "_listing.json"), "w") as f:
            json.dump(listing, f)
        r = self.crucible("update", "org/badsha")
        self.assertEqual(r.returncode, 1)
        self.assertIn("sha256 mismatch", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.test_lane, "badsha")))

        # A listed name that climbs out of the folder: refused before any file.
        evil = os.path.join(hub, "org", "evil")
        shutil.copytree(model_folder(), evil)
        with open(os.path.join(evil, "_listing.json"), "w") as f:
            json.dump({"siblings": [{"rfilename": "config.json"}, {"rfilename": "../escaped.json"}]}, f)
        r = self.crucible("update", "org/evil")
        self.assertEqual(r.returncode, 1)
        self.assertIn("refusing the listed file ../escaped.json", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.test_lane, "escaped.json")))
        self.assertFalse(os.path.exists(os.path.join(self.test_lane, "evil")))

        # A test lane placed under the base lane: nothing is written.
        with open(os.path.join(self.root, "crucible.toml"), "w") as f:
            f.write('[lanes]\ntest = "1_base/t"\n')
        r = self.crucible("update", "org/tiny")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, f"error: permission denied: never_mutate_base: writes to {self.root}/1_base "
                                   "are forbidden\n")
        self.assertEqual(os.listdir(os.path.join(self.root, "1_base")), ["t"])
        self.assertEqual(os.listdir(os.path.join(self.root, "1_base", "t")), [])

    def test_update_whose_first_answer_fails_leaves_nothing(self):
        hub = self.start_hub()
        repo = os.path.join(hub, "org", "odd")
        shutil.copytree(model_folder(), repo)
        target = os.path.join(self.test_lane, "odd")
        loop = f"{self.env['VEK_MODEL_HUB_URL']}/org/odd/resolve/main/config.json"
        cases = [({"status": 302, "location": "http://169.254.169.254/latest/meta-data/"}, "egress blocked"),
                 ({"status": 307, "location": "http://[::ffff:a9fe:a9fe]/x"}, "egress blocked"),
                 ({"status": 302, "location": "http://2852039166/x"}, "egress blocked"),
                 ({"status": 302, "location": "http://127.0.0.1:1/x"}, "egress blocked"),
                 ({"status": 302, "location": "file:///etc/passwd"}, "unsupported address"),
                 ({"status": 302, "location": loop}, "too many redirects"),
                 ({"status": 403}, "HTTP status 403")]
        for answer, why in cases:
            with self.subTest(answer=answer):
                with open(os.path.join(repo, "_answer.json"), "w") as f:
                    json.dump(answer, f)
                r = self.crucible("update", "org/odd")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertFalse(os.path.exists(target), os.listdir(self.test_lane))
                self.assertIn("candidates:  (none under 2_test/)", self.ok("status").stdout)
        # A folder an earlier failure left with only a .part file is no candidate.
        os.makedirs(target)
        with open(os.path.join(target, "config.json.part"), "w"):
            pass
        self.assertIn("candidates:  (none under 2_test/)", self.ok("status").stdout)

    def test_export_test_promote_serve_and_rollback(self):
        r = self.ok("export")
        self.assertEqual(r.stdout, "crucible export: 0 train / 0 valid conversations\n")
        data = os.path.join(self.test_lane, "_data-oldchats")
        for name in ("train.jsonl", "valid.jsonl"):
            self.assertEqual(os.stat(os.path.join(data, name)).st_mode & 0o777, 0o600)

        self.candidate("tiny", model_folder())
        r = self.ok("test", "tiny")
        self.assertEqual(r.stdout, "crucible test: tiny scored 1.000\n")
        # No server ran before the test: the one it started for the
        # candidate is stopped again.
        self.assertEqual(servers_on(self.port), [])
        self.assertEqual(self.toml()["candidates"], [{"name": "tiny", "score": 1.0}])

        r = self.ok("promote", "tiny")
        active = os.path.join(self.final, "tiny", "active")
        self.assertEqual(r.stdout, "crucible: promoted; takes effect on next mlx server start\n"
                                   f"crucible promote: active -> {active}\n")
        first = os.readlink(active)
        self.assertEqual(os.path.dirname(first), self.cache)
        self.assertTrue(os.path.basename(first).startswith("v1-"))
        self.assertEqual(self.toml()["active_model"], "tiny")

        # `vek -p mlx` serves the promoted model by default.
        r = self.vek("-p", "mlx", "--json", "--prompt", "hi", timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.served_model(), os.path.basename(first))

        # A second version, tested (the server comes back to the promoted
        # model), promoted, then rolled back.
        self.candidate("tiny", other_model_folder())
        self.ok("test", "tiny")
        self.assertEqual(self.served_model(), os.path.basename(first))
        self.ok("promote", "tiny")
        second = os.readlink(active)
        self.assertTrue(os.path.basename(second).startswith("v2-"))
        self.assertEqual(self.served_model(), os.path.basename(second))
        r = self.ok("rollback", "tiny")
        self.assertEqual(r.stdout, "crucible: mlx server bounced onto the rolled-back model\n"
                                   f"crucible rollback: active -> {active}\n")
        self.assertEqual(os.readlink(active), first)
        self.assertEqual(self.served_model(), os.path.basename(first))

        status = self.ok().stdout
        self.assertIn("    [tiny *]\n", status)
        self.assertIn(f"        [0] {self.final}/tiny/history/v2 -> {second}\n", status)

        # A gate below the score refuses, naming both.
        text = read_text(os.path.join(self.root, "crucible.toml"))
        with open(os.path.join(self.root, "crucible.toml"), "w") as f:
            f.write(text.replace("score = 1.0", "score = 0.849"))
        r = self.crucible("promote", "tiny")
        self.assertEqual(r.stderr, "error: candidate 'tiny' score 0.849 < gate.min_score 0.850 — not promoted\n")

    def write_chats(self):
        data = os.path.join(self.work, "chats")
        os.makedirs(data)
        with open(os.path.join(data, "train.jsonl"), "w") as f:
            for i in range(3):
                f.write(json.dumps({"messages": [{"content": f"hello {i}", "role": "user"},
                                                 {"content": "ok", "role": "assistant"}]}) + "\n")
        return data

    def set_mode(self, mode):
        with open(os.path.join(self.home, ".vek", "config.yaml"), "w") as f:
            f.write(f"training:\n  self_update_mode: \"{mode}\"\n")

    def register_live_user(self):
        with open(os.path.join(self.home, ".vek", "mlx-server.yaml"), "w") as f:
            yaml.safe_dump({"backend": "var_nix", "model": "", "vek_started_server": False,
                            "vek_loaded_model": False, "pids": [os.getpid()]}, f)

    def test_tune_auto_tune_resume_and_idle_activation(self):
        data = self.write_chats()
        base = self.candidate("tiny", model_folder())
        r = self.ok("tune", base, data, "4")
        self.assertIn("  iter    2/4  train loss ", r.stderr)
        self.assertIn("  iter    4/4  ✦ safetensors checkpoint written\n", r.stderr)
        self.assertIn("crucible tune: done — 1 checkpoints in", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.test_lane, "tiny-lora", "adapters.safetensors")))

        # Manual mode with no server running: the candidate passes, and the
        # server its smoke test started is stopped again.
        self.set_mode("manual")
        r = self.ok("auto-tune", base, data, "2")
        self.assertTrue(os.path.basename(r.stdout.split(": ", 1)[1].strip()).startswith("tiny-fused-"), r.stdout)
        self.assertEqual(servers_on(self.port), [])
        # The fuse tool's lines are shown one to a line.
        self.assertNotIn("\\x0a", r.stderr)

        # A live session: staged, no smoke test, no server started.
        self.set_mode(" Auto ")
        self.register_live_user()
        r = self.ok("auto-tune", base, data, "2")
        fused = r.stdout.split(": ", 1)[1].strip()
        self.assertTrue(r.stdout.startswith("crucible auto-tune ( Auto ): "), r.stdout)
        self.assertTrue(os.path.basename(fused).startswith("tiny-fused-"))
        self.assertEqual(self.toml()["pending_auto"], fused)
        self.assertEqual(servers_on(self.port), [])
        self.assertIn("Crucible — update deferred", read_text(self.notes))
        r = self.crucible("resume")
        self.assertEqual(r.stderr, "error: crucible resume: a session is live — try again when idle (won't "
                                   "disrupt it)\n")

        # Idle now: after an interactive session ends, the staged model is
        # smoke-tested and activated into the _auto slot.
        os.remove(os.path.join(self.home, ".vek", "mlx-server.yaml"))
        with open(os.path.join(fused, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
        r = self.vek(timeout=300, env={"VEK_MLX_MODEL": model_folder()})
        auto_active = os.path.join(self.final, "_auto", "active")
        self.assertIn(f"crucible: auto-activated staged model → {auto_active}\n", r.stdout)
        self.assertNotIn("pending_auto", self.toml())
        self.assertEqual(self.served_model(), os.path.basename(os.readlink(auto_active)))

        # Manual mode, idle: the candidate passes and is left for the user.
        self.set_mode("manual")
        r = self.ok("auto-tune", base, data, "2")
        manual = r.stdout.split(": ", 1)[1].strip()
        self.assertTrue(os.path.basename(manual).startswith("tiny-fused-"), r.stdout)
        self.assertNotIn("pending_auto", self.toml())
        self.assertIn("Crucible — candidate ready", read_text(self.notes))

        # Automatic mode, idle: activated at once.
        self.set_mode("auto")
        before = os.readlink(auto_active)
        r = self.ok("auto-tune", base, data, "2")
        self.assertEqual(r.stdout, f"crucible auto-tune (auto): {auto_active}\n")
        self.assertNotEqual(os.readlink(auto_active), before)
        self.assertEqual(os.readlink(os.path.join(self.final, "_auto", "history", "v1")), before)

        # resume with a staged candidate: activates it and clears the entry.
        text = read_text(os.path.join(self.root, "crucible.toml"))
        with open(os.path.join(self.root, "crucible.toml"), "w") as f:
            f.write(text.replace("enabled = false\n", f'enabled = false\npending_auto = "{manual}"\n'))
        r = self.ok("resume")
        self.assertEqual(r.stdout, f"crucible resume: active -> {auto_active}\n")
        self.assertNotIn("pending_auto", self.toml())

    def test_test_gives_the_served_model_back(self):
        self.candidate("tiny", model_folder())
        broken = self.candidate("shorter", model_folder())
        os.remove(os.path.join(broken, "tokenizer_config.json"))
        self.start_server(other_model_folder())

        r = self.ok("test", "tiny")
        self.assertEqual(r.stdout, "crucible test: tiny scored 1.000\n")
        self.assertEqual(self.listed_models(), [OTHER_MODEL_NAME])

        # A candidate the server cannot load: the score says why, and the
        # server still serves its model.
        r = self.ok("test", "shorter")
        self.assertTrue(r.stdout.startswith("crucible test: shorter scored 0.000 — "), r.stdout)
        self.assertIn("tokenizer_config.json", r.stdout)
        self.assertEqual(self.listed_models(), [OTHER_MODEL_NAME])
        self.assertEqual(self.toml()["candidates"], [{"name": "tiny", "score": 1.0}, {"name": "shorter", "score": 0.0}])

        # Test then promote in one sitting.
        r = self.ok("promote", "tiny")
        self.assertIn("crucible: mlx server bounced onto the promoted model\n", r.stdout)
        active = os.path.join(self.final, "tiny", "active")
        self.assertEqual(self.listed_models(), [os.path.basename(os.readlink(active))])

        # A live session on the server: refused before anything runs.
        self.register_live_user()
        r = self.crucible("test", "shorter")
        self.assertEqual(r.returncode, 1)
        self.assertIn("a session is live on the local server", r.stderr)
        self.assertEqual(self.listed_models(), [os.path.basename(os.readlink(active))])
        self.assertEqual(self.toml()["candidates"][1], {"name": "shorter", "score": 0.0})
        # The crucible's own turns are no conversations of the user's.
        self.assertFalse(os.path.exists(os.path.join(self.home, ".vek", "sessions")))

    def test_test_and_promote_beside_the_default_server(self):
        # The server `vek` starts by default cannot switch models in place.
        del self.env["VNXM_RELOAD"]
        self.candidate("first", model_folder())
        self.ok("test", "first")
        self.ok("promote", "first")
        first = os.readlink(os.path.join(self.final, "first", "active"))
        r = self.vek("-p", "mlx", "--json", "--prompt", "hi", timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.served_model(), os.path.basename(first))

        # The crucible stops that server, tests the candidate on one of its
        # own, and starts the active model's again.
        self.candidate("second", other_model_folder())
        r = self.ok("test", "second")
        self.assertEqual(r.stdout, "crucible test: second scored 1.000\n")
        self.assertEqual(self.served_model(), os.path.basename(first))
        self.assertEqual(self.toml()["candidates"][-1], {"name": "second", "score": 1.0})

        # A promotion switches it the same way.
        r = self.ok("promote", "second")
        self.assertIn("crucible: mlx server bounced onto the promoted model\n", r.stdout)
        second = os.readlink(os.path.join(self.final, "second", "active"))
        self.assertEqual(self.served_model(), os.path.basename(second))
        self.assertEqual(self.toml()["active_model"], "second")

        # A server vek did not start, that cannot switch: a test scores
        # nothing and a promotion applies nothing; the server keeps its model.
        self.stop_servers()
        proc = subprocess.Popen([VARNIX, "--model", second, "--host", "127.0.0.1", "--port", str(self.port)],
                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 60
        while True:
            try:
                if self.served_model() == os.path.basename(second):
                    break
            except OSError:
                pass
            self.assertLess(time.monotonic(), deadline, "the server did not come up")
            time.sleep(0.2)
        before = self.toml()
        r = self.crucible("test", "first")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("crucible test: first was not scored: ", r.stderr)
        r = self.crucible("promote", "first")
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("crucible promote: first was not applied: ", r.stderr)
        self.assertEqual(os.readlink(os.path.join(self.final, "first", "active")), first)
        self.assertEqual(self.toml(), before)
        self.assertEqual(self.served_model(), os.path.basename(second))
        self.assertEqual(servers_on(self.port), [proc.pid])

    def test_update_bounds_sizes_offsets_and_interrupts(self):
        hub = self.start_hub()
        weights_of = lambda repo: os.path.join(self.test_lane, repo, "model.safetensors")

        # A listing larger than the disk: refused before anything is made.
        huge = os.path.join(hub, "org", "huge")
        shutil.copytree(model_folder(), huge)
        with open(os.path.join(huge, "_listing.json"), "w") as f:
            json.dump({"siblings": [{"rfilename": "config.json", "size": 10},
                                    {"rfilename": "model.safetensors",
                                     "lfs": {"size": 1 << 40, "sha256": "0" * 64}}]}, f)
        r = self.crucible("update", "org/huge")
        self.assertEqual(r.returncode, 1)
        self.assertIn("1024.0 GiB still to download", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.test_lane, "huge")))
        self.assertEqual([q for q in self.hub_requests() if "/resolve/" in q["path"]], [])

        # No listed size and no length: a body past the cap is refused and
        # nothing of it is kept.
        big = os.path.join(hub, "org", "big")
        os.makedirs(big)
        shutil.copy(os.path.join(model_folder(), "config.json"), big)
        with open(os.path.join(big, "model.safetensors"), "wb") as f:
            f.truncate((64 << 20) + 1)
        with open(os.path.join(big, "_listing.json"), "w") as f:
            json.dump({"siblings": [{"rfilename": "config.json"}, {"rfilename": "model.safetensors"}]}, f)
        open(os.path.join(big, "_nolength"), "w").close()
        r = self.crucible("update", "org/big")
        self.assertEqual(r.returncode, 1)
        self.assertIn("download model.safetensors: the answer is longer than 64.0 MiB", r.stderr)
        # The progress line is ended before the error is printed.
        self.assertIn("MB/s   \nerror: download model.safetensors", r.stderr)
        self.assertNotIn("done", r.stderr)
        self.assertEqual(os.listdir(os.path.join(self.test_lane, "big")), ["config.json"])

        # A cut download, then a server that resumes at the wrong offset:
        # the .part file is dropped and the file is fetched whole.
        repo = os.path.join(hub, "org", "tiny")
        shutil.copytree(model_folder(), repo)
        size = os.path.getsize(os.path.join(repo, "model.safetensors"))
        with open(os.path.join(repo, "_cut.json"), "w") as f:
            json.dump({"file": "model.safetensors", "after": size // 2, "times": 1}, f)
        r = self.crucible("update", "org/tiny")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(os.path.getsize(weights_of("tiny") + ".part"), size // 2)
        with open(os.path.join(repo, "_badrange.json"), "w") as f:
            json.dump({"file": "model.safetensors", "times": 5}, f)
        r = self.ok("update", "org/tiny")
        self.assertIn("crucible update: done", r.stderr)
        ranges = [q["range"] for q in self.hub_requests() if q["path"].endswith("/tiny/resolve/main/model.safetensors")]
        self.assertEqual(ranges[-2:], [f"bytes={size // 2}-", None])
        with open(weights_of("tiny"), "rb") as a, open(os.path.join(repo, "model.safetensors"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertFalse(os.path.exists(weights_of("tiny") + ".part"))

        # Ctrl-C in the middle: what arrived is in the .part file, and the
        # message says how to go on; the next run resumes from there.
        slow = os.path.join(hub, "org", "slow")
        os.makedirs(slow)
        shutil.copy(os.path.join(model_folder(), "config.json"), slow)
        body = os.urandom(3 << 20)
        with open(os.path.join(slow, "model.safetensors"), "wb") as f:
            f.write(body)
        with open(os.path.join(slow, "_stall.json"), "w") as f:
            json.dump({"file": "model.safetensors", "after": 300 << 10}, f)
        proc = subprocess.Popen([VEK, "crucible", "update", "org/slow"], cwd=self.work, env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 30
        while not any(q["path"].endswith("/slow/resolve/main/model.safetensors") for q in self.hub_requests()):
            self.assertLess(time.monotonic(), deadline, "the download did not start")
            time.sleep(0.05)
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(os.path.getsize(weights_of("slow") + ".part"), 300 << 10)
        self.assertIn("Run `vek crucible update org/slow` again to resume.", err)
        self.assertNotIn("done", err)
        os.remove(os.path.join(slow, "_stall.json"))
        r = self.ok("update", "org/slow")
        ranges = [q["range"] for q in self.hub_requests() if q["path"].endswith("/slow/resolve/main/model.safetensors")]
        self.assertEqual(ranges[-1], f"bytes={300 << 10}-")
        with open(weights_of("slow"), "rb") as f:
            self.assertEqual(f.read(), body)

    def trainer_standin(self):
        """A copy of vek with the trainer stand-in beside it as vnxm-lora."""
        folder = os.path.join(self.work, "standin-bin")
        os.makedirs(folder)
        shutil.copy(VEK, os.path.join(folder, "vek"))
        shutil.copy(TRAINER, os.path.join(folder, "vnxm-lora"))
        os.chmod(os.path.join(folder, "vnxm-lora"), 0o755)
        return os.path.join(folder, "vek")

    def test_tune_shows_trainer_lines_as_they_come(self):
        vek = self.trainer_standin()
        info = os.path.join(self.work, "trainer.json")
        env = dict(self.env, CRUCIBLE_STANDIN_INFO=info, ANTHROPIC_API_KEY="sk-ant-secret",
                   OPENAI_API_KEY="sk-secret")
        base = self.candidate("tiny", model_folder())

        def gone(pid):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True

        for interrupt in (False, True):
            with self.subTest(interrupt=interrupt):
                if os.path.exists(info):
                    os.remove(info)
                started = time.monotonic()
                proc = subprocess.Popen([vek, "crucible", "tune", base, self.work, "4"], cwd=self.work,
                                        env=dict(env, CRUCIBLE_STANDIN_LINES="60" if interrupt else "4"),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        text=True)
                self.addCleanup(lambda p=proc: p.poll() is None and (p.kill(), p.wait()))
                first = None
                lines = []
                for line in proc.stderr:
                    lines.append(line)
                    if line.startswith("  iter    1/4  train loss 2.000"):
                        first = time.monotonic() - started
                        break
                self.assertIsNotNone(first, "".join(lines))
                self.assertLess(first, 2.0)
                if interrupt:
                    proc.send_signal(signal.SIGINT)
                _, rest = proc.communicate(timeout=30)
                err = "".join(lines) + rest
                with open(info) as f:
                    child = json.load(f)
                # Its own session and group, no input, no provider keys.
                self.assertEqual(child["sid"], child["pid"])
                self.assertEqual(child["pgid"], child["pid"])
                self.assertEqual(child["stdin"], "/dev/null")
                self.assertEqual(child["keys"], [])
                # Ended with its group, whichever way the run ended.
                deadline = time.monotonic() + 5
                while not (gone(child["pid"]) and gone(child["sleeper"])):
                    self.assertLess(time.monotonic(), deadline, "the trainer's group outlived the run")
                    time.sleep(0.05)
                if interrupt:
                    self.assertEqual(proc.returncode, 1, err)
                    self.assertIn("error: vnxm-lora exited interrupted\n", err)
                else:
                    self.assertEqual(proc.returncode, 0, err)
                    self.assertIn("  iter    4/4  train loss 0.500\n", err)
                    self.assertIn("crucible tune: done — 0 checkpoints in", err)


if __name__ == "__main__":
    unittest.main()
