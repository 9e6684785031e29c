#!/usr/bin/python3
"""An agent's turns over HTTP: prompt-prefix reuse, prefill and decode speed.

Runs varnix-server on the 1B-shaped Llama model of bench/llama_bench.py
(random weights; bfloat16 and 4-bit affine, group 64) with a byte-level
tokenizer, and measures as an agent meets the server, through streamed
/v1/chat/completions requests:

- a conversation whose system prompt is about 8,000 tokens: the cold time
  to first token, then the next turn (the answer plus about 50 new tokens)
  and its time to first token, with the server's "cache" usage figures;
- prefill tokens/s at 512, 2,048 and 8,192 prompt tokens (fresh prompts, no
  reuse; the server's own prefill line), beside torch's bfloat16 prefill of
  the same weights (the 4-bit weights dequantized) in the same run; each
  side's figure is the median of --runs timed prefills per length, torch's
  timed right after each of the server's (this host's speed drifts by
  15-30 % within minutes, and a reference measured minutes apart moved
  the ratios by as much);
- decode tokens/s at 8,192 tokens of context against 512;
- with both models, the two formats' prefill at each length once more,
  both servers up and their prefills taken in turns (the 4-bit against
  the bfloat16 model in the same minutes).

  bench/kv_turn_bench.py --server BUILD/bin/varnix-server [--work DIR] [--no-amx] [--no-torch]
                         [--models bf16,q4] [--runs 3]

--no-amx runs both sides without AMX tiles (VNXM_ARRAY_AMX=0 for the server,
ONEDNN_MAX_CPU_ISA=AVX512_CORE_BF16 for torch), as on a CPU without them.
"""

import argparse
import http.client
import json
import math
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

SYSTEM_TOKENS = 8000
PREFILL_LENGTHS = (512, 2048, 8192)
RUNS = 3  # timed prefills per length on each side; the median counts
ANSWER = 48
DECODE = 64
WORDS = ("alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega tool call read write edit "
         "search file folder test build run patch diff line column").split()


def text_of(n, seed):
    """About n bytes (n byte-level tokens) of word salad, different per seed."""
    out, i = [], seed * 7919
    while sum(len(w) + 1 for w in out) < n:
        i = (i * 1103515245 + 12345) & 0x7FFFFFFF
        out.append(WORDS[i % len(WORDS)])
    return " ".join(out)[:n]


