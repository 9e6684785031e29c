#!/usr/bin/env python3
"""Start-up and one-shot cost of `vek`, each figure a ratio to `/bin/true`
started the same way in the same run.

Cases: `/bin/true`, `vek --version`, a one-shot text turn (`vek --prompt`
against the scripted chat-completions server of the end-to-end tests, on
LM Studio's port 127.0.0.1:1234) and a turn with one `read` tool round.
The cases are interleaved: every round starts each of them once, in an
order shuffled anew for every round (from a fixed seed), so a slow phase
of a shared host falls on all of them and no case always follows the same
other case, and each run starts once the scripted server's handlers of
the run before it have ended; every figure is the median over the rounds. Each run
is started with posix_spawn and reaped with wait4, standard streams on
/dev/null, an environment holding only PATH and HOME (an empty home).

The scripted server is Python and its answer is part of a turn's wall
time: the row "server's reply" times the same request (the text turn's
body, captured in the warm-up) sent from this process in every round over
a connection opened 2 ms before, as `vek` opens its connection ahead of the
request, so a turn's own cost is its wall time less that reply.

Peak RSS is read in separate runs under /usr/bin/time (Debian's package
"time"): a child spawned straight from this interpreter would count the
interpreter's own pages in its high-water mark, time's small image does not.

    bench/oneshot_bench.py [path/to/vek] [--against OTHER_VEK] [--rounds N] [--rss-runs N] [--json]

`--against` times a second build in the same rounds (for example the
build before a change), its rows marked "(other)".
"""
import argparse
import json
import os
import platform
import random
import shutil
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import test_oneshot as scripted  # noqa: E402  (the scripted server of the e2e tests)

REPLY = "server's reply"  # the reference row: the scripted server alone

TARGETS = {  # case: (ratio to /bin/true, peak RSS MB)
    "vek --version": (2.0, None),
    "text turn": (3.0, 12.0),
    "read tool round": (5.0, None),
}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def vek_cases(vek, suffix=""):
    """case name: (argument vector, the server's scripts for one run)"""
    base = [vek, "-p", "lmstudio", "-m", "m", "--prompt"]
    return {
        "vek --version" + suffix: ([vek, "--version"], None),
        "text turn" + suffix: (base + ["hi"], lambda: [scripted.text_answer("Hello")]),
        "read tool round" + suffix: (base + ["read a.txt"],
                                     lambda: [scripted.read_call("a.txt"), scripted.text_answer("It holds a.")]),
    }


