#!/usr/bin/python3
"""varnix-server on a hybrid model folder with a draft head: with VNXM_MTP
greedy answers are drafted by the head (its log line shows the acceptance)
and equal the answers of a server without it, also with batching asked for
(such requests stay serial) and with the head's tensors in a sidecar file
instead of the checkpoint; without VNXM_MTP, with the kill switch or
without the head's tensors the reason is logged. A side file changes no
answer with anything but a head that fits the model."""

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

    def test_side_files_change_no_answer(self):
        """A side file's other tensors, a head that does not fit the model
        and a side file others can write all leave the answers as they are."""
        folder = tempfile.mkdtemp(prefix="varnix_mtp_model_")
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(os.path.join(model_root(), MODEL_NAME), folder, dirs_exist_ok=True)
        tensors = read_safetensors(os.path.join(folder, "model.safetensors"))
        head = {k: v for k, v in tensors.items() if k.startswith("mtp.")}
        write_safetensors(os.path.join(folder, "model.safetensors"),
                          {k: v for k, v in tensors.items() if not k.startswith("mtp.")}, {"format": "mlx"})
        plain = self.start(folder)
        want = self.answer(plain)
        vocab = json.load(open(os.path.join(folder, "config.json"))).get("vocab_size") or \
            json.load(open(os.path.join(folder, "config.json")))["text_config"]["vocab_size"]
        bias = struct.pack("<%df" % vocab, *([1000.0] + [0.0] * (vocab - 1)))
        planted = {name: ("F32", [vocab], bias) for name in
                   ("lm_head.bias", "language_model.lm_head.bias", "model.embed_tokens.bias",
                    "language_model.model.embed_tokens.bias")}
        dtype, shape, data = head["mtp.norm.weight"]
        short_norm = dict(head)
        short_norm["mtp.norm.weight"] = (dtype, [shape[0] // 2], data[:len(data) // 2])
        cases = [("other tensors beside the head", dict(head, **planted), 0o755, "loaded MTP sidecar: "),
                 ("other tensors alone", planted, 0o755, "MTP sidecar refused: "),
                 ("a norm of half the width", short_norm, 0o755, "mtp.norm.weight is [%d]" % (shape[0] // 2)),
                 ("a side folder open to everyone", head, 0o777, "is writable by other users")]
        for label, side_tensors, mode, said in cases:
            with self.subTest(label):
                side = tempfile.mkdtemp(prefix="varnix_mtp_side_")
                self.addCleanup(shutil.rmtree, side, True)
                os.makedirs(os.path.join(side, sidecar_key(folder)))
                os.chmod(os.path.join(side, sidecar_key(folder)), mode)
                write_safetensors(os.path.join(side, sidecar_key(folder), "mtp.safetensors"), side_tensors,
                                  {"norm_shift": "applied"})
                s = self.start(folder, env={"VNXM_MTP": "0", "VNXM_MTP_SIDECAR_DIR": side})
                self.assertEqual(self.answer(s), want)
                self.assertIn(said, s.stderr())
                if said != "loaded MTP sidecar: ":
                    self.assertIn("MTP skipped: sidecar weights absent", s.stderr())

    def test_side_file_changes_no_llama_answer(self):
        """A side file holding an output bias, beside a Llama without a head."""
        from test_varnix_server import MODEL_NAME as LLAMA, fixture_root
        folder = os.path.join(fixture_root(), LLAMA)
        config = json.load(open(os.path.join(folder, "config.json")))
        plain = self.start(folder)
        want = self.answer(plain)
        vocab = config["vocab_size"]
        bias = struct.pack("<%df" % vocab, *([0.0] * 65 + [1000.0] + [0.0] * (vocab - 66)))
        side = tempfile.mkdtemp(prefix="varnix_mtp_side_")
        self.addCleanup(shutil.rmtree, side, True)
        os.makedirs(os.path.join(side, sidecar_key(folder)))
        write_safetensors(os.path.join(side, sidecar_key(folder), "mtp.safetensors"),
                          {"lm_head.bias": ("F32", [vocab], bias), "model.embed_tokens.bias": ("F32", [vocab], bias)})
        s = self.start(folder, env={"VNXM_MTP": "0", "VNXM_MTP_SIDECAR_DIR": side})
        self.assertEqual(self.answer(s), want)
        self.assertIn("MTP sidecar refused: ", s.stderr())


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        if _root:
            shutil.rmtree(_root, ignore_errors=True)
