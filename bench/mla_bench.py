#!/usr/bin/python3
"""DeepSeek-V2 decode speed at a long context against a short one.

Makes, once, the DeepSeek-V2-shaped folder of
tests/fixtures/make_deepseek_v2.py --large (hidden 2048; DeepSeek-V2-Lite's
latent attention: 16 heads, a 512-wide latent, 128 + 64 query and key
values per head, 128 value values, direct queries, YaRN factor 40; four
layers, the first dense (intermediate 10944), the others routing 6 of 64
experts of width 1408 plus one shared expert; every matrix 4-bit affine in
groups of 32, scales, biases, norms and router in bfloat16, so activations
and the latent cache are bfloat16; byte-level vocabulary; random weights) and runs the
llama_bench binary's context mode on it: per run each context is prefilled
from an empty cache in chunks of 512 tokens, then one untimed token and
`--decode` timed single-token steps, which take the absorbed attention form
(VNXM_MLA_ABSORB=1). Printed: the CPU, decode tokens/s at each context
(medians over the runs) and the long context's rate as a fraction of the
short one's, set per run. The target is at least 70 % at 8,192 tokens
against 512.

  bench/mla_bench.py --binary BUILD/bin/llama_bench [--work DIR] [--runs 3]
                     [--decode 16] [--contexts 512,8192]

The folder is kept in --work (default /tmp/vnxp_mla_bench) for later runs.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE = os.path.join(HERE, "..", "tests", "fixtures", "make_deepseek_v2.py")
FOLDER = "deepseek_v2_lite_shaped"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_mla_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--decode", type=int, default=16)
    ap.add_argument("--contexts", default="512,8192")
    args = ap.parse_args()

    folder = os.path.join(args.work, FOLDER)
    if not os.path.exists(os.path.join(folder, "model.safetensors")):
        print(f"writing {folder} ...", file=sys.stderr)
        subprocess.run(["/usr/bin/python3", MAKE, "--large", args.work], check=True)
    env = dict(os.environ, VNXM_MLA_ABSORB="1")
    out = subprocess.run([args.binary, "--model", folder, "--contexts", args.contexts, "--decode", str(args.decode),
                          "--runs", str(args.runs)], check=True, capture_output=True, text=True, env=env)
    r = json.loads(out.stdout)
    print(f"CPU: {r['cpu']} ({r['cpu_features']})")
    print(f"model: {FOLDER}, absorbed decode ({r['decode_tokens']} tokens per context and run)")
    for n, tps, ratio in zip(r["contexts"], r["decode_tok_s"], r["ratio_to_first"]):
        print(f"context {n:>6}: {tps:8.2f} tok/s = {100 * ratio:5.1f}% of context {r['contexts'][0]}")
    print("target: the last context at least 70% of the first")
    print("runs: " + json.dumps(r["runs"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
