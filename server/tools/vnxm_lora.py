#!/usr/bin/python3
"""vnxm-lora and vnxm-fuse: LoRA fine-tuning of Llama / Mistral safetensors
model folders on the CPU with torch, and fusing the adapters into a full
model folder that varnix-server loads.

  vnxm-lora --model M --train --data D --iters N --batch-size B --num-layers L
            --steps-per-report R --save-every S --adapter-path A
  vnxm-fuse --model M --adapter-path A --save-path OUT

The trainer reads D/train.jsonl (and D/valid.jsonl when present), one chat
per line ({"messages": [{"role": ..., "content": ...}]}), trains rank-8
adapters on the query and value projections of the last L layers and
reports on standard output:

  Iter 1: Val loss 5.123, Val took 0.012s
  Iter 2: Train loss 5.001, Learning Rate 1.000e-03, It/sec 12.3, Tokens/sec 456.7
  Iter 10: Saved adapter weights to A/adapters.safetensors and A/0000010_adapters.safetensors.

Text is tokenized byte by byte (each UTF-8 byte one token id, modulo the
vocabulary), which matches byte-level vocabularies such as the tiny test
models'. Quantized bases are refused: adapters are trained against float
weights only. The program is chosen by the name it is started under.
"""

import argparse
import json
import math
import os
import shutil
import struct
import sys
import time

import torch

_DTYPES = {"F32": torch.float32, "BF16": torch.bfloat16, "F16": torch.float16}
_NAMES = {v: k for k, v in _DTYPES.items()}
RANK = 8
ALPHA = 16.0
MAX_TOKENS = 96
MAX_EXAMPLES = 100000
MAX_LINE = 1 << 20


def fail(message):
    print(f"error: {message}", file=sys.stderr)
    sys.exit(1)


def read_safetensors(path):
    with open(path, "rb") as f:
        raw = f.read(8)
        if len(raw) != 8:
            fail(f"{path}: not a safetensors file")
        (n,) = struct.unpack("<Q", raw)
        if n > (64 << 20):
            fail(f"{path}: header too large")
        header = json.loads(f.read(n))
        base = 8 + n
        out = {}
        for name, info in header.items():
            if name == "__metadata__":
                continue
            dtype = _DTYPES.get(info["dtype"])
            if dtype is None:
                fail(f"{path}: tensor {name} is {info['dtype']}: quantized bases are not supported")
            start, end = info["data_offsets"]
            f.seek(base + start)
            data = bytearray(f.read(end - start))
            t = torch.frombuffer(data, dtype=torch.int16 if dtype != torch.float32 else torch.float32)
            if dtype == torch.bfloat16:
                t = t.view(torch.bfloat16)
            elif dtype == torch.float16:
                t = t.view(torch.float16)
            out[name] = t.reshape(info["shape"]).clone()
        return out


