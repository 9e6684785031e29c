"""Configuration as a user meets it: first-run files, --print-config, overlay
files and their errors, the environment bridges seen by `vek dev`.

The printed TOML and the written YAML are checked with independent readers
(tomllib and PyYAML)."""
import os
import shutil
import struct
import subprocess
import tempfile
import tomllib
import unittest

import yaml

VEK = os.environ.get("VEK_BIN", "build/bin/vek")

BRIDGED = ("VEK_", "VNXM_")


def clean_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(BRIDGED)}
    env["HOME"] = home
    env["USER"] = "tester"
    env.pop("LOGNAME", None)
    env.update(extra)
    return env


def run(*args, home, cwd=None, **extra):
    return subprocess.run([VEK, *args], capture_output=True, text=True, cwd=cwd,
                          env=clean_env(home, **extra), timeout=60)


def split_print_config(stdout):
    """The TOML text and the lines from "config sources:" on."""
    at = stdout.rindex("config sources:")
    return stdout[:at], stdout[at:].splitlines()


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


class TempTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="vek-e2e-config-")
        self.home = os.path.join(self.root, "home")
        self.project = os.path.join(self.root, "project")
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.project, ".git"))
        os.makedirs(os.path.join(self.project, ".vek"))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write(self, rel, text):
        path = os.path.join(self.project, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class FirstRun(TempTree):
    def test_print_config_writes_defaults_and_per_user_files(self):
        r = run("--print-config", home=self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        vek_dir = os.path.join(self.home, ".vek")
        with open(os.path.join(vek_dir, "defaults.yaml"), encoding="utf-8") as f:
            defaults_text = f.read()
        self.assertEqual(defaults_text.splitlines()[0],
                         "# defaults.yaml \u2014 generated on first run from the built-in defaults.")
        self.assertTrue(os.path.exists(os.path.join(vek_dir, "tester.yaml")))

        toml_text, sources = split_print_config(r.stdout)
        self.assertEqual(sources, ["config sources: defaults only"])
        printed = tomllib.loads(toml_text)
        self.assertEqual(list(printed), [
            "user_context", "provider", "identity", "performance", "security", "session",
            "checkpoint", "mlx", "search", "tips", "memory", "training", "toggles", "toggles_by_model"])
        self.assertEqual(printed["provider"], {"default": "mlx", "model": ""})
        self.assertEqual(printed["security"]["permission_mode"], "accept-edits")
        self.assertEqual(printed["performance"], {
            "startup_budget_ms": 100, "max_parallel_tools": 8, "stream_buffer_bytes": 8192})
        self.assertEqual(printed["session"]["auto_compact_ratio"], 0.800000011920929)
        self.assertEqual(printed["mlx"]["port"], 8765)
        self.assertEqual(printed["memory"]["paths"]["root"], os.path.join(self.home, ".vek", "memory"))
        self.assertEqual(printed["memory"]["backends"], {})
        self.assertEqual(printed["toggles"], {})
        self.assertEqual(len(printed["user_context"]), 3)
        self.assertIn("auto_compact_ratio = 0.800000011920929\n", toml_text)

        # The defaults file's body, read by PyYAML, is the built-in record the
        # TOML shows, apart from the per-user layer.
        body = yaml.safe_load(defaults_text)
        self.assertEqual(list(body), [
            "provider", "identity", "performance", "security", "session", "checkpoint", "mlx",
            "search", "tips", "memory", "training", "user_context", "toggles", "toggles_by_model"])
        self.assertEqual(body["session"]["auto_compact_ratio"], 0.8)
        self.assertEqual(f32(body["session"]["auto_compact_ratio"]),
                         f32(printed["session"]["auto_compact_ratio"]))
        for section in ("provider", "identity", "performance", "security", "checkpoint",
                        "search", "tips", "memory", "training"):
            self.assertEqual(body[section], printed[section], section)
        self.assertEqual(body["user_context"], [])
        self.assertEqual(body["mlx"]["model"].split("/")[-1], printed["mlx"]["model"])

    def test_printed_toml_reads_back_as_a_global_file(self):
        first = run("--print-config", home=self.home)
        toml_text, _ = split_print_config(first.stdout)
        path = os.path.join(self.home, ".vek", "config.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(toml_text)
        again = run("--print-config", home=self.home)
        self.assertEqual(again.returncode, 0, again.stderr)
        toml_again, sources = split_print_config(again.stdout)
        self.assertEqual(toml_again, toml_text)
        self.assertEqual(sources, ["config sources:", "  " + path])

    def test_per_user_file_survives_awkward_names(self):
        home = os.path.join(self.root, "it's: home")
        os.makedirs(home)
        r = run("--print-config", home=home, USER="o'brien: x")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(home, ".vek", "o'brien: x.yaml"), encoding="utf-8") as f:
            doc = yaml.safe_load(f)
        self.assertEqual(doc["user_context"][0], "User home directory: " + home)
        self.assertEqual(doc["user_context"][1], "Username: o'brien: x")
        printed = tomllib.loads(split_print_config(r.stdout)[0])
        self.assertEqual(printed["user_context"], doc["user_context"])


class OverlayFiles(TempTree):
    def test_project_file_sets_a_value(self):
        path = self.write(".vek/config.yaml", "mlx:\n  ttl_seconds: 90\n")
        r = run("--print-config", home=self.home, cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        toml_text, sources = split_print_config(r.stdout)
        self.assertIn("ttl_seconds = 90\n", toml_text)
        self.assertEqual(sources, ["config sources:", "  " + path])

    def test_malformed_documents(self):
        cases = [
            ("config.yaml", "mlx:\n  port: 70000\n", "invalid value: integer `70000`, expected u16"),
            ("config.yaml", "# only a comment\n", "EOF while parsing a value"),
            ("config.yaml", "memory:\n  backends:\n    fts: ~\n",
             "invalid type: unit value, expected struct PartialBackendToggle"),
            ("config.yaml", "a: 1\n---\nb: 2\n",
             "deserializing from YAML containing more than one document is not supported"),
            ("config.yaml", "tips:\n  enabled: true\n  enabled: false\n", "duplicate field `enabled`"),
            ("config.yaml", "security: [ask]\n", "expected struct PartialSecurityConfig"),
            ("config.yaml", "tips: {enabled: 'yes'}\n", "invalid type: string, expected a boolean"),
            ("config.yaml", "mlx: [1\n", "line"),
            ("config.toml", "[mlx]\nport = -1\n", "invalid value: integer `-1`, expected u16"),
            ("config.toml", "memory = [true]\n",
             "invalid length 1, expected struct PartialMemoryConfig with 12 elements"),
            ("config.toml", "[memory.backends]\nfts = true\n",
             "invalid type: boolean `true`, expected struct PartialBackendToggle"),
            ("config.toml", "provider = ['x']\n",
             "invalid length 1, expected struct PartialProviderConfig with 2 elements"),
            ("config.toml", "[tips]\nmode = 3\n", "expected a string"),
            ("config.toml", "[tips]\nenabled = true\nenabled = false\n", "line 3"),
            ("config.json", '{"session": {"persist": true, "persist": false}}', "duplicate field `persist`"),
            ("config.json", "null", "expected struct PartialAppConfig"),
            ("config.json", '{"mlx": {"ttl_seconds": 4294967296}}', "expected u32"),
        ]
        for name, text, message in cases:
            with self.subTest(name=name, text=text):
                for old in os.listdir(os.path.join(self.project, ".vek")):
                    os.remove(os.path.join(self.project, ".vek", old))
                path = self.write(".vek/" + name, text)
                r = run("--print-config", home=self.home, cwd=self.project)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                prefix = f"error: failed to parse config '{path}': "
                self.assertTrue(r.stderr.startswith(prefix), r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def test_project_file_may_only_tighten_security(self):
        path = self.write(".vek/config.toml",
                          "[security]\npermission_mode = 'bypass'\nenable_command_policy = true\n"
                          "[mlx]\nhost = 'example.org'\n")
        r = run("--print-config", home=self.home, cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        printed = tomllib.loads(split_print_config(r.stdout)[0])
        self.assertEqual(printed["security"]["permission_mode"], "accept-edits")
        self.assertTrue(printed["security"]["enable_command_policy"])
        self.assertEqual(printed["mlx"]["host"], "127.0.0.1")
        lines = r.stderr.splitlines()
        self.assertEqual(len(lines), 2, r.stderr)
        self.assertIn(f"ignoring security.permission_mode from project config '{path}'", lines[0])
        self.assertIn(f"ignoring mlx.host from project config '{path}'", lines[1])
        # The user's own global file may choose bypass.
        os.makedirs(os.path.join(self.home, ".vek"), exist_ok=True)
        with open(os.path.join(self.home, ".vek", "config.yaml"), "w") as f:
            f.write("security:\n  permission_mode: bypass\n")
        os.remove(path)
        r = run("--print-config", home=self.home, cwd=self.project)
        self.assertIn('permission_mode = "bypass"\n', r.stdout)


SECRET = "sk-e2e-secret-value"


class HostileFiles(TempTree):
    """Files a cloned repository or a hostile environment may hold: each run
    ends with a clear one-line error or a notice, never a crash, and never
    shows a secret that a file holds."""

    def global_file(self, name, text):
        path = os.path.join(self.home, ".vek", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def test_files_that_end_the_load(self):
        deep_key = "a" + ".a" * 10000 + " = 1\n"
        deep_header = "[a" + ".a" * 10000 + "]\n"
        deep_inline = "a = " + "[{b.b = " * 100 + "1" + "}]" * 100 + "\n"
        cases = [
            # (name, make the files, expected error start, expected text inside)
            ("deep dotted key in the project",
             lambda: self.write(".vek/config.toml", deep_key),
             "error: failed to parse config '", "recursion limit exceeded"),
            ("deep table header in the project",
             lambda: self.write(".vek/config.toml", deep_header),
             "error: failed to parse config '", "recursion limit exceeded"),
            ("deep inline values in the global file",
             lambda: self.global_file("config.toml", deep_inline),
             "error: failed to parse config '", "recursion limit exceeded"),
            ("config links to the user's secrets",
             lambda: os.symlink(self.global_file("vek.env", f"OPENAI_API_KEY={SECRET}\n"),
                                os.path.join(self.project, ".vek", "config.yaml")),
             "error: refusing '", "it is a link leading out of"),
            ("the project's .vek links to the user's folder",
             lambda: (shutil.rmtree(os.path.join(self.project, ".vek")),
                      self.global_file("config.yaml", f"tips: {{mode: {SECRET}}}\n"),
                      os.symlink(os.path.join(self.home, ".vek"), os.path.join(self.project, ".vek"))),
             "error: refusing '", "it is a link leading out of"),
            ("secret that does not parse",
             lambda: self.write(".vek/config.yaml", f"OPENAI_API_KEY={SECRET}\n"),
             "error: failed to parse config '", "invalid type: string, expected struct PartialAppConfig"),
            ("file too large",
             lambda: self.write(".vek/config.toml", "#" * (4 * 1024 * 1024 + 1)),
             "error: io: ", "larger than"),
        ]
        for name, make, start, inside in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                make()
                r = run("--print-config", home=self.home, cwd=self.project)
                self.assertEqual(r.returncode, 1, r.stderr[:300])
                self.assertEqual(r.stdout, "")
                self.assertTrue(r.stderr.startswith(start), r.stderr[:300])
                self.assertIn(inside, r.stderr)
                self.assertNotIn(SECRET, r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr[:300])

    def test_user_names_that_leave_the_folder(self):
        for user in ["../x", "../../etc/x", "a/b", "", ".."]:
            with self.subTest(user=user):
                self.tearDown()
                self.setUp()
                r = run("--print-config", home=self.home, USER=user)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sorted(os.listdir(self.home)), [".vek"])
                self.assertEqual(sorted(os.listdir(os.path.join(self.home, ".vek"))),
                                 ["defaults.yaml", "user.yaml"])
                self.assertEqual(sorted(os.listdir(self.root)), ["home", "project"])

    def test_home_spellings_do_not_reach_above_home(self):
        # A configuration above the home folder must never be taken for the
        # project's, however HOME spells the home folder.
        above = os.path.join(self.root, ".vek")
        os.makedirs(above)
        with open(os.path.join(above, "config.yaml"), "w") as f:
            f.write("tips: {mode: from-above}\n")
        work = os.path.join(self.home, "work", "src")
        os.makedirs(work)
        os.symlink(self.home, os.path.join(self.root, "home-link"))
        for spelling in [self.home, self.home + "/", self.home + "/.", self.home + "//",
                         os.path.join(self.root, "home-link"), os.path.join(self.root, "home-link") + "/"]:
            with self.subTest(HOME=spelling):
                # A first run: ~/.vek (itself a project marker) is not there yet.
                shutil.rmtree(os.path.join(self.home, ".vek"), ignore_errors=True)
                r = run("--print-config", home=spelling, cwd=work)
                self.assertEqual(r.returncode, 0, r.stderr)
                toml_text, sources = split_print_config(r.stdout)
                self.assertNotIn("from-above", toml_text)
                self.assertEqual(sources, ["config sources: defaults only"])

    def test_project_may_not_point_elsewhere(self):
        path = self.write(".vek/config.toml",
                          "[provider]\ndefault = 'anthropic'\n"
                          "[mlx]\nport = 9000\nbackend = 'other'\nttl_seconds = 5\n"
                          "[memory.paths]\nroot = '/tmp/elsewhere'\n"
                          "[memory.backends.cmd]\nenabled = true\n")
        r = run("--print-config", home=self.home, cwd=self.project)
        self.assertEqual(r.returncode, 0, r.stderr)
        printed = tomllib.loads(split_print_config(r.stdout)[0])
        self.assertEqual(printed["provider"]["default"], "mlx")
        self.assertEqual(printed["mlx"]["port"], 8765)
        self.assertEqual(printed["mlx"]["backend"], "var_nix")
        self.assertEqual(printed["mlx"]["ttl_seconds"], 5)
        self.assertEqual(printed["memory"]["paths"]["root"], os.path.join(self.home, ".vek", "memory"))
        self.assertFalse(printed["memory"]["backends"]["cmd"]["enabled"])
        keys = [line.split(" from project config")[0].split("ignoring ")[-1]
                for line in r.stderr.splitlines()]
        self.assertEqual(sorted(keys), ["memory.backends.cmd.enabled", "memory.paths.root", "mlx.backend",
                                        "mlx.port", "provider.default"], r.stderr)
        self.assertTrue(all(f"from project config '{path}'" in line for line in r.stderr.splitlines()))

    def test_bad_hook_entry_is_named_at_start(self):
        hooks = self.global_file("hooks.toml",
                                 "[[hooks.PreToolUse]]\nhooks = [{type = 'command'}, {type = 'command', "
                                 "command = 'true'}]\n")
        r = run("--prompt", "hi", "-p", "ollama", home=self.home, cwd=self.project)
        self.assertIn(f"hooks file '{hooks}': hooks.PreToolUse[0].hooks[0]: no `command`; "
                      "this entry is ignored", r.stderr)


class Dispatch(TempTree):
    def stub_vek_dev(self, status):
        bin_dir = os.path.join(self.root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        stub = os.path.join(bin_dir, "vek-dev")
        with open(stub, "w") as f:
            f.write("#!/bin/sh\nenv | grep -E '^(VEK|VNXM)_' | sort\necho \"args: $*\"\n"
                    f"exit {status}\n")
        os.chmod(stub, 0o755)
        return bin_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def test_dev_shows_the_bridged_variables(self):
        path = self.stub_vek_dev(0)
        r = run("dev", "a", "b c", home=self.home, cwd=self.project, PATH=path,
                VEK_SEARCH_BACKEND="grep", VEK_MLX_PORT="")
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.assertEqual(seen["VEK_DEV"], "1")
        self.assertEqual(seen["VEK_MLX_BACKEND"], "var_nix")
        self.assertEqual(seen["VEK_MLX_HOST"], "127.0.0.1")
        self.assertEqual(seen["VEK_MLX_PORT"], "8765")  # empty counts as unset
        self.assertEqual(seen["VEK_MLX_AUTOSTART"], "1")
        self.assertEqual(seen["VEK_MLX_AUTO_STOP"], "0")
        self.assertEqual(seen["VEK_MLX_TTL"], "0")
        self.assertEqual(seen["VEK_SEARCH_BACKEND"], "grep")  # the user's value wins
        self.assertEqual(seen["VEK_TOOL_PROJECTION"], "Auto")
        self.assertEqual(seen["VEK_VISION_INPUT"], "Auto")
        self.assertFalse([k for k in seen if k.startswith("VNXM_")])
        self.assertIn("args: a b c", r.stdout)

        self.write(".vek/config.toml", "[toggles]\nweight_streaming = 'ON'\nweight_stream_budget = '32 GB'\n")
        r = run("dev", home=self.home, cwd=self.project, PATH=path)
        seen = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
        self.assertEqual(seen["VNXM_WEIGHT_STREAM"], "on")
        self.assertEqual(seen["VNXM_WEIGHT_STREAM_BUDGET"], "34359738368")

    def test_dev_passes_on_the_status(self):
        r = run("dev", home=self.home, PATH=self.stub_vek_dev(7))
        self.assertEqual(r.returncode, 7)
        r = run("dev", home=self.home, PATH=os.path.join(self.root, "nowhere"))
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: failed to execute vek-dev: "), r.stderr)

    def test_commands_are_dispatched_in_order(self):
        cases = [
            # crucible comes before doctor.
            (["doctor", "crucible", "rollback", "x"], "error: no history to roll back to for slot 'x'\n"),
            # serve comes before --arena (given before it: the words after
            # serve are its own); beyond loopback it needs a token.
            (["--arena", "x", "serve", "--host", "0.0.0.0"],
             "error: binding 0.0.0.0 beyond loopback needs a token in VEK_SERVE_TOKEN\n"),
            (["--arena", "x"], "error: --arena requires --prompt\n"),
            (["crucible", "frob"],
             "Unknown crucible subcommand 'frob'. Use: status | update | tune | test | export | auto-tune | resume | "
             "promote | rollback\n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args, home=self.home)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, message)


if __name__ == "__main__":
    unittest.main()
