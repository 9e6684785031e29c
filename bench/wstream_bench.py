#!/usr/bin/python3
"""Weight streaming: prefill from a split folder beside the resident prefill.

Uses the 1B-shaped Llama of bench/llama_bench.py in bfloat16 (random
weights, hidden 2048, 16 layers, tied embeddings), writes its split folder
and its int8 and nf4 .qz shards with vnxm-tool, and runs one varnix-server
(VNXM_STREAM_PROFILE=1, so each streamed prefill logs its per-group table).
For a fresh prompt of --tokens tokens (2,048 by default; a distinct leading
text each time, so no cached prefix is reused) and one answer token it
reports, as the median of --runs prompts each:

- the resident prefill rate (no "weight_stream" member);
- the streamed prefill rate with {"mode":"on"} (ssd tier), with prefetch,
  and with the ram tier, each as a fraction of the resident prompt run just
  before it (the median of those pairs; target: prefetch >= 0.70). The ram
  tier's cache belongs to its request and starts empty, and a prompt is one
  pass over the layers, so over HTTP this is the tier's cold pass;
- with --llama-bench, the ram tier warm: llama_bench --ram-tier 1 prefills
  the same number of tokens resident, then twice through one request stage
  with the ram tier (a cold pass that fills its cache and a warm one that
  reads every group from it), each run's warm pass over its resident one
  (target >= 0.90);
- the peak resident size during a streamed prefill over the resident size
  just before it, beside the bound: embedding + head + two layer groups,
  plus 20 % (the embedding is the head here, tied);
- the .qz shards: bytes read per prefill (the group files) and prefill rate
  beside the plain shards.

The split's files are read once before timing, so they sit in the page
cache as the issue's figures assume. The CPU is named with the figures.

  bench/wstream_bench.py --server BUILD/bin/varnix-server --tool BUILD/bin/vnxm-tool
                         [--llama-bench BUILD/bin/llama_bench]
                         [--work DIR] [--tokens 2048] [--runs 3] [--layers 16]
"""

import argparse
import http.client
import json
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from kv_turn_bench import Server, cpu_name, last_rate, serving_folder, text_of  # noqa: E402
from llama_bench import make_models  # noqa: E402


def rss_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def ask(server, n, tag, weight_stream):
    """One fresh prompt of about n tokens, one answer token: (prefill tok/s, the log of this request, rss before)."""
    body = {"messages": [{"role": "user", "content": f"{tag}:{time.time()} " + text_of(n - 40, 7)}],
            "max_tokens": 1, "temperature": 0}
    if weight_stream is not None:
        body["weight_stream"] = weight_stream
    before_log = len(server.log())
    before_rss = rss_of(server.proc.pid)
    c = http.client.HTTPConnection("127.0.0.1", server.port, timeout=3600)
    try:
        c.request("POST", "/v1/chat/completions", body=json.dumps(body), headers={"Content-Type": "application/json"})
        r = c.getresponse()
        status, reply = r.status, r.read().decode()
    except http.client.RemoteDisconnected:
        # The server's connection watch may close a connection whose request
        # it is still computing (a long prefill); the prefill goes on and is
        # logged, so its figures are taken from the log.
        status, reply = 200, ""
        print(f"note: connection closed before the answer ({tag}); figures from the server's log", file=sys.stderr)
        for _ in range(36000):
            if server.proc.poll() is not None:
                raise SystemExit("server exited:\n" + server.log()[-4000:])
            tail = server.log()[before_log:]
            if last_rate(tail, "prefill") and "STAT cache" in tail:
                break
            time.sleep(0.1)
    finally:
        c.close()
    if status != 200:
        raise SystemExit(f"request failed ({status}): {reply}")
    time.sleep(0.2)
    log = server.log()[before_log:]
    rate = last_rate(log, "prefill")
    return rate[2], log, before_rss


def peak_rss_mib(log):
    m = re.findall(r"peak RSS: ([0-9.]+) MiB", log)
    return float(m[-1]) if m else None


def group_sizes(split, suffix):
    out = {}
    for name in os.listdir(split):
        if name.endswith(suffix):
            out[name[: -len(suffix)]] = os.path.getsize(os.path.join(split, name))
    return out


