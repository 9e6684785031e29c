#!/usr/bin/python3
"""Reference results for the array layer's cross-check test.

Reads the inputs the test wrote (a safetensors file), computes each case
with torch / numpy the way Hugging Face Llama code does, and writes the
float32 results to another safetensors file. Safetensors files are read and
written by hand so the script needs only numpy and torch.

usage: torch_reference.py INPUTS OUTPUTS
"""
import json
import struct
import sys

import numpy as np
import torch

DTYPES = {"F32": np.float32, "I32": np.int32, "U32": np.uint32, "U16": np.uint16}


def load(path):
    with open(path, "rb") as f:
        raw = f.read()
    (n,) = struct.unpack("<Q", raw[:8])
    header = json.loads(raw[8 : 8 + n])
    out = {}
    for name, e in header.items():
        if name == "__metadata__":
            continue
        b, end = e["data_offsets"]
        data = raw[8 + n + b : 8 + n + end]
        if e["dtype"] == "BF16":
            bits = np.frombuffer(data, dtype=np.uint16).astype(np.uint32) << 16
            arr = bits.view(np.float32)
            out[name] = torch.from_numpy(arr.copy()).reshape(e["shape"]).to(torch.bfloat16)
        else:
            arr = np.frombuffer(data, dtype=DTYPES[e["dtype"]]).copy()
            out[name] = torch.from_numpy(arr.astype(np.int64) if e["dtype"] == "U32" else arr).reshape(e["shape"])
    return out


def save(path, tensors):
    header, blobs, offset = {}, [], 0
    for name in sorted(tensors):
        arr = np.ascontiguousarray(tensors[name].detach().float().numpy(), dtype=np.float32)
        blob = arr.tobytes()
        header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def rms_norm(x, w, eps):
    dt = x.dtype
    h = x.float()
    h = h * torch.rsqrt(h.pow(2).mean(-1, keepdim=True) + eps)
    return w * h.to(dt)


def rope(x, dims, base, offset, traditional):
    t = x.shape[-2]
    inv = 1.0 / (base ** (torch.arange(0, dims, 2, dtype=torch.float32) / dims))
    pos = torch.arange(offset, offset + t, dtype=torch.float32)
    freqs = torch.outer(pos, inv)
    cos, sin = freqs.cos(), freqs.sin()
    xf = x.float()
    rot, rest = xf[..., :dims], xf[..., dims:]
    if traditional:
        a, b = rot[..., 0::2], rot[..., 1::2]
        out = torch.stack([a * cos - b * sin, a * sin + b * cos], dim=-1).flatten(-2)
    else:
        emb_cos = torch.cat([cos, cos], -1)
        emb_sin = torch.cat([sin, sin], -1)
        half = dims // 2
        rotated = torch.cat([-rot[..., half:], rot[..., :half]], -1)
        out = rot * emb_cos + rotated * emb_sin
    return torch.cat([out, rest], -1).to(x.dtype)


def attention(q, k, v, scale, causal):
    g = q.shape[1] // k.shape[1]
    k = k.float().repeat_interleave(g, dim=1)
    v = v.float().repeat_interleave(g, dim=1)
    s = (q.float() @ k.transpose(-1, -2)) * scale
    tq, tk = q.shape[2], k.shape[2]
    if causal:
        i = torch.arange(tq).unsqueeze(1)
        j = torch.arange(tk).unsqueeze(0)
        s = s.masked_fill(j > i + tk - tq, float("-inf"))
    return (torch.softmax(s, -1) @ v).to(q.dtype)


def unpack(w, bits, k):
    """Codes of a little-endian bit stream per row."""
    words = w.numpy().astype(np.uint64)
    rows = words.shape[0]
    bitstream = np.unpackbits(words.astype("<u4").view(np.uint8).reshape(rows, -1), axis=1, bitorder="little")
    codes = bitstream[:, : k * bits].reshape(rows, k, bits)
    return (codes * (1 << np.arange(bits))).sum(-1)


def main():
    x = load(sys.argv[1])
    out = {}
    out["rms_f32"] = rms_norm(x["x"], x["w"], 1e-5)
    out["rms_bf16"] = rms_norm(x["x"].to(torch.bfloat16), x["w"].to(torch.bfloat16), 1e-5)
    out["rope_half"] = rope(x["q"], 48, 10000.0, 5, False)
    out["rope_trad"] = rope(x["q"], 64, 500000.0, 3, True)
    out["rope_bf16"] = rope(x["q"].to(torch.bfloat16), 32, 10000.0, 9, False)
    out["sdpa_causal"] = attention(x["q"], x["k"], x["v"], 0.125, True)
    out["sdpa_decode"] = attention(x["q"][:, :, -1:, :], x["k"], x["v"], 0.125, False)
    out["sdpa_bf16"] = attention(x["q"].to(torch.bfloat16), x["k"].to(torch.bfloat16), x["v"].to(torch.bfloat16), 0.125, True)
    out["matmul"] = x["a"] @ x["b"]
    out["softmax"] = torch.softmax(x["x"], -1)
    out["cumsum"] = torch.cumsum(x["x"], -1)
    out["argsort"] = torch.from_numpy(np.argsort(x["x"].numpy(), axis=-1, kind="stable").astype(np.float32))
    for bits in (2, 3, 4, 5, 6, 8):
        w = x[f"qw{bits}"]
        s = x[f"qs{bits}"].float().numpy()
        b = x[f"qb{bits}"].float().numpy()
        k = w.shape[1] * 32 // bits
        codes = unpack(w, bits, k).astype(np.float32)
        gs = k // s.shape[1]
        deq = codes * np.repeat(s, gs, axis=1) + np.repeat(b, gs, axis=1)
        out[f"deq{bits}"] = torch.from_numpy(deq.astype(np.float32))
        out[f"qmm{bits}"] = x["qx"] @ torch.from_numpy(deq.astype(np.float32)).T
    save(sys.argv[2], out)


if __name__ == "__main__":
    main()
