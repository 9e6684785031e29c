#!/usr/bin/python3
"""varnix-server on a hybrid model folder with a draft head: with VNXM_MTP
greedy answers are drafted by the head (its log line shows the acceptance)
and equal the answers of a server without it, also with batching asked for
(such requests stay serial) and with the head's tensors in a sidecar file
instead of the checkpoint; without VNXM_MTP, with the kill switch or
without the head's tensors the reason is logged."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_varnix_server import SOURCE, Server  # noqa: E402

sys.path.insert(0, os.path.join(SOURCE, "tests", "fixtures"))
from make_llama import write_safetensors  # noqa: E402

MODEL_NAME = "hybrid_q4_g32_shared_heads"
MESSAGES = [{"role": "user", "content": "Tell me a story about the sea."}]

_root = None


def model_root():
    """The tiny hybrid folders with a draft head, built once per run."""
    global _root
    if _root is None:
        _root = tempfile.mkdtemp(prefix="varnix_mtp_e2e_")
        subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "cached.py"),
                        "make_hybrid.py", _root, "--mtp"], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(_root, MODEL_NAME, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)
    return _root


def read_safetensors(path):
    """name -> (dtype name, shape, bytes)."""
    with open(path, "rb") as f:
        data = f.read()
    (n,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + n])
    header.pop("__metadata__", None)
    base = 8 + n
    return {name: (h["dtype"], h["shape"], data[base + h["data_offsets"][0]:base + h["data_offsets"][1]])
            for name, h in header.items()}


def sidecar_key(folder):
    """The sidecar folder name the server derives from a model folder."""
    path = os.path.realpath(folder)
    name = ""
    for ch in os.path.basename(path).encode():
        out = chr(ch) if ch < 0x80 and (chr(ch).isalnum() or chr(ch) in "-._") else "-"
        if out == "-" and name.endswith("-"):
            continue
        name += out
    name = name.strip("-")[:120] or "model"
    h = 14695981039346656037
    for ch in path.encode():
        h = ((h ^ ch) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return "%s-%016x" % (name, h)


class DraftHeadServerTest(unittest.TestCase):
    def start(self, folder=None, env=None):
        runtime = tempfile.mkdtemp(prefix="varnix_mtp_rt_")
        os.chmod(runtime, 0o700)
        self.addCleanup(shutil.rmtree, runtime, True)
        # The switches come from `env` alone, not from the test's own environment.
        for name in ("VNXM_MTP", "VNXM_NO_MTP", "VNXM_MTP_K", "VNXM_MTP_SIDECAR_DIR", "VNXM_MAX_BATCH"):
            os.environ.pop(name, None)
        full = {"XDG_RUNTIME_DIR": runtime}
        full.update(env or {})
        s = Server(["--model", folder or os.path.join(model_root(), MODEL_NAME)], env=full)
        self.addCleanup(s.stop)
        s.wait_state("ready")
        return s

    def answer(self, s):
        body = {"messages": MESSAGES, "max_tokens": 24, "temperature": 0,
                "chat_template_kwargs": {"enable_thinking": False}}
        status, _, reply = s.request("POST", "/v1/chat/completions", body)
        self.assertEqual(status, 200, reply)
        doc = json.loads(reply)
        return doc["choices"][0]["message"]["content"], doc["usage"]["completion_tokens"]

    def test_drafted_answers_equal_plain_ones(self):
        plain = self.start()
        want = self.answer(plain)
        self.assertGreaterEqual(want[1], 4, "the fixture's answer is long enough to draft")
        self.assertIn("MTP skipped: not opted in (VNXM_MTP unset)", plain.stderr())

        cases = [("k 1", {"VNXM_MTP": "1"}),
                 ("k 3 with batching on", {"VNXM_MTP": "1", "VNXM_MTP_K": "3", "VNXM_MAX_BATCH": "4"})]
        for label, env in cases:
            with self.subTest(label):
                s = self.start(env=env)
                self.assertEqual(self.answer(s), want)
                self.assertIn("[mtp: ", s.stderr())

        with self.subTest("kill switch"):
            s = self.start(env={"VNXM_MTP": "1", "VNXM_NO_MTP": "1"})
            self.assertEqual(self.answer(s), want)
            self.assertIn("MTP skipped: VNXM_NO_MTP kill switch set", s.stderr())
            self.assertNotIn("[mtp: ", s.stderr())

    def test_head_from_a_sidecar_file(self):
        folder = tempfile.mkdtemp(prefix="varnix_mtp_model_")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(os.path.join(model_root(), MODEL_NAME), folder, dirs_exist_ok=True)
        tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
        head = {k: v for k, v in tensors.items() if k.startswith("mtp.")}
        self.assertIn("mtp.fc.weight", head)
        write_safetensors(os.path.join(folder, "model.safetensors"),
                          {k: v for k, v in tensors.items() if not k.startswith("mtp.")}, {"format": "mlx"})
        side = tempfile.mkdtemp(prefix="varnix_mtp_side_")
        self.addCleanup(shutil.rmtree, side, True)
        os.makedirs(os.path.join(side, sidecar_key(folder)))
        # Norm weights stored as used: the loader must not shift them again.
        write_safetensors(os.path.join(side, sidecar_key(folder), "mtp.safetensors"), head, {"norm_shift": "applied"})

        plain = self.start(folder)
        want = self.answer(plain)
        self.assertIn("MTP skipped: not opted in (VNXM_MTP unset)", plain.stderr())
        without = self.start(folder, env={"VNXM_MTP": "1"})
        self.assertEqual(self.answer(without), want)
        self.assertIn("MTP skipped: sidecar weights absent (mtp.fc.weight missing)", without.stderr())
        s = self.start(folder, env={"VNXM_MTP": "1", "VNXM_MTP_K": "2", "VNXM_MTP_SIDECAR_DIR": side})
        self.assertEqual(self.answer(s), want)
        self.assertIn("loaded MTP sidecar: ", s.stderr())
        self.assertIn("[mtp: ", s.stderr())


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if _root:
            shutil.rmtree(_root, ignore_errors=True)
