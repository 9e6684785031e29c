#!/usr/bin/python3
"""Concurrent streams shaped like an agent's subagents: batched against serial decoding.

Runs varnix-server on the 1B-shaped 4-bit Llama model of bench/llama_bench.py
(random weights, affine 4-bit, group 64), or with --family hybrid on the
1B-shaped 4-bit hybrid model of bench/hybrid_bench.py (gated delta-net and
full-attention layers), with a byte-level tokenizer, twice in
one run: one server batching up to 16 rows (VNXM_MAX_BATCH=16, VNXM_KV_REUSE=1)
and one decoding serially (VNXM_NO_BATCH=1, VNXM_KV_REUSE=1). For N = 1, 4, 8
and 16 concurrent streamed requests, each with a shared system prompt of about
2,000 tokens (the same text for all, as subagents share their tool schemas),
a task of its own (about 60 tokens) and 128 new tokens, it reports:

- the aggregate decode rate while every row is decoding: the tokens the
  streams received (counted through their log-probability entries) between
  the moment the last stream got its first token and the moment the first
  stream ended, over that time (batched only; serial streams never overlap,
  so the serial server's own decode lines give its aggregate rate);
- the throughput over the whole wave (N x 128 tokens over the wall time from
  sending the requests to the last answer), both servers;
- how many prompt tokens each request skipped through the shared head.

Beside them, on the serial server: the single-request decode rate (128
tokens) and the 512-token prefill rate (a fresh prompt), both from the
server's own log lines. The targets: batched aggregate decode at N rows
>= 0.7 x min(N x single-request rate, prefill rate), and >= 2x serial at
N = 4. Every figure is the median of --runs waves; the CPU is named.

  bench/batch_bench.py --server BUILD/bin/varnix-server [--family llama|hybrid] [--work DIR]
                       [--serve DIR] [--ns 1,4,8,16] [--runs 3] [--new 128] [--system-tokens 2000]

The weights are made once in --work (shared with llama_bench.py and
kv_turn_bench.py, or with hybrid_bench.py) and served from --serve.
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from kv_turn_bench import Server, cpu_name, serving_folder, text_of  # noqa: E402

# The model's end-of-sequence ids, kept from ending answers early (set from
# the served model's configuration).
NO_EOS = {}


def stream(port, messages, max_tokens, out):
    """One streamed request: fills out with (time, tokens) per chunk, usage and the end time; a
    request that fails leaves its error in out["error"] and what it received."""
    out["marks"], out["usage"] = [], None
    try:
        stream_once(port, messages, max_tokens, out)
    except Exception as e:  # noqa: BLE001 - reported with the figures
        out["error"] = repr(e)
    out["end"] = time.perf_counter()


def stream_once(port, messages, max_tokens, out):
    body = json.dumps({"messages": messages, "max_tokens": max_tokens, "temperature": 0, "stream": True,
                       "logprobs": True, "logit_bias": NO_EOS, "stream_options": {"include_usage": True}})
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=3600)
    c.request("POST", "/v1/chat/completions", body=body, headers={"Content-Type": "application/json"})
    r = c.getresponse()
    buf, marks, usage = b"", [], None
    while True:
        chunk = r.read1(65536)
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
                n = len((ch.get("logprobs") or {}).get("content") or [])
                if n:
                    marks.append((time.perf_counter(), n))
                if ch.get("finish_reason") == "error":
                    out["error"] = "finish reason error"
            out["marks"], out["usage"] = marks, usage
    c.close()


def wave(server, system, n, new, tag):
    """N streams at once; returns the wave's figures."""
    outs = [dict() for _ in range(n)]
    threads = []
    t0 = time.perf_counter()
    for i in range(n):
        msgs = [{"role": "system", "content": system},
                {"role": "user", "content": f"Task {tag}.{i}: " + text_of(60, 1000 + 17 * i + tag)}]
        threads.append(threading.Thread(target=stream, args=(server.port, msgs, new, outs[i])))
        threads[-1].start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    tokens = sum(sum(k for _, k in o["marks"]) for o in outs)
    errors = [o["error"] for o in outs if "error" in o]
    window = None
    if all(o["marks"] for o in outs):
        first = max(o["marks"][0][0] for o in outs)
        last = min(o["marks"][-1][0] for o in outs)
    else:
        first = last = 0
    if last > first:
        got = sum(k for o in outs for t, k in o["marks"] if first < t <= last)
        window = got / (last - first)
    skipped = [((o["usage"] or {}).get("cache") or {}).get("prefill_tokens_skipped") for o in outs]
    return {"errors": errors, "tokens": tokens, "wall_s": wall, "throughput": tokens / wall, "decode_all_rows": window,
            "skipped": skipped, "prompt_tokens": [(o["usage"] or {}).get("prompt_tokens") for o in outs]}


def rates(log, kind):
    return [float(m) for m in re.findall(r"\[varnix\] " + kind + r":\s+\d+ tok in [0-9.]+s = ([0-9.]+) tok/s", log)]


