#!/usr/bin/python3
"""Prompt look-up drafting in varnix-server: tokens/s of one greedy answer
that copies a stretch of its prompt, with drafting on and off
(`VNXM_NO_NGRAM`), measured in the same run; the two answers must be equal.

The model is Llama-shaped in bfloat16 (hidden 1024, 8 layers, 16 query and 4
key/value heads, MLP 2816): its attention and MLP weights are zeros, which
the products still compute, so a step costs what a real model of that shape
costs, while the embedding and the output head make the greedy answer follow
a fixed cycle of 36 letters and digits. The prompt holds the cycle twice, so
look-up proposes the answer's next tokens and nearly every draft is taken. A
third case asks with a misleading prompt (every six-letter window of the
cycle followed by a wrong letter), so every draft is rejected until the
draft governor switches look-up off: that case may cost at most 5 % against
plain decoding.

Reported per case (median over the rounds; the cases alternate): decode
tokens/s as the server logs it, the prefill rate, the drafts proposed and
accepted, tokens per target forward (answer tokens over forwards, a forward
being one plain step or one verification), and the CPU model.

    bench/ngram_bench.py [path/to/varnix-server] [--tokens N] [--rounds N]
"""
import argparse
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fixtures"))
import torch  # noqa: E402
from make_llama import byte_tokenizer, write_safetensors  # noqa: E402

CYCLE = b"abcdefghijklmnopqrstuvwxyz0123456789"
HIDDEN, LAYERS, HEADS, KV_HEADS, INTER = 1024, 8, 16, 4, 2816


def build_model(folder):
    tok = byte_tokenizer()
    vocab_size = max(tok["model"]["vocab"].values()) + 1
    for added in tok["added_tokens"]:
        vocab_size = max(vocab_size, added["id"] + 1)
    embed = torch.zeros(vocab_size, HIDDEN)
    head = torch.zeros(vocab_size, HIDDEN)
    # Tokens outside the cycle share dimension 0, which leads to its start.
    embed[:, 0] = 1.0
    head[CYCLE[0], 0] = 5.0
    for i, b in enumerate(CYCLE):
        embed[b, 0] = 0.0
        embed[b, i + 1] = 1.0
        head[CYCLE[(i + 1) % len(CYCLE)], i + 1] = 5.0
    bf = torch.bfloat16
    t = {"model.embed_tokens.weight": embed.to(bf), "lm_head.weight": head.to(bf),
         "model.norm.weight": torch.ones(HIDDEN, dtype=bf)}
    d = HIDDEN // HEADS
    for layer in range(LAYERS):
        p = "model.layers.%d." % layer
        t[p + "input_layernorm.weight"] = torch.ones(HIDDEN, dtype=bf)
        t[p + "post_attention_layernorm.weight"] = torch.ones(HIDDEN, dtype=bf)
        t[p + "self_attn.q_proj.weight"] = torch.zeros(HIDDEN, HIDDEN, dtype=bf)
        t[p + "self_attn.k_proj.weight"] = torch.zeros(KV_HEADS * d, HIDDEN, dtype=bf)
        t[p + "self_attn.v_proj.weight"] = torch.zeros(KV_HEADS * d, HIDDEN, dtype=bf)
        t[p + "self_attn.o_proj.weight"] = torch.zeros(HIDDEN, HIDDEN, dtype=bf)
        t[p + "mlp.gate_proj.weight"] = torch.zeros(INTER, HIDDEN, dtype=bf)
        t[p + "mlp.up_proj.weight"] = torch.zeros(INTER, HIDDEN, dtype=bf)
        t[p + "mlp.down_proj.weight"] = torch.zeros(HIDDEN, INTER, dtype=bf)
    cfg = {"architectures": ["LlamaForCausalLM"], "model_type": "llama", "hidden_size": HIDDEN,
           "num_hidden_layers": LAYERS, "num_attention_heads": HEADS, "num_key_value_heads": KV_HEADS,
           "intermediate_size": INTER, "vocab_size": vocab_size, "max_position_embeddings": 8192,
           "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "tie_word_embeddings": False, "torch_dtype": "bfloat16",
           "bos_token_id": 256, "eos_token_id": 257}
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump(cfg, f)
    write_safetensors(os.path.join(folder, "model.safetensors"), t, {"format": "mlx"})
    with open(os.path.join(folder, "tokenizer.json"), "w") as f:
        json.dump(tok, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"eos_token": "</s>", "bos_token": "<s>"}, f)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copying_prompt():
    return "Repeat: " + (CYCLE * 2).decode()


