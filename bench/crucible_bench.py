#!/usr/bin/python3
"""`vek crucible` speed: a 2 GiB model file downloaded by `update` from the
stand-in hub on a loopback port, against `curl -o` from the same server in
the same run (with the peak resident memory of vek), and `promote`'s
freezing and staging of that model against `cp -a` of the folder.

Usage: bench/crucible_bench.py [BUILD_DIR] [SIZE_MIB]

Targets: update at least 0.8x curl's speed with under 64 MiB resident;
staging in at most 1.3x the time of cp -a. `promote` copies the model
twice (into the slot's weights/v1, then into the SSD cache) and verifies
both, so it is compared with two copies by cp -a.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def run_timed(argv, env=None, cwd=None):
    """(seconds, peak RSS in MiB, as /usr/bin/time reports it) of one run.
    The child's own peak: measured by time(1), since a child forked from
    this interpreter would count the interpreter's memory too."""
    fd, rss_file = tempfile.mkstemp(prefix="crucible-bench-rss-")
    os.close(fd)
    try:
        start = time.monotonic()
        proc = subprocess.run(["/usr/bin/time", "-o", rss_file, "-f", "%M", *argv], env=env, cwd=cwd,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        secs = time.monotonic() - start
        if proc.returncode != 0:
            raise SystemExit(f"{argv[0]} failed ({proc.returncode}): {proc.stderr.decode(errors='replace')[-2000:]}")
        with open(rss_file) as f:
            return secs, int(f.read().split()[-1]) / 1024.0
    finally:
        os.remove(rss_file)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build"))
    size_mib = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    vek = os.path.join(build, "bin", "vek")
    work = tempfile.mkdtemp(prefix="crucible-bench-")
    try:
        repo = os.path.join(work, "hub", "org", "big")
        os.makedirs(repo)
        with open(os.path.join(repo, "config.json"), "w") as f:
            json.dump({"model_type": "llama"}, f)
        block = os.urandom(64 << 20)
        with open(os.path.join(repo, "model.safetensors"), "wb") as f:
            for _ in range(size_mib // 64):
                f.write(block)
        del block
        weights = os.path.join(repo, "model.safetensors")
        port_file = os.path.join(work, "hub.port")
        hub = subprocess.Popen(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "hub_standin.py"),
                                os.path.join(work, "hub"), port_file], stdin=subprocess.DEVNULL)
        try:
            while not os.path.exists(port_file):
                time.sleep(0.05)
            with open(port_file) as f:
                base = f"http://127.0.0.1:{f.read()}"
            home = os.path.join(work, "home")
            os.makedirs(home)
            env = dict(os.environ, HOME=home, VEK_MODEL_HUB_URL=base, VEK_MLX_PORT="1", VEK_MLX_AUTOSTART="0",
                       VEK_CRUCIBLE_PREFER_EXTERNAL="0", PATH="/usr/bin:/bin")
            # Warm the server's page cache once, then alternate the two readers.
            run_timed(["curl", "-sSf", "-o", os.path.join(work, "warm"), f"{base}/org/big/resolve/main/model.safetensors"])
            os.remove(os.path.join(work, "warm"))
            curl_t, vek_t, vek_rss = [], [], []
            for _ in range(2):
                out = os.path.join(work, "curl.out")
                t, _ = run_timed(["curl", "-sSf", "-o", out, f"{base}/org/big/resolve/main/model.safetensors"])
                curl_t.append(t)
                os.remove(out)
                shutil.rmtree(os.path.join(home, ".vek"), ignore_errors=True)
                t, rss = run_timed([vek, "crucible", "update", "org/big"], env=env)
                vek_t.append(t)
                vek_rss.append(rss)
            size = os.path.getsize(weights)
            mib = size / (1 << 20)
            print(f"update {mib:.0f} MiB: curl -o {min(curl_t):.2f} s ({mib / min(curl_t):.0f} MiB/s), "
                  f"vek {min(vek_t):.2f} s ({mib / min(vek_t):.0f} MiB/s): {min(curl_t) / min(vek_t):.2f}x curl; "
                  f"peak RSS {max(vek_rss):.1f} MiB")

            # Staging: promote the downloaded candidate (scored by hand).
            root = os.path.join(home, ".vek", "crucible")
            with open(os.path.join(root, "crucible.toml"), "w") as f:
                f.write('[[candidates]]\nname = "big"\nscore = 1.0\n')
            candidate = os.path.join(root, "2_test", "big")
            copy = os.path.join(work, "cp-copy")
            cp_t, _ = run_timed(["cp", "-a", candidate, copy])
            shutil.rmtree(copy)
            promote_t, promote_rss = run_timed([vek, "crucible", "promote", "big"], env=env)
            print(f"promote (freeze + stage, two copies, both verified) {promote_t:.2f} s; cp -a {cp_t:.2f} s: "
                  f"{promote_t / (2 * cp_t):.2f}x two cp -a; peak RSS {promote_rss:.1f} MiB")
        finally:
            hub.kill()
            hub.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
