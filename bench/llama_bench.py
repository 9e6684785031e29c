#!/usr/bin/python3
"""Llama-family forward speed: the server's forward beside the same forward in torch.

Makes a Llama-shaped model of about 1B parameters (hidden 2048, 16 layers,
32 heads, 8 key/value heads, intermediate 8192, vocabulary 128256, tied
embeddings) with random weights, once in bfloat16 and once in 4-bit affine
quantization (group 64), then reports for each: prefill tokens/s (512-token
prompt), decode tokens/s (64 tokens) and decode as a fraction of the read
bandwidth limit (weight bytes read per token / read bandwidth measured in the
same run with all cores), for the server's forward (the llama_bench binary)
and for torch on the same weights (the 4-bit model's weights dequantized to
bfloat16, since torch has no 4-bit product). The two sides take turns, one
run each; every figure is the median over the runs, a decode fraction is
set against the read probe measured right before that run, and the
prefill ratio is the median of the ratios of runs taken side by side. The
CPU's name and features are printed with the figures.

  bench/llama_bench.py --binary BUILD/bin/llama_bench [--work DIR] [--layers N] [--no-torch]

The model folders are kept in --work (default /tmp/vnxp_llama_bench) and
reused by later runs.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import statistics
import time

import numpy as np
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures"))
from make_llama import write_safetensors  # noqa: E402

SHAPE = dict(hidden=2048, layers=16, heads=32, kv_heads=8, inter=8192, vocab=128256)
PROMPT, DECODE = 512, 64
# Each run prefills the prompt from an empty cache and decodes; the figures
# are the medians of this many runs, on both sides.
RUNS = 5


def quantize4(w, group):
    """bfloat16 [N, K] -> (packed uint32 bytes, scales, biases) in bfloat16, affine 4-bit."""
    n, k = w.shape
    g = w.float().reshape(n, k // group, group)
    lo, hi = g.min(dim=2).values, g.max(dim=2).values
    scale = ((hi - lo) / 15).clamp(min=1e-8).to(torch.bfloat16)
    bias = lo.to(torch.bfloat16)
    q = torch.round((g - bias.float()[..., None]) / scale.float()[..., None]).clamp(0, 15).to(torch.int64)
    q = q.reshape(n, k // 8, 8)
    words = torch.zeros(n, k // 8, dtype=torch.int64)
    for i in range(8):
        words |= q[..., i] << (4 * i)
    return words.numpy().astype("<u4"), scale, bias


def make_models(work, layers):
    s = dict(SHAPE, layers=layers)
    bf_dir, q_dir = os.path.join(work, f"bf16_l{layers}"), os.path.join(work, f"q4g64_l{layers}")
    if os.path.exists(os.path.join(q_dir, "done")):
        return bf_dir, q_dir
    os.makedirs(bf_dir, exist_ok=True)
    os.makedirs(q_dir, exist_ok=True)
    gen = torch.Generator().manual_seed(0)
    H, KVH, hid, inter = s["heads"], s["kv_heads"], s["hidden"], s["inter"]
    D = hid // H
    shapes = {"model.embed_tokens.weight": (s["vocab"], hid), "model.norm.weight": (hid,)}
    for i in range(layers):
        p = f"model.layers.{i}."
        shapes[p + "input_layernorm.weight"] = (hid,)
        shapes[p + "post_attention_layernorm.weight"] = (hid,)
        shapes[p + "self_attn.q_proj.weight"] = (H * D, hid)
        shapes[p + "self_attn.k_proj.weight"] = (KVH * D, hid)
        shapes[p + "self_attn.v_proj.weight"] = (KVH * D, hid)
        shapes[p + "self_attn.o_proj.weight"] = (hid, H * D)
        shapes[p + "mlp.gate_proj.weight"] = (inter, hid)
        shapes[p + "mlp.up_proj.weight"] = (inter, hid)
        shapes[p + "mlp.down_proj.weight"] = (hid, inter)
    bf, qt = {}, {}
    for name, shape in shapes.items():
        if len(shape) == 1:
            t = (1.0 + 0.1 * torch.randn(shape, generator=gen)).to(torch.bfloat16)
            bf[name] = qt[name] = t
            continue
        t = (torch.randn(shape, generator=gen) / math.sqrt(shape[1])).to(torch.bfloat16)
        bf[name] = t
        words, scale, bias = quantize4(t, 64)
        base = name[: -len(".weight")]
        qt[name] = ("U32", list(words.shape), words.tobytes())
        qt[base + ".scales"] = scale
        qt[base + ".biases"] = bias
    cfg = {"architectures": ["LlamaForCausalLM"], "model_type": "llama", "hidden_size": hid,
           "num_hidden_layers": layers, "num_attention_heads": H, "num_key_value_heads": KVH,
           "intermediate_size": inter, "vocab_size": s["vocab"], "rms_norm_eps": 1e-5, "rope_theta": 500000.0,
           "tie_word_embeddings": True, "max_position_embeddings": 131072, "eos_token_id": [128001, 128009]}
    for folder, tensors, quant in ((bf_dir, bf, None), (q_dir, qt, {"group_size": 64, "bits": 4})):
        c = dict(cfg)
        if quant:
            c["quantization"] = quant
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump(c, f, indent=2)
        write_safetensors(os.path.join(folder, "model.safetensors"), tensors, {"format": "mlx"})
    open(os.path.join(q_dir, "done"), "w").close()
    return bf_dir, q_dir


# ---------------------------------------------------------------- torch side

def read_safetensors(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
    mm = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + n)
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, end = e["data_offsets"]
        raw = np.asarray(mm[b:end])
        if e["dtype"] == "BF16":
            t = torch.from_numpy(raw.view(np.int16).copy()).view(torch.bfloat16)
        elif e["dtype"] == "U32":
            t = torch.from_numpy(raw.view(np.int32).copy())
        else:
            t = torch.from_numpy(raw.view(np.float32).copy())
        # A torch-allocated (aligned) copy: oneDNN's bfloat16 products are far
        # slower on the numpy buffers.
        out[name] = t.reshape(e["shape"]).clone()
    return out


def torch_weights(folder, cfg):
    raw = read_safetensors(os.path.join(folder, "model.safetensors"))
    if "quantization" not in cfg:
        return raw
    gs = cfg["quantization"]["group_size"]
    out = {}
    for name, t in raw.items():
        if name.endswith(".scales") or name.endswith(".biases"):
            continue
        base = name[: -len(".weight")]
        if base + ".scales" not in raw:
            out[name] = t
            continue
        words = t.to(torch.int64) & 0xFFFFFFFF
        q = torch.stack([(words >> (4 * i)) & 15 for i in range(8)], dim=-1).reshape(t.shape[0], -1).float()
        n, k = q.shape
        s = raw[base + ".scales"].float()[..., None]
        b = raw[base + ".biases"].float()[..., None]
        out[name] = (q.reshape(n, k // gs, gs) * s + b).reshape(n, k).to(torch.bfloat16)
    return out


class TorchLlama:
    """The standard Llama forward in bfloat16 with a KV cache."""

    def __init__(self, cfg, W):
        self.c, self.W = cfg, W
        self.H, self.KVH = cfg["num_attention_heads"], cfg["num_key_value_heads"]
        self.D = cfg["hidden_size"] // self.H
        half = self.D // 2
        self.inv = 1.0 / (cfg["rope_theta"] ** (torch.arange(0, half, dtype=torch.float32) * 2 / self.D))
        self.reset()

    def reset(self):
        self.k = [None] * self.c["num_hidden_layers"]
        self.v = [None] * self.c["num_hidden_layers"]
        self.n = 0

    def norm(self, x, w):
        xf = x.float()
        return (xf * torch.rsqrt(xf.pow(2).mean(-1, keepdim=True) + self.c["rms_norm_eps"])).to(x.dtype) * w

    def rope(self, x, pos):
        ang = pos[:, None].float() * self.inv[None, :]
        cos, sin = torch.cos(ang).to(x.dtype), torch.sin(ang).to(x.dtype)
        half = self.D // 2
        x1, x2 = x[..., :half], x[..., half:]
        return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin], dim=-1)

    @torch.no_grad()
    def forward(self, ids):
        W, L = self.W, len(ids)
        pos = torch.arange(self.n, self.n + L)
        h = W["model.embed_tokens.weight"][torch.tensor(ids)]
        for i in range(self.c["num_hidden_layers"]):
            p = f"model.layers.{i}."
            x = self.norm(h, W[p + "input_layernorm.weight"])
            q = (x @ W[p + "self_attn.q_proj.weight"].t()).view(L, self.H, self.D).transpose(0, 1)
            k = (x @ W[p + "self_attn.k_proj.weight"].t()).view(L, self.KVH, self.D).transpose(0, 1)
            v = (x @ W[p + "self_attn.v_proj.weight"].t()).view(L, self.KVH, self.D).transpose(0, 1)
            q, k = self.rope(q, pos), self.rope(k, pos)
            if self.k[i] is not None:
                k, v = torch.cat([self.k[i], k], 1), torch.cat([self.v[i], v], 1)
            self.k[i], self.v[i] = k, v
            G = self.H // self.KVH
            kk, vv = k.repeat_interleave(G, 0), v.repeat_interleave(G, 0)
            s = (q @ kk.transpose(1, 2)).float() / math.sqrt(self.D)
            if L > 1:
                T = kk.shape[1]
                mask = torch.arange(T)[None, :] > (torch.arange(L)[:, None] + T - L)
                s = s.masked_fill(mask, float("-inf"))
            o = (torch.softmax(s, -1).to(vv.dtype) @ vv).transpose(0, 1).reshape(L, -1)
            h = h + o @ W[p + "self_attn.o_proj.weight"].t()
            x = self.norm(h, W[p + "post_attention_layernorm.weight"])
            g = x @ W[p + "mlp.gate_proj.weight"].t()
            u = x @ W[p + "mlp.up_proj.weight"].t()
            h = h + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].t()
        self.n += L
        x = self.norm(h[-1:], W["model.norm.weight"])
        return x @ W["model.embed_tokens.weight"].t()


class TorchRuns:
    """The torch forward on a model folder, one prefill + decode run at a time."""

    def __init__(self, folder):
        cfg = json.load(open(os.path.join(folder, "config.json")))
        W = torch_weights(folder, cfg)
        self.step_bytes = sum(t.numel() * t.element_size() for t in W.values())
        self.model = TorchLlama(cfg, W)
        rng = np.random.default_rng(7)
        self.ids = [int(x) for x in rng.integers(0, cfg["vocab_size"], PROMPT)]
        # torch's first forward of a new shape also builds its oneDNN kernels:
        # a whole prompt and a decoded position first, untimed.
        tok = int(self.model.forward(self.ids).argmax())
        self.model.forward([tok])
        self.prefill, self.decode = [], []

    def run(self):
        self.model.reset()
        t0 = time.perf_counter()
        tok = int(self.model.forward(self.ids).argmax())
        self.prefill.append(PROMPT / (time.perf_counter() - t0))
        t0 = time.perf_counter()
        for _ in range(DECODE):
            tok = int(self.model.forward([tok]).argmax())
        self.decode.append(DECODE / (time.perf_counter() - t0))

    def result(self, bandwidths):
        """Medians of the runs; each run's decode is set against the probe of the run taken beside it."""
        fractions = [d * self.step_bytes / (bw * 1e9) for d, bw in zip(self.decode, bandwidths)]
        return {"prefill_tok_s": statistics.median(self.prefill), "decode_tok_s": statistics.median(self.decode),
                "step_bytes": self.step_bytes, "bandwidth_fraction": statistics.median(fractions),
                "runs": {"prefill_tok_s": self.prefill, "decode_tok_s": self.decode,
                         "bandwidth_fraction": fractions}}


