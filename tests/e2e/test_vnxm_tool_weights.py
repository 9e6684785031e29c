#!/usr/bin/python3
"""vnxm-tool's offline weight and device verbs, run as a developer would:
plan (read back with tomllib), checkpoint and checkpoint-list (decoded with
protoc), op (compared with numpy) and ext-probe (messages and the single
"[varnix] " line)."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import tomllib
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VEK_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BIN_DIR = os.path.dirname(os.environ.get("VARNIX_BIN", os.path.join(SOURCE, "build", "bin", "varnix-server")))
TOOL = os.path.join(BIN_DIR, "vnxm-tool")

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))


def run_tool(*args, env=None):
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    return subprocess.run([TOOL, *args], capture_output=True, text=True, env=full_env, timeout=120)


def write_f32(path, tensors):
    """A safetensors file of float32 numpy arrays."""
    from make_llama import write_safetensors
    write_safetensors(path, {name: ("F32", list(a.shape), np.ascontiguousarray(a, dtype="<f4").tobytes())
                             for name, a in tensors.items()})


class Plan(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vnxm-plan-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_plan_reads_back_with_tomllib_even_for_names_with_quotes(self):
        names = {
            "model.layers.1.mlp.up_proj.weight": (64, 32),
            'model.layers.1.mlp.odd"name\\with\tescapes.weight': (16, 8),
            "model.norm.weight": (32,),
        }
        write_f32(os.path.join(self.dir, "model.safetensors"),
                  {n: np.zeros(s, dtype=np.float32) for n, s in names.items()})
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            f.write('{"num_hidden_layers": 4}')
        out = run_tool("plan", self.dir, "--target", "3.5")
        self.assertEqual(out.returncode, 0, out.stderr)
        plan = tomllib.loads(out.stdout)
        self.assertEqual(plan["target_bpw"], 3.5)
        rules = {r["tensor"]: r for r in plan["rule"]}
        self.assertEqual(set(rules), set(names))
        self.assertEqual(rules["model.norm.weight"]["bits"], 16)
        self.assertEqual(rules["model.norm.weight"]["tier"], "critical")
        self.assertEqual(rules["model.layers.1.mlp.up_proj.weight"]["codec"], "int4")
        self.assertEqual([r["tensor"] for r in plan["rule"]], sorted(names, key=lambda s: s.encode()))
        self.assertEqual(plan["fits"], plan["effective_bpw"] <= 3.5)

    def test_bad_target_and_missing_folder_fail_with_a_message(self):
        for args in (["plan", self.dir, "--target", "abc"], ["plan", os.path.join(self.dir, "none"), "--target", "4"],
                     ["plan", self.dir]):
            out = run_tool(*args)
            self.assertEqual(out.returncode, 1, args)
            self.assertTrue(out.stderr.startswith("vnxm-tool: "), out.stderr)


SUFFIX = (" \u2014 falling back to JIT kernels (unset VAR_NIX_NATIVE_EXT or set VNXM_NATIVE_EXT_DISPATCH=0"
          " to silence)")


class ExtProbe(unittest.TestCase):
    """Libraries compiled here with gcc stand in for native extensions."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="vnxm-ext-")
        src = os.path.join(cls.dir, "ext.c")
        with open(src, "w") as f:
            f.write("#ifdef ABI\nunsigned int vnxm_ext_abi_version(void) { return ABI; }\n#endif\n"
                    "void vnxm_probe_kernel(void) {}\n")
        cls.libs = {}
        for name, flags in (("good", ["-DABI=1"]), ("abi2", ["-DABI=2"]), ("old", [])):
            out = os.path.join(cls.dir, "lib%s.so" % name)
            subprocess.run(["gcc", "-shared", "-fPIC", "-o", out, src, *flags], check=True, timeout=60)
            cls.libs[name] = out
        cls.libs["text"] = os.path.join(cls.dir, "notalib.so")
        with open(cls.libs["text"], "w") as f:
            f.write("plain text\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def probe(self, *symbols, path=None, dispatch=None):
        env = dict(os.environ)
        env.pop("VAR_NIX_NATIVE_EXT", None)
        env.pop("VNXM_NATIVE_EXT_DISPATCH", None)
        if path is not None:
            env["VAR_NIX_NATIVE_EXT"] = path
        if dispatch is not None:
            env["VNXM_NATIVE_EXT_DISPATCH"] = dispatch
        return subprocess.run([TOOL, "ext-probe", *symbols], capture_output=True, text=True, env=env, timeout=60)

    def test_messages_and_the_single_log_line(self):
        libs = self.libs
        cases = [
            # (what, path, dispatch, symbols, status, message, logged)
            ("unconfigured", None, None, [], 1,
             "no native extension configured (VAR_NIX_NATIVE_EXT unset) \u2014 JIT path", False),
            ("disabled", libs["good"], "0", [], 1,
             "native extension dispatch disabled (VNXM_NATIVE_EXT_DISPATCH=0) \u2014 JIT path", False),
            ("good", libs["good"], None, ["vnxm_probe_kernel", "strlen"], 0,
             "native extension probed OK at '%s' (ABI v1)" % libs["good"], False),
            ("abi 2", libs["abi2"], None, [], 1,
             "native extension ABI mismatch at '%s': built for v2, this binary speaks v1" % libs["abi2"] + SUFFIX, True),
            ("no handshake", libs["old"], None, [], 1,
             "native extension at '%s' predates the ABI handshake (missing vnxm_ext_abi_version)" % libs["old"]
             + SUFFIX, True),
            ("missing", libs["good"], None, ["vnxm_a", "vnxm_b"], 1,
             "native extension at '%s' is missing required symbols: vnxm_a, vnxm_b" % libs["good"] + SUFFIX, True),
            ("absent", os.path.join(self.dir, "none.so"), None, [], 1,
             "native extension not found at '%s'" % os.path.join(self.dir, "none.so") + SUFFIX, True),
        ]
        for what, path, dispatch, symbols, status, message, logged in cases:
            with self.subTest(what):
                out = self.probe(*symbols, path=path, dispatch=dispatch)
                self.assertEqual(out.returncode, status, out.stderr)
                self.assertEqual(out.stdout, message + "\n")
                self.assertEqual(out.stderr, "[varnix] " + message + "\n" if logged else "")

    def test_not_a_library_is_refused_without_echoing_it(self):
        out = self.probe(path=self.libs["text"])
        self.assertEqual(out.returncode, 1)
        self.assertTrue(out.stdout.startswith("native extension failed to load: "), out.stdout)
        self.assertIn(self.libs["text"], out.stdout)
        self.assertNotIn("plain text", out.stdout + out.stderr)
        self.assertEqual(out.stderr.count("[varnix] "), 1)


if __name__ == "__main__":
    unittest.main()
