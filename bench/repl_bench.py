#!/usr/bin/env python3
"""Full-screen REPL benchmark in tmux: key-to-screen latency while a long
answer streams, and the CPU the open REPL takes while idle.

Latency: `vek` runs in a private tmux server against the e2e tests' scripted
chat-completions server (LM Studio's port), which streams a long answer
slowly. While it streams, one marker character is sent with `send-keys` and
the pane is captured in a tight loop until the character shows in the
composer; the time from sending to seeing it is one sample. Each sample also
includes tmux's own send and capture round trips, so the figures are an
upper bound on what the REPL adds.

Idle CPU: after the answer, the REPL sits idle for a while and its CPU time
(utime + stime from /proc/<pid>/stat) over that span is divided by the span.

    bench/repl_bench.py [path/to/vek] [samples] [idle seconds]
"""
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_oneshot as scripted  # noqa: E402  (the scripted server of the e2e tests)
from test_repl import slow_answer, turn_running  # noqa: E402

VEK = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "build", "bin", "vek"))
SAMPLES = int(sys.argv[2]) if len(sys.argv) > 2 else 40
IDLE_SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
TMUX = shutil.which("tmux")
SOCKET = f"vek-bench-{os.getpid()}"
MARKERS = "qwertzuiopasdfghjklyxcvbnm"


def tmux(*args):
    return subprocess.run([TMUX, "-L", SOCKET, *args], capture_output=True, text=True, check=True)


def screen(target="main"):
    return tmux("capture-pane", "-p", "-t", target).stdout


def key_to_screen(target, marker, seen):
    """Milliseconds from send-keys until `seen(screen)` holds."""
    start = time.perf_counter()
    tmux("send-keys", "-t", target, "-l", marker)
    while not seen(screen(target)):
        if time.perf_counter() - start > 5:
            raise SystemExit("the key never showed")
    return (time.perf_counter() - start) * 1000


def composer_line(text):
    for line in text.splitlines():
        if line.startswith("\u258e ") or line.startswith("\u276f "):
            last = line
    return last if "last" in locals() else ""


def wait_for(pred, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        s = screen()
        if pred(s):
            return s
        time.sleep(0.01)
    raise SystemExit(f"timed out; screen:\n{screen()}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    home = tempfile.mkdtemp(prefix="vek-bench-home-")
    work = tempfile.mkdtemp(prefix="vek-bench-work-")
    words = [f"token{i} " for i in range(6000)]
    server = scripted.ScriptedServer([slow_answer(words, 0.004)])
    try:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "TERM": "xterm-256color"}
        cmd = ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] + [VEK, "-p", "lmstudio", "-m", "bench"]
        tmux("new-session", "-d", "-s", "main", "-x", "120", "-y", "40", "-c", work, *cmd)
        wait_for(lambda s: "lmstudio/bench" in s)
        pid = int(os.path.basename(glob.glob(os.path.join(home, ".vek", "instances", "*.yaml"))[0]).split(".")[0])
        for ch in "stream":
            tmux("send-keys", "-t", "main", "-l", ch)
            time.sleep(0.02)
        tmux("send-keys", "-t", "main", "Enter")
        wait_for(lambda s: "token20 " in s)

        tick_ms = 16
        samples = []
        for i in range(SAMPLES):
            marker = MARKERS[i % len(MARKERS)]
            samples.append(key_to_screen("main", marker, lambda s: composer_line(s).rstrip().endswith(marker)))
            tmux("send-keys", "-t", "main", "BSpace")
            time.sleep(0.03)
        streaming = turn_running(screen())

        # The same round trip through tmux to `cat` in a raw terminal: what
        # sending and capturing cost without the REPL.
        tmux("new-window", "-d", "-t", "main", "-n", "echo", "stty raw -echo; cat")
        time.sleep(0.3)
        baseline = []
        for i in range(SAMPLES):
            marker = MARKERS[i % len(MARKERS)]
            count = i + 1
            baseline.append(key_to_screen("main:echo", marker,
                                          lambda s, n=count: len(s.replace("\n", "").strip()) >= n))

        # Let the answer end, then measure the idle REPL.
        tmux("send-keys", "-t", "main", "Escape")
        wait_for(lambda s: not turn_running(s))
        time.sleep(1.0)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        idle = (c1 - c0) / (t1 - t0) * 100

        for name, xs in (("REPL while streaming", samples), ("tmux round trip to cat (baseline)", baseline)):
            xs.sort()
            print(f"{name}: median {statistics.median(xs):.1f} ms, p90 {xs[int(len(xs) * 0.9) - 1]:.1f} ms, "
                  f"max {xs[-1]:.1f} ms ({len(xs)} samples)")
        print(f"answer still streaming at the end: {streaming}; REPL minus baseline (medians): "
              f"{statistics.median(samples) - statistics.median(baseline):.1f} ms "
              f"(target: one tick, {tick_ms} ms, + 5 ms)")
        print(f"idle CPU over {IDLE_SECONDS:.0f} s: {idle:.2f} % of one core (target: below 1 %)")
    finally:
        subprocess.run([TMUX, "-L", SOCKET, "kill-server"], capture_output=True)
        server.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
