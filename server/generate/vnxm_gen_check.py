#!/usr/bin/python3
"""End-to-end check of vnxm-gen on tiny model folders.

Usage: vnxm_gen_check.py VNXM_GEN MAKE_FIXTURES_PY

Builds the tiny model folders of a fixture generator (make_llama.py,
make_hybrid.py) with their torch reference, through cached.py beside it, then runs
vnxm-gen on each reference prompt: greedy ids must equal the reference's
(up to an end-of-sequence id, which generation never emits), and the
prefill line must count the prompt. Also checks a zero token limit, a
folder without tokenizer.json, an id past the vocabulary and a malformed
option.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile


def run(gen, *args):
    return subprocess.run([gen, *args], capture_output=True, text=True, errors="replace", timeout=300)


def eos_ids(folder):
    with open(os.path.join(folder, "config.json")) as f:
        eos = json.load(f).get("eos_token_id")
    if eos is None:
        return set()
    return set(eos) if isinstance(eos, list) else {eos}


def main():
    gen, make_llama = sys.argv[1], sys.argv[2]
    failures = []
    passed = 0
    with tempfile.TemporaryDirectory() as root:
        fixtures, script = os.path.split(make_llama)
        subprocess.run([sys.executable, os.path.join(fixtures, "cached.py"), script, root], check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "index.json")) as f:
            folders = json.load(f)["folders"]
        for name in folders:
            folder = os.path.join(root, name)
            with open(os.path.join(folder, "reference.json")) as f:
                ref = json.load(f)
            want = []
            for t in ref["greedy"]:
                if t in eos_ids(folder):
                    break
                want.append(t)
            p = run(gen, "--model", folder, "--ids", ",".join(map(str, ref["prompt"])),
                    "--max-tokens", str(len(ref["greedy"])), "--temperature", "0")
            got = [int(t) for t in p.stdout.strip().split(",") if t]
            prefill = f"[varnix] prefill: {len(ref['prompt'])} tok in "
            if p.returncode != 0 or got != want or prefill not in p.stderr:
                failures.append(f"{name}: rc={p.returncode} want={want} got={got} stderr={p.stderr!r}")
            else:
                passed += 1

        first = os.path.join(root, folders[0])
        p = run(gen, "--model", first, "--ids", "5,9,2", "--max-tokens", "0", "--temperature", "0")
        if p.returncode != 0 or p.stdout != "\n" or "[varnix] prefill: 3 tok in " not in p.stderr \
                or "decode:" in p.stderr:
            failures.append(f"zero token limit: rc={p.returncode} stdout={p.stdout!r} stderr={p.stderr!r}")
        else:
            passed += 1
        # Ids need no tokenizer.json; ids past the vocabulary are refused.
        bare = os.path.join(root, "no_tokenizer")
        shutil.copytree(first, bare)
        os.remove(os.path.join(bare, "tokenizer.json"))
        p = run(gen, "--model", bare, "--ids", "5,9,2", "--max-tokens", "3", "--temperature", "0")
        if p.returncode != 0 or len(p.stdout.strip().split(",")) != 3:
            failures.append(f"no tokenizer: rc={p.returncode} stdout={p.stdout!r} stderr={p.stderr!r}")
        else:
            passed += 1
        p = run(gen, "--model", bare, "--ids", "5,258", "--max-tokens", "1")
        if p.returncode != 1 or "--ids: id 258 is outside the model's vocabulary of 258 ids" not in p.stderr:
            failures.append(f"id past the vocabulary: rc={p.returncode} stderr={p.stderr!r}")
        else:
            passed += 1
        p = run(gen, "--model", first, "--ids", "5,x")
        if p.returncode != 2 or "--ids: not an integer: 'x'" not in p.stderr:
            failures.append(f"bad ids: rc={p.returncode} stderr={p.stderr!r}")
        else:
            passed += 1

    for f in failures:
        print("FAIL", f)
    print(f"{passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