def misleading_prompt():
    n = len(CYCLE)
    windows = [bytes(CYCLE[(s + i) % n] for i in range(6)) + bytes([CYCLE[(s + 9) % n]]) for s in range(n)]
    return "Repeat: " + b"".join(windows).decode()


def run_case(binary, model, env_extra, tokens, prompt):
    """One server, one greedy answer; returns (content, server log)."""
    port = free_port()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tempfile.gettempdir()}
    env.update(env_extra)
    with tempfile.TemporaryFile("w+") as err:
        proc = subprocess.Popen([binary, "--model", model, "--port", str(port)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=err, env=env, start_new_session=True)
        try:
            url = "http://127.0.0.1:%d" % port
            for _ in range(1200):
                try:
                    with urllib.request.urlopen(url + "/health", timeout=2) as r:
                        if json.load(r)["status"] == "ready":
                            break
                except OSError:
                    pass
                time.sleep(0.05)
            body = json.dumps({"messages": [{"role": "user", "content": prompt}], "max_tokens": tokens,
                               "temperature": 0}).encode()
            req = urllib.request.Request(url + "/v1/chat/completions", body, {"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=600) as r:
                    content = json.load(r)["choices"][0]["message"]["content"]
            except OSError as e:
                err.seek(0)
                tail = err.read()[-2000:]
                raise SystemExit(f"the request failed ({e}); server exit status {proc.poll()}; its log ends:\n{tail}")
        finally:
            proc.terminate()
            proc.wait(timeout=30)
        err.seek(0)
        return content, err.read()


def alternating_rounds(binary, model, cases, tokens, rounds, figures):
    """Every case once per round, in an order that rotates from round to round.
    Returns ({case: [figures(log) per round]}, {prompt: set of answers})."""
    results = {name: [] for name in cases}
    answers = {}
    names = list(cases)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            env, prompt = cases[name]
            content, log = run_case(binary, model, env, tokens, prompt)
            answers.setdefault(prompt, set()).add(content)
            results[name].append(figures(log))
    return results, answers


def figures(log):
    decode = re.findall(r"\[varnix\] decode: (\d+) tok in [0-9.]+s = ([0-9.]+) tok/s(?:  \[ngram: (\d+)/(\d+))?", log)
    prefill = re.findall(r"\[varnix\] prefill: \d+ tok in [0-9.]+s = ([0-9.]+) tok/s", log)
    n, rate, acc, prop = decode[-1]
    acc, prop = int(acc or 0), int(prop or 0)
    n = int(n)
    # A verification emits its token and the accepted drafts in one forward.
    forwards = n - acc
    return {"tok_s": float(rate), "prefill_tok_s": float(prefill[-1]), "proposed": prop, "accepted": acc,
            "tokens_per_forward": n / forwards if forwards else float(n)}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary", nargs="?", default=os.path.join(HERE, "..", "build", "bin", "varnix-server"))
    ap.add_argument("--tokens", type=int, default=256)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    folder = tempfile.mkdtemp(prefix="ngram_bench_")
    try:
        build_model(folder)
        cases = {
            "copying, drafting": ({}, copying_prompt()),
            "copying, plain": ({"VNXM_NO_NGRAM": "1"}, copying_prompt()),
            "misleading, drafting": ({}, misleading_prompt()),
            "misleading, plain": ({"VNXM_NO_NGRAM": "1"}, misleading_prompt()),
        }
        results, answers = alternating_rounds(args.binary, folder, cases, args.tokens, args.rounds, figures)
        print("CPU: %s" % cpu_model())
        med = {}
        for name, runs in results.items():
            med[name] = {k: statistics.median(run[k] for run in runs) for k in runs[0]}
            m = med[name]
            print("%-22s decode %7.1f tok/s  prefill %8.1f tok/s  drafts %d/%d accepted  %.2f tokens/forward"
                  % (name, m["tok_s"], m["prefill_tok_s"], m["accepted"], m["proposed"], m["tokens_per_forward"]))
        same = all(len(a) == 1 for a in answers.values())
        for kind in ("copying", "misleading"):
            base, fast = med[kind + ", plain"]["tok_s"], med[kind + ", drafting"]["tok_s"]
            print("%s: drafting / plain = %.2fx" % (kind, fast / base if base else 0.0))
        print("answers identical with and without drafting: %s" % same)
        return 0 if same else 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
