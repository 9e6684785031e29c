#!/usr/bin/python3
"""Qwen3-MoE decode speed: resident against the bound of the bytes a token
reads, and streamed experts against resident.

Makes, once, the Qwen3-MoE folder of tests/fixtures/make_qwen3_moe.py
--large (about 4 GB in 4-bit: hidden 2048, 16 layers, 16 query and 4
key/value heads of 128, 64 experts of intermediate 1024 with 8 routed per
token, groups of 64 with bfloat16 scales and biases, vocabulary 32000,
random weights) and runs the llama_bench binary on it in alternating rounds:
with the experts resident, then with VNXM_MOE_STREAM=1 and a cache of a
quarter of the experts per layer (VNXM_MOE_ECAP=16). Each run: a
read-bandwidth probe over all cores, a prompt prefill from an empty cache
and single-request decode steps; each process makes two runs and the second
counts (llama_bench's own warm-up pages the weights in, and the first run
finishes filling the expert cache and the heap its copies live in). Each round sets resident decode
against its own probe and streamed decode against the resident run beside
it, so a host whose load drifts between rounds shifts both alike; printed
are the medians over the rounds and every round's figures.

The bound counts the weight bytes one decode token actually reads: every
tensor except the embedding table (read one row at a time) and the expert
stacks, plus, per layer, the 8 routed experts' share (8/64) of that layer's
stacks. Printed: the CPU, the bound, resident decode as a fraction of it
(target at least 60 %), streamed decode as a fraction of resident (target
at least 50 %), and each run's peak resident memory (anonymous memory and
mapped file pages apart).

  bench/moe_bench.py --binary BUILD/bin/llama_bench [--work DIR] [--runs 3]
                     [--prompt 128] [--decode 32]

--runs is the number of rounds (one resident and one streamed process each).

The folder is kept in --work (default /tmp/vnxp_moe_bench) for later runs.
"""

import argparse
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE = os.path.join(HERE, "..", "tests", "fixtures", "make_qwen3_moe.py")
FOLDER = "qwen3moe_4gb_q4"


def header_of(path):
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        return json.loads(f.read(n))


def step_bytes(folder):
    """Bytes one decode token reads: dense tensors plus the routed share of each layer's expert stacks."""
    cfg = json.load(open(os.path.join(folder, "config.json")))
    share = cfg["num_experts_per_tok"] / cfg["num_experts"]
    dense = experts = 0
    for name, t in header_of(os.path.join(folder, "model.safetensors")).items():
        if name == "__metadata__" or name.startswith("model.embed_tokens."):
            continue
        n = t["data_offsets"][1] - t["data_offsets"][0]
        if ".mlp.switch_mlp." in name:
            experts += n
        else:
            dense += n
    return dense + share * experts, dense, experts, cfg


def peak_watch(proc, out):
    """Polls the process's memory figures until it exits: peak RSS and the largest anonymous and file parts."""
    path = f"/proc/{proc.pid}/status"
    while proc.poll() is None:
        try:
            with open(path) as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            for key in ("VmHWM", "RssAnon", "RssFile"):
                kb = int(fields.get(key, "0 kB").split()[0])
                out[key] = max(out.get(key, 0), kb)
        except (OSError, ValueError):
            pass
        time.sleep(0.1)


def run(binary, folder, args, env_extra):
    env = dict(os.environ)
    env.update(env_extra)
    proc = subprocess.Popen([binary, "--model", folder, "--prompt", str(args.prompt), "--decode", str(args.decode),
                             "--runs", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    mem = {}
    watcher = threading.Thread(target=peak_watch, args=(proc, mem))
    watcher.start()
    out, err = proc.communicate()
    watcher.join()
    if proc.returncode != 0:
        raise SystemExit(f"llama_bench failed ({proc.returncode}): {err}")
    result = json.loads(out.strip().splitlines()[-1])
    # The second run's figures: the first may still be filling the expert
    # cache and growing the heap its experts are copied into.
    last = {key: values[-1] for key, values in result["runs"].items()}
    return dict(result, **last), mem


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_moe_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--prompt", type=int, default=128)
    ap.add_argument("--decode", type=int, default=32)
    args = ap.parse_args()

    folder = os.path.join(args.work, FOLDER)
    if not os.path.exists(os.path.join(folder, "config.json")):
        print(f"writing {folder} ...", file=sys.stderr)
        subprocess.run(["/usr/bin/python3", MAKE, "--large", args.work], check=True)
    per_token, dense, experts, cfg = step_bytes(folder)
    cap = cfg["num_experts"] // 4

    stream_env = {"VNXM_MOE_STREAM": "1", "VNXM_MOE_ECAP": str(cap)}
    rounds = []
    mem_r, mem_s = {}, {}
    for _ in range(args.runs):
        resident, m = run(args.binary, folder, args, {})
        for key, kb in m.items():
            mem_r[key] = max(mem_r.get(key, 0), kb)
        streamed, m = run(args.binary, folder, args, stream_env)
        for key, kb in m.items():
            mem_s[key] = max(mem_s.get(key, 0), kb)
        bound = resident["bandwidth_gb_s"] * 1e9 / per_token
        rounds.append({"bw": resident["bandwidth_gb_s"], "bound": bound, "resident": resident["decode_tok_s"],
                       "streamed": streamed["decode_tok_s"], "of_bound": resident["decode_tok_s"] / bound,
                       "of_resident": streamed["decode_tok_s"] / resident["decode_tok_s"],
                       "prefill_r": resident["prefill_tok_s"], "prefill_s": streamed["prefill_tok_s"],
                       "cpu": resident})

    def med(key):
        return statistics.median(r[key] for r in rounds)

    first = rounds[0]["cpu"]
    print(f"CPU: {first['cpu']} ({first['threads']} threads; {first['cpu_features']}); load average "
          f"{os.getloadavg()[0]:.1f}")
    print(f"model: {FOLDER}, {(dense + experts) / 1e9:.2f} GB of weights ({experts / 1e9:.2f} GB in expert stacks); "
          f"a decode token reads {per_token / 1e6:.0f} MB ({cfg['num_experts_per_tok']} of {cfg['num_experts']} "
          f"experts per layer)")
    for n, r in enumerate(rounds):
        print(f"round {n + 1}: probe {r['bw']:.1f} GB/s -> bound {r['bound']:.1f} tok/s; resident decode "
              f"{r['resident']:.2f} tok/s = {100 * r['of_bound']:.1f}% of it; streamed {r['streamed']:.2f} tok/s = "
              f"{100 * r['of_resident']:.1f}% of resident")
    print(f"read bandwidth probe (median of the rounds): {med('bw'):.1f} GB/s -> bound {med('bound'):.1f} tok/s")
    print(f"resident: prefill ({args.prompt} tokens) {med('prefill_r'):.1f} tok/s, decode {med('resident'):.2f} tok/s; "
          f"median of the rounds' fractions of their bound {100 * med('of_bound'):.1f}% (target 60%)")
    print(f"streamed (cache of {cap} experts per layer): prefill {med('prefill_s'):.1f} tok/s, decode "
          f"{med('streamed'):.2f} tok/s; median of the rounds' fractions of resident {100 * med('of_resident'):.1f}% "
          f"(target 50%)")
    for what, m in (("resident", mem_r), ("streamed", mem_s)):
        print(f"peak memory, {what}: RSS {m.get('VmHWM', 0) / 1e6:.2f} GB (anonymous {m.get('RssAnon', 0) / 1e6:.2f} GB,"
              f" mapped file pages {m.get('RssFile', 0) / 1e6:.2f} GB)")


if __name__ == "__main__":
    main()