def warm(split):
    for name in os.listdir(split):
        with open(os.path.join(split, name), "rb") as f:
            while f.read(1 << 24):
                pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_llama_bench")
    ap.add_argument("--tokens", type=int, default=2048)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--layers", type=int, default=16)
    ap.add_argument("--modes", default="",
                    help="comma-separated subset of the paths (resident always runs), e.g. 'ssd prefetch,ram'")
    ap.add_argument("--log", default="", help="copy the server's log to this file")
    ap.add_argument("--llama-bench", default="", help="llama_bench binary: also measure the ram tier warm")
    args = ap.parse_args()

    bf_dir, _ = make_models(args.work, args.layers)
    with open(os.path.join(bf_dir, "config.json")) as f:
        cfg = json.load(f)
    serve_root = os.path.join(args.work, "wstream_serve")
    os.makedirs(serve_root, exist_ok=True)
    folder = serving_folder(serve_root, bf_dir, cfg)
    env = {"VNXM_SPLIT_DIR": os.path.join(args.work, "wstream_splits"), "VNXM_STREAM_PROFILE": "1",
           "VNXM_ARCH_PACKS_DIR": ""}
    tool_env = dict(os.environ, **env)
    done = subprocess.run([args.tool, "split", folder], env=tool_env, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    split = done.stdout.strip().splitlines()[-1]
    for fmt in ("int8", "nf4"):
        done = subprocess.run([args.tool, "compress", folder, "--format", fmt], env=tool_env, capture_output=True,
                              text=True)
        if done.returncode != 0:
            raise SystemExit(done.stderr)
    warm(split)

    plain = group_sizes(split, ".safetensors")
    layer = max(v for k, v in plain.items() if k.startswith("layer."))
    bound = 1.2 * (plain["embed"] + plain.get("head", 0) + 2 * layer)

    modes = [("resident", None), ("ssd", {"mode": "on"}), ("ssd prefetch", {"mode": "on", "prefetch": True}),
             ("ram", {"mode": "on", "tier": "ram"}), ("int8 .qz", {"mode": "on", "compress": "int8"}),
             ("nf4 .qz", {"mode": "on", "compress": "nf4"})]
    if args.modes:
        wanted = {m.strip() for m in args.modes.split(",")}
        unknown = wanted - {label for label, _ in modes}
        if unknown:
            raise SystemExit(f"unknown paths: {sorted(unknown)}")
        modes = [(label, ws) for label, ws in modes if label == "resident" or label in wanted]
    s = Server(args.server, folder, env)
    results = {}
    load_before = os.getloadavg()
    try:
        ask(s, 64, "warm", None)
        for label, ws in modes:
            ask(s, 256, "warm-" + label, ws)  # first touch of this path
        # Each streamed prompt follows a resident one and is reported as a
        # fraction of it: the machine's load changes within a round, a pair
        # shares it.
        for r in range(args.runs):
            for label, ws in modes:
                if ws is None:
                    continue
                ref, _, _ = ask(s, args.tokens, f"resident.{label}.{r}", None)
                rate, log, before = ask(s, args.tokens, f"{label}.{r}", ws)
                results.setdefault("resident", {"rates": [], "ratios": [], "peak_over_base_mib": []})["rates"].append(ref)
                entry = results.setdefault(label, {"rates": [], "ratios": [], "peak_over_base_mib": []})
                entry["rates"].append(rate)
                entry["ratios"].append(rate / ref)
                peak = peak_rss_mib(log)
                if peak is not None:
                    entry["peak_over_base_mib"].append(peak - before / 2**20)
    finally:
        if args.log:
            with open(args.log, "w") as f:
                f.write(s.log())
        s.stop()

    warm_tier = None
    if args.llama_bench:
        # Its own process, after the server has stopped: the figures are
        # rates within one process, each warm pass against its resident one.
        quiet = {k: v for k, v in tool_env.items() if k != "VNXM_STREAM_PROFILE"}
        done = subprocess.run([args.llama_bench, "--model", folder, "--ram-tier", "1", "--prompt", str(args.tokens),
                               "--runs", str(args.runs)], env=quiet, capture_output=True, text=True)
        if done.returncode != 0:
            raise SystemExit("llama_bench failed: " + done.stderr[-2000:])
        warm_tier = json.loads(done.stdout.strip().splitlines()[-1])

    resident = statistics.median(results["resident"]["rates"])
    print(f"CPU: {cpu_name()}, {os.cpu_count()} logical CPUs; load average (1 min) "
          f"{load_before[0]:.1f} before, {os.getloadavg()[0]:.1f} after")
    print(f"model: {folder} ({args.layers} layers, bfloat16), prompt {args.tokens} tokens, {args.runs} runs")
    print(f"split: {split}")
    print("x resident: median over the runs of each prompt's rate over the resident prompt just before it")
    print(f"  {'path':<14} {'prefill tok/s':>13} {'x resident':>10} {'peak-base MiB':>14} {'bytes read':>12}")
    sizes = {"ssd": plain, "ssd prefetch": plain, "ram": plain, "int8 .qz": group_sizes(split, ".int8.qz"),
             "nf4 .qz": group_sizes(split, ".nf4.qz")}
    for label, _ in modes:
        e = results[label]
        rate = statistics.median(e["rates"])
        ratio = statistics.median(e["ratios"]) if e["ratios"] else 1.0
        peak = f"{statistics.median(e['peak_over_base_mib']):.0f}" if e["peak_over_base_mib"] else "-"
        read = sum(v for k, v in sizes[label].items() if k != "other") if label in sizes else 0
        print(f"  {label:<14} {rate:>13.1f} {ratio:>10.2f} {peak:>14} {read / 2**20:>10.0f} MiB")
    if warm_tier:
        print(f"  {'ram warm':<14} {warm_tier['ram_warm_tok_s']:>13.1f} {warm_tier['warm_ratio']:>10.2f} "
              f"{'-':>14} {0:>10.0f} MiB   (llama_bench: resident {warm_tier['resident_tok_s']:.1f} tok/s, "
              f"cold pass {warm_tier['cold_ratio']:.2f} x, warm runs {warm_tier['runs']['warm_ratio']})")
    print(f"memory bound (embedding + head + two layer groups, +20 %): {bound / 2**20:.0f} MiB")
    print("targets: ssd prefetch >= 0.70 x resident, ram tier warm >= 0.90 x resident, peak-base <= bound")
    print(json.dumps({"cpu": cpu_name(), "resident_tok_s": resident, "bound_mib": bound / 2**20,
                      "results": results, "ram_warm": warm_tier}))


if __name__ == "__main__":
    main()