class Runner:
    def __init__(self, vek, other, home, work, server):
        self.work = work
        self.server = server
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home}
        self.cases = {"/bin/true": (["/bin/true"], None), **vek_cases(vek)}
        self.idle_threads = threading.active_count()  # this one and the server's
        if other:
            self.cases.update(vek_cases(other, " (other)"))

    def spawn(self, argv):
        devnull = os.open(os.devnull, os.O_RDWR)
        old_cwd = os.getcwd()
        os.chdir(self.work)
        try:
            return os.posix_spawn(argv[0], argv, self.env, file_actions=[
                (os.POSIX_SPAWN_DUP2, devnull, 0), (os.POSIX_SPAWN_DUP2, devnull, 1),
                (os.POSIX_SPAWN_DUP2, devnull, 2)])
        finally:
            os.chdir(old_cwd)
            os.close(devnull)

    def prepare(self, name):
        argv, scripts = self.cases[name]
        if scripts:
            self.server.scripts = scripts()
            self.server.requests.clear()
        return argv, scripts

    def check(self, name, status, scripts):
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"{name}: exit status {os.waitstatus_to_exitcode(status)}")
        if scripts and (self.server.scripts or not self.server.requests):
            raise SystemExit(f"{name}: the turn did not use its scripted answers")

    def settle(self):
        """Waits (at most a second) until the scripted server's handlers of
        the last run have ended, so that no run shares the processors with
        what the one before it left to the server."""
        deadline = time.monotonic() + 1.0
        while threading.active_count() > self.idle_threads and time.monotonic() < deadline:
            time.sleep(0.0002)

    def wall(self, name):
        """Seconds from spawning the run to reaping it."""
        argv, scripts = self.prepare(name)
        start = time.perf_counter()
        pid = self.spawn(argv)
        _, status, _ = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
        self.check(name, status, scripts)
        self.settle()
        return elapsed

    def server_reply(self, body):
        """Seconds from sending `body` to the scripted server to the end of
        its answer, over a connection the server accepted beforehand (vek
        opens its connection ahead of the request)."""
        self.server.scripts = [scripted.text_answer("Hello")]
        head = (f"POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:{scripted.LMSTUDIO_PORT}\r\n"
                f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
        with socket.create_connection(("127.0.0.1", scripted.LMSTUDIO_PORT)) as conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            time.sleep(0.002)  # the server accepts and starts its handler
            start = time.perf_counter()
            conn.sendall(head.encode() + body)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += conn.recv(65536)
            headers, rest = answer.split(b"\r\n\r\n", 1)
            length = next(int(line.split(b":")[1]) for line in headers.split(b"\r\n")
                          if line.lower().startswith(b"content-length:"))
            while len(rest) < length:
                rest += conn.recv(65536)
            elapsed = time.perf_counter() - start
        self.settle()
        return elapsed

    def peak_rss_mb(self, name):
        argv, scripts = self.prepare(name)
        report = os.path.join(self.work, ".time-report")
        pid = self.spawn(["/usr/bin/time", "-o", report, "-f", "%M", *argv])
        _, status, _ = os.wait4(pid, 0)
        self.check(name, status, scripts)
        with open(report) as f:
            return int(f.read().split()[-1]) / 1024.0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vek", nargs="?", default=os.path.join(here, "..", "build-rel", "bin", "vek"))
    parser.add_argument("--against", help="a second vek binary timed in the same rounds")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--rss-runs", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="also print the figures as one JSON line")
    args = parser.parse_args()
    vek = os.path.abspath(args.vek)
    other = os.path.abspath(args.against) if args.against else None
    for binary in filter(None, (vek, other)):
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"{binary}: not an executable (build it first: ninja -C build-rel vek)")
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("/usr/bin/time is missing (Debian's package \"time\")")

    home = tempfile.mkdtemp(prefix="vek-bench-home-")
    work = tempfile.mkdtemp(prefix="vek-bench-work-")
    server = scripted.ScriptedServer([])
    try:
        with open(os.path.join(work, "a.txt"), "w") as f:
            f.write("a\n")
        runner = Runner(vek, other, home, work, server)
        names = list(runner.cases)
        load_before = load_average()
        for name in names:  # warm the page cache and the home folder
            runner.wall(name)
            if name == "text turn":
                turn_body = json.dumps(server.requests[-1]).encode()
        walls = {name: [] for name in names}
        walls[REPLY] = []
        shuffle = random.Random(1)
        for _ in range(args.rounds):
            order = shuffle.sample(names, len(names))
            for name in order:
                walls[name].append(runner.wall(name))
            walls[REPLY].append(runner.server_reply(turn_body))
        rss = {name: max(runner.peak_rss_mb(name) for _ in range(args.rss_runs)) for name in names}
        load_after = load_average()
    finally:
        server.close()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    base = statistics.median(walls["/bin/true"])
    print(f"CPU: {cpu_model()} ({os.cpu_count()} logical CPUs); load average before {load_before}, "
          f"after {load_after}")
    print(f"{args.rounds} interleaved rounds; wall time is the median, peak RSS the largest of "
          f"{args.rss_runs} runs")
    print(f"vek: {vek}" + (f"; other: {other}" if other else ""))
    print(f"{'case':<26} {'wall ms':>8} {'x /bin/true':>12} {'peak RSS MB':>12}   target")
    figures = {}
    for name in names + [REPLY]:
        wall = statistics.median(walls[name])
        ratio = wall / base
        target = TARGETS.get(name.removesuffix(" (other)"))
        verdict = ""
        if target:
            max_ratio, max_rss = target
            met = ratio <= max_ratio and (max_rss is None or rss[name] <= max_rss)
            verdict = f"<= {max_ratio:g}x" + (f", <= {max_rss:g} MB" if max_rss else "") + \
                      (": met" if met else ": not met")
        if name == REPLY:
            print(f"{name:<26} {wall * 1000:8.2f} {ratio:12.2f} {'':>12}   (in this process, no start)")
            figures[name] = {"wall_ms": round(wall * 1000, 3), "ratio": round(ratio, 3)}
            turn = statistics.median(walls["text turn"])
            own = turn - wall
            print(f"{'text turn less the reply':<26} {own * 1000:8.2f} {own / base:12.2f}")
            figures["text turn less the reply"] = {"wall_ms": round(own * 1000, 3), "ratio": round(own / base, 3)}
            continue
        print(f"{name:<26} {wall * 1000:8.2f} {ratio:12.2f} {rss[name]:12.1f}   {verdict}")
        figures[name] = {"wall_ms": round(wall * 1000, 3), "ratio": round(ratio, 3), "peak_rss_mb": round(rss[name], 2)}
    if args.json:
        print(json.dumps({"cpu": cpu_model(), "load_before": load_before, "load_after": load_after,
                          "rounds": args.rounds, "figures": figures}))


if __name__ == "__main__":
    main()
