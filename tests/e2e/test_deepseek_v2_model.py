#!/usr/bin/python3
"""varnix-server on DeepSeek-V2 folders (multi-head latent attention, a
dense first layer and routed 4-bit experts with a shared expert), driven by
the official OpenAI Node client: the greedy answer, whole and streamed,
is the torch reference's for both folders and both attention forms, and a
folder without the latent-attention sizes is refused at load."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_openai_client import client_missing, run_plan, streamed  # noqa: E402
from test_varnix_server import SOURCE, Server  # noqa: E402

GEN = os.path.join(os.path.dirname(os.environ.get("VARNIX_BIN", "")), "vnxm-gen")

_root = None


def model_root():
    """The tiny DeepSeek-V2 folders with their references, built once per run."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix="varnix_deepseek_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_deepseek_v2.py", _root],
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=300)
    return _root


def folders():
    with open(os.path.join(model_root(), "index.json")) as f:
        return json.load(f)["folders"]


def reference(name):
    with open(os.path.join(model_root(), name, "reference.json")) as f:
        return json.load(f)["chat"]


class DeepseekServerTest(unittest.TestCase):
    def start(self, folder, env=None):
        s = Server(["--model", folder], env=env)
        self.addCleanup(s.stop)
        return s

    @unittest.skipIf(client_missing(), client_missing())
    def test_client_gets_the_reference_answer(self):
        # Every form: chosen by the call's rows (prompt unabsorbed, decode
        # absorbed), and each forced for every call.
        cases = [(name, None) for name in folders()] + [(folders()[0], "1"), (folders()[0], "0")]
        for name, absorb in cases:
            with self.subTest(folder=name, absorb=absorb):
                ref = reference(name)
                s = self.start(os.path.join(model_root(), name), env={"VNXM_MLA_ABSORB": absorb} if absorb else None)
                s.wait_state("ready")
                self.assertIn("  arch=DeepseekV2ForCausalLM layers=3 hidden=64 quant=4bit\n", s.stdout())
                # Only the ids the reference chose among: printable ASCII.
                bias = {str(i): -100 for i in range(258) if i not in set(ref["allowed"])}
                ask = {"model": name, "messages": [{"role": "user", "content": ref["user"]}],
                       "max_tokens": len(ref["greedy"]), "temperature": 0, "logit_bias": bias}
                report = run_plan(s.port, [("whole", "create", ask),
                                           ("stream", "stream", dict(ask, stream_options={"include_usage": True}))])
                whole = report["whole"]
                self.assertNotIn("error", whole, s.stderr()[-2000:])
                self.assertEqual(whole["choices"][0]["message"]["content"], ref["text"])
                self.assertEqual(whole["usage"]["prompt_tokens"], len(ref["prompt"]))
                self.assertEqual(whole["usage"]["completion_tokens"], len(ref["greedy"]))
                self.assertNotIn("error", report["stream"])
                self.assertEqual(streamed(report["stream"]["chunks"])["content"], ref["text"])

    def test_folder_without_latent_sizes_is_refused_at_load(self):
        folder = tempfile.mkdtemp(prefix="varnix_deepseek_bad_")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(os.path.join(model_root(), folders()[0]), folder, dirs_exist_ok=True)
        path = os.path.join(folder, "config.json")
        with open(path) as f:
            cfg = json.load(f)
        for key in ("kv_lora_rank", "qk_nope_head_dim", "qk_rope_head_dim", "v_head_dim"):
            del cfg[key]
        with open(path, "w") as f:
            json.dump(cfg, f)
        s = self.start(folder)
        s.wait_state("error")
        self.assertIn("deepseek2: config.json lacks the latent-attention sizes", s.stderr())


    def test_hostile_config_values_are_refused_at_load_naming_the_field(self):
        """Values that would change every answer silently stop the load, whichever way they are written."""
        cases = [
            ("YaRN factor 0", {"rope_scaling": {"factor": 0}},
             "config.json: rope_scaling.factor must be a finite number above 0 (it is 0)"),
            ("YaRN factor -4", {"rope_scaling": {"factor": -4}},
             "config.json: rope_scaling.factor must be a finite number above 0 (it is -4)"),
            ("YaRN factor 1e308", {"rope_scaling": {"factor": 1e308}},
             "config.json: rope_scaling.factor must be a finite number above 0 (it is inf)"),
            ("rope_theta -1", {"rope_theta": -1}, "config.json: rope_theta must be a finite number above 0 (it is -1)"),
            ("routed_scaling_factor NaN", {"routed_scaling_factor": float("nan")},
             "config.json: the value of \"routed_scaling_factor\" is not a number JSON can hold"),
            ("n_routed_experts 6", {"n_routed_experts": 6},
             "deepseek2: config.json has n_routed_experts 6 but the router of layer 1 scores 8 experts"),
            ("n_routed_experts 16", {"n_routed_experts": 16},
             "deepseek2: config.json has n_routed_experts 16 but the router of layer 1 scores 8 experts"),
            ("n_routed_experts 0", {"n_routed_experts": 0},
             "config.json: n_routed_experts must be a whole number from 1 to 1000000 (it is 0)"),
            ("n_routed_experts -3", {"n_routed_experts": -3},
             "config.json: n_routed_experts must be a whole number from 1 to 1000000 (it is -3)"),
            ("partial_rotary_factor -1", {"partial_rotary_factor": -1},
             "config.json: partial_rotary_factor must be a number above 0 and at most 1 (it is -1)"),
            ("YaRN factor as text", {"rope_scaling": {"factor": "4"}},
             "config.json: rope_scaling.factor must be a number (it is a string)"),
            ("rope_theta as text", {"rope_theta": "10000"},
             "config.json: rope_theta must be a number (it is a string)"),
        ]
        for what, change, message in cases:
            with self.subTest(what):
                folder = tempfile.mkdtemp(prefix="varnix_deepseek_cfg_")
                self.addCleanup(shutil.rmtree, folder, True)
                shutil.copytree(os.path.join(model_root(), folders()[0]), folder, dirs_exist_ok=True)
                path = os.path.join(folder, "config.json")
                with open(path) as f:
                    cfg = json.load(f)
                for key, value in change.items():
                    if isinstance(value, dict):
                        cfg.setdefault(key, {}).update(value)
                    else:
                        cfg[key] = value
                with open(path, "w") as f:
                    json.dump(cfg, f)  # NaN is written as Python writes it
                s = self.start(folder)
                s.wait_state("error")
                self.assertIn(message, s.stderr())
                self.assertNotIn("stod", s.stderr())
                # vnxm-gen loads a model folder by the same rules.
                done = subprocess.run([GEN, "--model", folder, "--ids", "5,9,2", "--max-tokens", "1"],
                                      capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(message, done.stderr)

if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if _root:
            shutil.rmtree(_root, ignore_errors=True)
