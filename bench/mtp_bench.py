#!/usr/bin/python3
"""Speculative decoding in varnix-server on the hybrid family: a draft head
(`VNXM_MTP`, k = 1 and 4) with known agreement, and prompt look-up (n-gram)
drafting, each against plain greedy decoding in the same run; every answer
must equal the plain one.

The model has the 1B shape of tests/fixtures/make_hybrid.py --large (hidden
2048, 24 layers of three gated delta-rule layers then one full-attention
layer, 4-bit affine weights in groups of 64): every block is computed, but
all its output projections are zeros except the MLP of layer 0, a look-up
that turns the embedding of a cycle letter into that of the next letter.
The greedy answer therefore follows a fixed cycle of 36 letters and digits,
at the cost of a real model of that shape.

The draft heads ("mtp.*", one full-attention layer with its MLP) sit in
sidecar folders (`VNXM_MTP_SIDECAR_DIR`) beside the one model folder: the
head's input projection passes the next token's embedding through and its
MLP is the same kind of look-up, mapping every letter to its successor
("agrees ~100 %"), a fixed pseudo-random half of the letters to the one
after their successor ("agrees ~50 %"), or every letter to the one after its successor ("never
agrees": the draft governor must switch it off, at most 5 % slower than
plain decoding).

Reported per case (median over the rounds; the cases alternate): decode
tokens/s as the server logs it, drafts accepted/proposed, tokens per target
forward, the prefill rate, and the speed-up over plain greedy beside its
target, 0.7 x min(tokens per target forward, prefill rate / plain decode
rate). Beside them, the time of one 9-token forward from an empty cache
(what a k = 8 verification costs), from build/bin/llama_bench.

    bench/mtp_bench.py [path/to/varnix-server] [--tokens N] [--rounds N] [--work DIR]
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
sys.path.insert(0, HERE)
import torch  # noqa: E402
from make_hybrid import LARGE, VOCAB, PREFIX, config_of, quantize4  # noqa: E402
from make_llama import byte_tokenizer, write_safetensors  # noqa: E402
from ngram_bench import alternating_rounds, cpu_model  # noqa: E402

CYCLE = b"abcdefghijklmnopqrstuvwxyz0123456789"
N = len(CYCLE)
# The letters (by dimension) the "half" head maps to their successor: a fixed
# pseudo-random half, since after a rejected draft the server takes a plain
# step, so a head right on every second letter would be asked only where it
# is wrong.
HALF = [bool(b) for b in random.Random(2).choices((0, 1), k=N + 1)]


def dim_of(token):
    """The hidden dimension a token's embedding lights: 1 + its cycle index, 0 outside the cycle."""
    return CYCLE.index(token) + 1 if token < 256 and token in CYCLE else 0


def successor_dim(d, skip):
    """The dimension of the letter after (skip = 1) or two after (skip = 2) the one at dimension d."""
    i = -1 if d == 0 else d - 1
    return (i + skip) % N + 1


def lookup_mlp(H, inter, skips):
    """gate, up, down of an MLP that maps 45 e_d (a normalised embedding) to about 2048 (e_s - e_d)."""
    gate = torch.zeros(inter, H)
    up = torch.zeros(inter, H)
    down = torch.zeros(H, inter)
    for d in range(N + 1):
        gate[d, d] = 1.0
        up[d, d] = 1.0
        down[successor_dim(d, skips(d)), d] += 1.0
        down[d, d] -= 1.0
    return gate, up, down


class Stored:
    """Tensors as the model folder stores them: quantized matrices as packed words, scales and biases."""

    def __init__(self, group, dtype):
        self.group, self.dtype, self.out = group, dtype, {}

    def matrix(self, name, w):
        packed, scales, biases, _ = quantize4(w, self.group, self.dtype)
        base = name[: -len(".weight")]
        self.out[name] = ("U32", list(packed.shape), packed.astype("<u4").tobytes())
        self.out[base + ".scales"] = scales
        self.out[base + ".biases"] = biases

    def plain(self, name, t):
        self.out[name] = t.to(self.dtype)


def zero_attention(s, a, v, norm):
    """A full-attention block under prefix `a` whose projections are zeros;
    its q/k norm weights hold `norm`."""
    H, D = v["hidden"], v["head_dim"]
    s.matrix(a + "q_proj.weight", torch.zeros(v["heads"] * 2 * D, H))
    s.matrix(a + "k_proj.weight", torch.zeros(v["kv_heads"] * D, H))
    s.matrix(a + "v_proj.weight", torch.zeros(v["kv_heads"] * D, H))
    s.matrix(a + "o_proj.weight", torch.zeros(H, v["heads"] * D))
    s.plain(a + "q_norm.weight", torch.full((D,), norm))
    s.plain(a + "k_norm.weight", torch.full((D,), norm))


