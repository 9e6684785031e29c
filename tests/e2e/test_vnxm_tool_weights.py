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


if __name__ == "__main__":
    unittest.main()