def single_rates(server, new, runs):
    """The serial server's own decode (one request, `new` tokens) and 512-token prefill rates."""
    dec, pre = [], []
    for r in range(runs):
        before = len(server.log())
        out = {}
        stream(server.port, [{"role": "user", "content": f"fresh {r} {time.time()} " + text_of(470, 50 + r)}],
               new, out)
        time.sleep(0.2)
        log = server.log()[before:]
        pre += rates(log, "prefill")[-1:]
        dec += rates(log, "decode")[-1:]
    return statistics.median(dec), statistics.median(pre)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--family", choices=("llama", "hybrid"), default="llama")
    ap.add_argument("--work", help="model weights, shared with llama_bench.py (default /tmp/vnxp_llama_bench) "
                    "or hybrid_bench.py (default /tmp/vnxp_hybrid_bench)")
    ap.add_argument("--serve", default="/tmp/vnxp_batch_bench", help="served model folder")
    ap.add_argument("--ns", default="1,4,8,16")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--new", type=int, default=128)
    ap.add_argument("--system-tokens", type=int, default=2000)
    ap.add_argument("--layers", type=int, default=16)
    args = ap.parse_args()
    if args.family == "hybrid":
        work = args.work or "/tmp/vnxp_hybrid_bench"
        q_dir = os.path.join(work, "hybrid_1b_q4")
        if not os.path.exists(os.path.join(q_dir, "model.safetensors")):
            subprocess.run(["/usr/bin/python3", os.path.join(HERE, "..", "tests", "fixtures", "make_hybrid.py"),
                            "--large", work], check=True)
    else:
        from llama_bench import make_models
        _, q_dir = make_models(args.work or "/tmp/vnxp_llama_bench", args.layers)
    cfg = json.load(open(os.path.join(q_dir, "config.json")))
    text_cfg = dict(cfg.get("text_config", cfg))
    text_cfg.setdefault("eos_token_id", cfg.get("eos_token_id"))
    eos = text_cfg["eos_token_id"]
    NO_EOS.update({str(i): -100 for i in (eos if isinstance(eos, list) else [eos])})
    os.makedirs(args.serve, exist_ok=True)
    folder = serving_folder(args.serve, q_dir, text_cfg)
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"CPU: {cpu_name()}; {os.cpu_count()} threads; load {load}", flush=True)

    system = "You are a subagent. Tools: " + text_of(args.system_tokens - 30, 7)
    ns = [int(x) for x in args.ns.split(",")]
    batched = Server(args.server, folder, {"VNXM_MAX_BATCH": "16", "VNXM_KV_REUSE": "1"})
    serial = Server(args.server, folder, {"VNXM_NO_BATCH": "1", "VNXM_KV_REUSE": "1"})
    results = {}
    try:
        for s in (batched, serial):
            # Warm the kernels, then prefill the shared head once.
            out = {}
            stream(s.port, [{"role": "user", "content": "hi"}], 2, out)
            stream(s.port, [{"role": "system", "content": system}, {"role": "user", "content": "warm"}], 1, out)
        single, prefill = single_rates(serial, args.new, args.runs)
        print(json.dumps({"single_decode_tok_s": single, "prefill_512_tok_s": prefill}), flush=True)
        for n in ns:
            row = {}
            for label, s in (("batched", batched), ("serial", serial)):
                waves = []
                for r in range(args.runs):
                    before = len(s.log())
                    w = wave(s, system, n, args.new, 100 * n + r)
                    time.sleep(0.2)
                    log = s.log()[before:]
                    w["server_decode"] = rates(log, "decode")
                    if w["errors"]:
                        print(json.dumps({"n": n, "server": label, "errors": w["errors"], "server_log": [
                            line for line in log.splitlines() if "error" in line or "FAILED" in line][-10:]}),
                            flush=True)
                    waves.append(w)
                row[label] = {
                    "throughput": statistics.median(w["throughput"] for w in waves),
                    "decode_all_rows": statistics.median(w["decode_all_rows"] or 0 for w in waves),
                    "server_decode_median": statistics.median(x for w in waves for x in w["server_decode"])
                    if any(w["server_decode"] for w in waves) else None,
                    "skipped": waves[-1]["skipped"],
                    "prompt_tokens": waves[-1]["prompt_tokens"],
                }
            results[n] = row
            print(json.dumps({"n": n, **row}), flush=True)
        shared = "shared forward" in batched.log()
    finally:
        batched.stop()
        serial.stop()

    print()
    print(f"single-request decode {single:.2f} tok/s, 512-token prefill {prefill:.1f} tok/s; "
          f"rows shared steps: {'yes' if shared else 'NO'}")
    for n, row in results.items():
        b, s = row["batched"], row["serial"]
        # Serial streams run one at a time: their aggregate decode is the
        # server's own per-request decode rate.
        serial_decode = s["server_decode_median"] or single
        agg = b["decode_all_rows"] if n > 1 else (b["decode_all_rows"] or b["throughput"])
        target = 0.7 * min(n * single, prefill)
        print(f"N={n:>2}: batched decode {agg:.1f} tok/s (target {target:.1f}: "
              f"{'met' if agg >= target else 'MISSED'}), serial {serial_decode:.1f} tok/s = "
              f"{agg / serial_decode:.2f}x; whole wave {b['throughput']:.1f} vs {s['throughput']:.1f} tok/s = "
              f"{b['throughput'] / s['throughput']:.2f}x; skipped per request {b['skipped']}")


if __name__ == "__main__":
    main()