def write_safetensors(path, tensors, metadata=None):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        t = tensors[name].contiguous()
        if t.dtype == torch.float32:
            data = t.numpy().astype("<f4").tobytes()
        else:
            data = t.view(torch.int16).numpy().astype("<i2").tobytes()
        header[name] = {"dtype": _NAMES[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    if metadata:
        header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
    os.replace(tmp, path)


def load_model(folder):
    try:
        with open(os.path.join(folder, "config.json")) as f:
            cfg = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"{folder}: cannot read config.json: {e}")
    kind = cfg.get("model_type")
    if kind not in ("llama", "mistral"):
        fail(f"{folder}: model_type {kind!r} is not llama or mistral")
    if cfg.get("quantization") or cfg.get("quantization_config"):
        fail(f"{folder}: quantized bases are not supported")
    weights = {}
    names = sorted(n for n in os.listdir(folder) if n.endswith(".safetensors"))
    if not names:
        fail(f"{folder}: no .safetensors weights")
    for n in names:
        weights.update(read_safetensors(os.path.join(folder, n)))
    return cfg, weights


def targets(cfg, num_layers):
    layers = cfg["num_hidden_layers"]
    first = max(0, layers - num_layers)
    return [f"model.layers.{i}.self_attn.{p}" for i in range(first, layers) for p in ("q_proj", "v_proj")]


def rope(x, dims, theta):
    T = x.shape[1]
    half = dims // 2
    inv = torch.tensor([theta ** (-2.0 * j / dims) for j in range(half)], dtype=torch.float32)
    ang = torch.arange(T, dtype=torch.float32)[:, None] * inv[None, :]
    cos, sin = torch.cos(ang), torch.sin(ang)
    x1, x2 = x[..., :half], x[..., half:dims]
    return torch.cat([x1 * cos - x2 * sin, x2 * cos + x1 * sin, x[..., dims:]], dim=-1)


def forward(cfg, W, lora, ids):
    """Logits [T, vocab] of the standard Llama equations, with the LoRA
    deltas added to their projections."""
    H, KVH = cfg["num_attention_heads"], cfg["num_key_value_heads"]
    D = cfg.get("head_dim") or cfg["hidden_size"] // H
    R = int(cfg.get("partial_rotary_factor", 1.0) * D)
    eps = cfg.get("rms_norm_eps", 1e-5)
    theta = cfg.get("rope_theta", 10000.0)
    window = cfg.get("sliding_window") or 0
    T = len(ids)
    pos = torch.arange(T)
    allowed = pos[None, :] <= pos[:, None]
    if window > 0:
        allowed &= pos[None, :] > pos[:, None] - window

    def norm(x, w):
        return x * torch.rsqrt((x * x).mean(dim=-1, keepdim=True) + eps) * w

    def lin(x, name):
        y = x @ W[name + ".weight"].t()
        if name + ".bias" in W:
            y = y + W[name + ".bias"]
        if name in lora:
            a, b = lora[name]
            y = y + (x @ a.t()) @ b.t() * (ALPHA / RANK)
        return y

    h = W["model.embed_tokens.weight"][torch.tensor(ids)]
    for i in range(cfg["num_hidden_layers"]):
        p = f"model.layers.{i}."
        n = norm(h, W[p + "input_layernorm.weight"])
        q = lin(n, p + "self_attn.q_proj").reshape(T, H, D).transpose(0, 1)
        k = lin(n, p + "self_attn.k_proj").reshape(T, KVH, D).transpose(0, 1)
        v = lin(n, p + "self_attn.v_proj").reshape(T, KVH, D).transpose(0, 1)
        if R > 0:
            q, k = rope(q, R, theta), rope(k, R, theta)
        k = k.repeat_interleave(H // KVH, dim=0)
        v = v.repeat_interleave(H // KVH, dim=0)
        s = (q @ k.transpose(1, 2)) / math.sqrt(D)
        s = s.masked_fill(~allowed, float("-inf"))
        o = (torch.softmax(s, dim=-1) @ v).transpose(0, 1).reshape(T, H * D)
        h = h + lin(o, p + "self_attn.o_proj")
        n = norm(h, W[p + "post_attention_layernorm.weight"])
        g = lin(n, p + "mlp.gate_proj")
        h = h + lin(torch.nn.functional.silu(g) * lin(n, p + "mlp.up_proj"), p + "mlp.down_proj")
    h = norm(h, W["model.norm.weight"])
    head = W.get("lm_head.weight", W["model.embed_tokens.weight"])
    return h @ head.t()


def read_chats(path, vocab):
    examples = []
    if not os.path.exists(path):
        return examples
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if len(examples) >= MAX_EXAMPLES or len(line) > MAX_LINE:
                break
            try:
                chat = json.loads(line)
            except ValueError:
                continue
            text = "".join(f"{m.get('role', '')}: {m.get('content', '')}\n" for m in chat.get("messages", [])
                           if isinstance(m, dict))
            ids = [b % vocab for b in text.encode("utf-8")][:MAX_TOKENS]
            if len(ids) >= 2:
                examples.append(ids)
    return examples


def loss_of(cfg, W, lora, ids):
    logits = forward(cfg, W, lora, ids[:-1])
    return torch.nn.functional.cross_entropy(logits, torch.tensor(ids[1:]))


def save_adapters(folder, lora, it, cfg_out):
    tensors = {}
    for name, (a, b) in lora.items():
        tensors[name + ".lora_a"] = a.detach().clone()
        tensors[name + ".lora_b"] = b.detach().clone()
    first = os.path.join(folder, "adapters.safetensors")
    second = os.path.join(folder, f"{it:07d}_adapters.safetensors")
    write_safetensors(first, tensors)
    shutil.copyfile(first, second)
    with open(os.path.join(folder, "adapter_config.json"), "w") as f:
        json.dump(cfg_out, f, indent=2)
    print(f"Iter {it}: Saved adapter weights to {first} and {second}.", flush=True)


def train(args):
    torch.manual_seed(0)
    torch.set_num_threads(max(1, min(4, os.cpu_count() or 1)))
    cfg, base = load_model(args.model)
    W = {k: v.float() for k, v in base.items()}
    vocab = cfg["vocab_size"]
    train_set = read_chats(os.path.join(args.data, "train.jsonl"), vocab)
    valid_set = read_chats(os.path.join(args.data, "valid.jsonl"), vocab) or train_set[:1]
    if not train_set:
        fail(f"{args.data}: no training conversations in train.jsonl")
    os.makedirs(args.adapter_path, exist_ok=True)
    lora = {}
    for name in targets(cfg, args.num_layers):
        out_f, in_f = W[name + ".weight"].shape
        a = (torch.randn(RANK, in_f) / math.sqrt(in_f)).requires_grad_()
        b = torch.zeros(out_f, RANK).requires_grad_()
        lora[name] = (a, b)
    params = [t for pair in lora.values() for t in pair]
    opt = torch.optim.Adam(params, lr=1e-3)
    cfg_out = {"rank": RANK, "alpha": ALPHA, "num_layers": args.num_layers, "keys": sorted(lora),
               "base_model": os.path.abspath(args.model)}
    print(f"Loading pretrained model {args.model}", flush=True)
    print(f"Trainable parameters: {sum(p.numel() for p in params)}", flush=True)

    def validate(it):
        start = time.time()
        with torch.no_grad():
            v = sum(float(loss_of(cfg, W, lora, ids)) for ids in valid_set) / len(valid_set)
        print(f"Iter {it}: Val loss {v:.3f}, Val took {time.time() - start:.3f}s", flush=True)

    validate(1)
    window_loss, window_tokens, window_start = 0.0, 0, time.time()
    for it in range(1, args.iters + 1):
        ids = train_set[(it - 1) % len(train_set)]
        loss = loss_of(cfg, W, lora, ids)
        opt.zero_grad()
        loss.backward()
        opt.step()
        window_loss += float(loss)
        window_tokens += len(ids)
        if it % args.steps_per_report == 0 or it == args.iters:
            n = args.steps_per_report if it % args.steps_per_report == 0 else it % args.steps_per_report
            secs = max(1e-6, time.time() - window_start)
            print(f"Iter {it}: Train loss {window_loss / n:.3f}, Learning Rate 1.000e-03, It/sec {n / secs:.3f}, "
                  f"Tokens/sec {window_tokens / secs:.3f}", flush=True)
            window_loss, window_tokens, window_start = 0.0, 0, time.time()
        if it % args.save_every == 0 or it == args.iters:
            save_adapters(args.adapter_path, lora, it, cfg_out)
    if args.iters > 0:
        validate(args.iters)
    return 0


def fuse(args):
    cfg, base = load_model(args.model)
    try:
        with open(os.path.join(args.adapter_path, "adapter_config.json")) as f:
            acfg = json.load(f)
    except (OSError, ValueError) as e:
        fail(f"{args.adapter_path}: no adapters to fuse: {e}")
    adapters = read_safetensors(os.path.join(args.adapter_path, "adapters.safetensors"))
    if os.path.exists(args.save_path) and os.listdir(args.save_path):
        fail(f"{args.save_path}: exists and is not empty")
    scale = float(acfg.get("alpha", ALPHA)) / float(acfg.get("rank", RANK))
    fused = dict(base)
    for name in acfg.get("keys", []):
        a, b = adapters.get(name + ".lora_a"), adapters.get(name + ".lora_b")
        if a is None or b is None or name + ".weight" not in base:
            fail(f"{args.adapter_path}: adapter {name} does not match the model")
        w = base[name + ".weight"]
        fused[name + ".weight"] = (w.float() + (b.float() @ a.float()) * scale).to(w.dtype)
    tmp = args.save_path.rstrip("/") + ".partial"
    shutil.rmtree(tmp, ignore_errors=True)
    os.makedirs(tmp)
    for name in os.listdir(args.model):
        src = os.path.join(args.model, name)
        if os.path.isfile(src) and not name.endswith(".safetensors") and (
                name.endswith(".json") or "tokenizer" in name or name.endswith("merges.txt")):
            shutil.copyfile(src, os.path.join(tmp, name))
    write_safetensors(os.path.join(tmp, "model.safetensors"), fused, {"format": "pt"})
    if os.path.exists(args.save_path):
        os.rmdir(args.save_path)
    os.replace(tmp, args.save_path)
    print(f"Fused {len(acfg.get('keys', []))} adapted projections into {args.save_path}", flush=True)
    return 0


def main():
    fusing = os.path.basename(sys.argv[0]).startswith("vnxm-fuse") or os.path.basename(sys.argv[0]) == "vnxm_fuse.py"
    p = argparse.ArgumentParser(prog="vnxm-fuse" if fusing else "vnxm-lora")
    p.add_argument("--model", required=True)
    p.add_argument("--adapter-path", required=True)
    if fusing:
        p.add_argument("--save-path", required=True)
        return fuse(p.parse_args())
    p.add_argument("--train", action="store_true")
    p.add_argument("--data", required=True)
    p.add_argument("--iters", type=int, default=40)
    p.add_argument("--batch-size", type=int, default=1)
    p.add_argument("--num-layers", type=int, default=4)
    p.add_argument("--steps-per-report", type=int, default=2)
    p.add_argument("--save-every", type=int, default=10)
    args = p.parse_args()
    if not args.train:
        fail("only --train is supported")
    if args.iters < 0 or args.steps_per_report < 1 or args.save_every < 1:
        fail("--iters must be at least 0, --steps-per-report and --save-every at least 1")
    return train(args)


if __name__ == "__main__":
    sys.exit(main())