def build_model(folder, v):
    H, inter = v["hidden"], v["inter"]
    kd, vd = v["lk"] * v["dk"], v["lv"] * v["dv"]
    conv_dim = 2 * kd + vd
    s = Stored(v["group"], torch.bfloat16)
    embed = torch.zeros(VOCAB, H)
    for t in range(VOCAB):
        embed[t, dim_of(t)] = 1.0
    s.matrix(PREFIX + "embed_tokens.weight", embed)
    ones = torch.ones(H)
    for i, kind in enumerate(v["types"]):
        p = f"{PREFIX}layers.{i}."
        s.plain(p + "input_layernorm.weight", ones)
        s.plain(p + "post_attention_layernorm.weight", ones)
        if kind == "L":
            a = p + "linear_attn."
            s.matrix(a + "in_proj_qkv.weight", torch.zeros(conv_dim, H))
            s.matrix(a + "in_proj_z.weight", torch.zeros(vd, H))
            s.matrix(a + "in_proj_b.weight", torch.zeros(v["lv"], H))
            s.matrix(a + "in_proj_a.weight", torch.zeros(v["lv"], H))
            s.plain(a + "conv1d.weight", torch.zeros(conv_dim, v["conv"], 1))
            s.plain(a + "A_log", torch.zeros(v["lv"]))
            s.plain(a + "dt_bias", torch.zeros(v["lv"]))
            s.plain(a + "norm.weight", torch.ones(v["dv"]))
            s.matrix(a + "out_proj.weight", torch.zeros(H, vd))
        else:
            zero_attention(s, p + "self_attn.", v, 1.0)
        m = p + "mlp."
        if i == 0:
            gate, up, down = lookup_mlp(H, inter, lambda d: 1)
        else:
            gate, up, down = torch.zeros(inter, H), torch.zeros(inter, H), torch.zeros(H, inter)
        s.matrix(m + "gate_proj.weight", gate)
        s.matrix(m + "up_proj.weight", up)
        s.matrix(m + "down_proj.weight", down)
    s.plain(PREFIX + "norm.weight", ones)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(config_of(v, "bfloat16"), f, indent=2)
    write_safetensors(os.path.join(folder, "model.safetensors"), s.out, {"format": "mlx"})
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(byte_tokenizer(), f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)


def sidecar_key(model_dir):
    """The sidecar folder name the server derives from the model folder: its name and a hash of its path."""
    c = os.path.realpath(model_dir)
    name = ""
    for ch in os.path.basename(c):
        keep = ch.isascii() and (ch.isalnum() or ch in "-._")
        out = ch if keep else "-"
        if out == "-" and name.endswith("-"):
            continue
        name += out
    name = name.strip("-")[:120] or "model"
    h = 14695981039346656037
    for b in c.encode():
        h ^= b
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{name}-{h:016x}"


def build_head(root, model_dir, v, skips):
    """A draft head whose MLP maps the letter at dimension d to the one skips(d) letters on."""
    H, inter = v["hidden"], v["inter"]
    s = Stored(v["group"], torch.bfloat16)
    ones = torch.ones(H)
    # The norms' weights are stored as offsets from one (the loader adds the one).
    s.plain("mtp.pre_fc_norm_embedding.weight", torch.zeros(H))
    s.plain("mtp.pre_fc_norm_hidden.weight", torch.zeros(H))
    fc = torch.zeros(H, 2 * H)
    fc[:, :H] = torch.eye(H)
    s.matrix("mtp.fc.weight", fc)
    p = "mtp.layers.0."
    s.plain(p + "input_layernorm.weight", torch.zeros(H))
    s.plain(p + "post_attention_layernorm.weight", torch.zeros(H))
    zero_attention(s, p + "self_attn.", v, 0.0)
    gate, up, down = lookup_mlp(H, inter, skips)
    s.matrix(p + "mlp.gate_proj.weight", gate)
    s.matrix(p + "mlp.up_proj.weight", up)
    s.matrix(p + "mlp.down_proj.weight", down)
    s.plain("mtp.norm.weight", ones * 0)
    folder = os.path.join(root, sidecar_key(model_dir))
    os.makedirs(folder, exist_ok=True)
    write_safetensors(os.path.join(folder, "mtp.safetensors"), s.out, {"format": "mlx"})