def merge_runs(results):
    """One result from several single-run results of the llama_bench binary: the median of each figure."""
    merged = dict(results[0])
    for key in ("prefill_tok_s", "decode_tok_s", "bandwidth_gb_s", "bandwidth_fraction"):
        merged[key] = statistics.median(r[key] for r in results)
    merged["runs"] = {key: [v for r in results for v in r["runs"][key]] for key in results[0]["runs"]}
    return merged


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_llama_bench")
    ap.add_argument("--layers", type=int, default=SHAPE["layers"])
    ap.add_argument("--no-torch", action="store_true")
    args = ap.parse_args()
    torch.set_num_threads(os.cpu_count())
    bf_dir, q_dir = make_models(args.work, args.layers)
    rows = []
    for label, folder in (("bfloat16", bf_dir), ("4-bit g64", q_dir)):
        # The two sides take turns, one run each, so that a slow or quick
        # phase of a shared host falls on both rather than on one side's
        # runs only.
        torch_runs = None if args.no_torch else TorchRuns(folder)
        results = []
        for _ in range(RUNS):
            out = subprocess.run([args.binary, "--model", folder, "--prompt", str(PROMPT), "--decode", str(DECODE),
                                  "--runs", "1"],
                                 check=True, capture_output=True, text=True).stdout
            results.append(json.loads(out.strip().splitlines()[-1]))
            if torch_runs:
                torch_runs.run()
        ours = merge_runs(results)
        theirs = torch_runs.result(ours["runs"]["bandwidth_gb_s"]) if torch_runs else None
        del torch_runs
        rows.append((label, ours, theirs))
        print(json.dumps({"model": label, "server": ours, "torch": theirs}), flush=True)
    print()
    print(f"CPU: {rows[0][1]['cpu']} ({rows[0][1]['cpu_features']})")
    print(f"read bandwidth (all {rows[0][1]['threads']} cores, median of the runs' probes): "
          f"{rows[0][1]['bandwidth_gb_s']:.1f} GB/s")
    print(f"{'model':<10} {'':>8} {'prefill tok/s':>14} {'decode tok/s':>13} {'of bw limit':>12}")
    for label, ours, theirs in rows:
        for who, r in (("server", ours), ("torch", theirs)):
            if r:
                print(f"{label:<10} {who:>8} {r['prefill_tok_s']:>14.1f} {r['decode_tok_s']:>13.2f} "
                      f"{100 * r['bandwidth_fraction']:>11.1f}%")
        if theirs:
            pairs = list(zip(ours["runs"]["prefill_tok_s"], theirs["runs"]["prefill_tok_s"]))
            dpairs = list(zip(ours["runs"]["decode_tok_s"], theirs["runs"]["decode_tok_s"]))
            print(f"{label:<10} {'ratio':>8} {statistics.median(a / b for a, b in pairs):>14.2f} "
                  f"{statistics.median(a / b for a, b in dpairs):>13.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
