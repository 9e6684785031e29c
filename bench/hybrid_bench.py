#!/usr/bin/python3
"""Hybrid-family decode speed against the weight-bandwidth bound.

Makes, once, the 1B-shaped hybrid folder of tests/fixtures/make_hybrid.py
--large (hidden 2048; 24 layers, three gated delta-rule layers then one
gated full-attention layer, six times; 16 key and 16 value heads of 128 in
the delta-rule layers, 8 query and 2 key/value heads of 256 in the full
ones; intermediate 4096; 4-bit affine weights in groups of 64 with bfloat16
scales and biases; tied embedding; byte-level vocabulary; random weights)
and runs the llama_bench binary on it, which works on any registered
family: per run a read-bandwidth probe over all cores, a 512-token prefill
from an empty cache and 64 single-request decode steps. Printed: the CPU,
prefill tokens/s, decode tokens/s, and decode as a fraction of the
weight-bandwidth bound (weight bytes a decode step reads / the run's
probe), medians over the runs. The target is at least 70 % of the bound.

  bench/hybrid_bench.py --binary BUILD/bin/llama_bench [--work DIR] [--runs 3]
                        [--blocked]

--blocked runs the time-tiled recurrence kernel (VNXM_GDN_BLOCKED=1). The
folder is kept in --work (default /tmp/vnxp_hybrid_bench) for later runs.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE = os.path.join(HERE, "..", "tests", "fixtures", "make_hybrid.py")
FOLDER = "hybrid_1b_q4"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--binary", required=True)
    ap.add_argument("--work", default="/tmp/vnxp_hybrid_bench")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--blocked", action="store_true")
    args = ap.parse_args()

    folder = os.path.join(args.work, FOLDER)
    if not os.path.exists(os.path.join(folder, "model.safetensors")):
        print(f"writing {folder} ...", file=sys.stderr)
        subprocess.run(["/usr/bin/python3", MAKE, "--large", args.work], check=True)
    env = dict(os.environ)
    if args.blocked:
        env["VNXM_GDN_BLOCKED"] = "1"
    out = subprocess.run([args.binary, "--model", folder, "--prompt", "512", "--decode", "64", "--runs",
                          str(args.runs)], check=True, capture_output=True, text=True, env=env)
    r = json.loads(out.stdout)
    print(f"CPU: {r['cpu']} ({r['threads']} threads; {r['cpu_features']})")
    print(f"model: {FOLDER}, {r['step_bytes'] / 1e6:.0f} MB of weights read per decode step"
          f"{' (time-tiled recurrence)' if args.blocked else ''}")
    print(f"read bandwidth probe (median of the runs): {r['bandwidth_gb_s']:.1f} GB/s"
          f" -> bound {r['bandwidth_gb_s'] * 1e9 / r['step_bytes']:.1f} tok/s")
    print(f"prefill ({r['prefill_tokens']} tokens): {r['prefill_tok_s']:.1f} tok/s")
    print(f"decode ({r['decode_tokens']} tokens, single request): {r['decode_tok_s']:.2f} tok/s"
          f" = {100 * r['bandwidth_fraction']:.1f}% of the weight-bandwidth bound (target 70%)")
    print("runs: " + json.dumps(r["runs"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