def figures(log):
    """Decode rate, drafts and tokens per target forward from the server's last decode line."""
    # The server logs a drafting decode twice: with its drafts, then plainly.
    lines = re.findall(r"\[varnix\] decode: +(\d+) tok in [0-9.]+s = ([0-9.]+) tok/s(.*)", log)
    drafted = [m for m in lines if "[mtp:" in m[2] or "[ngram:" in m[2]]
    line = drafted[-1] if drafted and drafted[-1][0] == lines[-1][0] else lines[-1]
    prefill = re.findall(r"\[varnix\] prefill: \d+ tok in [0-9.]+s = ([0-9.]+) tok/s", log)
    n, rate, rest = int(line[0]), float(line[1]), line[2]
    acc = prop = 0
    per_forward = 1.0
    mtp = re.search(r"\[mtp: (\d+)/(\d+) = .*?, ([0-9.]+)x", rest)
    ngram = re.search(r"\[ngram: (\d+)/(\d+)", rest)
    if mtp:
        acc, prop, per_forward = int(mtp.group(1)), int(mtp.group(2)), float(mtp.group(3))
    elif ngram:
        acc, prop = int(ngram.group(1)), int(ngram.group(2))
        per_forward = n / (n - acc) if n > acc else float(n)
    return {"tok_s": rate, "prefill_tok_s": float(prefill[-1]) if prefill else 0.0, "accepted": acc,
            "proposed": prop, "tokens_per_forward": per_forward}


def verify_time_ms(llama_bench, folder):
    """Milliseconds of one 9-token forward from an empty cache (median of the tool's runs)."""
    if not os.access(llama_bench, os.X_OK):
        return None
    out = subprocess.run([llama_bench, "--model", folder, "--prompt", "9", "--decode", "1", "--runs", "5"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if out.returncode != 0:
        return None
    r = json.loads(out.stdout)
    return 9000.0 / r["prefill_tok_s"] if r.get("prefill_tok_s") else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "varnix-server"))
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--work", default=None, help="keep the model folders here for later runs")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="mtp_bench_")
    try:
        model = os.path.join(work, "hybrid_cycle_q4")
        heads = {"100": (os.path.join(work, "head-agree"), lambda d: 1),
                 "50": (os.path.join(work, "head-half"), lambda d: 1 if HALF[d] else 2),
                 "0": (os.path.join(work, "head-never"), lambda d: 2)}
        torch.set_num_threads(1)
        if not os.path.exists(os.path.join(model, "model.safetensors")):
            print(f"writing {model} ...", file=sys.stderr)
            build_model(model, LARGE)
        for root, skips in heads.values():
            if not os.path.exists(os.path.join(root, sidecar_key(model), "mtp.safetensors")):
                build_head(root, model, LARGE, skips)
        plain_prompt = "Go."
        copy_prompt = "Repeat: " + (CYCLE * 4).decode()
        cases = {"plain": ({"VNXM_NO_NGRAM": "1"}, plain_prompt)}
        for agree in ("100", "50", "0"):
            for k in ("1", "4"):
                if agree == "0" and k == "1":
                    continue
                cases[f"head ~{agree}%, k={k}"] = (
                    {"VNXM_MTP": "1", "VNXM_MTP_K": k, "VNXM_MTP_SIDECAR_DIR": heads[agree][0]}, plain_prompt)
        cases["copying, plain"] = ({"VNXM_NO_NGRAM": "1"}, copy_prompt)
        cases["copying, n-gram"] = ({}, copy_prompt)
        results, answers = alternating_rounds(args.binary, model, cases, args.tokens, args.rounds, figures)
        med = {name: {k: statistics.median(run[k] for run in runs) for k in runs[0]} for name, runs in results.items()}
        print(f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs)")
        print(f"model: 1B-shaped hybrid, 4-bit; {args.tokens} new tokens; {args.rounds} alternating rounds, medians")
        verify = verify_time_ms(os.path.join(os.path.dirname(os.path.abspath(args.binary)), "llama_bench"), model)
        if verify is not None:
            print(f"9-token forward from an empty cache (a k=8 verification): {verify:.1f} ms")
        print(f"{'case':<22} {'tok/s':>8} {'prefill':>9} {'drafts':>11} {'tok/fwd':>8} {'speed-up':>9} {'target':>7}")
        for name, m in med.items():
            base_name = "copying, plain" if name.startswith("copying") else "plain"
            base = med[base_name]["tok_s"]
            up = m["tok_s"] / base if base else 0.0
            if name == base_name:
                target = ""
            elif name == "head ~0%, k=4":
                target = ">=0.95"
            else:
                target = f"{0.7 * min(m['tokens_per_forward'], m['prefill_tok_s'] / base if base else 0):.2f}"
            print(f"{name:<22} {m['tok_s']:8.1f} {m['prefill_tok_s']:9.1f} {m['accepted']:5.0f}/{m['proposed']:<5.0f}"
                  f" {m['tokens_per_forward']:8.2f} {up:8.2f}x {target:>7}")
        same = all(len(a) == 1 for a in answers.values())
        print(f"answers identical to plain greedy: {same}")
        return 0 if same else 1
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
