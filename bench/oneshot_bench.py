#!/usr/bin/env python3
"""One-shot road benchmark: `vek --prompt` against a local scripted
chat-completions server (a text turn, and a turn with one `read` tool round),
and `vek --version` alone. Reports wall time, CPU time and peak RSS per run
(needs /usr/bin/time, Debian's package "time"; wall time includes time's own
start of a few hundred microseconds).

    bench/oneshot_bench.py [path/to/vek] [runs]
"""
import json
import os
import resource
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_oneshot as scripted  # noqa: E402  (the scripted server of the e2e tests)

VEK = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin", "vek"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def measure(args, env, cwd, scripts_per_run=None):
    walls, cpus, rss = [], [], []
    for _ in range(RUNS):
        server = scripted.ScriptedServer(scripts_per_run()) if scripts_per_run else None
        try:
            before = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            # Peak RSS is read by /usr/bin/time: a child forked or spawned
            # from this interpreter would count Python's own pages in its
            # high-water mark, while time's own small image does not.
            report = os.path.join(cwd, ".time-report")
            devnull = os.open(os.devnull, os.O_RDWR)
            old_cwd = os.getcwd()
            os.chdir(cwd)
            try:
                timed = ["/usr/bin/time", "-o", report, "-f", "%M %U %S", *args]
                pid = os.posix_spawn(timed[0], timed, env, file_actions=[
                    (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                    (os.POSIX_SPAWN_DUP2, devnull, 2)])
            finally:
                os.chdir(old_cwd)
                os.close(devnull)
            _, status, _ = os.wait4(pid, 0)
            with open(report) as f:
                max_kb, user, system = f.read().split()[-3:]
            walls.append(time.perf_counter() - start)
            cpus.append(float(user) + float(system))
            rss.append(int(max_kb) / 1024.0)
            if os.waitstatus_to_exitcode(status) != 0:
                raise SystemExit(f"{args} failed")
        finally:
            if server:
                server.close()
    return statistics.median(walls) * 1000, statistics.median(cpus) * 1000, max(rss)


def main():
    home = tempfile.mkdtemp(prefix="vek-bench-home-")
    work = tempfile.mkdtemp(prefix="vek-bench-work-")
    try:
        with open(os.path.join(work, "a.txt"), "w") as f:
            f.write("a\n")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        base = [VEK, "-p", "lmstudio", "-m", "m", "--prompt"]
        rows = [
            ("vek --version", measure([VEK, "--version"], env, work)),
            ("text turn", measure(base + ["hi"], env, work, lambda: [scripted.text_answer("Hello")])),
            ("read tool round", measure(base + ["read a.txt"], env, work,
                                        lambda: [scripted.read_call("a.txt"), scripted.text_answer("It holds a.")])),
        ]
        print(f"{'case':<18} {'wall ms':>9} {'cpu ms':>9} {'peak RSS MB':>12}   (median of {RUNS}; RSS max)")
        for name, (wall, cpu, rss) in rows:
            print(f"{name:<18} {wall:9.1f} {cpu:9.1f} {rss:12.1f}")
    finally:
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
