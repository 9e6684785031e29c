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

Long transcripts (each beside `cat` of the same bytes through tmux, in the
same run):
- one 100,000-line answer: Enter to its last line on screen, beside `cat`
  of the answer's text in a tmux window until its last line shows; then
  key-to-screen latency with the answer in the transcript;
- PageUp with answers of 200, 20,000 and 100,000 lines in the transcript:
  from sending PageUp until the screen shows other rows (its target, 16 ms,
  applies to what the REPL adds to tmux's round trip);
- keys while a 20,000-line answer streams: key-to-screen latency near the
  answer's start (first 1,000 lines) and near its end (after 15,000);
- one answer of a single 1,000,000-character line: key-to-screen latency
  with it on screen (target: within 2x tmux's round trip to `cat`), then a
  prompt sent in one read and Enter 0.3 s later, which must start a turn;
- the same line while it streams in 2,000 deltas: key-to-screen latency,
  each key right after a round trip to `cat`, in the first and the last
  quarter of the line (target: within 2x the round trip).
The reference for every latency is tmux's round trip to `cat` in a raw
terminal (send one key, capture until it shows).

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
from test_repl_screen import streamed_long_line  # noqa: E402

LONG_LINES = 100000
STREAM_LINES = 20000
LINE_CHARS = 1000000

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


def answer_text(n, tag):
    """`n` lines of prose; the last one names the tag so its arrival shows."""
    lines = [f"{tag} line {i} of the answer with some words to wrap " + ("x" * (i % 90)) for i in range(n - 1)]
    lines.append(f"{tag} END")
    return "\n".join(lines) + "\n"


def fast_answer(text, piece_lines=500):
    """The whole answer streamed as fast as the socket takes it."""
    def script(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        lines = text.splitlines(keepends=True)
        try:
            for i in range(0, len(lines), piece_lines):
                handler.wfile.write(scripted.chunk({"content": "".join(lines[i:i + piece_lines])}).encode())
            handler.wfile.write((scripted.chunk(finish="stop", usage=scripted.USAGE) + scripted.DONE).encode())
            handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True
    return script


class CountingAnswer:
    """An answer streamed a few lines at a time; `sent` counts the lines
    written so far, so samples can be placed along the answer."""

    def __init__(self, text, piece_lines, delay):
        self.lines = text.splitlines(keepends=True)
        self.piece_lines, self.delay, self.sent = piece_lines, delay, 0

    def __call__(self, handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Connection", "close")
        handler.end_headers()
        try:
            for i in range(0, len(self.lines), self.piece_lines):
                time.sleep(self.delay)
                handler.wfile.write(scripted.chunk({"content": "".join(self.lines[i:i + self.piece_lines])}).encode())
                handler.wfile.flush()
                self.sent = min(i + self.piece_lines, len(self.lines))
            handler.wfile.write((scripted.chunk(finish="stop", usage=scripted.USAGE) + scripted.DONE).encode())
            handler.wfile.flush()
        except OSError:
            pass
        handler.close_connection = True


def median_line(name, xs, reference=None, target=None, own_share=False):
    """One figure beside its reference. With `own_share` the target applies
    to the median minus the reference (what the REPL adds to tmux's round
    trip), else to the median itself."""
    xs = sorted(xs)
    med = statistics.median(xs)
    out = f"{name}: median {med:.1f} ms, p90 {xs[max(int(len(xs) * 0.9) - 1, 0)]:.1f} ms, " \
          f"max {xs[-1]:.1f} ms ({len(xs)} samples)"
    if reference is not None:
        out += f"; reference {reference:.1f} ms"
    if target is not None:
        judged = med - reference if own_share else med
        what = "median minus reference" if own_share else "median"
        out += f"; target {what} <= {target:.1f} ms: {'met' if judged <= target else 'NOT met'}"
    print(out)


def type_prompt(text):
    for ch in text:
        tmux("send-keys", "-t", "main", "-l", ch)
        time.sleep(0.02)
    tmux("send-keys", "-t", "main", "Enter")


def key_samples(n, offset=0):
    samples = []
    for i in range(n):
        marker = MARKERS[(i + offset) % len(MARKERS)]
        samples.append(key_to_screen("main", marker, lambda s: composer_line(s).rstrip().endswith(marker)))
        tmux("send-keys", "-t", "main", "BSpace")
        time.sleep(0.03)
    return samples


def page_up_samples(n):
    """Milliseconds from PageUp until the transcript shows other rows."""
    samples = []
    for _ in range(n):
        before = screen()
        start = time.perf_counter()
        tmux("send-keys", "-t", "main", "PPage")
        while screen() == before:
            if time.perf_counter() - start > 5:
                raise SystemExit("PageUp never changed the screen")
        samples.append((time.perf_counter() - start) * 1000)
    tmux("send-keys", "-t", "main", "C-End")
    time.sleep(0.3)
    return samples


def cat_to_screen(path, last_line):
    """Milliseconds for `cat` of a file in a tmux window until its last line shows."""
    tmux("new-window", "-d", "-t", "main", "-n", "catfile", "sh")
    time.sleep(0.3)
    start = time.perf_counter()
    tmux("send-keys", "-t", "main:catfile", f"cat {path}", "Enter")
    while last_line not in screen("main:catfile"):
        if time.perf_counter() - start > 120:
            raise SystemExit("cat never finished")
    took = (time.perf_counter() - start) * 1000
    tmux("kill-window", "-t", "main:catfile")
    return took


ECHOED = [0]  # characters `cat` has echoed in window main:echo so far


def cat_sample():
    """One round trip through tmux to `cat` in the raw window main:echo."""
    ECHOED[0] += 1
    n = ECHOED[0]
    return key_to_screen("main:echo", "x", lambda s: len(s.replace("\n", "").strip()) >= n)


def one_long_line(server):
    """An answer of one LINE_CHARS-character line (words), then keys, each
    beside a round trip to `cat` taken right before it (same load)."""
    line = ("lorem ipsum dolor sit amet " * (LINE_CHARS // 27 + 1))[:LINE_CHARS - 9] + " LINE END"
    server.scripts.append(fast_answer(line + "\n", piece_lines=1))
    type_prompt("go")
    start = time.perf_counter()
    wait_for(lambda s: "LINE END" in s and not turn_running(s), timeout=300)
    print(f"one {LINE_CHARS}-character line, Enter to its end on screen: {(time.perf_counter() - start) * 1000:.0f} ms")
    keys, cats = [], []
    for i in range(SAMPLES):
        cats.append(cat_sample())
        keys += key_samples(1, offset=i)
    cat_ms = statistics.median(cats)
    median_line("tmux round trip to cat, beside the long line's keys", cats)
    median_line(f"key-to-screen, one {LINE_CHARS}-character line in the transcript", keys, cat_ms, 2 * cat_ms)
    # A prompt that came in one read, Enter 0.3 s after it: a turn starts.
    server.scripts.append(fast_answer(answer_text(3, "after")))
    tmux("send-keys", "-t", "main", "-l", "run tool")
    time.sleep(0.3)
    tmux("send-keys", "-t", "main", "Enter")
    wait_for(lambda s: "after END" in s and not turn_running(s), timeout=60)
    print("prompt in one read, Enter 0.3 s later: the turn started")


def streaming_long_line(server):
    """Keys while a LINE_CHARS-character line streams in 2,000 deltas, each
    beside a round trip to `cat` taken right before it."""
    progress = [0]
    server.scripts.append(streamed_long_line(LINE_CHARS, 2000, 0.005, progress))
    type_prompt("go")
    wait_for(lambda s: "lorem ipsum" in s, timeout=60)
    early, late, cats, i = [], [], [], 0
    while progress[0] < 1950:
        sent = progress[0]
        cats.append(cat_sample())
        ms = key_samples(1, offset=i)[0]
        i += 1
        if sent < 500:
            early.append(ms)
        elif sent >= 1500:
            late.append(ms)
    wait_for(lambda s: "LONGEND" in s and not turn_running(s), timeout=120)
    cat_ms = statistics.median(cats)
    median_line("tmux round trip to cat, beside the streaming line's keys", cats)
    median_line("key-to-screen while the line streams, first 500 deltas", early, cat_ms, 2 * cat_ms)
    median_line("key-to-screen while the line streams, last 500 deltas", late, cat_ms, 2 * cat_ms)


def long_transcripts(work, server, baseline_ms):
    """The long-transcript cases, in the REPL already open in window main."""
    long_text = answer_text(LONG_LINES, "long")
    path = os.path.join(work, "answer.txt")
    with open(path, "w") as f:
        f.write(long_text)
    tick_ms = 16

    # PageUp at growing sizes: answers of 200 and 20,000 lines, then the
    # 100,000-line one (timed from Enter to its last line on screen).
    for n, tag in ((200, "small"), (STREAM_LINES, "mid")):
        server.scripts.append(fast_answer(answer_text(n, tag)))
        type_prompt("go")
        wait_for(lambda s, t=tag: f"{t} END" in s and not turn_running(s), timeout=120)
        median_line(f"PageUp, {n}-line answer in the transcript", page_up_samples(min(SAMPLES, 5)),
                    baseline_ms, tick_ms, own_share=True)

    server.scripts.append(fast_answer(long_text))
    type_prompt("go")
    start = time.perf_counter()
    wait_for(lambda s: "long END" in s and not turn_running(s), timeout=300)
    repl_ms = (time.perf_counter() - start) * 1000
    cat_ms = cat_to_screen(path, "long END")
    print(f"one {LONG_LINES}-line answer, Enter to its last line on screen: {repl_ms:.0f} ms; "
          f"cat of the same bytes through tmux: {cat_ms:.0f} ms")
    median_line(f"key-to-screen, {LONG_LINES}-line answer in the transcript", key_samples(SAMPLES),
                baseline_ms, 2 * baseline_ms)
    median_line(f"PageUp, {LONG_LINES}-line answer in the transcript", page_up_samples(SAMPLES), baseline_ms,
                tick_ms, own_share=True)

    # Keys while a 20,000-line answer streams (about 25 s).
    streamed = CountingAnswer(answer_text(STREAM_LINES, "stream"), 8, 0.01)
    server.scripts.append(streamed)
    type_prompt("go")
    wait_for(lambda s: "stream line " in s)
    early, late, i = [], [], 0
    while streamed.sent < len(streamed.lines):
        sent = streamed.sent
        ms = key_samples(1, i)[0]
        i += 1
        if sent < 1000:
            early.append(ms)
        elif sent > 15000:
            late.append(ms)
    if early:
        median_line("key-to-screen while streaming, first 1,000 lines", early, baseline_ms, 2 * baseline_ms)
    if late:
        median_line(f"key-to-screen while streaming, after 15,000 of {STREAM_LINES} lines", late, baseline_ms,
                    2 * baseline_ms)
    wait_for(lambda s: not turn_running(s), timeout=120)


def machine():
    """The CPU's model name and the load average, printed beside the figures."""
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    return f"{model} ({os.cpu_count()} CPUs), load {load}"


def main():
    print(machine())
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
        ECHOED[0] = SAMPLES

        # Let the answer end, then measure the idle REPL.
        tmux("send-keys", "-t", "main", "Escape")
        wait_for(lambda s: not turn_running(s))
        time.sleep(1.0)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(IDLE_SECONDS)
        c1, t1 = cpu_seconds(pid), time.monotonic()
        idle = (c1 - c0) / (t1 - t0) * 100

        one_long_line(server)
        streaming_long_line(server)
        long_transcripts(work, server, statistics.median(baseline))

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