def big_tokenizer(vocab_size):
    """Byte-level tokens 0..255, then filler tokens up to the model's vocabulary
    (never produced by encoding: there are no merges), so that every id the
    model emits decodes."""
    sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
    from make_llama import byte_tokenizer
    tok = byte_tokenizer()
    alphabet = sorted(k for k in tok["model"]["vocab"] if len(k) == 1)
    vocab = {k: v for k, v in tok["model"]["vocab"].items() if v < 256}
    i = 256
    a = len(alphabet)
    n = 0
    while i < vocab_size:
        s = alphabet[n % a] + alphabet[(n // a) % a] + alphabet[(n // (a * a)) % a] + "\u0100"
        n += 1
        if s in vocab:
            continue
        vocab[s] = i
        i += 1
    tok["model"]["vocab"] = vocab
    tok["added_tokens"] = []
    return tok


def serving_folder(work, src, cfg):
    """A folder of the weights (hard links) with the tokenizer the server needs."""
    dst = os.path.join(work, os.path.basename(src))
    os.makedirs(dst, exist_ok=True)
    for name in ("config.json", "model.safetensors"):
        if not os.path.exists(os.path.join(dst, name)):
            try:
                os.link(os.path.join(src, name), os.path.join(dst, name))
            except OSError:
                subprocess.run(["cp", os.path.join(src, name), dst], check=True)
    if not os.path.exists(os.path.join(dst, "tokenizer_config.json")):
        tok = big_tokenizer(cfg["vocab_size"])
        eos_id = cfg["eos_token_id"][0] if isinstance(cfg["eos_token_id"], list) else cfg["eos_token_id"]
        eos = next(k for k, v in tok["model"]["vocab"].items() if v == eos_id)
        with open(os.path.join(dst, "tokenizer.json"), "w") as f:
            json.dump(tok, f)
        with open(os.path.join(dst, "tokenizer_config.json"), "w") as f:
            json.dump({"eos_token": eos, "bos_token": None}, f)
    return dst


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, binary, folder, env):
        self.port = free_port()
        self.err = tempfile.NamedTemporaryFile(prefix="kvbench_", suffix=".log", delete=False)
        full = dict(os.environ)
        full.update(env)
        self.proc = subprocess.Popen([binary, "--model", folder, "--port", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=full, stdin=subprocess.DEVNULL)
        for _ in range(6000):
            if self.proc.poll() is not None:
                raise SystemExit("server exited:\n" + self.log())
            try:
                st, body = self.get("/health")
                if json.loads(body).get("status") == "ready":
                    return
            except OSError:
                pass
            time.sleep(0.1)
        raise SystemExit("server never became ready")

    def get(self, path):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            c.request("GET", path)
            r = c.getresponse()
            return r.status, r.read().decode()
        finally:
            c.close()

    def log(self):
        with open(self.err.name, errors="replace") as f:
            return f.read()

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        os.unlink(self.err.name)

    def chat(self, messages, max_tokens):
        """Streams one answer: (time to first token, answer text, usage, server log lines of this request)."""
        before = len(self.log())
        body = json.dumps({"messages": messages, "max_tokens": max_tokens, "temperature": 0, "stream": True,
                           "stream_options": {"include_usage": True}})
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=3600)
        t0 = time.perf_counter()
        c.request("POST", "/v1/chat/completions", body=body, headers={"Content-Type": "application/json"})
        r = c.getresponse()
        ttft, text, usage, buf = None, "", None, b""
        while True:
            chunk = r.read1(65536) if hasattr(r, "read1") else r.read(1)
            if not chunk:
                break
            buf += chunk
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                if not block.startswith(b"data: ") or block == b"data: [DONE]":
                    continue
                ev = json.loads(block[6:])
                if ev.get("usage"):
                    usage = ev["usage"]
                for ch in ev.get("choices", []):
                    piece = ch.get("delta", {}).get("content") or ""
                    if piece and ttft is None:
                        ttft = time.perf_counter() - t0
                    text += piece
        c.close()
        if ttft is None:
            ttft = time.perf_counter() - t0
        time.sleep(0.2)
        return ttft, text, usage, self.log()[before:]


def last_rate(log, kind):
    m = re.findall(r"\[varnix\] " + kind + r":\s+(\d+) tok in ([0-9.]+)s = ([0-9.]+) tok/s", log)
    return (int(m[-1][0]), float(m[-1][1]), float(m[-1][2])) if m else None


def fresh_prefill(s, n, seed, tag):
    """One prompt of about n tokens (text `seed`) that nothing cached shares
    (a distinct leading text), answered with one token: (prefill tok/s from
    the server's log, time to first token, usage, the messages)."""
    msgs = [{"role": "user", "content": f"{tag}:{time.time()} " + text_of(n - 40, seed)}]
    ttft, _, usage, log = s.chat(msgs, 1)
    return last_rate(log, "prefill")[2], ttft, usage, msgs


def server_side(binary, folder, env, ref=None):
    """The server's figures; with `ref` (a TorchReference) torch's prefill of
    each length is timed right after each of the server's, so both sides of
    a ratio meet the same state of the host."""
    s = Server(binary, folder, env)
    out = {}
    try:
        # Warm the kernels with a short request.
        s.chat([{"role": "user", "content": "hi"}], 2)
        system = text_of(SYSTEM_TOKENS, 1)
        turn1 = [{"role": "system", "content": system}, {"role": "user", "content": text_of(40, 2)}]
        # Time to first token: a request for one token lasts until that token
        # has come (the stream holds text back for tag detection, so the first
        # content chunk of a longer answer is not the first token).
        ttft1, _, usage1, _ = s.chat(turn1, 1)
        # The answer itself (the cache holds the prompt now), and its decode
        # speed at the conversation's length.
        _, answer, _, log_answer = s.chat(turn1, ANSWER)
        turn2 = turn1 + [{"role": "assistant", "content": answer}, {"role": "user", "content": text_of(50, 3)}]
        ttft2, _, usage2, _ = s.chat(turn2, 1)
        out["cold_ttft_s"] = ttft1
        out["cold_prompt_tokens"] = usage1["prompt_tokens"]
        out["next_ttft_s"] = ttft2
        out["next_prompt_tokens"] = usage2["prompt_tokens"]
        out["next_cache"] = usage2.get("cache")
        out["next_ttft_fraction"] = ttft2 / ttft1
        d = last_rate(log_answer, "decode")
        out["decode_long"] = {"context": usage1["prompt_tokens"], "tok_s": d[2] if d else None}
        out["prefill"] = {}
        for i, n in enumerate(PREFILL_LENGTHS):
            rates, ttfts, ref_rates = [], [], []
            for r in range(RUNS):
                rate, ttft, usage, msgs = fresh_prefill(s, n, 10 + i, f"{i}.{r}")
                rates.append(rate)
                ttfts.append(ttft)
                if ref:
                    ref_rates.append(ref.rate(n))
            out["prefill"][n] = {"prompt_tokens": usage["prompt_tokens"], "tok_s": statistics.median(rates),
                                 "runs_tok_s": rates, "ttft_s": statistics.median(ttfts),
                                 "skipped": (usage.get("cache") or {}).get("prefill_tokens_skipped")}
            if ref:
                out["prefill"][n]["torch_tok_s"] = statistics.median(ref_rates)
                out["prefill"][n]["torch_runs_tok_s"] = ref_rates
            if n == PREFILL_LENGTHS[0]:
                _, _, usage, log = s.chat(msgs, DECODE)
                d = last_rate(log, "decode")
                out["decode_short"] = {"context": usage["prompt_tokens"], "tok_s": d[2] if d else None}
        out["decode_ratio"] = out["decode_long"]["tok_s"] / out["decode_short"]["tok_s"]
        out["metrics_cache"] = json.loads(s.get("/metrics")[1]).get("cache")
    finally:
        s.stop()
    return out


def paired_prefill(binary, folders, env):
    """Both formats' prefill in the same minutes: one server per model up at
    once, their prefills of each length taken in turns. Runs of the two
    models minutes apart differed by more than the formats do."""
    servers = {}
    out = {}
    try:
        for label, folder in folders.items():
            servers[label] = Server(binary, folder, env)
            servers[label].chat([{"role": "user", "content": "hi"}], 2)
        for i, n in enumerate(PREFILL_LENGTHS):
            rates = {label: [] for label in servers}
            for r in range(RUNS):
                for label, s in servers.items():
                    rates[label].append(fresh_prefill(s, n, 10 + i, f"pair {i}.{r}")[0])
            out[n] = {label: {"tok_s": statistics.median(v), "runs_tok_s": v} for label, v in rates.items()}
    finally:
        for s in servers.values():
            s.stop()
    return out


def torch_model(folder):
    import torch
    from llama_bench import TorchLlama, torch_weights

    class Chunked(TorchLlama):
        """The same forward with attention taken in blocks of queries, so an
        8,192-token prompt does not need a 32 x 8192 x 8192 score matrix."""

        @torch.no_grad()
        def forward(self, ids):
            W, L = self.W, len(ids)
            pos = torch.arange(self.n, self.n + L)
            h = W["model.embed_tokens.weight"][torch.tensor(ids)]
            G = self.H // self.KVH
            for i in range(self.c["num_hidden_layers"]):
                p = f"model.layers.{i}."
                x = self.norm(h, W[p + "input_layernorm.weight"])
                q = (x @ W[p + "self_attn.q_proj.weight"].t()).view(L, self.H, self.D).transpose(0, 1)
                k = (x @ W[p + "self_attn.k_proj.weight"].t()).view(L, self.KVH, self.D).transpose(0, 1)
                v = (x @ W[p + "self_attn.v_proj.weight"].t()).view(L, self.KVH, self.D).transpose(0, 1)
                q, k = self.rope(q, pos), self.rope(k, pos)
                kk, vv = k.repeat_interleave(G, 0), v.repeat_interleave(G, 0)
                outs = []
                for b in range(0, L, 512):
                    e = min(L, b + 512)
                    s = (q[:, b:e] @ kk[:, :e].transpose(1, 2)).float() / math.sqrt(self.D)
                    mask = torch.arange(e)[None, :] > torch.arange(b, e)[:, None]
                    s = s.masked_fill(mask, float("-inf"))
                    outs.append(torch.softmax(s, -1).to(vv.dtype) @ vv[:, :e])
                o = torch.cat(outs, 1).transpose(0, 1).reshape(L, -1)
                h = h + o @ W[p + "self_attn.o_proj.weight"].t()
                x = self.norm(h, W[p + "post_attention_layernorm.weight"])
                g = x @ W[p + "mlp.gate_proj.weight"].t()
                u = x @ W[p + "mlp.up_proj.weight"].t()
                h = h + (torch.nn.functional.silu(g) * u) @ W[p + "mlp.down_proj.weight"].t()
            x = self.norm(h[-1:], W["model.norm.weight"])
            return x @ W["model.embed_tokens.weight"].t()

    cfg = json.load(open(os.path.join(folder, "config.json")))
    return Chunked(cfg, torch_weights(folder, cfg))


def prompt_ids(n):
    return [(i * 7919) % 256 for i in range(n)]


class TorchReference:
    """torch's bfloat16 prefill of a model's weights (the 4-bit ones
    dequantized), one timed prompt at a time."""

    def __init__(self, folder, lengths):
        self.model = torch_model(folder)
        # oneDNN builds its kernels on the first forward of each shape, and
        # the allocator settles only after the longest prompt has been
        # through: a first pass over every length, untimed, before any is
        # timed (with a warm-up of each length just before its own timing,
        # the shortest one read 1.5 times slower in the first model of a run
        # than in the second).
        for n in lengths:
            self.model.forward(prompt_ids(n))

    def rate(self, n):
        ids = prompt_ids(n)
        t0 = time.perf_counter()
        self.model.forward(ids)
        rate = n / (time.perf_counter() - t0)
        # torch's worker threads spin a while after a forward; the server's
        # next request should not meet them.
        time.sleep(0.3)
        return rate


def cpu_name():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown"


def main():
    global SYSTEM_TOKENS, PREFILL_LENGTHS, RUNS
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_llama_bench", help="model weights, shared with llama_bench.py")
    ap.add_argument("--serve", default="/tmp/vnxp_kv_bench", help="served model folders")
    ap.add_argument("--no-amx", action="store_true")
    ap.add_argument("--no-torch", action="store_true")
    ap.add_argument("--models", default="bf16,q4")
    ap.add_argument("--system-tokens", type=int, default=SYSTEM_TOKENS, help="smaller for a quick trial")
    ap.add_argument("--lengths", default=",".join(map(str, PREFILL_LENGTHS)), help="prefill lengths")
    ap.add_argument("--runs", type=int, default=RUNS, help="timed prefills per length, each side (the median counts)")
    args = ap.parse_args()
    SYSTEM_TOKENS = args.system_tokens
    RUNS = max(1, args.runs)
    PREFILL_LENGTHS = tuple(int(x) for x in args.lengths.split(","))
    if args.no_amx:
        os.environ["ONEDNN_MAX_CPU_ISA"] = "AVX512_CORE_BF16"
    import torch
    torch.set_num_threads(os.cpu_count())
    from llama_bench import make_models
    bf_dir, q_dir = make_models(args.work, 16)
    env = {"VNXM_ARRAY_AMX": "0"} if args.no_amx else {}
    with open("/proc/loadavg") as f:
        load = f.read().split()[:3]
    print(f"CPU: {cpu_name()}; AMX {'off' if args.no_amx else 'on where present'}; load {' '.join(load)}",
          flush=True)
    rows = []
    folders = {}
    for label, src in (("bfloat16", bf_dir), ("4-bit g64", q_dir)):
        if ("bf16" if label == "bfloat16" else "q4") not in args.models.split(","):
            continue
        cfg = json.load(open(os.path.join(src, "config.json")))
        os.makedirs(args.serve, exist_ok=True)
        folder = serving_folder(args.serve, src, cfg)
        folders[label] = folder
        ref = None if args.no_torch else TorchReference(src, PREFILL_LENGTHS)
        ours = server_side(args.server, folder, env, ref)
        del ref
        theirs = None if args.no_torch else {n: ours["prefill"][n]["torch_tok_s"] for n in PREFILL_LENGTHS}
        print(json.dumps({"model": label, "server": ours, "torch_prefill_tok_s": theirs}), flush=True)
        rows.append((label, ours, theirs))
    pairs = None
    if len(folders) == 2:
        pairs = paired_prefill(args.server, folders, env)
        print(json.dumps({"paired_prefill_tok_s": pairs}), flush=True)
    print()
    for label, ours, theirs in rows:
        print(f"{label}: cold TTFT {ours['cold_ttft_s']:.2f} s ({ours['cold_prompt_tokens']} tokens); next turn "
              f"{ours['next_ttft_s']:.3f} s = {100 * ours['next_ttft_fraction']:.1f} % of cold "
              f"(skipped {ours['next_cache']['prefill_tokens_skipped']} of {ours['next_prompt_tokens']})")
        for n in PREFILL_LENGTHS:
            p = ours["prefill"][n]
            t = theirs[n] if theirs else None
            ratio = f" = {p['tok_s'] / t:.2f}x torch ({t:.1f})" if t else ""
            print(f"  prefill {n:>5}: {p['tok_s']:.1f} tok/s{ratio}")
        print(f"  decode {ours['decode_long']['tok_s']:.2f} tok/s at {ours['decode_long']['context']} tokens vs "
              f"{ours['decode_short']['tok_s']:.2f} at {ours['decode_short']['context']} "
              f"= {100 * ours['decode_ratio']:.0f} %")
    if pairs:
        print("4-bit against bfloat16, prefills taken in turns: " + "; ".join(
            f"{n}: {p['4-bit g64']['tok_s']:.1f} vs {p['bfloat16']['tok_s']:.1f} tok/s = "
            f"{p['4-bit g64']['tok_s'] / p['bfloat16']['tok_s']:.2f}" for n, p in pairs.items()))


if __name__ == "__main__":
    main()
